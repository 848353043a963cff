// Output keys are chosen by whoever writes a transfer. Inserting keys that share their first
// bytes must cost about what random keys cost; compare the two rows (within 3x).
#include <benchmark/benchmark.h>

#include "chain/chain.hpp"
#include "crypto/random_source.hpp"

namespace {

using namespace vorlen;

std::vector<Bytes32> output_keys(std::size_t count, bool shared_prefix) {
    std::vector<Bytes32> keys(count);
    for (std::size_t i = 0; i < count; ++i) {
        os_random().fill(keys[i]);
        if (shared_prefix) std::fill_n(keys[i].begin(), 8, std::uint8_t{0xab});
    }
    return keys;
}

void insert_output_keys(benchmark::State& state, bool shared_prefix) {
    const auto keys = output_keys(static_cast<std::size_t>(state.range(0)), shared_prefix);
    Chain chain("/nonexistent/vorlen-bench", Network::Regtest, FileHandle{}, {});
    for (auto _ : state) {
        chain.output_keys.clear();
        for (const Bytes32& key : keys) chain.output_keys.insert(key);
        benchmark::DoNotOptimize(chain.output_keys.size());
    }
}

void BM_OutputKeysRandom(benchmark::State& state) { insert_output_keys(state, false); }
void BM_OutputKeysSharingFirst8Bytes(benchmark::State& state) { insert_output_keys(state, true); }
BENCHMARK(BM_OutputKeysRandom)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputKeysSharingFirst8Bytes)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
