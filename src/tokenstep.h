/*
 * The token step, under nativeGetSecurityToken and nativeGetSecurityToken2: the server's token
 * (or none, at the start) goes to the provider, and the client's next token comes back as a new
 * Java byte array, or null when there is nothing to send. A failure is a pending Java exception
 * with a null result.
 */
#ifndef JDBCAUTH_TOKENSTEP_H
#define JDBCAUTH_TOKENSTEP_H

#include "platformapi.h"

/* Default requirements of nativeGetSecurityToken: delegate, mutual auth, replay and sequence
 * detection, confidentiality, connection. */
#define DEFAULT_CONTEXT_REQUIREMENTS 0x81F

/* Sizes of the step's output area. */
enum {
    TOKEN_AREA_SIZE = 12288,       /* on the stack, for every step */
    LARGE_TOKEN_AREA_SIZE = 65535  /* on the heap, for a first step that did not fit */
};

jbyteArray NextSecurityToken(JNIEnv *env, jclass receiver, jlong handle, jbyteArray inputToken,
                             ULONG contextRequirements);

#endif
