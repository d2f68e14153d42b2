#pragma once

#include <cstdint>

// Wall-clock time in milliseconds since the epoch. It jumps when the system clock is set
// (NTP, a resumed laptop), so it is for dates only: never measure a time-out with it.
uint64_t aTime_GetMSTicks();
// Milliseconds on a clock that never steps (CLOCK_MONOTONIC), from an arbitrary origin.
// Every deadline, time-out and elapsed time is measured with this one.
uint64_t aTime_GetMonotonicMSTicks();
// Sleeps that many milliseconds.
void aTime_MSSleep(uint32_t ms);
