#pragma once

// ZeroMQ helpers of the network server and of its client stream.
#include <czmq.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "aDeadline.h"
#include "aWakeChannel.h"

// An endpoint name no other channel of this process uses: inproc://PREFIX-NAME-PID-N.
inline void zChannel_Endpoint(char* out, size_t size, const char* prefix, const char* name) {
    static std::atomic<uint32_t> counter{0};
    snprintf(out, size, "inproc://%s-%s-%u-%u", prefix, name, unsigned(getpid()), unsigned(counter.fetch_add(1)));
}

// A ZeroMQ socket that several threads use, one at a time under its lock, so that whichever thread
// has a message sends or takes it itself instead of handing it to a thread that owns the socket:
// every hand-off wakes another thread, and a sleeping core takes tens of microseconds to wake.
//
// Waiting happens without the lock, in poll on the socket's notification descriptor and a wake-up
// channel. The descriptor only says that the socket has news; whether a message can be read is
// asked under the lock (which also re-arms the descriptor). A send may take in the socket's news
// itself, so that the descriptor stays quiet although a message arrived: afterSend() wakes the
// waiter then.
class zSharedSocket {
  public:
    zSharedSocket() = default;
    zSharedSocket(const zSharedSocket&) = delete;
    zSharedSocket& operator=(const zSharedSocket&) = delete;
    ~zSharedSocket() { zsock_destroy(&mSocket); }

    // Takes over a socket nobody else uses yet.
    bool adopt(zsock_t* socket) {
        mSocket = socket;
        size_t size = sizeof mDescriptor;
        return mSocket && mWake.valid() &&
               zmq_getsockopt(zsock_resolve(mSocket), ZMQ_FD, &mDescriptor, &size) == 0;
    }
    void destroy() { zsock_destroy(&mSocket); }
    zsock_t* socket() const { return mSocket; }
    void* handle() const { return zsock_resolve(mSocket); }
    std::mutex& lock() { return mLock; }
    int descriptor() const { return mDescriptor; }
    const aWakeChannel& wake() const { return mWake; }

    // Lock held: whether a message can be read now.
    bool readableLocked() const {
        int events = 0;
        size_t size = sizeof events;
        return zmq_getsockopt(handle(), ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN);
    }
    // Lock held, after a send by a thread that is not the one waiting for input.
    void afterSendLocked() const {
        if (readableLocked()) mWake.signal();
    }

    // Waits up to ms (aSTREAM_WAIT_FOREVER: no limit) until a message can be read: aErrNone; on
    // time-out or wake() aErrNotReady.
    aErr awaitReadable(uint32_t ms) {
        using Clock = std::chrono::steady_clock;
        const bool forever = ms == aSTREAM_WAIT_FOREVER;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mLock);
                if (readableLocked()) return aErrNone;
            }
            uint32_t left = aSTREAM_WAIT_FOREVER;
            if (!forever) {
                if (Clock::now() >= deadline) return aErrNotReady;
                left = uint32_t(aDeadline_MSLeft(deadline));
            }
            pollfd p[2] = {{mDescriptor, POLLIN, 0}, {mWake.descriptor(), POLLIN, 0}};
            int r = poll(p, 2, forever ? -1 : int(std::min<uint32_t>(left, INT_MAX)));
            if (r < 0 && errno != EINTR) return aErrNone; // the caller's read reports the fault
            if (r > 0 && p[1].revents) {
                mWake.drain();
                std::lock_guard<std::mutex> guard(mLock);
                return readableLocked() ? aErrNone : aErrNotReady;
            }
        }
    }

  private:
    zsock_t* mSocket = nullptr;
    int mDescriptor = -1;
    std::mutex mLock;
    aWakeChannel mWake;
};
