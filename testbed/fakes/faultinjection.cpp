/* Allocation failure injection and tracking, and the lock hook, for the module's own calls
 * (faultinjection.h). */
#include "faultinjection.h"

#include <stdlib.h>

#if !defined(_WIN32)
#include <pthread.h>

extern "C" int __real_pthread_mutex_unlock(pthread_mutex_t *mutex);

// The pointer is volatile so that each unlock reads it afresh: a test may set or clear the hook
// while the module's threads are running.
static void (*volatile unlockHook)(void);

void LockOnUnlock(void (*hook)(void))
{
    unlockHook = hook;
}

extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    int result = __real_pthread_mutex_unlock(mutex);
    // The hook is copied after the real unlock, so the null test and the call use one value even
    // if LockOnUnlock clears it in between. It runs with the mutex already free, so a hook that
    // blocks does not keep other threads from taking that mutex.
    void (*hook)(void) = unlockHook;
    if (hook != nullptr) {
        hook();
    }
    return result;
}
#endif

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void __real_free(void *block);

/* The module allocates from many threads at once in the concurrency tests; a spin lock keeps
 * the tracker consistent without allocating or depending on a thread library. */
static volatile int trackerLock;

static void LockTracker(void)
{
    while (__atomic_exchange_n(&trackerLock, 1, __ATOMIC_ACQUIRE) != 0) {
    }
}

static void UnlockTracker(void)
{
    __atomic_store_n(&trackerLock, 0, __ATOMIC_RELEASE);
}

struct TrackedBlock {
    void *block;
    size_t size;
};

// 32768 entries in static storage, so that recording a block needs no allocation of its own.
enum { LIVE_CAPACITY = 1 << 15 };
static TrackedBlock liveBlocks[LIVE_CAPACITY];
static size_t liveBlockCount;
static bool overflowed;

static bool armed;
static int failAt;
static int counted;

static void (*volatile allocationHook)(size_t size);

void AllocationOnAllocate(void (*hook)(size_t size))
{
    allocationHook = hook;
}

static void CallAllocationHook(size_t size)
{
    void (*hook)(size_t) = allocationHook;
    if (hook != nullptr) {
        hook(size);
    }
}

static size_t watchedSize;
static int watchedFrees;
static int watchedUnwiped;

void AllocationTrackingStart(void)
{
    LockTracker();
    // Only the count is reset. A block allocated before this point is no longer found at its free,
    // so it is released without being counted or checked for a wipe.
    liveBlockCount = 0;
    overflowed = false;
    UnlockTracker();
}

size_t AllocationFaultsLive(void)
{
    LockTracker();
    size_t live = liveBlockCount;
    UnlockTracker();
    return live;
}

bool AllocationTrackingOverflowed(void)
{
    return overflowed;
}

void AllocationFaultsArm(int failNth)
{
    LockTracker();
    failAt = failNth;
    counted = 0;
    armed = true;
    UnlockTracker();
}

void AllocationFaultsDisarm(void)
{
    // The count is left as it is, so AllocationFaultsCount can still be read after disarming.
    LockTracker();
    armed = false;
    failAt = 0;
    UnlockTracker();
}

int AllocationFaultsCount(void)
{
    return counted;
}

// A size of 0 ends the watch, since the check at free needs a non-zero size.
void AllocationWatchWipe(size_t blockSize)
{
    LockTracker();
    watchedSize = blockSize;
    watchedFrees = 0;
    watchedUnwiped = 0;
    UnlockTracker();
}

int AllocationWatchedFrees(void)
{
    return watchedFrees;
}

int AllocationWatchedUnwiped(void)
{
    return watchedUnwiped;
}

/* Counts one allocation; false when it is the one to fail. */
static bool CountAllocation(void)
{
    if (!armed) {
        return true;
    }
    counted++;
    // With failAt 2 the first call counts 1 and passes, the second counts 2 and fails, the third
    // counts 3 and passes. The count is at least 1 here, so failAt 0 matches none.
    return counted != failAt;
}

static void *TrackBlock(void *block, size_t size)
{
    if (block != nullptr) {
        if (liveBlockCount < LIVE_CAPACITY) {
            liveBlocks[liveBlockCount++] = TrackedBlock{block, size};
        } else {
            // The caller still gets its block, but the live count is now too low. The flag stays
            // set until tracking starts again.
            overflowed = true;
        }
    }
    return block;
}

static bool AllZero(const void *block, size_t size)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(block);
    for (size_t i = 0; i < size; i++) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

extern "C" void *__wrap_malloc(size_t size)
{
    // The hook runs before the lock is taken, so a thread held in it does not leave the others
    // spinning.
    CallAllocationHook(size);
    LockTracker();
    void *block = CountAllocation() ? TrackBlock(__real_malloc(size), size) : nullptr;
    UnlockTracker();
    return block;
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    CallAllocationHook(count * size);
    LockTracker();
    void *block = CountAllocation() ? TrackBlock(__real_calloc(count, size), count * size) : nullptr;
    UnlockTracker();
    return block;
}

extern "C" void __wrap_free(void *block)
{
    if (block == nullptr) {
        return;
    }
    LockTracker();
    // The bytes are read and the entry is dropped before __real_free. Once freed, the address may
    // be handed to another thread, and its new entry must not be confused with this one.
    for (size_t i = 0; i < liveBlockCount; i++) {
        if (liveBlocks[i].block == block) {
            if (watchedSize != 0 && liveBlocks[i].size == watchedSize) {
                watchedFrees++;
                watchedUnwiped += AllZero(block, watchedSize) ? 0 : 1;
            }
            // The last entry fills the gap: of three, removing index 0 moves index 2 there and
            // leaves two. Order is not kept, and the search does not need it.
            liveBlocks[i] = liveBlocks[--liveBlockCount];
            break;
        }
    }
    UnlockTracker();
    __real_free(block);
}
