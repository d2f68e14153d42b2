// Cost of the link engine against plain socket calls on an identical loopback pair.
//
//   RoundTrip/Raw      write a request, read its echo: the floor for one exchange
//   RoundTrip/Engine   aLink_PutPacket -> writer thread -> TCP -> echo peer -> reader
//                      thread -> inbound FIFO -> aLink_AwaitFirst
//   RoundTrip_Compare  both of the above alternately in one loop; reports their ratio
//   OneWay/...         500 packets of 30 bytes per iteration into a counting sink, the
//                      engine with pooled writes against raw writes of the same bytes
//                      (one write per packet, and the same 4080-byte batches the engine makes)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "LoopbackPeers.h"

namespace {

constexpr uint8_t kModuleAddress = 0x04;
constexpr int kPacketsPerBurst = 500;
constexpr size_t kPacketBytes = 30;

using benchpeers::EchoModule;
using benchpeers::LoopbackPeer;
using benchpeers::sReadAll;
using benchpeers::sWriteAll;

// Counts what arrives and wakes whoever waits for a total.
class CountingSink : public LoopbackPeer {
  public:
    void awaitTotal(uint64_t total) {
        std::unique_lock<std::mutex> guard(mLock);
        mChanged.wait(guard, [&] { return mReceived >= total || mClosed; });
    }
    uint64_t received() {
        std::lock_guard<std::mutex> guard(mLock);
        return mReceived;
    }

  protected:
    void serve(int fd) override {
        uint8_t buffer[65536];
        for (;;) {
            ssize_t r = read(fd, buffer, sizeof buffer);
            std::lock_guard<std::mutex> guard(mLock);
            if (r <= 0) {
                mClosed = true;
                mChanged.notify_all();
                return;
            }
            mReceived += static_cast<uint64_t>(r);
            mChanged.notify_all();
        }
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    uint64_t mReceived = 0;
    bool mClosed = false;
};

uint8_t sIsReply(const aPacket* p, const void* ref) {
    return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(ref);
}

const uint8_t kRequest[] = {kModuleAddress, 3, 0x03, 0x01, 0x02};

void RoundTrip_Raw(benchmark::State& state) {
    EchoModule peer;
    peer.start();
    int fd = peer.connectClient();
    uint8_t reply[sizeof kRequest];
    for (auto _ : state) {
        if (!sWriteAll(fd, kRequest, sizeof kRequest) || !sReadAll(fd, reply, sizeof reply)) {
            state.SkipWithError("raw exchange failed");
            break;
        }
    }
    close(fd);
}

void RoundTrip_Engine(benchmark::State& state) {
    EchoModule peer;
    peer.start();
    uint32_t link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), peer.port());
    if (!link) {
        state.SkipWithError("no link");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kModuleAddress, 3, kRequest + 2);
    const uint8_t command = kRequest[2];
    for (auto _ : state) {
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitFirst(link, sIsReply, &command, 1000);
        if (!reply) {
            state.SkipWithError("no reply");
            break;
        }
        aPacket_Destroy(&reply);
    }
    aPacket_Destroy(&request);
    aLink_Destroy(&link);
}

// Both kinds of exchange alternately in one loop, each on its own loopback connection to
// its own echo peer, so that load from elsewhere on the machine hits both alike. Reports
// the mean of each and their ratio. The argument is the payload size of the request (and
// so of its echo): 3 bytes as above, or a full 28-byte packet.
void RoundTrip_Compare(benchmark::State& state) {
    const size_t payload = static_cast<size_t>(state.range(0));
    EchoModule rawPeer;
    rawPeer.start();
    int fd = rawPeer.connectClient();
    EchoModule enginePeer;
    enginePeer.start();
    uint32_t link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), enginePeer.port());
    if (!link) {
        state.SkipWithError("no link");
        close(fd);
        return;
    }
    std::vector<uint8_t> wire = {kModuleAddress, static_cast<uint8_t>(payload), kRequest[2]};
    for (size_t i = 1; i < payload; ++i)
        wire.push_back(static_cast<uint8_t>(i));
    aPacket* request = aPacket_CreateWithData(kModuleAddress, static_cast<uint8_t>(payload), wire.data() + 2);
    const uint8_t command = kRequest[2];
    std::vector<uint8_t> reply(wire.size());
    using Clock = std::chrono::steady_clock;
    Clock::duration raw{}, engine{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = sWriteAll(fd, wire.data(), wire.size()) && sReadAll(fd, reply.data(), reply.size());
        auto t1 = Clock::now();
        aLink_PutPacket(link, request);
        aPacket* answer = aLink_AwaitFirst(link, sIsReply, &command, 1000);
        auto t2 = Clock::now();
        if (!ok || !answer) {
            state.SkipWithError("exchange failed");
            break;
        }
        aPacket_Destroy(&answer);
        raw += t1 - t0;
        engine += t2 - t1;
    }
    double n = static_cast<double>(state.iterations());
    double rawNs = std::chrono::duration<double, std::nano>(raw).count() / n;
    double engineNs = std::chrono::duration<double, std::nano>(engine).count() / n;
    state.counters["raw_ns"] = rawNs;
    state.counters["engine_ns"] = engineNs;
    state.counters["ratio"] = engineNs / rawNs;
    aPacket_Destroy(&request);
    aLink_Destroy(&link);
    close(fd);
}

std::vector<uint8_t> sBurst() {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < kPacketsPerBurst; ++i) {
        bytes.push_back(kModuleAddress);
        bytes.push_back(kPacketBytes - 2);
        for (size_t j = 2; j < kPacketBytes; ++j)
            bytes.push_back(static_cast<uint8_t>(i + j));
    }
    return bytes;
}

void OneWay_EnginePooled(benchmark::State& state) {
    CountingSink sink;
    sink.start();
    uint32_t link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), sink.port());
    if (!link) {
        state.SkipWithError("no link");
        return;
    }
    aLink_EnablePooledPackets(link, true);
    sink.awaitTotal(3); // the route request
    std::vector<aPacket*> packets;
    std::vector<uint8_t> burst = sBurst();
    for (int i = 0; i < kPacketsPerBurst; ++i)
        packets.push_back(
            aPacket_CreateWithData(kModuleAddress, kPacketBytes - 2, &burst[i * kPacketBytes + 2]));
    uint64_t expected = sink.received();
    for (auto _ : state) {
        for (aPacket* p : packets)
            aLink_PutPacket(link, p);
        expected += burst.size();
        sink.awaitTotal(expected);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * burst.size()));
    for (aPacket*& p : packets)
        aPacket_Destroy(&p);
    aLink_Destroy(&link);
}

void sRawOneWay(benchmark::State& state, size_t chunk) {
    CountingSink sink;
    sink.start();
    int fd = sink.connectClient();
    std::vector<uint8_t> burst = sBurst();
    uint64_t expected = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < burst.size(); at += chunk)
            sWriteAll(fd, &burst[at], std::min(chunk, burst.size() - at));
        expected += burst.size();
        sink.awaitTotal(expected);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * burst.size()));
    close(fd);
}

void OneWay_RawPerPacket(benchmark::State& state) {
    sRawOneWay(state, kPacketBytes);
}
void OneWay_RawBatched(benchmark::State& state) {
    sRawOneWay(state, 136 * kPacketBytes);
}

} // namespace

BENCHMARK(RoundTrip_Raw)->UseRealTime();
BENCHMARK(RoundTrip_Engine)->UseRealTime();
BENCHMARK(RoundTrip_Compare)->Arg(3)->Arg(28)->UseRealTime();
BENCHMARK(OneWay_RawPerPacket)->UseRealTime();
BENCHMARK(OneWay_RawBatched)->UseRealTime();
BENCHMARK(OneWay_EnginePooled)->UseRealTime();

BENCHMARK_MAIN();
