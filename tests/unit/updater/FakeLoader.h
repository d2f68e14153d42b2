/*
 * Runs a fake module loader on a thread of its own. The thread accepts one loopback TCP client at
 * a time and splits its byte stream into address, length and payload packets. Each packet goes
 * through handle, and the replies to everything in one recv leave in a single send. Tests set the
 * fault atomics before the exchange and read counts(), which copies counts_ under lock_. sum_ and
 * received_ cover only the bytes since the last prepare or write, so checksum and write replies
 * describe one unit.
 */
#pragma once
// A module boot loader on a loopback TCP socket, for tests and benchmarks of the upgrade
// exchange: answers the link's address queries, command 95 (upgrade), the has-UEI query of
// command 73 and the protocol features of the system entity, and counts what it got.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "aLinkSpecifier.h"
#include "tests/unit/support/Descriptors.h"

class FakeLoader {
  public:
    // A snapshot of what the loader took. dataSizes holds one payload length per accepted DATA
    // packet, and writes holds the count that each write request named.
    struct Counts {
        unsigned dataPackets = 0;
        std::vector<unsigned> dataSizes;
        unsigned sums = 0;
        std::vector<unsigned> writes;
        unsigned prepares = 0;
        unsigned ueiPackets = 0;
        unsigned ueiTransfers = 0;
        unsigned reboots = 0;
        unsigned loads = 0;
        uint64_t bytes = 0;  // data bytes taken
    };

    // Every reply goes out from this address, and the tests create their Module at it.
    static constexpr uint8_t kAddress = 2;
    // Serves as both the accept poll and the client's receive time-out, so stop_ is seen within
    // about this long and the destructor's join waits at most about that.
    static constexpr int kWaitMS = 50;

    // listener_ and port_ are filled before the thread starts, so run never sees them unset.
    explicit FakeLoader(uint16_t blockSize = 512) : blockSize_(blockSize) {
        listener_ = testsupport::ListenOnLoopback(&port_);
        thread_ = std::thread([this] { run(); });
    }
    // The thread is stopped and joined before any socket closes, so run never uses a closed
    // descriptor.
    ~FakeLoader() {
        stop_ = true;
        thread_.join();
        if (client_ >= 0) close(client_);
        close(listener_);
    }

    linkSpec spec(uint32_t serial = 0x40F5849A) const {
        linkSpec s{};
        s.type = linkTypeTCPIP;
        s.serialNumber = serial;
        s.ipAddress = htonl(INADDR_LOOPBACK);
        s.ipPort = port_;
        return s;
    }

    // Faults and capabilities, set before the exchange under test.
    std::atomic<unsigned> wrongCounts{0};  // next N DATA packets are refused (count - 1)
    // Each wrong reply adds one to the 32-bit sum without changing sum_, so the true sum is still
    // kept for later units.
    std::atomic<unsigned> wrongSums{0};    // next N SUM replies are off by one
    // Sent as the status byte of the prepare reply; the tests show that a nonzero value makes
    // TransferPrepare fail.
    std::atomic<uint8_t> prepareStatus{0};
    std::atomic<uint16_t> blockSizeReply{0xFFFF};  // 0xFFFF: the configured size
    // When false, the last byte of the has-UEI reply is 29 instead of 0.
    std::atomic<bool> ueiData{true};
    // Sets 0x80 in the fourth byte of the reply to the system-entity query.
    std::atomic<bool> pooledPackets{true};

    // The copy is taken under lock_, so the test gets a consistent snapshot while the thread may
    // still be running.
    Counts counts() {
        std::lock_guard<std::mutex> hold(lock_);
        return counts_;
    }

