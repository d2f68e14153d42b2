// Loading a BIRD file with a 1 MiB firmware image, against a bare zlib inflate of the same body.
// The interleaved benchmark reports load time / inflate time as the counter "ratio".
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "birdfile/BirdFile.h"

namespace {

struct Fixture {
    std::string dir;
    std::string path;
    std::vector<uint8_t> file;

    Fixture() {
        char pattern[] = "/tmp/benchbirdXXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        path = dir + "/1mib.bird";
        std::string command = "timeout 120 python3 '" SOURCE_DIR "/tests/sim/birdmaker.py' '" + path +
                              "' --loader 0x20000000:16384 --firmware 0:1048576 --generic";
        if (std::system(command.c_str()) != 0) std::abort();
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    ~Fixture() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What any one-shot inflate of the body costs: an output buffer and zlib's uncompress.
void bareUncompress(const std::vector<uint8_t>& file) {
    const uLong len = file.size() - 6;
    uLongf capacity = len * 8;
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    if (uncompress(out.get(), &capacity, file.data() + 6, len) != Z_OK) std::abort();
    benchmark::DoNotOptimize(out.get());
}

void loadFile(const std::string& path) {
    BirdFile bird(path.c_str());
    benchmark::DoNotOptimize(bird.Blocks().data());
}

void BM_LoadBirdFile(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        loadFile(f.path);
    state.SetBytesProcessed(state.iterations() * 1048576);
}
BENCHMARK(BM_LoadBirdFile)->Unit(benchmark::kMicrosecond);

void BM_BareUncompress(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        bareUncompress(f.file);
    state.SetBytesProcessed(state.iterations() * 1048576);
}
BENCHMARK(BM_BareUncompress)->Unit(benchmark::kMicrosecond);

double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Both in turn within one run, so machine load hits them alike. "ratio" compares wall time,
// "cpu_ratio" the thread's own processor time (steadier on a busy machine).
void BM_LoadToUncompressRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Fixture& f = fixture();
    double load = 0, bare = 0, loadCpu = 0, bareCpu = 0;
    for (auto _ : state) {
        double c0 = threadSeconds();
        auto t0 = Clock::now();
        bareUncompress(f.file);
        auto t1 = Clock::now();
        double c1 = threadSeconds();
        loadFile(f.path);
        auto t2 = Clock::now();
        double c2 = threadSeconds();
        bare += std::chrono::duration<double>(t1 - t0).count();
        load += std::chrono::duration<double>(t2 - t1).count();
        bareCpu += c1 - c0;
        loadCpu += c2 - c1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    state.counters["ratio"] = bare > 0 ? load / bare : 0;
    state.counters["cpu_ratio"] = bareCpu > 0 ? loadCpu / bareCpu : 0;
    state.counters["bare_us"] = bare * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadToUncompressRatio)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
