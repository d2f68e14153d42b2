// Cost of sharing a module through the network server, against a direct link to the same kind of
// module.
//
//   RoundTrip/Direct        aLink_PutPacket -> TCP -> echo module -> aLink_AwaitFirst
//   RoundTrip/ThroughServer client link -> ZeroMQ -> server broker -> sync task -> module link
//                           -> TCP -> echo module, and the answer back the same way
//   RoundTrip_Compare       both alternately in one loop; reports their ratio
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "aServer_ZeroMQ.h"
#include "tests/unit/support/Descriptors.h"

namespace {

constexpr uint8_t kModuleAddress = 0x04;
const uint8_t kRequest[] = {kModuleAddress, 3, 0x03, 0x01, 0x02};

// A module that answers sync requests with its address, ignores route requests and echoes every
// other packet. Serves one connection.
class EchoModule {
  public:
    EchoModule() {
        mListen = testsupport::ListenOnLoopback(&mPort, 1);
        mThread = std::thread([this] { serve(); });
    }
    ~EchoModule() {
        int fd = mConnection.exchange(-1);
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        shutdown(mListen, SHUT_RDWR);
        mThread.join();
        if (fd >= 0) close(fd);
        close(mListen);
    }
    uint16_t port() const { return mPort; }

  private:
    void serve() {
        int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        mConnection = fd;
        std::vector<uint8_t> in, out;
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
                    out.push_back(kModuleAddress);
                    out.push_back(0);
                } else if (p[0] != cmdFORCEROUTE) {
                    out.insert(out.end(), p, p + n);
                }
                used += n;
            }
            in.erase(in.begin(), in.begin() + static_cast<long>(used));
            for (size_t done = 0; done < out.size();) {
                ssize_t w = write(fd, out.data() + done, out.size() - done);
                if (w <= 0) return;
                done += size_t(w);
            }
        }
    }

    int mListen = -1;
    uint16_t mPort = 0;
    std::atomic<int> mConnection{-1};
    std::thread mThread;
};

uint8_t sIsReply(const aPacket* p, const void* ref) {
    return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(ref);
}

// A direct link to its own echo module.
struct Direct {
    EchoModule module;
    uint32_t link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), module.port());
    ~Direct() {
        if (link) aLink_Destroy(&link);
    }
    uint32_t id() const { return link; }
};

// A client link to a local server sharing a link to its own echo module.
struct Shared {
    EchoModule module;
    uint32_t moduleLink = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), module.port());
    aServer* server = nullptr;
    uint32_t client = 0;
    Shared() {
        server = moduleLink ? aServer_Create(moduleLink, 0, true) : nullptr;
        uint16_t port = 0;
        if (server && aServer_Start(server) == aErrNone && aServer_GetPort(server, &port) == aErrNone)
            client = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    }
    ~Shared() {
        if (client) aLink_Destroy(&client);
        if (server) aServer_Destroy(&server);
        if (moduleLink) aLink_Destroy(&moduleLink);
    }
    uint32_t id() const { return client; }
};

bool sExchange(uint32_t link, const aPacket* request) {
    const uint8_t command = kRequest[2];
    aLink_PutPacket(link, request);
    aPacket* reply = aLink_AwaitFirst(link, sIsReply, &command, 3000);
    if (!reply) return false;
    aPacket_Destroy(&reply);
    return true;
}

template <typename Setup> void RoundTrip(benchmark::State& state) {
    Setup setup;
    if (!setup.id()) {
        state.SkipWithError("no link");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kModuleAddress, 3, kRequest + 2);
    for (auto _ : state) {
        if (!sExchange(setup.id(), request)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    aPacket_Destroy(&request);
}

void RoundTrip_Compare(benchmark::State& state) {
    Direct direct;
    Shared shared;
    if (!direct.id() || !shared.id()) {
        state.SkipWithError("no link");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kModuleAddress, 3, kRequest + 2);
    using Clock = std::chrono::steady_clock;
    Clock::duration directTime{}, sharedTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = sExchange(direct.id(), request);
        auto t1 = Clock::now();
        ok = ok && sExchange(shared.id(), request);
        auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("no reply");
            break;
        }
        directTime += t1 - t0;
        sharedTime += t2 - t1;
    }
    aPacket_Destroy(&request);
    double n = double(state.iterations());
    if (n > 0) {
        double d = std::chrono::duration<double, std::micro>(directTime).count() / n;
        double s = std::chrono::duration<double, std::micro>(sharedTime).count() / n;
        state.counters["direct_us"] = d;
        state.counters["server_us"] = s;
        state.counters["ratio"] = d > 0 ? s / d : 0;
    }
}

} // namespace

BENCHMARK_TEMPLATE(RoundTrip, Direct)->Name("RoundTrip/Direct")->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip, Shared)->Name("RoundTrip/ThroughServer")->UseRealTime();
BENCHMARK(RoundTrip_Compare)->UseRealTime();

BENCHMARK_MAIN();
