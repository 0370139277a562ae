/*
 * The one way every failure reaches Java: an exception raised on the caller's JNIEnv, after
 * which the export returns at once. One helper per kind of failure.
 */
#include "javaexceptions.h"

#include <stdio.h>

MODULE_IDENTIFICATION("javaexceptions.cpp");

static void RaiseJavaException(JNIEnv *env, const char *className, const char *message)
{
    jclass exceptionClass = env->FindClass(className);
    if (exceptionClass == nullptr) {
        return; /* the lookup left its own error pending */
    }
    env->ThrowNew(exceptionClass, message);
}

/* "<routine>: <what>" as an IllegalStateException. */
static void RaiseIllegalState(JNIEnv *env, const char *routine, const char *what)
{
    char message[64];
    snprintf(message, sizeof message, "%s: %s", routine, what);
    RaiseJavaException(env, "java/lang/IllegalStateException", message);
}

void RaiseOutOfMemory(JNIEnv *env, const char *routine)
{
    RaiseJavaException(env, "java/lang/OutOfMemoryError", routine);
}

void RaiseHostFailure(JNIEnv *env, const char *routine)
{
    if (env->ExceptionCheck()) {
        return;
    }
    RaiseOutOfMemory(env, routine);
}

/* "Operation, 0x<status in lower-case hex>"; the longest such message has 37 characters. */
void RaiseProviderFailure(JNIEnv *env, const char *operation, SECURITY_STATUS status)
{
    char message[48];
    snprintf(message, sizeof message, "%s, 0x%x", operation, (unsigned int)(ULONG)status);
    RaiseJavaException(env, "java/lang/Exception", message);
}

void RaiseInvalidHandle(JNIEnv *env, const char *routine)
{
    RaiseIllegalState(env, routine, "invalid handle");
}

void RaiseHandleInUse(JNIEnv *env, const char *routine)
{
    RaiseIllegalState(env, routine, "handle in use");
}

void RaiseNullArgument(JNIEnv *env, const char *argument)
{
    RaiseJavaException(env, "java/lang/NullPointerException", argument);
}
