/*
 * Reads the wall clock and the monotonic clock as millisecond counts, and sleeps a given number of
 * milliseconds in slices that each stay under one second.
 */
#include "aTime.h"

#include <cerrno>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

uint64_t aTime_GetMSTicks() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

uint64_t aTime_GetMonotonicMSTicks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void aTime_MSSleep(uint32_t ms) {
    // Slices below one second; a signal must not cut the sleep short.
    while (ms > 0) {
        // Each slice keeps tv_nsec below 1e9, as nanosleep requires: 2500 ms runs as 999, 999 and
        // 502.
        uint32_t slice = ms > 999 ? 999 : ms;
        timespec want{0, static_cast<long>(slice) * 1000000L};
        timespec left{};
        while (nanosleep(&want, &left) != 0 && errno == EINTR)
            want = left;
        ms -= slice;
    }
}
