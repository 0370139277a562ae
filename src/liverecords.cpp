/*
 * The set of live records behind the Java handles (liverecords.h): sixteen shards, each an
 * open-addressing hash table from handle to live record (handle 0 marks a free slot), grown by
 * doubling at half load, so that a lookup always ends at a free slot. A thread creates its
 * records in the shard its identity picks, so threads working on different records rarely meet
 * on one lock, and each shard issues its own handles: its sequence number above the shard's
 * index, which is what a lookup reads to find the shard again. Every access holds its shard's
 * lock for a few probes, and a claim is tested and taken under that lock; giving a claim back
 * needs no lock.
 */
#include "liverecords.h"

#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

MODULE_IDENTIFICATION("liverecords.cpp");

enum {
    SHARD_BITS = LIVE_RECORD_SHARD_BITS,
    SHARD_COUNT = LIVE_RECORD_SHARDS,
    INITIAL_CAPACITY = 64
};

struct ShardSlot {
    uint64_t handle;
    LiveRecord *record;
};

struct alignas(64) RecordShard {
#if defined(_WIN32)
    volatile LONG lock; /* a spin lock needs no initialisation before the load notification */
#else
    pthread_mutex_t lock;
#endif
    ShardSlot *slots;
    size_t capacity; /* a power of two, or 0 before the first record */
    size_t count;
    uint64_t lastSequence; /* never reset, so that no handle is issued twice */
};

#if defined(_WIN32)
static RecordShard shards[SHARD_COUNT];

/* Interlocked operations and SwitchToThread are all that Windows NT 4.0 offers for this. */
static void LockShard(RecordShard *shard)
{
    while (InterlockedCompareExchange(&shard->lock, 1, 0) != 0) {
        SwitchToThread(); /* gives way also to a lock holder of lower priority */
    }
}

static bool TryLockShard(RecordShard *shard)
{
    return InterlockedCompareExchange(&shard->lock, 1, 0) == 0;
}

static void UnlockShard(RecordShard *shard)
{
    InterlockedExchange(&shard->lock, 0);
}

static unsigned CurrentShardIndex(void)
{
    return ShardOfThread(GetCurrentThreadId());
}
#else
#define SHARD_INITIALIZER {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, 0, 0}
static RecordShard shards[SHARD_COUNT] = {
    SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER,
    SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER,
    SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER,
    SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER};

static void LockShard(RecordShard *shard)
{
    pthread_mutex_lock(&shard->lock);
}

static bool TryLockShard(RecordShard *shard)
{
    return pthread_mutex_trylock(&shard->lock) == 0;
}

static void UnlockShard(RecordShard *shard)
{
    pthread_mutex_unlock(&shard->lock);
}

static unsigned CurrentShardIndex(void)
{
    return ShardOfThread((uint64_t)(uintptr_t)pthread_self());
}
#endif

/* Fibonacci hashing: the top bits of the product depend on every bit of the identity. */
unsigned ShardOfThread(uint64_t threadIdentity)
{
    return (unsigned)((threadIdentity * 0x9E3779B97F4A7C15ull) >> (64 - SHARD_BITS));
}

static void SetClaim(LiveRecord *record, LONG value)
{
    __atomic_store_n(&record->claimed, value, __ATOMIC_RELEASE);
}

static LONG ReadClaim(LiveRecord *record)
{
    return __atomic_load_n(&record->claimed, __ATOMIC_ACQUIRE);
}

