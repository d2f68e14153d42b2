#pragma once
// Loopback peers for the benchmarks: a listener served by one thread, and a module that
// answers like the real ones do closely enough for round trips.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "tests/unit/support/Descriptors.h"

namespace benchpeers {

inline void sNoDelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

inline bool sWriteAll(int fd, const uint8_t* data, size_t n) {
    while (n) {
        ssize_t w = write(fd, data, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool sReadAll(int fd, uint8_t* data, size_t n) {
    while (n) {
        ssize_t r = read(fd, data, n);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A loopback listener whose single connection is served by one thread.
class LoopbackPeer {
  public:
    LoopbackPeer() {
        mListen = testsupport::ListenOnLoopback(&mPort, 1);
    }
    virtual ~LoopbackPeer() {
        int fd = mConnection.exchange(-1);
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        shutdown(mListen, SHUT_RDWR); // ends an accept still waiting
        if (mThread.joinable()) mThread.join();
        if (fd >= 0) close(fd);
        close(mListen);
    }
    uint16_t port() const { return mPort; }
    void start() {
        mThread = std::thread([this] {
            int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            sNoDelay(fd);
            mConnection = fd;
            serve(fd);
        });
    }
    // A plain client connection to this peer, as the raw baseline uses.
    int connectClient() { return testsupport::ConnectToLoopback(mPort); }

  protected:
    virtual void serve(int fd) = 0;

  private:
    int mListen = -1;
    uint16_t mPort = 0;
    std::atomic<int> mConnection{-1};
    std::thread mThread;
};

// Behaves like a module that answers every request with the same packet: it parses
// whole packets, answers sync requests with its address, ignores route requests and
// echoes everything else. The raw baseline talks to the same peer.
class EchoModule : public LoopbackPeer {
  public:
    explicit EchoModule(uint8_t address = 0x04) : mAddress(address) {}

  protected:
    void serve(int fd) override {
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        uint8_t buffer[8192];
        for (;;) {
            ssize_t r = read(fd, buffer, sizeof buffer);
            if (r <= 0) return;
            in.insert(in.end(), buffer, buffer + r);
            size_t used = 0;
            out.clear();
            while (in.size() - used >= 2 && in.size() - used >= 2u + in[used + 1]) {
                const uint8_t* p = &in[used];
                size_t n = 2u + p[1];
                if (p[0] == cmdLINKSYNC) {
                    out.push_back(mAddress);
                    out.push_back(0);
                } else if (p[0] != cmdFORCEROUTE) {
                    out.insert(out.end(), p, p + n);
                }
                used += n;
            }
            in.erase(in.begin(), in.begin() + static_cast<long>(used));
            if (!out.empty() && !sWriteAll(fd, out.data(), out.size())) return;
        }
    }

  private:
    uint8_t mAddress;
};

} // namespace benchpeers
