/*
 * Times encoding 1 KiB of bytes to base64 and decoding the text back, as one step.
 */
#include <benchmark/benchmark.h>

#include "util/base64.hpp"
#include "util/bytes.hpp"

namespace {

void BM_Base64RoundTrip1KiB(benchmark::State& state) {
    vorlen::Bytes bytes(1024);
    // Since 131 is odd, the 1024 bytes hold each value four times.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
    for (auto _ : state) {
        auto text = vorlen::base64_encode(bytes, false);
        auto back = vorlen::base64_decode(text);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Base64RoundTrip1KiB);

}  // namespace
