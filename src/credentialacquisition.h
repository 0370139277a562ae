/*
 * Credential acquisition, under nativeInitialize and nativeInitialize2: the record takes a copy
 * of the service principal name and outbound credentials of the current logon for the package
 * the selector names (2 NTLM, 3 Kerberos, any other Negotiate). A failure is a pending Java
 * exception.
 */
#ifndef JDBCAUTH_CREDENTIALACQUISITION_H
#define JDBCAUTH_CREDENTIALACQUISITION_H

#include "platformapi.h"

void InitializeCredentials(JNIEnv *env, jclass receiver, jlong handle, jstring servicePrincipalName,
                           jint packageSelector);

#endif
