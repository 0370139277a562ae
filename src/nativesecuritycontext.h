/*
 * The per-authentication record that a Java handle names. The live-record set
 * (liverecords.h) holds each record; a call works on one while it holds its claim
 * (recordclaim.h).
 */
#ifndef JDBCAUTH_NATIVESECURITYCONTEXT_H
#define JDBCAUTH_NATIVESECURITYCONTEXT_H

#include "platformapi.h"

struct NativeSecurityContext {
    SEC_WCHAR *servicePrincipalName; /* owned copy, or null */
    CredHandle *credentialHandle;    /* separately allocated block */
    CtxtHandle *contextHandle;       /* separately allocated block */
    ULONG contextAttributes;         /* written by the provider at each token step */
};

#endif
