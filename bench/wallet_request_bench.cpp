// What 32 wallet-interface request lines of the largest size (4 MiB, many small values that the
// method does not use) cost the process at once. Each thread holds its line, as a connection
// does, and reads it; the counter "peak_rss_mb" is the process's peak resident size afterwards.
// Run each case in a process of its own (--benchmark_filter), since the peak never goes down.
// Target: the request reader stays under 300 MB with 32 threads; "document" is what reading the
// line into a whole JSON document costs, as the reader once did.
#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "util/json.hpp"
#include "wallet_interface/messages.hpp"

namespace {

std::string largest_line() {
    // Held at its size from the start, as a connection's line would be: what the counter then
    // shows beyond the 32 lines is the reader's.
    std::string line;
    line.reserve(vorlen::wi::kRequestLineLimit);
    line = R"({"method":"info")";
    for (int i = 0; line.size() < vorlen::wi::kRequestLineLimit - 64; ++i)
        line += fmt::format(",\"{}\":[{{}},{{}},{{}},{{}},{{}},{{}},{{}},{{}}]", i);
    line += "}";
    return line;
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RequestReader(benchmark::State& state) {
    for (auto _ : state) {
        const std::string line = largest_line();
        auto request = vorlen::wi::parse_wallet_request(line);
        if (!request) state.SkipWithError(request.error().full_text().c_str());
        benchmark::DoNotOptimize(request);
    }
    state.counters["peak_rss_mb"] = benchmark::Counter(peak_rss_mb(), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RequestReader)->Threads(32)->Iterations(1)->UseRealTime();

void BM_RequestDocument(benchmark::State& state) {
    for (auto _ : state) {
        const std::string line = largest_line();
        auto document = vorlen::json_parse(line);
        if (!document) state.SkipWithError(document.error().full_text().c_str());
        benchmark::DoNotOptimize(document);
    }
    state.counters["peak_rss_mb"] = benchmark::Counter(peak_rss_mb(), benchmark::Counter::kAvgThreads);
}
// 32 threads of it take several GB; 4 show the cost per line without crowding the machine.
BENCHMARK(BM_RequestDocument)->Threads(4)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RequestDocument)->Threads(32)->Iterations(1)->UseRealTime();

}  // namespace
