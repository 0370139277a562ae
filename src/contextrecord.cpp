/*
 * The per-authentication record's first and last operations: nativeCreate makes it and adds it
 * to the live-record set; nativeCleanup claims it, releases what it holds (through the record's
 * two releases, recordclaim.cpp) and frees it.
 */
#include "contextrecord.h"

#include "javaexceptions.h"
#include "liverecords.h"
#include "recordclaim.h"

#include <stdlib.h>

MODULE_IDENTIFICATION("contextrecord.cpp");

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
