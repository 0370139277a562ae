/*
 * The ground floor of the native security module of the Java driver's Type 2 OS Authentication:
 * the provider binding. The load notification makes it, the unload notification undoes it, and
 * everything else only reads it, through one accessor per entry that the module calls.
 */
#ifndef JDBCAUTH_H
#define JDBCAUTH_H

#include "platformapi.h"

/* The status an acquisition or a token step reports when the provider entry it needs is not
 * bound. A release without a binding reports nothing: there is no provider to give back to. */
#define PROVIDER_NOT_BOUND SEC_E_SECPKG_NOT_FOUND

void BindSecurityProvider(void);
void ReleaseSecurityProvider(void);

/* Each accessor gives the bound entry, or null when the binding is absent. */
ACQUIRE_CREDENTIALS_HANDLE_FN_W BoundAcquireCredentialsHandle(void);
INITIALIZE_SECURITY_CONTEXT_FN_W BoundInitializeSecurityContext(void);
DELETE_SECURITY_CONTEXT_FN BoundDeleteSecurityContext(void);
FREE_CREDENTIALS_HANDLE_FN BoundFreeCredentialsHandle(void);
FREE_CONTEXT_BUFFER_FN BoundFreeContextBuffer(void);

/* True when the binding chose the Windows NT 4.0 provider, which speaks NTLM only. */
bool IsLegacyProvider(void);

#endif
