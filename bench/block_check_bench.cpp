// Validation of a block of 64 two-input transfers on a pool of 8 threads against the same on one
// thread, back to back in one run. Targets on 8 cores: "speedup" at least 6 and "cores_used" at
// least 7.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

#include "chain/chain.hpp"
#include "support/chain_builder.hpp"
#include "util/worker_pool.hpp"

namespace {

using namespace vorlen;

// CPU time of the whole process, every thread together.
std::chrono::duration<double> process_cpu() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::duration<double>(static_cast<double>(now.tv_sec) +
                                         static_cast<double>(now.tv_nsec) * 1e-9);
}

constexpr std::size_t kTransfers = 64;

struct BlockFixture {
    test_support::ChainBuilder builder{test_support::written_chain(
        Network::Regtest, [](std::uint64_t height, std::uint64_t amount) {
            return build_coinbase(height, amount, test_support::funded_wallet().address);
        })};
    Block block;

    BlockFixture() {
        builder.add_blocks(2 * kTransfers);
        builder.pad(2 * kTransfers + 70);
        test_support::BlockSpec next;
        for (std::uint64_t t = 0; t < kTransfers; ++t) {
            auto tx = builder.transfer({2 * t + 1, 2 * t + 2});
            if (!tx) throw std::runtime_error(tx.error().full_text());
            next.extra.push_back(std::move(*tx));
        }
        block = builder.next_block(next);
    }
};

void BM_ValidateBlock64Transfers(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    static BlockFixture fixture;
    Chain& chain = fixture.builder.chain();
    const std::uint64_t size = block_size(fixture.block);
    const BlockCheckOptions options{false, true, PowCheck::SkipIfTrivial{}};
    WorkerPool one(1);
    WorkerPool all(kMaxWorkerThreads);
    Clock::duration single{}, parallel{};
    std::chrono::duration<double> parallel_cpu{}, single_cpu{};
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto single_cpu_before = process_cpu();
        chain.workers = &one;
        if (!chain.validate_block(fixture.block, size, options)) state.SkipWithError("refused");
        single_cpu += process_cpu() - single_cpu_before;
        const auto middle = Clock::now();
        const auto cpu_before = process_cpu();
        chain.workers = &all;
        if (!chain.validate_block(fixture.block, size, options)) state.SkipWithError("refused");
        const auto end = Clock::now();
        parallel_cpu += process_cpu() - cpu_before;
        chain.workers = nullptr;
        single += middle - start;
        parallel += end - middle;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ms_1_thread"] = std::chrono::duration<double, std::milli>(single).count() / runs;
    state.counters["ms_all_threads"] =
        std::chrono::duration<double, std::milli>(parallel).count() / runs;
    state.counters["threads"] = static_cast<double>(all.threads());
    // The processors the threads were given on average: far below "threads" when the machine
    // is busy with other work, and then the speedup says more about the machine than the code.
    state.counters["cores_used"] =
        parallel_cpu.count() / std::chrono::duration<double>(parallel).count();
    state.counters["speedup"] =
        std::chrono::duration<double>(single) / std::chrono::duration<double>(parallel);
    // Processor time of all threads against that of the one thread: the work that splitting
    // adds, which no amount of idle cores takes back.
    state.counters["cpu_vs_1_thread"] = parallel_cpu.count() / single_cpu.count();
}
BENCHMARK(BM_ValidateBlock64Transfers)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
