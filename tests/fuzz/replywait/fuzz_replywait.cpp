// A module's bytes, repeated without pause, against a caller waiting for a reply over a TCP
// link: whatever arrives (packets that match nothing, heartbeats, noise, a reply after
// them), the wait must end by its deadline, and a packet it hands back must be one it asked
// for. Input layout: byte 0 is the command byte the caller waits for, byte 1 says whether the
// peer keeps sending the rest over and over (odd) or once; the rest is what the module sends.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "aLink.h"
#include "aPacket.h"
#include "tests/unit/support/Descriptors.h"

namespace {

constexpr uint64_t kWaitMS = 20;
// The wait's deadline plus room for a loaded machine; past this the wait did not end by it.
constexpr auto kWaitBound = std::chrono::milliseconds(2000);

uint8_t sCommandIs(const aPacket* p, const void* ref) {
    return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(ref);
}

// Sends the bytes (once, or again and again until told to stop) without ever blocking.
void sFeed(int fd, const uint8_t* data, size_t size, bool repeat, const std::atomic<bool>* stop) {
    size_t at = 0;
    while (!stop->load() && size > 0) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 5) <= 0) continue;
        ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;
        }
        at += static_cast<size_t>(n);
        if (at == size) {
            if (!repeat) return;
            at = 0;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static uint16_t port = 0;
    static int listener = testsupport::ListenOnLoopback(&port, 1);
    if (listener < 0) return 0;

    uint32_t id = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), port);
    if (id == 0) return 0;
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
        aLink_Destroy(&id);
        return 0;
    }
    const uint8_t wanted = data[0];
    std::atomic<bool> stop{false};
    std::thread feeder(sFeed, peer, data + 2, size - 2, (data[1] & 1) != 0, &stop);

    const auto started = std::chrono::steady_clock::now();
    aPacket* reply = aLink_AwaitFirst(id, sCommandIs, &wanted, kWaitMS);
    const auto took = std::chrono::steady_clock::now() - started;
    if (took > kWaitBound) abort();
    if (reply && !sCommandIs(reply, &wanted)) abort();
    if (reply) aPacket_Destroy(&reply);

    stop = true;
    feeder.join();
    shutdown(peer, SHUT_RDWR);
    close(peer);
    aLink_Destroy(&id);
    return 0;
}
