#include "faultinjection.h"

#include <stdlib.h>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void __real_free(void *block);

/* Arming is done by one test thread at a time; while disarmed nothing shared is touched, so
 * threads of a concurrency test run through the wrappers freely. */
static volatile bool armed;
static int failAt;
static int counted;
static thread_local int pauseDepth;

enum { LIVE_CAPACITY = 4096 };
static void *liveBlocks[LIVE_CAPACITY];
static size_t liveBlockCount;

void AllocationFaultsArm(int failNth)
{
    failAt = failNth;
    counted = 0;
    liveBlockCount = 0;
    armed = true;
}

void AllocationFaultsDisarm(void)
{
    armed = false;
}

int AllocationFaultsCount(void)
{
    return counted;
}

size_t AllocationFaultsLive(void)
{
    return liveBlockCount;
}

AllocationFaultsPause::AllocationFaultsPause()
{
    pauseDepth++;
}

AllocationFaultsPause::~AllocationFaultsPause()
{
    pauseDepth--;
}

static bool CountAllocation(void)
{
    if (!armed || pauseDepth != 0) {
        return true;
    }
    counted++;
    return counted != failAt;
}

static void *TrackBlock(void *block)
{
    if (block != nullptr && armed && pauseDepth == 0 && liveBlockCount < LIVE_CAPACITY) {
        liveBlocks[liveBlockCount++] = block;
    }
    return block;
}

extern "C" void *__wrap_malloc(size_t size)
{
    if (!CountAllocation()) {
        return nullptr;
    }
    return TrackBlock(__real_malloc(size));
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    if (!CountAllocation()) {
        return nullptr;
    }
    return TrackBlock(__real_calloc(count, size));
}

extern "C" void __wrap_free(void *block)
{
    if (block != nullptr && armed && liveBlockCount != 0) {
        for (size_t i = 0; i < liveBlockCount; i++) {
            if (liveBlocks[i] == block) {
                liveBlocks[i] = liveBlocks[--liveBlockCount];
                break;
            }
        }
    }
    __real_free(block);
}