/* Consecutive handles of a shard differ in their upper bits; mix them all into the slot. */
static size_t SlotOf(uint64_t handle, size_t capacity)
{
    return (size_t)((handle * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

/* The slot that holds the handle, or the free slot where it would go. */
static size_t ProbeSlot(const ShardSlot *slots, size_t capacity, uint64_t handle)
{
    size_t slot = SlotOf(handle, capacity);
    while (slots[slot].handle != 0 && slots[slot].handle != handle) {
        slot = (slot + 1) & (capacity - 1);
    }
    return slot;
}

static bool GrowShard(RecordShard *shard)
{
    size_t capacity = shard->capacity == 0 ? (size_t)INITIAL_CAPACITY : shard->capacity * 2;
    if (capacity > ((size_t)-1) / sizeof(ShardSlot) / 2) {
        return false;
    }
    ShardSlot *slots = (ShardSlot *)calloc(capacity, sizeof(ShardSlot));
    if (slots == nullptr) {
        return false;
    }
    for (size_t i = 0; i < shard->capacity; i++) {
        if (shard->slots[i].handle != 0) {
            slots[ProbeSlot(slots, capacity, shard->slots[i].handle)] = shard->slots[i];
        }
    }
    free(shard->slots);
    shard->slots = slots;
    shard->capacity = capacity;
    return true;
}

/* The shard a handle was issued by; null for a value no shard issues. */
static RecordShard *ShardOf(jlong handle)
{
    uint64_t value = (uint64_t)handle;
    if ((value >> SHARD_BITS) == 0) {
        return nullptr; /* 0 and the values below the first sequence number */
    }
    return &shards[value & (SHARD_COUNT - 1)];
}

jlong AddLiveRecord(LiveRecord *record)
{
    unsigned index = CurrentShardIndex();
    RecordShard *shard = &shards[index];
    jlong handle = 0;
    LockShard(shard);
    if ((shard->count + 1) * 2 <= shard->capacity || GrowShard(shard)) {
        record->handle = (++shard->lastSequence << SHARD_BITS) | index;
        SetClaim(record, 0);
        ShardSlot &slot = shard->slots[ProbeSlot(shard->slots, shard->capacity, record->handle)];
        slot.handle = record->handle;
        slot.record = record;
        shard->count++;
        handle = (jlong)record->handle;
    }
    UnlockShard(shard);
    return handle;
}

ClaimOutcome ClaimLiveRecord(jlong handle, LiveRecord **record)
{
    *record = nullptr;
    RecordShard *shard = ShardOf(handle);
    if (shard == nullptr) {
        return RECORD_NOT_LIVE;
    }
    ClaimOutcome claim = RECORD_NOT_LIVE;
    LockShard(shard);
    if (shard->count != 0) {
        const ShardSlot &slot =
            shard->slots[ProbeSlot(shard->slots, shard->capacity, (uint64_t)handle)];
        if (slot.handle == (uint64_t)handle) {
            /* Tested and taken under the shard's lock, so testing and setting need no more. */
            if (ReadClaim(slot.record) != 0) {
                claim = RECORD_IN_USE;
            } else {
                SetClaim(slot.record, 1);
                *record = slot.record;
                claim = RECORD_CLAIMED;
            }
        }
    }
    UnlockShard(shard);
    return claim;
}

void ReturnLiveRecord(LiveRecord *record)
{
    SetClaim(record, 0);
}

void RemoveLiveRecord(LiveRecord *record)
{
    RecordShard *shard = ShardOf((jlong)record->handle);
    LockShard(shard);
    size_t mask = shard->capacity - 1;
    ShardSlot *slots = shard->slots;
    size_t hole = ProbeSlot(slots, shard->capacity, record->handle);
    if (slots[hole].handle == record->handle) {
        slots[hole].handle = 0;
        slots[hole].record = nullptr;
        shard->count--;
        /* Backward-shift deletion: move later members of the probe run into the hole so that
         * every member stays reachable from its home slot. */
        size_t next = (hole + 1) & mask;
        while (slots[next].handle != 0) {
            size_t home = SlotOf(slots[next].handle, shard->capacity);
            bool movable = (next > hole) ? (home <= hole || home > next)
                                         : (home <= hole && home > next);
            if (movable) {
                slots[hole] = slots[next];
                slots[next].handle = 0;
                slots[next].record = nullptr;
                hole = next;
            }
            next = (next + 1) & mask;
        }
    }
    UnlockShard(shard);
}

/* Never waits: a shard whose lock another thread holds keeps its table, which is then in use. */
void ReleaseLiveRecords(void)
{
    for (RecordShard &shard : shards) {
        if (!TryLockShard(&shard)) {
            continue;
        }
        if (shard.count == 0) {
            free(shard.slots);
            shard.slots = nullptr;
            shard.capacity = 0;
        }
        UnlockShard(&shard);
    }
}
