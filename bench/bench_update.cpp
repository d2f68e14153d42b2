// Firmware transfer throughput through the whole stack (upgrade entity -> module and link ->
// engine -> loopback TCP) against an in-process loader, next to the protocol's floor: the
// same exchanges, with the same number of bytes each way, as plain socket calls against a
// bare echo thread, measured in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "Module.h"
#include "tests/unit/updater/FakeLoader.h"
#include "tests/unit/support/Descriptors.h"
#include "display/Log.h"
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

// One exchange of the transfer on the wire: request bytes out, answer bytes back.
struct Exchange {
    size_t request;
    size_t answer;
};

// The exchanges of one unit, with the sizes the entity and the loader put on the wire:
// DATA packets [95, 1, up to 26 bytes] answered by [95, 1, count], or one UEI byte
// transfer (24 bytes and a sequence byte per packet, all written at once) answered by its
// acknowledgement; then SUM [95, 4] -> [95, 7, status, 4 bytes] and
// WRITE [95, 5, 2 bytes] -> [95, 7, status]. Every packet carries 2 bytes of header.
std::vector<Exchange> UnitExchanges(bool uei) {
    std::vector<Exchange> unit;
    if (uei) {
        size_t wire = 0;
        for (uint32_t at = 0; at < kUnit; at += 24) wire += 2 + 3 + std::min<uint32_t>(24, kUnit - at) + 1;
        unit.push_back({wire, 2 + 3});
    } else {
        for (uint32_t at = 0; at < kUnit; at += UpdaterEntity::kDataChunk)
            unit.push_back({2 + 2 + std::min<uint32_t>(UpdaterEntity::kDataChunk, kUnit - at), 2 + 3});
    }
    unit.push_back({2 + 2, 2 + 7});
    unit.push_back({2 + 4, 2 + 3});
    return unit;
}

// The floor: the same exchanges as plain blocking socket calls on loopback TCP with no
// delay, a bare echo thread answering each with as many bytes as the loader does.
class RawFloor {
  public:
    explicit RawFloor(std::vector<Exchange> unit) : unit_(std::move(unit)) {
        uint16_t port = 0;
        int listener = testsupport::ListenOnLoopback(&port, 1);
        echo_ = std::thread([this, listener] {
            int c = accept(listener, nullptr, nullptr);
            close(listener);
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<uint8_t> b(4096);
            for (bool open = true; open;)
                for (const Exchange& e : unit_) {
                    if (recv(c, b.data(), e.request, MSG_WAITALL) != ssize_t(e.request)) {
                        open = false;
                        break;
                    }
                    send(c, b.data(), e.answer, MSG_NOSIGNAL);
                }
            close(c);
        });
        client_ = testsupport::ConnectToLoopback(port);
    }
    ~RawFloor() {
        shutdown(client_, SHUT_RDWR);
        echo_.join();
        close(client_);
    }
    // Seconds that `units` units take.
    double run(int units) {
        std::vector<uint8_t> b(4096, 95);
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < units; ++i)
            for (const Exchange& e : unit_) {
                send(client_, b.data(), e.request, MSG_NOSIGNAL);
                recv(client_, b.data(), e.answer, MSG_WAITALL);
            }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

  private:
    std::vector<Exchange> unit_;
    std::thread echo_;
    int client_ = -1;
};

// The floor runs for as many units as one image has before the transfers and again after
// them; their mean is the floor. (Running it between the transfers instead would leave
// each connection idle for tens of milliseconds before every use, which the loopback
// TCP's pacing after idle makes slower, and would measure that instead.)
void BM_FirmwareTransfer(benchmark::State& state) {
    const bool uei = state.range(0) != 0;
    const std::vector<Exchange> unit = UnitExchanges(uei);
    const int units = int((kImage + kUnit - 1) / kUnit);
    const double roundTrips = double(unit.size()) * units;
    RawFloor floor(unit);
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
    double elapsed = 0;
    double floorSeconds = floor.run(units);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (entity.FirmwareTransfer(block.data(), uint32_t(block.size()), kUnit, display)) {
            state.SkipWithError("transfer failed");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        elapsed += seconds;
    }
    floorSeconds = (floorSeconds + floor.run(units)) / 2;
    Log::timestamped = timestamped;
    module.disconnect();
    if (state.iterations() == 0) return;
    state.SetBytesProcessed(int64_t(state.iterations()) * kImage);
    state.counters["round_trips"] = roundTrips;
    state.counters["raw_rtt_us"] = floorSeconds / roundTrips * 1e6;
    state.counters["floor_ms"] = floorSeconds * 1e3;
    state.counters["floor_MBps"] = kImage / floorSeconds / 1e6;
    // Measured time per image over the floor: the goal is at most 1.5.
    state.counters["x_floor"] = elapsed / double(state.iterations()) / floorSeconds;
}

}  // namespace

BENCHMARK(BM_FirmwareTransfer)->Arg(0)->ArgName("uei")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FirmwareTransfer)->Arg(1)->ArgName("uei")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_MAIN();
