/*
 * What every file of the module stands on: the Windows and SSPI declarations (the SDK's on
 * Windows, platform/linux/include's on Linux), the JNI header, wide string literals in the
 * provider's units, and the identification string each file carries.
 */
#ifndef JDBCAUTH_PLATFORMAPI_H
#define JDBCAUTH_PLATFORMAPI_H

#if defined(_WIN32)
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <sspi.h>
#define WIDE_TEXT(s) L##s
#else
#include <windows.h>
#include <sspi.h>
#define WIDE_TEXT(s) u##s
#endif

#include <jni.h>
#include <stdint.h>

#include <moduleidentification.h>

#endif
