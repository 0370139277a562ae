/*
 * The set of live context records, and the mapping between a record and its Java handle. A
 * handle is honoured only while the record it names is in the set, so a zero, foreign or
 * cleaned-up handle is refused instead of being dereferenced. The handle is the record's
 * address: once the allocator hands that address to a new record, an old handle names the new
 * record. The set guards the lookup, not the use: one record is used by one thread at a time.
 */
#ifndef HANDLEREGISTRY_H
#define HANDLEREGISTRY_H

#include "jdbcauth.h"

/* The handle of a record: on a 32-bit build the address sign-extended to 64 bits, on a
 * 64-bit build the full address. */
jlong HandleFromRecord(const NativeSecurityContext *record);

/* The address that a handle names: its low 32 bits on a 32-bit build, all of it otherwise. */
ULONG_PTR AddressFromHandle(jlong handle);

/* Adds a new record to the set; false when the set cannot grow. */
bool AddLiveRecord(NativeSecurityContext *record);

/* The live record that the handle names, or null. */
NativeSecurityContext *FindLiveRecord(jlong handle);

/* Takes the record that the handle names out of the set and returns it, or null. */
NativeSecurityContext *RemoveLiveRecord(jlong handle);

/* Frees the set's storage once no record is live; called at unload. */
void ReleaseLiveRecords(void);

#endif
