#pragma once
// Bounds on calls that must not hang, shared by the unit tests.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace testsupport {

// Runs f on a thread of its own; true when it returned within the limit. A call that
// hangs is left behind so that the test fails instead of hanging.
template <typename F> bool ReturnsWithin(std::chrono::milliseconds limit, F f) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([done, f]() mutable {
        f();
        done->set_value();
    }).detach();
    return returned.wait_for(limit) == std::future_status::ready;
}

} // namespace testsupport
