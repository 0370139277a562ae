/*
 * The clocks of kept state (providerclock.cpp): the ground that kept credentials and kept
 * target names age by. Tests move both clocks forward instead of waiting.
 */
#ifndef TQ_PROVIDER_GSSAPI_PROVIDERCLOCK_H
#define TQ_PROVIDER_GSSAPI_PROVIDERCLOCK_H

#include <time.h>

#include <chrono>

/* Kept credentials and kept target names live at most this long, whatever else holds. */
const std::chrono::seconds keptStateMaximumAge(300);

time_t ProviderWallClock();
std::chrono::steady_clock::time_point ProviderMonotonicClock();
/* Moves both clocks forward (tests only). */
void MoveProviderClocks(std::chrono::seconds by);

#endif
