/*
 * Credentials: AcquireCredentialsHandleW, FreeCredentialsHandle, QueryCredentialsAttributesW.
 * Only outbound credentials of the current logon exist here: the ticket cache for Kerberos
 * and Negotiate, gss-ntlmssp's default user (NTLM_USER_FILE) for NTLM.
 */
#include "handleregistry.h"
#include "krb5lease.h"
#include "logoncredentials.h"
#include "packagetable.h"
#include "sspiextras.h"
#include "statusmap.h"
#include "targetnamekeep.h"
#include "timestamp.h"
#include "trace.h"
#include "wideutf8.h"

#include <krb5/krb5.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

/* A principal name narrows the choice to that user's credentials (e.g. one cache of a
 * collection); the empty string and null mean the default ones, which are kept
 * (logoncredentials.cpp). */
static SECURITY_STATUS ImportPrincipalName(const SEC_WCHAR *principal, gss_name_t *name,
                                           const PackageEntry *package)
{
    *name = GSS_C_NO_NAME;
    char *utf8 = nullptr;
    if (!ConvertWideToUtf8(principal, &utf8)) {
        return SEC_E_UNKNOWN_CREDENTIALS;
    }
    gss_buffer_desc buffer = {strlen(utf8), utf8};
    OM_uint32 minor = 0;
    OM_uint32 major = gss_import_name(&minor, &buffer, GSS_C_NT_USER_NAME, name);
    free(utf8);
    if (GSS_ERROR(major)) {
        SECURITY_STATUS status = MapGssStatus(major, minor, package->mech);
        return status == SEC_E_TARGET_UNKNOWN ? SEC_E_UNKNOWN_CREDENTIALS : status;
    }
    return SEC_E_OK;
}

/* The ticket cache a Kerberos part of the package reads by default, for the trace. */
static void TraceDefaultTicketCache(const PackageEntry *package)
{
    if (package->id == PackageNtlm) {
        return;
    }
    Krb5Lease lease;
    krb5_context context = lease.context();
    if (context == nullptr) {
        ProviderTrace("ticket cache: unknown (no krb5 context)");
        return;
    }
    /* A leased context keeps the name it read last: read it again from KRB5CCNAME or krb5.conf. */
    const char *name =
        krb5_cc_set_default_name(context, nullptr) == 0 ? krb5_cc_default_name(context) : nullptr;
    ProviderTrace("ticket cache (default): %s", name != nullptr ? name : "(none)");
}

/* Tells the trace whether a handle's logon credentials stay with the provider for later handles
 * or are this handle's alone. */
static void TraceLogonCredential(const LogonCredential *logon)
{
    ProviderTrace("the current logon's credentials: %s",
                  IsLogonCredentialKept(logon)
                      ? "kept by the provider (used again by later handles while they hold)"
                      : "acquired for this handle alone (not kept)");
}

