/*
 * The set of live context records behind the Java handles. A handle is an opaque non-zero
 * 64-bit value that is never issued twice in the life of the process, so a handle that was
 * cleaned up never names a later record, whatever address the allocator gives that record. An
 * export works on a record only while it holds the record's claim: one call at a time per
 * record, and a call that finds the record claimed by another thread is refused.
 */
#ifndef HANDLEREGISTRY_H
#define HANDLEREGISTRY_H

#include "jdbcauth.h"

/* A record as the set holds it: the record the exports work on, and the set's bookkeeping. */
struct LiveRecord {
    NativeSecurityContext context;
    uint64_t handle;
    volatile LONG claimed; /* 1 while a call works on the record */
};

enum RecordClaim { RECORD_CLAIMED, RECORD_NOT_LIVE, RECORD_IN_USE };

/* Adds a new record to the set and gives it its handle; 0 when the set cannot grow. */
jlong AddLiveRecord(LiveRecord *record);

/* Claims the live record that the handle names for the calling thread. */
RecordClaim ClaimLiveRecord(jlong handle, LiveRecord **record);

/* Gives a claimed record back; another call may claim it from now on. */
void ReturnLiveRecord(LiveRecord *record);

/* Takes a claimed record out of the set: its handle is dead from now on. */
void RemoveLiveRecord(LiveRecord *record);

/* Frees the storage of every part of the set that no record uses and no thread holds, without
 * waiting for any; called at an explicit unload. */
void ReleaseLiveRecords(void);

#endif
