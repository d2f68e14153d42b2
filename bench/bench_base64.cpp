// Decoding a firmware reply (2 MiB of image, base64 on one line) against the cost of only
// moving the same text through memory, measured in the same run; the ratio is printed last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/base64.h"

namespace {

const size_t kImageBytes = 2u * 1024u * 1024u;

const std::string& reply_text() {
    static const std::string text = [] {
        std::vector<char> image(kImageBytes);
        std::mt19937 rng(3);
        for (auto& b : image)
            b = static_cast<char>(rng());
        size_t n = 0;
        char* encoded = base64_encode(image.data(), image.size(), &n);
        std::string t(encoded, n);
        std::free(encoded);
        return t;
    }();
    return text;
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string& text = reply_text();
    for (auto _ : state) {
        size_t n = 0;
        unsigned char* out = base64_decode(text.data(), text.size(), &n);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMicrosecond);

// The floor: the same text copied into a fresh buffer of the decoded size plus the rest, as
// a decoder that did no work at all would still have to read and write it.
void BM_MemcpyBaseline(benchmark::State& state) {
    const std::string& text = reply_text();
    for (auto _ : state) {
        char* out = static_cast<char*>(std::malloc(text.size()));
        std::memcpy(out, text.data(), text.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        std::free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's CPU time per iteration (steadier than wall time on a shared machine) so the ratio
// can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                perIteration[run.run_name.function_name] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto decode = reporter.perIteration.find("BM_Base64Decode");
    const auto copy = reporter.perIteration.find("BM_MemcpyBaseline");
    if (decode != reporter.perIteration.end() && copy != reporter.perIteration.end() && copy->second > 0)
        std::printf("base64 decode of a %zu-byte reply: %.2f x the memcpy baseline\n", reply_text().size(),
                    decode->second / copy->second);
    benchmark::Shutdown();
    return 0;
}
