// Every refresh of the wallet scans every output of the chain, and almost none of them are the
// wallet's, so the cost of rejecting an output sets the refresh time. The figure to watch is
// "x_fixed_base_mul" of BM_OwnedOutputs: the time per rejected output as a multiple of one
// fixed-base scalar multiplication measured in the same run (target: at most 4).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "crypto/group.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/keys.hpp"
#include "util/worker_pool.hpp"
#include "wallet/wallet.hpp"
#include "verify_lanes.hpp"

namespace {

using namespace vorlen;

constexpr std::size_t kTransactions = 10000;
constexpr std::size_t kOutputsPerTx = 2;
constexpr std::size_t kTxsPerBlock = 10;

Scalar seeded_scalar(std::mt19937_64& rng) {
    std::array<std::uint8_t, kUniformBytes> wide;
    for (auto& b : wide) b = static_cast<std::uint8_t>(rng());
    return Scalar::from_wide(wide);
}

// 10,000 transactions of two outputs each, all paid to somebody else.
ChainViewPtr foreign_view() {
    std::mt19937_64 rng(0x5ca7);
    std::vector<CompactBlock> blocks(kTransactions / kTxsPerBlock);
    for (std::size_t h = 0; h < blocks.size(); ++h) {
        blocks[h].height = h;
        for (std::size_t t = 0; t < kTxsPerBlock; ++t) {
            CompactTx tx;
            tx.tx_public = mul_base(seeded_scalar(rng)).encode();
            for (std::size_t o = 0; o < kOutputsPerTx; ++o) {
                tx.outputs.push_back(CompactOutput{mul_base(seeded_scalar(rng)).encode(),
                                                   mul_base(seeded_scalar(rng)).encode(),
                                                   {}});
            }
            blocks[h].txs.push_back(std::move(tx));
        }
    }
    return build_chain_view(285192790, 300000, std::move(blocks), {});
}

// Seconds per fixed-base multiplication, by a plain timed loop.
double fixed_base_mul_seconds() {
    std::mt19937_64 rng(0xba5e);
    const Scalar s = seeded_scalar(rng);
    constexpr int kRounds = 4000;
    Point sink;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) sink += mul_base(s);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(sink);
    return spent.count() / kRounds;
}

void BM_FixedBaseMul(benchmark::State& state) {
    bench::label_lane(state);
    std::mt19937_64 rng(0xba5e);
    const Scalar s = seeded_scalar(rng);
    for (auto _ : state) benchmark::DoNotOptimize(mul_base(s));
}
BENCHMARK(BM_FixedBaseMul)->Unit(benchmark::kMicrosecond);

void BM_OwnedOutputs(benchmark::State& state) {
    bench::label_lane(state);
    const ChainViewPtr view = foreign_view();
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(7);
    const WalletKeys keys = keys_from_seed_entropy(entropy);
    const double per_mul = fixed_base_mul_seconds();
    const auto outputs = static_cast<double>(view->outputs.size());
    const auto start = std::chrono::steady_clock::now();
    std::int64_t scans = 0;
    for (auto _ : state) {
        auto owned = owned_outputs(keys, *view);
        benchmark::DoNotOptimize(owned);
        ++scans;
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    const double per_output = spent.count() / (static_cast<double>(scans) * outputs);
    state.counters["per_output_us"] = per_output * 1e6;
    state.counters["fixed_base_mul_us"] = per_mul * 1e6;
    state.counters["x_fixed_base_mul"] = per_output / per_mul;
}
BENCHMARK(BM_OwnedOutputs)->Unit(benchmark::kMillisecond);

// CPU time of the whole process, every thread together.
std::chrono::duration<double> process_cpu() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::duration<double>(static_cast<double>(now.tv_sec) +
                                         static_cast<double>(now.tv_nsec) * 1e-9);
}

// CPU time of the calling thread alone, which runs the whole scan of a pool of one thread.
std::chrono::duration<double> thread_cpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::duration<double>(static_cast<double>(now.tv_sec) +
                                         static_cast<double>(now.tv_nsec) * 1e-9);
}

// 100,000 outputs paid to somebody else, their points made by additions so that the set-up stays
// short.
ChainViewPtr large_foreign_view() {
    constexpr std::size_t kLargeTxs = 50000;
    std::mt19937_64 rng(0xf0e1);
    const Point step = mul_base(seeded_scalar(rng));
    Point next = mul_base(seeded_scalar(rng));
    const auto fresh = [&] {
        next += step;
        return next.encode();
    };
    std::vector<CompactBlock> blocks(kLargeTxs / kTxsPerBlock);
    for (std::size_t h = 0; h < blocks.size(); ++h) {
        blocks[h].height = h;
        for (std::size_t t = 0; t < kTxsPerBlock; ++t) {
            CompactTx tx;
            tx.tx_public = fresh();
            for (std::size_t o = 0; o < kOutputsPerTx; ++o) {
                tx.outputs.push_back(CompactOutput{fresh(), fresh(), {}});
            }
            blocks[h].txs.push_back(std::move(tx));
        }
    }
    return build_chain_view(285192790, 300000, std::move(blocks), {});
}

// owned_outputs over 100,000 foreign outputs on one thread and on every core, back to back.
// Targets: "speedup" at least 6 on 8 cores, and "outputs_per_s_1_thread" at least 24,000 in the
// AVX2 lanes.
void BM_ScanAllCores(benchmark::State& state) {
    bench::label_lane(state);
    using Clock = std::chrono::steady_clock;
    const ChainViewPtr view = large_foreign_view();
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(9);
    const WalletKeys keys = keys_from_seed_entropy(entropy);
    WorkerPool one(1);
    WorkerPool all(default_worker_threads());
    Clock::duration single{}, parallel{};
    std::chrono::duration<double> parallel_cpu{}, single_cpu{};
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto single_cpu_before = thread_cpu();
        benchmark::DoNotOptimize(owned_outputs(keys, *view, one));
        single_cpu += thread_cpu() - single_cpu_before;
        const auto middle = Clock::now();
        const auto cpu_before = process_cpu();
        benchmark::DoNotOptimize(owned_outputs(keys, *view, all));
        const auto end = Clock::now();
        parallel_cpu += process_cpu() - cpu_before;
        single += middle - start;
        parallel += end - middle;
    }
    const double single_s = std::chrono::duration<double>(single).count();
    const double runs = static_cast<double>(state.iterations());
    state.counters["ms_1_thread"] = single_s * 1e3 / runs;
    state.counters["ms_all_threads"] =
        std::chrono::duration<double, std::milli>(parallel).count() / runs;
    state.counters["threads"] = static_cast<double>(all.threads());
    // The processors the threads were given on average (see BM_ValidateBlock64Transfers).
    state.counters["cores_used"] =
        parallel_cpu.count() / std::chrono::duration<double>(parallel).count();
    state.counters["speedup"] = single_s / std::chrono::duration<double>(parallel).count();
    // Processor time of all threads against that of the one thread (see BM_ValidateBlock64Transfers).
    state.counters["cpu_vs_1_thread"] = parallel_cpu.count() / single_cpu.count();
    state.counters["outputs_per_s_1_thread"] =
        static_cast<double>(view->outputs.size()) * static_cast<double>(state.iterations()) /
        single_s;
    // The same per second of processor time: what the thread would do on a core of its own, when
    // other work on the machine takes turns with it.
    state.counters["outputs_per_cpu_s_1_thread"] =
        static_cast<double>(view->outputs.size()) * static_cast<double>(state.iterations()) /
        single_cpu.count();
}
BENCHMARK(BM_ScanAllCores)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
