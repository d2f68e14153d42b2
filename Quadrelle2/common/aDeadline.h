#pragma once

// Deadlines of the library's waits, on the monotonic clock.
#include <chrono>
#include <cstdint>

// Milliseconds left until deadline, rounded up so that a wait never ends early and turns into
// a spin; 0 once it has passed.
inline uint64_t aDeadline_MSLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<uint64_t>((left + 999999) / 1000000);
}
