// Cost of the socket stream as the link engine uses it: one packet written
// in one call, the answer read back one byte per call, against an echoing
// loopback peer.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "aStream.h"
#include "tests/unit/support/Descriptors.h"

namespace {

// A loopback listener with one accepted connection whose bytes a thread sends straight back. The
// constructor only listens so the port is known before the client connects; serve must come after
// that connect, waits up to 5 seconds for it and starts no thread if none arrives.
struct EchoPeer {
    int listener = -1;
    int peer = -1;
    uint16_t port = 0;
    std::thread thread;

    EchoPeer() {
        listener = testsupport::ListenOnLoopback(&port, 1);
    }
    void serve() {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        peer = accept(listener, nullptr, nullptr);
        int on = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The echo ends on a failed or zero-length receive, which shutdown in the destructor
        // causes, or on a short send.
        thread = std::thread([this] {
            char buffer[4096];
            for (;;) {
                ssize_t n = recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                if (send(peer, buffer, size_t(n), MSG_NOSIGNAL) != n) return;
            }
        });
    }
    // shutdown wakes the echo thread blocked in recv so join can return; the descriptor is closed
    // only after the join, while the thread no longer uses it.
    ~EchoPeer() {
        if (peer >= 0) shutdown(peer, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        if (peer >= 0) close(peer);
        close(listener);
    }
};

void BM_SocketStreamPacketRoundTrip(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    EchoPeer echo;
    aStream* stream = nullptr;
    if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), echo.port, &stream) != aErrNone) {
        state.SkipWithError("no loopback connection");
        return;
    }
    echo.serve();
    // Byte 0 is 0x04 and byte 1 the length after a 2-byte header: size 2 gives 0, size 30 gives
    // 28. Sizes must stay between 2 and the 32-byte buffer.
    uint8_t packet[32] = {0x04, uint8_t(size - 2)};
    for (auto _ : state) {
        aStream_Write(stream, packet, size);
        for (size_t got = 0; got < size;) {
            uint8_t b;
            aErr e = aStream_Read(stream, &b, 1);
            if (e == aErrNone) {
                ++got;
            } else if (e == aErrNotReady) {
                aStream_WaitReadable(stream, 100);
            } else {
                state.SkipWithError("read failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    aStream_Destroy(&stream);
}
BENCHMARK(BM_SocketStreamPacketRoundTrip)->Arg(2)->Arg(30);

} // namespace

BENCHMARK_MAIN();
