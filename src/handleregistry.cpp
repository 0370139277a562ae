#include "handleregistry.h"

#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

MODULE_IDENTIFICATION("@(#)handleregistry.cpp      $Revision: 1.1 $      $Date: 2026/12/18 12:40:00 $");

/*
 * An open-addressing hash set of record addresses (0 marks a free slot), grown by doubling at
 * half load. Records of different authentications are created and cleaned up on different
 * threads at once, so every access holds the registry lock; the critical sections are a few
 * probes long.
 */
static ULONG_PTR *liveSlots;
static size_t liveCapacity; /* a power of two, or 0 before the first record */
static size_t liveCount;

enum { INITIAL_CAPACITY = 64 };

#if defined(_WIN32)
/* A spin lock needs no initialisation, so it works before and after the load notification;
 * the sections it guards are a few probes long. */
static volatile LONG registryLock;

static void LockRegistry(void)
{
    while (InterlockedCompareExchange(&registryLock, 1, 0) != 0) {
        SwitchToThread(); /* gives way also to a lock holder of lower priority */
    }
}

static void UnlockRegistry(void)
{
    InterlockedExchange(&registryLock, 0);
}
#else
static pthread_mutex_t registryMutex = PTHREAD_MUTEX_INITIALIZER;

static void LockRegistry(void)
{
    pthread_mutex_lock(&registryMutex);
}

static void UnlockRegistry(void)
{
    pthread_mutex_unlock(&registryMutex);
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

static size_t SlotOf(ULONG_PTR address, size_t capacity)
{
    /* Records are at least 8-byte aligned; mix the remaining bits (Fibonacci hashing). */
    uint64_t mixed = (uint64_t)(address >> 3) * 0x9E3779B97F4A7C15ull;
    return (size_t)(mixed >> 32) & (capacity - 1);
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

static bool GrowLiveSlots(void)
{
    size_t capacity = liveCapacity == 0 ? (size_t)INITIAL_CAPACITY : liveCapacity * 2;
    if (capacity > ((size_t)-1) / sizeof(ULONG_PTR) / 2) {
        return false;
    }
    ULONG_PTR *slots = (ULONG_PTR *)calloc(capacity, sizeof(ULONG_PTR));
    if (slots == nullptr) {
        return false;
    }
    for (size_t i = 0; i < liveCapacity; i++) {
        if (liveSlots[i] != 0) {
            slots[ProbeSlot(slots, capacity, liveSlots[i])] = liveSlots[i];
        }
    }
    free(liveSlots);
    liveSlots = slots;
    liveCapacity = capacity;
    return true;
}

bool AddLiveRecord(NativeSecurityContext *record)
{
    ULONG_PTR address = (ULONG_PTR)record;
    bool added = true;
    LockRegistry();
    if ((liveCount + 1) * 2 > liveCapacity && !GrowLiveSlots()) {
        added = false;
    } else {
        liveSlots[ProbeSlot(liveSlots, liveCapacity, address)] = address;
        liveCount++;
    }
    UnlockRegistry();
    return added;
}

NativeSecurityContext *FindLiveRecord(jlong handle)
{
    ULONG_PTR address = AddressFromHandle(handle);
    NativeSecurityContext *record = nullptr;
    if (address == 0) {
        return nullptr;
    }
    LockRegistry();
    if (liveCount != 0 && liveSlots[ProbeSlot(liveSlots, liveCapacity, address)] == address) {
        record = (NativeSecurityContext *)address;
    }
    UnlockRegistry();
    return record;
}

NativeSecurityContext *RemoveLiveRecord(jlong handle)
{
    ULONG_PTR address = AddressFromHandle(handle);
    NativeSecurityContext *record = nullptr;
    if (address == 0) {
        return nullptr;
    }
    LockRegistry();
    if (liveCount != 0) {
        size_t hole = ProbeSlot(liveSlots, liveCapacity, address);
        if (liveSlots[hole] == address) {
            record = (NativeSecurityContext *)address;
            liveSlots[hole] = 0;
            liveCount--;
            /* Backward-shift deletion: move later members of the probe run into the hole so
             * that every member stays reachable from its home slot. */
            size_t next = (hole + 1) & (liveCapacity - 1);
            while (liveSlots[next] != 0) {
                size_t home = SlotOf(liveSlots[next], liveCapacity);
                bool movable = (next > hole) ? (home <= hole || home > next)
                                             : (home <= hole && home > next);
                if (movable) {
                    liveSlots[hole] = liveSlots[next];
                    liveSlots[next] = 0;
                    hole = next;
                }
                next = (next + 1) & (liveCapacity - 1);
            }
        }
    }
    UnlockRegistry();
    return record;
}

void ReleaseLiveRecords(void)
{
    LockRegistry();
    if (liveCount == 0) {
        free(liveSlots);
        liveSlots = nullptr;
        liveCapacity = 0;
    }
    UnlockRegistry();
}
