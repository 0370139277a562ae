/*
 * Credential acquisition: the record takes a copy of the service principal name and outbound
 * credentials of the current logon for one security package.
 */
#include "credentialacquisition.h"

#include "javaexceptions.h"
#include "jdbcauth.h"
#include "recordclaim.h"

#include <stdlib.h>
#include <string.h>

MODULE_IDENTIFICATION("credentialacquisition.cpp");

static_assert(sizeof(SEC_WCHAR) == sizeof(jchar), "Java strings and wide strings share their units");

/* The principal: the empty string, which names the current logon. */
static SEC_WCHAR currentLogonPrincipal[] = WIDE_TEXT("");
static SEC_WCHAR packageNtlm[] = WIDE_TEXT("NTLM");
static SEC_WCHAR packageKerberos[] = WIDE_TEXT("KERBEROS");
static SEC_WCHAR packageNegotiate[] = WIDE_TEXT("Negotiate");

static SEC_WCHAR *ChooseSecurityPackage(jint packageSelector)
{
    if (IsLegacyProvider()) {
        return packageNtlm;
    }
    switch (packageSelector) {
    case 2:
        return packageNtlm;
    case 3:
        return packageKerberos;
    default:
        return packageNegotiate;
    }
}

static SEC_WCHAR *CopyServicePrincipalName(JNIEnv *env, jstring servicePrincipalName)
{
    const jchar *characters = env->GetStringChars(servicePrincipalName, nullptr);
    if (characters == nullptr) {
        RaiseHostFailure(env, "CopyServicePrincipalName");
        return nullptr;
    }
    size_t length = (size_t)env->GetStringLength(servicePrincipalName);
    SEC_WCHAR *copy = nullptr;
    if (length < ((size_t)-1) / sizeof(SEC_WCHAR) - 1) {
        copy = (SEC_WCHAR *)malloc((length + 1) * sizeof(SEC_WCHAR));
    }
    if (copy == nullptr) {
        env->ReleaseStringChars(servicePrincipalName, characters);
        RaiseOutOfMemory(env, "CopyServicePrincipalName");
        return nullptr;
    }
    if (length != 0) {
        memcpy(copy, characters, length * sizeof(SEC_WCHAR));
    }
    copy[length] = 0;
    env->ReleaseStringChars(servicePrincipalName, characters);
    return copy;
}

/* A record initialised a second time gives up the credentials it holds, so that nothing is
 * overwritten while still held; false, with the exception raised, when the provider refuses. */
static bool ReleaseHeldCredentials(JNIEnv *env, NativeSecurityContext *record)
{
    SECURITY_STATUS status = FreeRecordCredentials(record);
    if (status != SEC_E_OK) {
        RaiseProviderFailure(env, "FreeCredentialsHandle", status);
        return false;
    }
    return true;
}

void InitializeCredentials(JNIEnv *env, jclass receiver, jlong handle, jstring servicePrincipalName,
                           jint packageSelector)
{
    (void)receiver;
    RecordClaim claim;
    if (!ClaimRecordOrRaise(env, handle, "nativeInitialize", &claim)) {
        return;
    }
    NativeSecurityContext *record = claim.record;

    /* The NT 4.0 provider speaks NTLM only and takes no target name. A call refused for its
     * arguments, or whose copy fails, leaves the record as it was. */
    SEC_WCHAR *package = ChooseSecurityPackage(packageSelector);
    SEC_WCHAR *nameCopy = nullptr;
    if (!IsLegacyProvider()) {
        if (servicePrincipalName == nullptr) {
            RaiseNullArgument(env, "servicePrincipalName");
            return;
        }
        nameCopy = CopyServicePrincipalName(env, servicePrincipalName);
        if (nameCopy == nullptr) {
            return;
        }
    }
    if (!ReleaseHeldCredentials(env, record)) {
        free(nameCopy);
        return;
    }
    free(record->servicePrincipalName);
    record->servicePrincipalName = nameCopy;

    ACQUIRE_CREDENTIALS_HANDLE_FN_W acquire = BoundAcquireCredentialsHandle();
    TimeStamp expiry;
    memset(&expiry, 0, sizeof expiry);
    SECURITY_STATUS status = PROVIDER_NOT_BOUND;
    if (acquire != nullptr) {
        status = acquire(currentLogonPrincipal, package, SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                         nullptr, nullptr, record->credentialHandle, &expiry);
    }
    if (status != SEC_E_OK) {
        RaiseProviderFailure(env, "AcquireCredentialsHandle", status);
    }
}