static SECURITY_STATUS AcquireCredentials(SEC_WCHAR *principal, const PackageEntry *package,
                                          ULONG credentialUse, void *logonId, void *authData,
                                          PCredHandle credentialHandle, PTimeStamp expiry)
{
    if (package == nullptr || !IsPackageInstalled(package)) {
        return SEC_E_SECPKG_NOT_FOUND;
    }
    if (credentialHandle == nullptr) {
        return SEC_E_INVALID_PARAMETER;
    }
    /* Inbound credentials would serve AcceptSecurityContext, which this provider lacks; another
     * logon session or explicit (user, password) data are not offered either. */
    if (credentialUse != SECPKG_CRED_OUTBOUND || logonId != nullptr || authData != nullptr) {
        return SEC_E_UNSUPPORTED_FUNCTION;
    }

    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    LogonCredential *logon = nullptr;
    OM_uint32 lifetime = 0;
    OM_uint32 ignored = 0;
    if (principal == nullptr || principal[0] == 0) {
        /* The current logon's own credentials, kept between handles while they hold. */
        if (ProviderTraceOn()) {
            TraceDefaultTicketCache(package);
        }
        SECURITY_STATUS status = AcquireLogonCredential(package, &credential, &lifetime, &logon);
        if (status != SEC_E_OK) {
            return status;
        }
        if (ProviderTraceOn()) {
            TraceLogonCredential(logon);
        }
    } else {
        gss_name_t name = GSS_C_NO_NAME;
        SECURITY_STATUS status = ImportPrincipalName(principal, &name, package);
        if (status != SEC_E_OK) {
            return status;
        }
        gss_OID_set_desc mechs = {1, package->mech};
        OM_uint32 minor = 0;
        OM_uint32 major = gss_acquire_cred(&minor, name, GSS_C_INDEFINITE, &mechs,
                                           GSS_C_INITIATE, &credential, nullptr, &lifetime);
        gss_release_name(&ignored, &name);
        if (GSS_ERROR(major)) {
            return MapGssStatus(major, minor, package->mech);
        }
    }

    /* The current logon's names go with its credentials, to later handles too. Without memory
     * for a keep of target names, each context makes its own, as before. */
    TargetNameKeep *names = logon != nullptr ? LogonTargetNames(logon) : CreateTargetNameKeep();
    std::shared_ptr<ProviderCredential> shared = MakeProviderObject(DestroyCredential);
    if (shared == nullptr) {
        if (logon != nullptr) {
            ReturnLogonCredential(logon);
        } else {
            ReleaseTargetNameKeep(names);
            gss_release_cred(&ignored, &credential);
        }
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    shared->package = package;
    shared->credential = credential;
    shared->logon = logon;
    shared->names = names;
    if (!RegisterCredential(shared, credentialHandle)) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    SetExpiry(expiry, lifetime);
    return SEC_E_OK;
}

PROVIDER_EXPORT SECURITY_STATUS SEC_ENTRY AcquireCredentialsHandleW(
    SEC_WCHAR *principal, SEC_WCHAR *packageName, ULONG credentialUse, void *logonId,
    void *authData, SEC_GET_KEY_FN getKeyFunction, void *getKeyArgument,
    PCredHandle credentialHandle, PTimeStamp expiry)
{
    (void)getKeyFunction; /* unused by every Windows package too */
    (void)getKeyArgument;
    const PackageEntry *package = FindPackage(packageName);
    SECURITY_STATUS status = AcquireCredentials(principal, package, credentialUse, logonId,
                                                authData, credentialHandle, expiry);
    if (ProviderTraceOn()) {
        char packageText[64];
        char principalText[256];
        ProviderTrace("AcquireCredentialsHandleW: package \"%s\"%s, principal \"%s\", use 0x%lx%s "
                      "-> %s 0x%08x",
                      WideForTrace(packageName, packageText, sizeof packageText),
                      package == nullptr ? " (unknown)"
                      : IsPackageInstalled(package) ? ""
                                                    : " (its mechanism is not installed)",
                      principal == nullptr || principal[0] == 0
                          ? "(the current logon)"
                          : WideForTrace(principal, principalText, sizeof principalText),
                      (unsigned long)credentialUse,
                      logonId != nullptr || authData != nullptr ? ", with logon data" : "",
                      StatusName(status), (unsigned)status);
    }
    return status;
}
static_assert(std::is_same<decltype(&AcquireCredentialsHandleW),
                           ACQUIRE_CREDENTIALS_HANDLE_FN_W>::value,
              "the SDK's signature");

PROVIDER_EXPORT SECURITY_STATUS SEC_ENTRY FreeCredentialsHandle(PCredHandle credentialHandle)
{
    /* The credentials go when the last context made from them goes. */
    SECURITY_STATUS status =
        RemoveCredential(credentialHandle) != nullptr ? SEC_E_OK : SEC_E_INVALID_HANDLE;
    PROVIDER_TRACE("FreeCredentialsHandle -> %s 0x%08x", StatusName(status), (unsigned)status);
    return status;
}
static_assert(std::is_same<decltype(&FreeCredentialsHandle), FREE_CREDENTIALS_HANDLE_FN>::value,
              "the SDK's signature");

PROVIDER_EXPORT SECURITY_STATUS SEC_ENTRY QueryCredentialsAttributesW(PCredHandle credentialHandle,
                                                                     ULONG attribute,
                                                                     void *buffer)
{
    (void)credentialHandle;
    (void)attribute;
    (void)buffer;
    PROVIDER_TRACE("QueryCredentialsAttributesW -> SEC_E_UNSUPPORTED_FUNCTION 0x%08x",
                   (unsigned)SEC_E_UNSUPPORTED_FUNCTION);
    return SEC_E_UNSUPPORTED_FUNCTION;
}
static_assert(std::is_same<decltype(&QueryCredentialsAttributesW),
                           QUERY_CREDENTIALS_ATTRIBUTES_FN_W>::value,
              "the SDK's signature");
