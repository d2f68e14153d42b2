#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

// Runs work(0) .. work(count - 1) on up to `threads` threads, this one included; what no
// thread could be started for runs here.
inline void ForEachInParallel(size_t count, size_t threads, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    auto drain = [&] {
        for (size_t i = next++; i < count; i = next++)
            work(i);
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < std::min(count, threads); ++t) {
        try {
            helpers.emplace_back(drain);
        } catch (...) {
            break;
        }
    }
    drain();
    for (std::thread& helper : helpers)
        helper.join();
}
