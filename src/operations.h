/*
 * The operations that the native methods stand on, one per step of a logon: the record's
 * creation and cleanup (contextrecord.cpp), credential acquisition (credentialacquisition.cpp)
 * and the token step (tokenstep.cpp). Each reports a failure as a pending Java exception with a
 * zero or null result.
 */
#ifndef JDBCAUTH_OPERATIONS_H
#define JDBCAUTH_OPERATIONS_H

#include "platformapi.h"

/* Default requirements of nativeGetSecurityToken: delegate, mutual auth, replay and sequence
 * detection, confidentiality, connection. */
#define DEFAULT_CONTEXT_REQUIREMENTS 0x81F

/* Sizes of the token step's output area. */
enum {
    TOKEN_AREA_SIZE = 12288,       /* on the stack, for every step */
    LARGE_TOKEN_AREA_SIZE = 65535  /* on the heap, for a first step that did not fit */
};

jlong CreateContextRecord(JNIEnv *env);
void CleanupContextRecord(JNIEnv *env, jlong handle);
void InitializeCredentials(JNIEnv *env, jclass receiver, jlong handle, jstring servicePrincipalName,
                           jint packageSelector);
jbyteArray NextSecurityToken(JNIEnv *env, jclass receiver, jlong handle, jbyteArray inputToken,
                             ULONG contextRequirements);

#endif
