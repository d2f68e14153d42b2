// One USB link held open and idle, then stopped: what an idle link costs in CPU time and how
// long the stop takes while the reader waits for the module. Run under the USB emulation by
// bench/usb_link.py (or by hand with UMOCKDEV_DIR and LD_PRELOAD set):
//
//   build/bench/usb_link_idle SERIAL [IDLE_MS]
//
// prints one JSON line: {"open_ms": .., "idle_ms": .., "idle_cpu_ms": .., "stop_ms": ..}.
// Exit status 1 when the link cannot be made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

#include "aLink.h"

namespace {

using Clock = std::chrono::steady_clock;

double sMSSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double sCPUMS() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SERIAL [IDLE_MS]\n", argv[0]);
        return 2;
    }
    uint32_t serial = static_cast<uint32_t>(strtoul(argv[1], nullptr, 16));
    long idleMS = argc > 2 ? strtol(argv[2], nullptr, 10) : 2000;

    auto start = Clock::now();
    uint32_t link = aLink_CreateUSB(serial);
    double openMS = sMSSince(start);
    if (!link) {
        fprintf(stderr, "no link to %08X\n", serial);
        return 1;
    }
    // Let the start-up traffic (sync answers, the first heartbeat) settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpuBefore = sCPUMS();
    auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMS));
    double idle = sMSSince(idleStart);
    double cpu = sCPUMS() - cpuBefore;

    auto stopStart = Clock::now();
    aLink_Destroy(&link);
    double stopMS = sMSSince(stopStart);
    printf("{\"open_ms\": %.1f, \"idle_ms\": %.1f, \"idle_cpu_ms\": %.1f, \"stop_ms\": %.1f}\n", openMS, idle,
           cpu, stopMS);
    return 0;
}
