/*
 * Allocation failure injection. The test build links the module with its allocator calls
 * redirected here (the linker's --wrap for malloc, calloc and free), so that a test can make
 * the nth allocation fail and can see which of the module's allocations are still live. The
 * fakes pause the count for their own allocations.
 */
#ifndef TESTBED_FAULTINJECTION_H
#define TESTBED_FAULTINJECTION_H

#include <stddef.h>

/* Starts counting allocations; the nth one (1-based) from now fails; 0 fails none. */
void AllocationFaultsArm(int failNth);
void AllocationFaultsDisarm(void);
/* Allocations counted since the last arm. */
int AllocationFaultsCount(void);
/* Counted allocations not yet freed. */
size_t AllocationFaultsLive(void);

/* Keeps the fakes' own allocations out of the count while it lives. */
struct AllocationFaultsPause {
    AllocationFaultsPause();
    ~AllocationFaultsPause();
    AllocationFaultsPause(const AllocationFaultsPause &) = delete;
    AllocationFaultsPause &operator=(const AllocationFaultsPause &) = delete;
};

#endif
