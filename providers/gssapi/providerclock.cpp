/*
 * The clocks the provider's kept state is judged by: the wall clock (tickets' end times) and a
 * monotonic one (how long a thing has been kept), both moved together by an offset that only
 * the tests set, so that a case can let five minutes pass without waiting for them.
 */
#include "providerclock.h"

#include <time.h>

#include <atomic>

static std::atomic<long long> clockOffsetSeconds(0);

time_t ProviderWallClock()
{
    return time(nullptr) + (time_t)clockOffsetSeconds.load(std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point ProviderMonotonicClock()
{
    return std::chrono::steady_clock::now() +
           std::chrono::seconds(clockOffsetSeconds.load(std::memory_order_relaxed));
}

void MoveProviderClocks(std::chrono::seconds by)
{
    clockOffsetSeconds.fetch_add(by.count(), std::memory_order_relaxed);
}
