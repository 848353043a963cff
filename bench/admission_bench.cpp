// What a public submission costs the other users of the chain lock: one thread submits 2-input
// transfers through submit_foreign_transaction while another takes the chain lock in a loop and
// records its longest wait. The transfer check itself, timed in the same run, is the yardstick:
// the ring signatures and the range proof must be checked outside the lock, so the longest wait
// should stay far below one check.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "chain/consensus.hpp"
#include "chain/pool.hpp"
#include "ledger/transfer_check.hpp"
#include "node/admission.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using Seconds = std::chrono::duration<double>;

void BM_ForeignSubmissionAgainstChainLock(benchmark::State& state) {
    test_support::NodeFixture fixture({.log = false, .funded = true});
    Node& node = fixture.node();
    // Mining on the private test chain: taken without a peer, so no socket is written.
    node.mining_on.store(true);
    std::vector<Transaction> transfers;
    for (std::uint64_t height = 1; height + 1 <= 20; height += 2) {
        auto built = fixture.funded_transfer({height, height + 1});
        if (!built) {
            state.SkipWithError("a transfer could not be built");
            return;
        }
        transfers.push_back(std::move(*built));
    }

    // The baseline: one check of one transfer, as the lock-free part does it.
    Seconds verify_total{};
    std::uint64_t verifications = 0;
    {
        std::uint64_t length = 0;
        std::uint64_t median = 0;
        std::vector<RingOutput> ring;
        {
            auto chain = lock_chain(node);
            length = chain->blocks.size();
            median = chain->long_term_median(length);
            ring = ring_outputs_snapshot(*chain, transfers[0]);
        }
        for (int i = 0; i < 20; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto checked =
                verify_transfer_with_ring_outputs(transfers[0], length, ring, kBaseReward, median);
            verify_total += std::chrono::steady_clock::now() - start;
            ++verifications;
            if (!checked) {
                state.SkipWithError("the baseline transfer was refused");
                return;
            }
        }
    }

    std::atomic<bool> done{false};
    std::atomic<std::int64_t> longest_wait_ns{0};
    std::atomic<std::uint64_t> lock_takes{0};
    std::jthread prober([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const auto start = std::chrono::steady_clock::now();
            {
                auto chain = lock_chain(node);
                benchmark::DoNotOptimize(chain->blocks.size());
            }
            const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
            std::int64_t seen = longest_wait_ns.load(std::memory_order_relaxed);
            while (waited > seen && !longest_wait_ns.compare_exchange_weak(seen, waited)) {
            }
            lock_takes.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });

    std::uint64_t submitted = 0;
    for (auto _ : state) {
        for (const Transaction& tx : transfers) {
            if (!submit_foreign_transaction(node, tx)) {
                state.SkipWithError("a submission was refused");
                done.store(true);
                return;
            }
            ++submitted;
        }
        state.PauseTiming();
        {
            auto chain = lock_chain(node);
            chain->pool.clear();
            chain->pool_times.clear();
        }
        node.relay.lock()->stem_pool.clear();
        state.ResumeTiming();
    }
    done.store(true);
    prober.join();

    const double verify_seconds = verify_total.count() / static_cast<double>(verifications);
    const double longest_wait = static_cast<double>(longest_wait_ns.load()) * 1e-9;
    state.counters["verify_ms"] = verify_seconds * 1e3;
    state.counters["longest_lock_wait_ms"] = longest_wait * 1e3;
    state.counters["wait_per_verify"] = longest_wait / verify_seconds;
    state.counters["submissions"] = static_cast<double>(submitted);
    state.counters["lock_takes"] = static_cast<double>(lock_takes.load());
    state.SetItemsProcessed(static_cast<std::int64_t>(submitted));
}
BENCHMARK(BM_ForeignSubmissionAgainstChainLock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlen
