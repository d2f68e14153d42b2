// Firmware transfer throughput through the whole stack (upgrade entity -> module and link ->
// engine -> loopback TCP) against an in-process loader, next to the protocol's floor: the
// round trips the exchange needs times one raw loopback round trip measured in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Module.h"
#include "tests/unit/updater/FakeLoader.h"
#include "app/Log.h"
#include "updater/UpdaterEntity.h"

using Vantorix::Quadrelle::aEtherConfig;
using Vantorix::Quadrelle::Module;

namespace {

constexpr uint32_t kImage = 64 * 1024;
constexpr uint16_t kUnit = 512;

class NoDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// One raw round trip: a 3-byte packet out, a 3-byte answer back, over loopback TCP.
double RawRoundTripSeconds() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    constexpr int kTrips = 20000;
    std::thread echo([listener] {
        int c = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t b[3];
        for (int i = 0; i < kTrips; ++i) {
            if (recv(c, b, sizeof b, MSG_WAITALL) != 3) break;
            send(c, b, sizeof b, MSG_NOSIGNAL);
        }
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM, 0);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t b[3] = {2, 1, 95};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTrips; ++i) {
        send(s, b, sizeof b, MSG_NOSIGNAL);
        recv(s, b, sizeof b, MSG_WAITALL);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(s);
    echo.join();
    close(listener);
    return seconds / kTrips;
}

// Round trips one image needs: per unit, its DATA exchanges (or one byte transfer), SUM, WRITE.
double RoundTrips(bool uei) {
    const uint32_t units = (kImage + kUnit - 1) / kUnit;
    const uint32_t perUnit = uei ? 1 : (kUnit + UpdaterEntity::kDataChunk - 1) / UpdaterEntity::kDataChunk;
    return double(units) * (perUnit + 2);
}

void BM_FirmwareTransfer(benchmark::State& state) {
    const bool uei = state.range(0) != 0;
    const double rawTrip = RawRoundTripSeconds();
    FakeLoader loader(kUnit);
    Module module(FakeLoader::kAddress);
    aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    if (module.connectFromSpec(loader.spec())) {
        state.SkipWithError("cannot reach the loader");
        return;
    }
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    if (uei && (entity.CheckUEIDataSupport() || entity.CheckPooledPacketsSupport())) {
        state.SkipWithError("no UEI data");
        return;
    }
    std::vector<uint8_t> block(4 + kImage);
    for (size_t i = 4; i < block.size(); ++i) block[i] = uint8_t(i * 13);
    NoDisplay display;
    const bool timestamped = Log::timestamped;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (entity.FirmwareTransfer(block.data(), uint32_t(block.size()), kUnit, display)) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Log::timestamped = timestamped;
    module.disconnect();
    const double floorSeconds = RoundTrips(uei) * rawTrip;
    state.SetBytesProcessed(int64_t(state.iterations()) * kImage);
    state.counters["round_trips"] = RoundTrips(uei);
    state.counters["raw_rtt_us"] = rawTrip * 1e6;
    state.counters["floor_ms"] = floorSeconds * 1e3;
    state.counters["floor_MBps"] = kImage / floorSeconds / 1e6;
    // Measured time per image over the floor: the goal is at most 1.5.
    if (state.iterations() > 0) state.counters["x_floor"] = elapsed / double(state.iterations()) / floorSeconds;
}

}  // namespace

BENCHMARK(BM_FirmwareTransfer)->Arg(0)->ArgName("uei")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirmwareTransfer)->Arg(1)->ArgName("uei")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
