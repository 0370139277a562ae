/*
 * The record and its claim (recordclaim.h): the claim every call takes on the record its handle
 * names, and the two releases that are the only places giving the provider's context and
 * credentials back.
 */
#include "recordclaim.h"

#include "javaexceptions.h"
#include "jdbcauth.h"
#include "liverecords.h"

MODULE_IDENTIFICATION("recordclaim.cpp");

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

/* A handle block holds a handle of the provider's unless both its words are zero. */
static bool IsHandleBlockSet(const SecHandle *block)
{
    return block->dwLower != 0 || block->dwUpper != 0;
}

void ClearHandleBlock(SecHandle *block)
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
