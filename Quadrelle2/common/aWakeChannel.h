#pragma once

// Wake-up channel of a stream that waits in poll: an eventfd polled together with
// the device, so another thread can end the wait at once. Signals are counted by
// the kernel, so one given while nobody waits ends the next wait instead.
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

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

  private:
    int mFd;
};
