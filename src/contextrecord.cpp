/*
 * The per-authentication record: made by nativeCreate, claimed by every later call, and ended
 * by nativeCleanup, which releases what the record holds and frees it. The two releases here
 * are the only places that give the provider's context and credentials back.
 */
#include "jdbcauth.h"

#include "liverecords.h"

#include <stdlib.h>

MODULE_IDENTIFICATION("contextrecord.cpp");

bool ClaimRecordOrRaise(JNIEnv *env, jlong handle, const char *routine, RecordClaim *claim)
{
    claim->live = nullptr;
    claim->record = nullptr;
    LiveRecord *live = nullptr;
    switch (ClaimLiveRecord(handle, &live)) {
    case RECORD_CLAIMED:
        claim->live = live;
        claim->record = &live->record;
        return true;
    case RECORD_IN_USE:
        RaiseHandleInUse(env, routine);
        return false;
    default:
        RaiseInvalidHandle(env, routine);
        return false;
    }
}

RecordClaim::~RecordClaim()
{
    if (live != nullptr) {
        ReturnLiveRecord(live);
    }
}

bool IsHandleBlockSet(const SecHandle *block)
{
    return block->dwLower != 0 || block->dwUpper != 0;
}

static void ClearHandleBlock(SecHandle *block)
{
    block->dwLower = 0;
    block->dwUpper = 0;
}

/* A block that holds no handle of the provider's is not the provider's to release: the real
 * providers answer it with SEC_E_INVALID_HANDLE, which would hide the failure that ended the
 * logon early. Without a binding there is no provider left to give anything back to. */
SECURITY_STATUS DeleteRecordContext(NativeSecurityContext *record)
{
    if (!IsHandleBlockSet(record->contextHandle)) {
        return SEC_E_OK;
    }
    DELETE_SECURITY_CONTEXT_FN deleteContext = BoundDeleteSecurityContext();
    SECURITY_STATUS status = deleteContext != nullptr ? deleteContext(record->contextHandle) : SEC_E_OK;
    if (status == SEC_E_OK) {
        ClearHandleBlock(record->contextHandle);
    }
    return status;
}

SECURITY_STATUS FreeRecordCredentials(NativeSecurityContext *record)
{
    if (!IsHandleBlockSet(record->credentialHandle)) {
        return SEC_E_OK;
    }
    FREE_CREDENTIALS_HANDLE_FN freeCredentials = BoundFreeCredentialsHandle();
    SECURITY_STATUS status =
        freeCredentials != nullptr ? freeCredentials(record->credentialHandle) : SEC_E_OK;
    if (status == SEC_E_OK) {
        ClearHandleBlock(record->credentialHandle);
    }
    return status;
}

static void FreeRecord(LiveRecord *live)
{
    free(live->record.contextHandle);
    free(live->record.credentialHandle);
    free(live);
}

jlong CreateContextRecord(JNIEnv *env)
{
    LiveRecord *live = (LiveRecord *)malloc(sizeof(LiveRecord));
    if (live == nullptr) {
        RaiseOutOfMemory(env, "nativeCreate");
        return 0;
    }
    NativeSecurityContext *record = &live->record;
    record->servicePrincipalName = nullptr;
    record->contextAttributes = 0;
    record->contextHandle = nullptr;
    record->credentialHandle = (CredHandle *)malloc(sizeof(CredHandle));
    if (record->credentialHandle != nullptr) {
        ClearHandleBlock(record->credentialHandle);
        record->contextHandle = (CtxtHandle *)malloc(sizeof(CtxtHandle));
    }
    if (record->contextHandle == nullptr) {
        FreeRecord(live);
        RaiseOutOfMemory(env, "nativeCreate");
        return 0;
    }
    ClearHandleBlock(record->contextHandle);
    jlong handle = AddLiveRecord(live);
    if (handle == 0) {
        FreeRecord(live);
        RaiseOutOfMemory(env, "nativeCreate");
    }
    return handle;
}

void CleanupContextRecord(JNIEnv *env, jlong handle)
{
    RecordClaim claim;
    if (!ClaimRecordOrRaise(env, handle, "nativeCleanup", &claim)) {
        return;
    }
    NativeSecurityContext *record = claim.record;
    free(record->servicePrincipalName);
    record->servicePrincipalName = nullptr;

    /* Both releases are made whatever the other returns, so that a failed delete does not
     * leave the credentials held for good; the first failure is reported. A record that never
     * got a context or credentials ends without a provider call for it. */
    SECURITY_STATUS deleteStatus = DeleteRecordContext(record);
    SECURITY_STATUS freeStatus = FreeRecordCredentials(record);
    /* The handle dies with the claim still held, so no other call reaches the record again. */
    RemoveLiveRecord(claim.live);
    FreeRecord(claim.live);
    claim.live = nullptr;

    if (deleteStatus != SEC_E_OK) {
        RaiseProviderFailure(env, "DeleteSecurityContext", deleteStatus);
    } else if (freeStatus != SEC_E_OK) {
        RaiseProviderFailure(env, "FreeCredentialsHandle", freeStatus);
    }
}
