// The node's mining loop with one worker against a plain loop of randomx_calculate_hash on one
// light-mode machine, in the same run: what the loop, its templates and its stop test cost on
// top of the library. The node runs on a main-network chain holding only its genesis block
// (difficulty 60000, so blocks are rarely found). BM_MiningLoopHashrate reports both rates and
// loop_vs_raw (target at least 0.95).
#include <benchmark/benchmark.h>
#include <randomx.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "ledger/tx.hpp"
#include "node/mining.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSpan = std::chrono::seconds(4);

Hash32 bench_seed() {
    Hash32 seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 29 + 3);
    return seed;
}

// Hashes per second of the library alone, with the flags the engine uses.
double raw_rate() {
    const auto flags = static_cast<randomx_flags>(
        randomx_get_flags() & ~(RANDOMX_FLAG_FULL_MEM | RANDOMX_FLAG_LARGE_PAGES));
    randomx_cache* cache = randomx_alloc_cache(flags);
    const Hash32 seed = bench_seed();
    randomx_init_cache(cache, seed.data(), seed.size());
    randomx_vm* vm = randomx_create_vm(flags, cache, nullptr);
    BlockHeader header;
    header.version = 1;
    header.height = 1;
    header.timestamp = 1'800'000'000;
    std::uint8_t out[RANDOMX_HASH_SIZE];
    std::uint64_t hashes = 0;
    const auto start = Clock::now();
    const auto end = start + kSpan;
    while (Clock::now() < end) {
        header.nonce = hashes;
        const auto bytes = block_header_bytes(header);
        randomx_calculate_hash(vm, bytes.data(), bytes.size(), out);
        benchmark::DoNotOptimize(out);
        ++hashes;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    randomx_destroy_vm(vm);
    randomx_release_cache(cache);
    return static_cast<double>(hashes) / seconds;
}

// Hashes per second of the node's loop with one worker, counted once the cache is made.
// Negative when the loop never started hashing.
double loop_rate(test_support::NodeFixture& fixture) {
    Node& node = fixture.node();
    const std::size_t idle = node.threads.running();
    const std::uint64_t at_start = node.miner_stats->load();
    start_mining(fixture.shared(), test_support::funded_payee().address, 1);
    if (!test_support::wait_until([&] { return node.miner_stats->load() != at_start; },
                                  std::chrono::minutes(2)))
        return -1;
    const std::uint64_t before = node.miner_stats->load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kSpan);
    const std::uint64_t after = node.miner_stats->load();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop_mining(node);
    test_support::wait_until([&] { return node.threads.running() == idle; },
                             std::chrono::minutes(1));
    return static_cast<double>(after - before) / seconds;
}

void BM_MiningLoopHashrate(benchmark::State& state) {
    test_support::NodeFixture fixture({.network = Network::Main, .length = 1, .log = false});
    for (auto _ : state) {
        // Interleaved halves even out drift in the processor's clock.
        double raw = raw_rate();
        double loop = loop_rate(fixture);
        raw += raw_rate();
        const double second = loop_rate(fixture);
        if (loop < 0 || second < 0) {
            state.SkipWithError("the mining loop never hashed");
            return;
        }
        loop += second;
        state.counters["raw_hps"] = raw / 2;
        state.counters["loop_hps"] = loop / 2;
        state.counters["loop_vs_raw"] = loop / raw;
    }
}
BENCHMARK(BM_MiningLoopHashrate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlen
