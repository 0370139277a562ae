/*
 * The one way every failure reaches Java: each routine raises one exception on the caller's
 * JNIEnv and nothing else; the caller returns at once with a zero or null result.
 */
#ifndef JDBCAUTH_JAVAEXCEPTIONS_H
#define JDBCAUTH_JAVAEXCEPTIONS_H

#include "platformapi.h"

/* OutOfMemoryError "<routine>". */
void RaiseOutOfMemory(JNIEnv *env, const char *routine);
/* A host service gave no result: its own pending exception, if it left one, stands; otherwise
 * OutOfMemoryError "<routine>". */
void RaiseHostFailure(JNIEnv *env, const char *routine);
/* Exception "<operation>, 0x<status in lower-case hex>". */
void RaiseProviderFailure(JNIEnv *env, const char *operation, SECURITY_STATUS status);
/* IllegalStateException "<routine>: invalid handle" and "<routine>: handle in use". */
void RaiseInvalidHandle(JNIEnv *env, const char *routine);
void RaiseHandleInUse(JNIEnv *env, const char *routine);
/* NullPointerException "<argument>". */
void RaiseNullArgument(JNIEnv *env, const char *argument);

#endif
