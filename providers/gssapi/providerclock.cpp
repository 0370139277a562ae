/*
 * The clocks the provider's kept state is judged by: the wall clock (tickets' end times) and a
 * monotonic one (how long a thing has been kept), both moved together by an offset that only
 * the tests set, so that a case can let five minutes pass without waiting for them; the tests
 * also step the wall clock alone, as a clock step does.
 */
#include "providerclock.h"

#include <time.h>

#include <atomic>

static std::atomic<long long> clockOffsetSeconds(0);
static std::atomic<long long> wallStepSeconds(0);
static std::atomic<void (*)()> clockListener(nullptr);

time_t ProviderWallClock()
{
    return time(nullptr) + (time_t)clockOffsetSeconds.load(std::memory_order_relaxed) +
           (time_t)wallStepSeconds.load(std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point ProviderMonotonicClock()
{
    return std::chrono::steady_clock::now() +
           std::chrono::seconds(clockOffsetSeconds.load(std::memory_order_relaxed));
}

void MoveProviderClocks(std::chrono::seconds by)
{
    clockOffsetSeconds.fetch_add(by.count(), std::memory_order_relaxed);
    void (*listener)() = clockListener.load();
    if (listener != nullptr) {
        listener();
    }
}

void SetProviderClockListener(void (*listener)())
{
    clockListener.store(listener);
}

time_t ProviderFileTimeClock()
{
    return time(nullptr) + (time_t)wallStepSeconds.load(std::memory_order_relaxed);
}

long long ProviderClockGapMilliseconds()
{
    timespec wall;
    timespec monotonic;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    long long gap = ((long long)wall.tv_sec - (long long)monotonic.tv_sec) * 1000 +
                    (wall.tv_nsec - monotonic.tv_nsec) / 1000000;
    return gap + wallStepSeconds.load(std::memory_order_relaxed) * 1000;
}

void StepProviderWallClock(std::chrono::seconds by)
{
    wallStepSeconds.fetch_add(by.count(), std::memory_order_relaxed);
}
