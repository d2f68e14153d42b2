#pragma once

// Wake-up channel of a stream that waits in poll: an eventfd polled together with
// the device, so another thread can end the wait at once. Signals are counted by
// the kernel, so one given while nobody waits ends the next wait instead.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "aError.h"
#include "aStream.h"

class aWakeChannel {
  public:
    aWakeChannel() : mFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~aWakeChannel() {
        if (mFd >= 0) close(mFd);
    }
    aWakeChannel(const aWakeChannel&) = delete;
    aWakeChannel& operator=(const aWakeChannel&) = delete;

    bool valid() const { return mFd >= 0; }
    // For poll, with POLLIN.
    int descriptor() const { return mFd; }
    void signal() const {
        uint64_t one = 1;
        ssize_t r;
        do
            r = write(mFd, &one, sizeof one);
        while (r < 0 && errno == EINTR);
    }
    // Consumes every signal given so far.
    void drain() const {
        uint64_t count;
        ssize_t r;
        do
            r = read(mFd, &count, sizeof count);
        while (r < 0 && errno == EINTR);
    }

    // Waits up to ms (aSTREAM_WAIT_FOREVER: no limit) for fd to be readable or for a
    // signal. aErrNone: fd is readable (or poll failed, so the caller's read reports
    // it); aErrNotReady: time-out or woken. A negative fd waits on the signal alone.
    aErr await(int fd, uint32_t ms) const {
        pollfd p[2] = {{fd, POLLIN, 0}, {mFd, POLLIN, 0}};
        int timeout = ms == aSTREAM_WAIT_FOREVER ? -1 : static_cast<int>(std::min<uint32_t>(ms, INT_MAX));
        int r = poll(p, 2, timeout);
        if (r < 0) return errno == EINTR ? aErrNotReady : aErrNone;
        if (r == 0) return aErrNotReady;
        if (p[1].revents) {
            drain();
            if (!p[0].revents) return aErrNotReady;
        }
        return aErrNone;
    }

  private:
    int mFd;
};
