/*
 * The set of live records behind the Java handles: each live record holds one record
 * (NativeSecurityContext) and the set's bookkeeping for it. A handle is an opaque non-zero
 * 64-bit value that is never issued twice in the life of the process, so a handle that was
 * cleaned up never names a later record, whatever address the allocator gives that record. An
 * export works on a record only while it holds the record's claim: one call at a time per
 * record, and a call that finds the record claimed by another thread is refused.
 */
#ifndef LIVERECORDS_H
#define LIVERECORDS_H

#include "nativesecuritycontext.h"

/* A live record: a record as the set holds it, with the set's bookkeeping beside it. */
struct LiveRecord {
    NativeSecurityContext record;
    uint64_t handle;
    volatile LONG claimed; /* 1 while a call works on the record */
};

enum ClaimOutcome { RECORD_CLAIMED, RECORD_NOT_LIVE, RECORD_IN_USE };

/* The set's shards; a handle's low bits name the one that issued it. */
enum { LIVE_RECORD_SHARD_BITS = 4, LIVE_RECORD_SHARDS = 1 << LIVE_RECORD_SHARD_BITS };

/* The shard a thread creates its records in, from the thread's identity (its id on Windows, its
 * pthread_self value on Linux): a mix of all the identity's bits, since Windows thread ids are
 * multiples of 4 and thread control blocks lie on aligned addresses. */
unsigned ShardOfThread(uint64_t threadIdentity);

/* Adds a new record to the set and gives it its handle; 0 when the set cannot grow. */
jlong AddLiveRecord(LiveRecord *record);

/* Claims the live record that the handle names for the calling thread. */
ClaimOutcome ClaimLiveRecord(jlong handle, LiveRecord **record);

/* Gives a claimed record back; another call may claim it from now on. */
void ReturnLiveRecord(LiveRecord *record);

/* Takes a claimed record out of the set: its handle is dead from now on. */
void RemoveLiveRecord(LiveRecord *record);

/* Frees the storage of every part of the set that no record uses and no thread holds, without
 * waiting for any; called at an explicit unload. */
void ReleaseLiveRecords(void);

#endif
