// Mining hash rate: mine_template on one thread at difficulty 0 (never met), stopped after a
// fixed time, against a plain loop of randomx_calculate_hash on one light-mode machine in the same
// run. BM_MinerHashrate reports both rates and miner_vs_raw (target at least 0.95).
#include <benchmark/benchmark.h>
#include <randomx.h>

#include <chrono>
#include <cstdint>

#include "chain/miner.hpp"
#include "ledger/tx.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSpan = std::chrono::seconds(4);

vorlen::Hash32 bench_seed() {
    vorlen::Hash32 seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 29 + 3);
    return seed;
}

vorlen::Block bench_template() {
    vorlen::Block block;
    block.header.version = 1;
    block.header.height = 5000;
    block.header.timestamp = 1'800'000'000;
    return block;
}

// Hashes per second of the library alone, with the flags the engine uses.
double raw_rate() {
    const auto flags = static_cast<randomx_flags>(
        randomx_get_flags() & ~(RANDOMX_FLAG_FULL_MEM | RANDOMX_FLAG_LARGE_PAGES));
    randomx_cache* cache = randomx_alloc_cache(flags);
    const vorlen::Hash32 seed = bench_seed();
    randomx_init_cache(cache, seed.data(), seed.size());
    randomx_vm* vm = randomx_create_vm(flags, cache, nullptr);
    vorlen::BlockHeader header = bench_template().header;
    std::uint8_t out[RANDOMX_HASH_SIZE];
    std::uint64_t hashes = 0;
    const auto start = Clock::now();
    const auto end = start + kSpan;
    while (Clock::now() < end) {
        header.nonce = hashes;
        const auto bytes = vorlen::block_header_bytes(header);
        randomx_calculate_hash(vm, bytes.data(), bytes.size(), out);
        benchmark::DoNotOptimize(out);
        ++hashes;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    randomx_destroy_vm(vm);
    randomx_release_cache(cache);
    return static_cast<double>(hashes) / seconds;
}

// Hashes per second of the miner with one worker; the cache is made before the clock starts.
double miner_rate() {
    vorlen::MinerState state;
    state.threads = 1;
    const vorlen::Block block = bench_template();
    (void)vorlen::mine_template(state, block, 0, bench_seed(), [] { return true; });
    const std::uint64_t before = state.hashes->load();
    const auto start = Clock::now();
    const auto end = start + kSpan;
    auto mined =
        vorlen::mine_template(state, block, 0, bench_seed(), [end] { return Clock::now() >= end; });
    benchmark::DoNotOptimize(mined);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(state.hashes->load() - before) / seconds;
}

void BM_MinerHashrate(benchmark::State& state) {
    for (auto _ : state) {
        // Interleaved halves even out drift in the processor's clock.
        double raw = raw_rate();
        double miner = miner_rate();
        raw += raw_rate();
        miner += miner_rate();
        state.counters["raw_hps"] = raw / 2;
        state.counters["miner_hps"] = miner / 2;
        state.counters["miner_vs_raw"] = miner / raw;
    }
}
BENCHMARK(BM_MinerHashrate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
