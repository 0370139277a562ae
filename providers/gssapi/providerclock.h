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
/* Moves both clocks forward (tests only), then calls the listener, if one is set: what waits
 * by these clocks wakes to look again. */
void MoveProviderClocks(std::chrono::seconds by);
void SetProviderClockListener(void (*listener)());

/* The wall clock as the kernel stamps file times by, for judging them: moved by a step of the
 * wall clock alone, not by MoveProviderClocks (time a test lets pass leaves files as they are). */
time_t ProviderFileTimeClock();

/* The wall clock less the monotonic one, in milliseconds: it moves only when the wall clock is
 * stepped (settimeofday, NTP's step), which a look that trusts file times must notice. */
long long ProviderClockGapMilliseconds();
/* Steps the wall clock alone, as an administrator or NTP does (tests only). */
void StepProviderWallClock(std::chrono::seconds by);

#endif
