// How fast a new node takes a chain from a peer, against adding the same blocks straight to a
// chain: the node's own cost on top of the consensus code. Both run with the test proof-of-work
// engine, so RandomX does not hide it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "chain/chain_open.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"

namespace vorlen {
namespace {

constexpr std::uint64_t kBlocks = 2000;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_NodeSync(benchmark::State& state) {
    test_support::ChainBuilder made({.length = kBlocks + 1});
    double sync_seconds = 0;
    double add_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test_support::NodeFixture a({.write_chain = [&](const auto& folder) { made.write(folder); },
                                     .log = false});
        test_support::NodeFixture b({.log = false});
        test_support::TempFolder fresh;
        Chain baseline = test_support::open_test_chain(fresh.path(), Network::Regtest, 1);
        state.ResumeTiming();

        const auto sync_start = std::chrono::steady_clock::now();
        b.link_to(a);
        if (!test_support::wait_until([&] { return b.node().chain_length() == kBlocks + 1; },
                                      std::chrono::minutes(10))) {
            state.SkipWithError("the node did not catch up");
            return;
        }
        sync_seconds += seconds_since(sync_start);

        const auto add_start = std::chrono::steady_clock::now();
        for (std::uint64_t h = 1; h <= kBlocks; ++h) {
            auto added = baseline.add_block(made.blocks[h]);
            if (!added) {
                state.SkipWithError("a block was refused");
                return;
            }
        }
        add_seconds += seconds_since(add_start);
        state.PauseTiming();
        a.stop();
        b.stop();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    const double sync_rate = kBlocks * runs / sync_seconds;
    const double add_rate = kBlocks * runs / add_seconds;
    state.counters["sync_blocks_per_s"] = sync_rate;
    state.counters["add_block_blocks_per_s"] = add_rate;
    state.counters["ratio"] = sync_rate / add_rate;
}
BENCHMARK(BM_NodeSync)->Unit(benchmark::kMillisecond)->Iterations(3);

// While one node syncs 500 blocks from another, a thread asks it every 50 ms for its peer count
// and for a status read under the chain lock, as the window and the wallet interface do; the
// counters are the 99th percentile and the longest of those waits, and the sync's ratio against
// raw add_block.
constexpr std::uint64_t kStatusSyncBlocks = 500;

void BM_StatusWaitDuringSync(benchmark::State& state) {
    test_support::ChainBuilder made({.length = kStatusSyncBlocks + 1});
    std::vector<double> waits_ms;
    double sync_seconds = 0;
    double add_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test_support::NodeFixture a({.write_chain = [&](const auto& folder) { made.write(folder); },
                                     .log = false});
        test_support::NodeFixture b({.log = false});
        test_support::TempFolder fresh;
        Chain baseline = test_support::open_test_chain(fresh.path(), Network::Regtest, 1);
        state.ResumeTiming();

        std::atomic<bool> synced{false};
        std::thread asker([&] {
            while (!synced.load()) {
                const auto start = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(b.node().peer_count());
                {
                    auto chain = lock_chain(b.node());
                    benchmark::DoNotOptimize(chain->blocks.size());
                    benchmark::DoNotOptimize(chain->total_work);
                }
                waits_ms.push_back(seconds_since(start) * 1000);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto sync_start = std::chrono::steady_clock::now();
        b.link_to(a);
        const bool caught_up = test_support::wait_until(
            [&] { return b.node().chain_length() == kStatusSyncBlocks + 1; },
            std::chrono::minutes(10));
        sync_seconds += seconds_since(sync_start);
        synced.store(true);
        asker.join();
        if (!caught_up) {
            state.SkipWithError("the node did not catch up");
            return;
        }

        const auto add_start = std::chrono::steady_clock::now();
        for (std::uint64_t h = 1; h <= kStatusSyncBlocks; ++h) {
            if (!baseline.add_block(made.blocks[h])) {
                state.SkipWithError("a block was refused");
                return;
            }
        }
        add_seconds += seconds_since(add_start);
        state.PauseTiming();
        a.stop();
        b.stop();
        state.ResumeTiming();
    }
    if (waits_ms.empty()) return;
    std::sort(waits_ms.begin(), waits_ms.end());
    const std::size_t p99 = std::min(waits_ms.size() - 1, waits_ms.size() * 99 / 100);
    state.counters["wait_p99_ms"] = waits_ms[p99];
    state.counters["wait_max_ms"] = waits_ms.back();
    state.counters["waits"] = static_cast<double>(waits_ms.size());
    state.counters["ratio"] = add_seconds / sync_seconds;
}
BENCHMARK(BM_StatusWaitDuringSync)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same comparison as the program runs it: two nodes over real chain folders with RandomX,
// on 127.0.0.1, the last 200 blocks each holding a transfer; the baseline is a fresh folder
// opened as a node opens it, so both hash and check the same way.
constexpr std::uint64_t kRegtestLength = 2000;
constexpr std::uint64_t kRegtestTransfers = 200;

void BM_NodeSyncRegtest(benchmark::State& state) {
    try {
        const test_support::BaseChain& base =
            test_support::base_chain(kRegtestLength, kRegtestTransfers);
        double sync_seconds = 0;
        double add_seconds = 0;
        for (auto _ : state) {
            state.PauseTiming();
            test_support::RegtestNode s({.name = "S", .base = &base});
            test_support::TempFolder fresh(test_support::fast_temp_base());
            auto baseline = open_chain_folder(fresh.path(), Network::Regtest);
            if (!baseline) {
                state.SkipWithError("the baseline folder did not open");
                return;
            }
            state.ResumeTiming();

            const auto sync_start = std::chrono::steady_clock::now();
            test_support::RegtestNode f({.name = "F", .peers = {s.p2p_text()}});
            test_support::wait_until(std::chrono::minutes(10), "F has every block",
                                     [&] { return f.length() == kRegtestLength; });
            sync_seconds += seconds_since(sync_start);

            const auto add_start = std::chrono::steady_clock::now();
            for (std::uint64_t h = 1; h < kRegtestLength; ++h) {
                if (!baseline->add_block(base.blocks()[h])) {
                    state.SkipWithError("a block was refused");
                    return;
                }
            }
            add_seconds += seconds_since(add_start);
            state.PauseTiming();
            f.stop();
            s.stop();
            state.ResumeTiming();
        }
        const double blocks = static_cast<double>((kRegtestLength - 1) * state.iterations());
        const double sync_rate = blocks / sync_seconds;
        const double add_rate = blocks / add_seconds;
        state.counters["sync_blocks_per_s"] = sync_rate;
        state.counters["add_block_blocks_per_s"] = add_rate;
        state.counters["ratio"] = sync_rate / add_rate;
    } catch (const test_support::HarnessFailure& failure) {
        state.SkipWithError(failure.what());
    }
}
BENCHMARK(BM_NodeSyncRegtest)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vorlen
