/*
 * Machine-dependent JNI types for 32-bit Windows, for the JDK's jni.h when cross-building with
 * mingw-w64. JNIEXPORT stays empty for this target: the export table comes from the module's
 * .def file, which gives exactly the decorated names a 32-bit Windows VM looks up.
 */
#ifndef TQ_PLATFORM_WIN32_JNI_MD_H
#define TQ_PLATFORM_WIN32_JNI_MD_H

#ifndef JNIEXPORT
#define JNIEXPORT
#endif
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
