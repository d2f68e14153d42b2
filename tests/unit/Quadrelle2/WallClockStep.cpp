// The program's own definitions of the wall-clock reads take precedence over the C library's
// for the library linked into it; they pass the read on and add the offset.
#include "WallClockStep.h"

#include <atomic>
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

namespace {

std::atomic<int64_t> sOffsetMS{0};

using ClockRead = int (*)(clockid_t, timespec*);

ClockRead sRealClockRead() {
    static const ClockRead real = reinterpret_cast<ClockRead>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

bool sIsWallClock(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

} // namespace

void testsupport::SetWallClockOffset(int64_t offsetMS) { sOffsetMS.store(offsetMS); }

extern "C" int clock_gettime(clockid_t clock, struct timespec* tp) __THROW {
    int result = sRealClockRead()(clock, tp);
    int64_t offset = sOffsetMS.load(std::memory_order_relaxed);
    if (result == 0 && offset != 0 && sIsWallClock(clock)) {
        int64_t ns = int64_t(tp->tv_sec) * 1000000000 + tp->tv_nsec + offset * 1000000;
        tp->tv_sec = time_t(ns / 1000000000);
        tp->tv_nsec = long(ns % 1000000000);
    }
    return result;
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) __THROW {
    timespec now{};
    int result = clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return result;
}

extern "C" time_t time(time_t* out) __THROW {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}
