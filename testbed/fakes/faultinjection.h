/*
 * Allocation failure injection and tracking. The test build links the module's objects with
 * their allocator calls redirected here (the linker's --wrap for malloc, calloc and free, in a
 * partial link of the module alone), so only the module's own allocations are seen: a test can
 * make the nth of them fail, see which are still live, and see whether a block was wiped
 * before it was freed.
 */
#ifndef TESTBED_FAULTINJECTION_H
#define TESTBED_FAULTINJECTION_H

#include <stddef.h>

/* Starts tracking the module's live blocks afresh (the fixture does it for every test). */
void AllocationTrackingStart(void);
/* Counted allocations not yet freed since tracking started. */
size_t AllocationFaultsLive(void);
/* True when more blocks were live at once than the tracker can hold. */
bool AllocationTrackingOverflowed(void);

/* Starts counting allocations; the nth one (1-based) from now fails; 0 fails none. */
void AllocationFaultsArm(int failNth);
void AllocationFaultsDisarm(void);
/* Allocations counted since the last arm. */
int AllocationFaultsCount(void);

/* Blocks of exactly this size are checked at free: were all their bytes zero? */
void AllocationWatchWipe(size_t blockSize);
/* Watched blocks freed since the watch began, and how many of them still held a non-zero byte. */
int AllocationWatchedFrees(void);
int AllocationWatchedUnwiped(void);

/* Called before each of the module's allocations, outside the tracker, with its size: a test
 * can hold a thread there, inside whatever the module holds at that moment. Null: none. */
void AllocationOnAllocate(void (*hook)(size_t size));

#if !defined(_WIN32)
/* Called right after each time the module gives back one of its mutexes (the live-record set's
 * shard locks), on the thread that gave it back: a test can hold a thread between two of the
 * module's steps that the lock was meant to join. The test build wraps pthread_mutex_unlock in
 * the module's objects as it wraps the allocator. Null: none. */
void LockOnUnlock(void (*hook)(void));
#endif

#endif
