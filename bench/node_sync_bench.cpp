// How fast a new node takes a chain from a peer, against adding the same blocks straight to a
// chain: the node's own cost on top of the consensus code. Both run with the test proof-of-work
// engine, so RandomX does not hide it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"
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

}  // namespace
}  // namespace vorlen
