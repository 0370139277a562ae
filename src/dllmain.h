/*
 * The load and unload notification, the top of the module: it binds the provider at load and
 * at unload releases it and the live-record set's free storage. The platform delivers it (the
 * Windows loader; platform/linux/dllentry.cpp on Linux).
 */
#ifndef JDBCAUTH_DLLMAIN_H
#define JDBCAUTH_DLLMAIN_H

#include "platformapi.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

#endif
