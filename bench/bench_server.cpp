// Cost of sharing a module through the network server, against a direct link to the same kind of
// module.
//
//   RoundTrip/Direct        aLink_PutPacket -> TCP -> echo module -> aLink_AwaitFirst
//   RoundTrip/ThroughServer client link -> server broker -> module link -> TCP -> echo module,
//                           and the answer from the module link's reader back to the client link
//                           (the client is in the server's process, so it connects in-process)
//   RoundTrip_Compare/N     both alternately in one loop, each after a pause of N microseconds
//                           (not counted); reports their ratio
//   RoundTrip_CompareNetworkClient/N
//                           the same with a client that connects over TCP, as one in another
//                           process does
//
// Each arrow between threads is a hand-off that wakes the next one: two for a direct round trip,
// four through the server. A client in another process connects over TCP and adds ZeroMQ's I/O
// thread, twice each way.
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
#include "aStream_ZeroMQClient.h"
#include "LoopbackPeers.h"

namespace {

constexpr uint8_t kModuleAddress = 0x04;
const uint8_t kRequest[] = {kModuleAddress, 3, 0x03, 0x01, 0x02};

// The echo module of the engine benchmark, answering from the start.
struct EchoModule : benchpeers::EchoModule {
    EchoModule() : benchpeers::EchoModule(kModuleAddress) { start(); }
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

// A client link to a local server sharing a link to its own echo module: in-process, as a
// client in the server's process connects, or over TCP, as every other process does.
template <bool kOverNetwork> struct SharedVia {
    EchoModule module;
    uint32_t moduleLink = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), module.port());
    aServer* server = nullptr;
    uint32_t client = 0;
    SharedVia() {
        server = moduleLink ? aServer_Create(moduleLink, 0, true) : nullptr;
        uint16_t port = 0;
        if (!server || aServer_Start(server) != aErrNone || aServer_GetPort(server, &port) != aErrNone) return;
        if (!kOverNetwork) {
            client = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
            return;
        }
        aStream* stream = nullptr;
        if (aStream_CreateNetworkClient(htonl(INADDR_LOOPBACK), port, &stream) == aErrNone) client = aLink_Create(stream);
    }
    ~SharedVia() {
        if (client) aLink_Destroy(&client);
        if (server) aServer_Destroy(&server);
        if (moduleLink) aLink_Destroy(&moduleLink);
    }
    uint32_t id() const { return client; }
};
using Shared = SharedVia<false>;
using SharedOverNetwork = SharedVia<true>;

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

template <typename Setup> void RoundTrip_Compare(benchmark::State& state) {
    Direct direct;
    Setup shared;
    if (!direct.id() || !shared.id()) {
        state.SkipWithError("no link");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kModuleAddress, 3, kRequest + 2);
    using Clock = std::chrono::steady_clock;
    Clock::duration directTime{}, sharedTime{};
    const auto gap = std::chrono::microseconds(state.range(0));
    for (auto _ : state) {
        if (gap.count()) std::this_thread::sleep_for(gap);
        auto t0 = Clock::now();
        bool ok = sExchange(direct.id(), request);
        auto t1 = Clock::now();
        if (gap.count()) std::this_thread::sleep_for(gap);
        auto t2 = Clock::now();
        ok = ok && sExchange(shared.id(), request);
        auto t3 = Clock::now();
        if (!ok) {
            state.SkipWithError("no reply");
            break;
        }
        directTime += t1 - t0;
        sharedTime += t3 - t2;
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
// Argument: a pause in microseconds before each round trip (not counted), so that each starts
// from a quiet machine instead of the other's trailing work: 0 runs them back to back.
BENCHMARK_TEMPLATE(RoundTrip_Compare, Shared)->Name("RoundTrip_Compare")->Arg(0)->Arg(1000)->UseRealTime();
BENCHMARK_TEMPLATE(RoundTrip_Compare, SharedOverNetwork)
    ->Name("RoundTrip_CompareNetworkClient")
    ->Arg(0)
    ->Arg(1000)
    ->UseRealTime();

BENCHMARK_MAIN();
