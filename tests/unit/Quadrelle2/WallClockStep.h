#pragma once
// The wall clock of this test program can be stepped, as NTP or a resumed laptop steps the
// real one: every read of it by the library (gettimeofday, time, clock_gettime of a wall
// clock) comes out shifted, while the monotonic clock runs on untouched.

#include <cstdint>

namespace testsupport {

// From now on every wall-clock read is offsetMS later (earlier when negative) than the truth.
void SetWallClockOffset(int64_t offsetMS);

// Steps the wall clock for the life of the object.
struct WallClockStep {
    ~WallClockStep() { SetWallClockOffset(0); }
    void to(int64_t offsetMS) { SetWallClockOffset(offsetMS); }
};

} // namespace testsupport
