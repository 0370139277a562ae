#include "handleregistry.h"

#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

MODULE_IDENTIFICATION("@(#)handleregistry.cpp      $Revision: 1.3 $      $Date: 2026/12/18 13:20:00 $");

/*
 * An open-addressing hash set of record addresses (0 marks a free slot), grown by doubling at
 * half load, split into shards by address so that threads working on different records rarely
 * meet on one lock. Records of different authentications are created and cleaned up on
 * different threads at once, so every access holds its shard's lock; the critical sections are
 * a few probes long.
 */
enum { SHARD_COUNT = 16, INITIAL_CAPACITY = 64 };

struct alignas(64) RegistryShard {
#if defined(_WIN32)
    volatile LONG lock; /* a spin lock needs no initialisation before the load notification */
#else
    pthread_mutex_t lock;
#endif
    ULONG_PTR *slots;
    size_t capacity; /* a power of two, or 0 before the first record */
    size_t count;
};

#if defined(_WIN32)
static RegistryShard shards[SHARD_COUNT];

static void LockShard(RegistryShard *shard)
{
    while (InterlockedCompareExchange(&shard->lock, 1, 0) != 0) {
        SwitchToThread(); /* gives way also to a lock holder of lower priority */
    }
}

static void UnlockShard(RegistryShard *shard)
{
    InterlockedExchange(&shard->lock, 0);
}
#else
#define SHARD_INITIALIZER {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, 0}
static RegistryShard shards[SHARD_COUNT] = {
    SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER,
    SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER,
    SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER,
    SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER, SHARD_INITIALIZER};

static void LockShard(RegistryShard *shard)
{
    pthread_mutex_lock(&shard->lock);
}

static void UnlockShard(RegistryShard *shard)
{
    pthread_mutex_unlock(&shard->lock);
}
#endif

jlong HandleFromRecord(const NativeSecurityContext *record)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    return (jlong)(int32_t)(uintptr_t)record;
#else
    return (jlong)(intptr_t)record;
#endif
}

ULONG_PTR AddressFromHandle(jlong handle)
{
#if UINTPTR_MAX == 0xFFFFFFFFu
    return (ULONG_PTR)(uint32_t)(uint64_t)handle;
#else
    return (ULONG_PTR)handle;
#endif
}

/* Records are at least 8-byte aligned; mix the remaining bits (Fibonacci hashing). The top
 * bits choose the shard, the middle ones the slot. */
static uint64_t MixAddress(ULONG_PTR address)
{
    return (uint64_t)(address >> 3) * 0x9E3779B97F4A7C15ull;
}

static RegistryShard *ShardOf(ULONG_PTR address)
{
    return &shards[MixAddress(address) >> 60];
}

static size_t SlotOf(ULONG_PTR address, size_t capacity)
{
    return (size_t)(MixAddress(address) >> 32) & (capacity - 1);
}

/* The slot that holds the address, or the free slot where it would go. */
static size_t ProbeSlot(const ULONG_PTR *slots, size_t capacity, ULONG_PTR address)
{
    size_t slot = SlotOf(address, capacity);
    while (slots[slot] != 0 && slots[slot] != address) {
        slot = (slot + 1) & (capacity - 1);
    }
    return slot;
}

static bool GrowShard(RegistryShard *shard)
{
    size_t capacity = shard->capacity == 0 ? (size_t)INITIAL_CAPACITY : shard->capacity * 2;
    if (capacity > ((size_t)-1) / sizeof(ULONG_PTR) / 2) {
        return false;
    }
    ULONG_PTR *slots = (ULONG_PTR *)calloc(capacity, sizeof(ULONG_PTR));
    if (slots == nullptr) {
        return false;
    }
    for (size_t i = 0; i < shard->capacity; i++) {
        if (shard->slots[i] != 0) {
            slots[ProbeSlot(slots, capacity, shard->slots[i])] = shard->slots[i];
        }
    }
    free(shard->slots);
    shard->slots = slots;
    shard->capacity = capacity;
    return true;
}

bool AddLiveRecord(NativeSecurityContext *record)
{
    ULONG_PTR address = (ULONG_PTR)record;
    RegistryShard *shard = ShardOf(address);
    bool added = true;
    LockShard(shard);
    if ((shard->count + 1) * 2 > shard->capacity && !GrowShard(shard)) {
        added = false;
    } else {
        shard->slots[ProbeSlot(shard->slots, shard->capacity, address)] = address;
        shard->count++;
    }
    UnlockShard(shard);
    return added;
}

NativeSecurityContext *FindLiveRecord(jlong handle)
{
    ULONG_PTR address = AddressFromHandle(handle);
    NativeSecurityContext *record = nullptr;
    if (address == 0) {
        return nullptr;
    }
    RegistryShard *shard = ShardOf(address);
    LockShard(shard);
    if (shard->count != 0 &&
        shard->slots[ProbeSlot(shard->slots, shard->capacity, address)] == address) {
        record = (NativeSecurityContext *)address;
    }
    UnlockShard(shard);
    return record;
}

NativeSecurityContext *RemoveLiveRecord(jlong handle)
{
    ULONG_PTR address = AddressFromHandle(handle);
    NativeSecurityContext *record = nullptr;
    if (address == 0) {
        return nullptr;
    }
    RegistryShard *shard = ShardOf(address);
    LockShard(shard);
    if (shard->count != 0) {
        size_t mask = shard->capacity - 1;
        ULONG_PTR *slots = shard->slots;
        size_t hole = ProbeSlot(slots, shard->capacity, address);
        if (slots[hole] == address) {
            record = (NativeSecurityContext *)address;
            slots[hole] = 0;
            shard->count--;
            /* Backward-shift deletion: move later members of the probe run into the hole so
             * that every member stays reachable from its home slot. */
            size_t next = (hole + 1) & mask;
            while (slots[next] != 0) {
                size_t home = SlotOf(slots[next], shard->capacity);
                bool movable = (next > hole) ? (home <= hole || home > next)
                                             : (home <= hole && home > next);
                if (movable) {
                    slots[hole] = slots[next];
                    slots[next] = 0;
                    hole = next;
                }
                next = (next + 1) & mask;
            }
        }
    }
    UnlockShard(shard);
    return record;
}

void ReleaseLiveRecords(void)
{
    for (RegistryShard &shard : shards) {
        LockShard(&shard);
        if (shard.count == 0) {
            free(shard.slots);
            shard.slots = nullptr;
            shard.capacity = 0;
        }
        UnlockShard(&shard);
    }
}