  private:
    // While a client is connected the loader sleeps in recv, as a bare echo server would:
    // one recv and one send per exchange, so the fake adds nothing to the time measured.
    // The receive time-out lets it notice stop_ and a connection that replaces the client.
    void run() {
        // Kept across recv calls, so a packet split between reads is finished on a later pass.
        std::vector<uint8_t> in;
        while (!stop_) {
            if (client_ < 0) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, kWaitMS) > 0) acceptClient(in);
                continue;
            }
            uint8_t buf[4096];
            // With SO_RCVTIMEO set, an idle client makes recv fail with EAGAIN or EWOULDBLOCK
            // after kWaitMS instead of blocking.
            ssize_t n = recv(client_, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{listener_, POLLIN, 0};
                // A zero-timeout poll, so a new connection can replace the current client between
                // reads.
                if (poll(&p, 1, 0) > 0) acceptClient(in);
                continue;
            }
            // Zero means the peer closed and a negative value a real error; either way the loader
            // goes back to accepting.
            if (n <= 0) {
                close(client_);
                client_ = -1;
                continue;
            }
            in.insert(in.end(), buf, buf + n);
            size_t used = 0;
            out_.clear();
            // A packet is whole once its length byte's count of payload bytes is present. For
            // example, bytes {0xAD, 0} make one 2-byte packet, which advances used by 2.
            while (in.size() - used >= 2 && in.size() - used >= size_t(2 + in[used + 1])) {
                handle(in[used], in.data() + used + 2, in[used + 1]);
                used += 2 + in[used + 1];
                if (client_ < 0) break;
            }
            // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE in the test process.
            if (client_ >= 0 && !out_.empty()) send(client_, out_.data(), out_.size(), MSG_NOSIGNAL);
            // Only whole packets are removed, and a partial one stays at the front for the next
            // recv.
            in.erase(in.begin(), in.begin() + std::min(used, in.size()));
        }
    }

    // A new connection replaces the old one. TCP_NODELAY keeps small replies from being held back,
    // and dropping `in` discards the old client's leftover bytes.
    void acceptClient(std::vector<uint8_t>& in) {
        int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        if (client_ >= 0) close(client_);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{0, kWaitMS * 1000};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        client_ = c;
        in.clear();
    }

    void reply(std::initializer_list<uint8_t> payload) { reply(std::vector<uint8_t>(payload)); }
    void reply(const std::vector<uint8_t>& payload) {
        // The length byte is the payload size truncated to 8 bits; the payloads here are at most
        // seven bytes.
        out_.push_back(kAddress);
        out_.push_back(uint8_t(payload.size()));
        out_.insert(out_.end(), payload.begin(), payload.end());
    }

    void handle(uint8_t address, const uint8_t* p, uint8_t n) {
        if (address == 0xAD) return reply({});  // address query: empty payload from our address
        if (address == 0xAF || n == 0 || p[0] == 0) return;  // force route, heartbeat answers
        std::lock_guard<std::mutex> hold(lock_);
        // Echoes the request's bytes 2 to 4 back ahead of the support byte.
        if (p[0] == 73 && n == 6 && p[1] == 1) return reply({73, 1, p[2], p[3], p[4], uint8_t(ueiData ? 0 : 29)});
        if (p[0] == 3 && n >= 3 && p[1] == (0x40 | 45)) {
            const uint8_t top = pooledPackets ? 0x80 : 0;
            return reply({3, 45, uint8_t(p[2] & 0x1F), top, 0, 0, 0});
        }
        if (p[0] != 95 || n < 2) return;
        switch (p[1]) {
        case 0: return reply({95, 0, 0x20, 0, 0, 0});
        // A prepare starts a new unit, so the running sum and byte count start from zero.
        case 3: {
            ++counts_.prepares;
            sum_ = 0;
            received_ = 0;
            // 0xFFFF sends blockSize_ (512 by default), and any other value is sent as it is,
            // including the 0 one test uses.
            const uint16_t size = blockSizeReply == 0xFFFF ? blockSize_ : uint16_t(blockSizeReply);
            return reply({95, 7, prepareStatus, uint8_t(size >> 8), uint8_t(size)});
        }
        case 1: {
            // The payload after the command and subcommand bytes; for example, n = 28 gives 26
            // data bytes.
            const uint8_t count = uint8_t(n - 2);
            if (wrongCounts > 0) {
                --wrongCounts;
                // The packet's bytes are not taken, so only a resend of the packet adds them to
                // the sum.
                return reply({95, 1, uint8_t(count - 1)});
            }
            take(p + 2, count);
            ++counts_.dataPackets;
            counts_.dataSizes.push_back(count);
            return reply({95, 1, count});
        }
        case 4: {
            ++counts_.sums;
            uint32_t s = sum_;
            if (wrongSums > 0) {
                --wrongSums;
                ++s;
            }
            // The status byte is 0, followed by the 32-bit sum, most significant byte first.
            return reply({95, 7, 0, uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)});
        }
        case 5: {
            // A big-endian count from bytes 2 and 3. The status is 0 only when it equals the bytes
            // received since the last prepare or write, and the reset lets the next unit count
            // from zero.
            const unsigned count = n >= 4 ? unsigned(p[2] << 8 | p[3]) : 0;
            counts_.writes.push_back(count);
            const uint8_t status = count == received_ ? 0 : 3;
            sum_ = 0;
            received_ = 0;
            return reply({95, 7, status});
        }
        case 2: ++counts_.loads; return reply({95, 2, 0});
        // A reboot gets no reply.
        case 6: ++counts_.reboots; return;
        case 0x80 | 10: {
            if (n < 4) return;
            ++counts_.ueiPackets;
            // The data sits between the third byte and the last byte. Only a chunk whose last byte
            // has 0x80 clear ends a transfer and gets an acknowledgement.
            take(p + 3, uint8_t(n - 4));
            if (!(p[n - 1] & 0x80)) {
                ++counts_.ueiTransfers;
                return reply({95, 0xC0 | 10, uint8_t(p[2] & 0x1F)});
            }
            return;
        }
        default: return;
        }
    }

    void take(const uint8_t* bytes, uint8_t count) {
        // The sum wraps modulo 2^32, and bytes counts every byte taken, whether it came in DATA
        // packets or UEI chunks.
        for (uint8_t i = 0; i < count; ++i) sum_ += bytes[i];
        received_ += count;
        counts_.bytes += count;
    }

    int listener_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    uint16_t blockSize_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Touched only by the loader thread, so it needs no lock.
    std::vector<uint8_t> out_;
    // Guards counts_, sum_ and received_, which handle changes while a test may call counts().
    std::mutex lock_;
    Counts counts_;
    uint32_t sum_ = 0;
    unsigned received_ = 0;
};
