/*
 * The record and its claim: a call works on the record a handle names only while it holds the
 * record's claim, and gives the record's provider resources back through the two releases here,
 * the only places that do.
 */
#ifndef JDBCAUTH_RECORDCLAIM_H
#define JDBCAUTH_RECORDCLAIM_H

#include "nativesecuritycontext.h"

struct LiveRecord;

/* A claim on the record a handle names, for one call; given back on every way out of it. */
struct RecordClaim {
    LiveRecord *live;              /* the live record that holds the record; null: no claim */
    NativeSecurityContext *record; /* the claimed record */
    ~RecordClaim();
};

/* Claims the record the handle names for this call; false, with IllegalStateException
 * "<routine>: invalid handle" or "<routine>: handle in use" raised, when it cannot. */
bool ClaimRecordOrRaise(JNIEnv *env, jlong handle, const char *routine, RecordClaim *claim);

/* Empties a handle block: both its words zero, which no handle of the provider's is. */
void ClearHandleBlock(SecHandle *block);

/* The record's provider resources. A block that holds no handle of the provider's is left
 * alone and gives SEC_E_OK, and so does an absent binding: nothing is left to give back to.
 * Otherwise the release calls the provider, clears the block once the provider has let go of
 * it, and gives the provider's status. */
SECURITY_STATUS DeleteRecordContext(NativeSecurityContext *record);
SECURITY_STATUS FreeRecordCredentials(NativeSecurityContext *record);

#endif
