/*
 * Machine-dependent JNI types for Windows, for the JDK's jni.h when cross-building with
 * mingw-w64. JNIEXPORT stays empty: the export table comes from the module's .def file for the
 * target, which gives exactly the names a Windows VM of that architecture looks up (the
 * stdcall-decorated ones on 32-bit, the plain ones on 64-bit, which has one calling convention).
 */
#ifndef TQ_PLATFORM_WIN32_JNI_MD_H
#define TQ_PLATFORM_WIN32_JNI_MD_H

#ifndef JNIEXPORT
#define JNIEXPORT
#endif
#define JNIIMPORT __declspec(dllimport)
#if defined(_WIN64)
#define JNICALL
#else
#define JNICALL __stdcall
#endif

typedef long jint; /* 32 bits on both Windows architectures */
typedef long long jlong;
typedef signed char jbyte;

#endif
