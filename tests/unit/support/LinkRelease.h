#pragma once
// Releasing a link while it waits for input, shared by the link tests of every stream kind.

#include <chrono>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "aLink.h"
#include "tests/unit/support/ReturnsWithin.h"

namespace testsupport {

inline uint8_t NeverMatches(const aPacket*, const void*) {
    return 0;
}

// Releases the link while its reader thread and a caller that has taken over the reading both
// wait for input that never comes: the release, and the caller's wait, must end at once
// instead of waiting for data or for a read to time out. *id is 0 afterwards.
inline void ExpectPromptReleaseWhileReading(uint32_t* id) {
    using namespace std::chrono_literals;
    uint32_t link = *id;
    auto waiting =
        std::async(std::launch::async, [link] { return aLink_AwaitFirst(link, NeverMatches, nullptr, 60000); });
    // Long enough for both to be asleep waiting for input.
    std::this_thread::sleep_for(300ms);
    *id = 0;
    EXPECT_TRUE(ReturnsWithin(2000ms, [link]() mutable { EXPECT_EQ(aLink_Destroy(&link), aErrNone); }));
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), nullptr);
}

} // namespace testsupport
