// How fast a new node takes a chain from a peer, against adding the same blocks straight to a
// chain: the node's own cost on top of the consensus code. Both run with the test proof-of-work
// engine, so RandomX does not hide it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "chain/chain_open.hpp"
#include "ledger/ids.hpp"
#include "node/block_accept.hpp"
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

// A node that eight followers sync from at once, while it adds blocks of its own as its miner
// hands them in. Each follower connection asks for the next answer as soon as it has read the
// last, as fast as the node's limits on block requests let it, and starts again from the genesis
// block once it has the tip, so that the node serves all through the measurement. The chain is longer than the node keeps whole in memory: the older
// blocks' range proofs and signatures come from the segment files, as for any follower that
// starts from nothing. Both chains lie in memory (/dev/shm where there is one), so that the
// disk's flushes, which other programs share, do not hide what the node itself costs. "ratio" is the node's own blocks per second against raw add_block of the
// same blocks on the same chain (at least 0.9 with eight followers); "answers" what the followers
// read meanwhile.
constexpr std::uint64_t kServedBlocks = 8000;
// About a second of add_block: the followers' first requests, which the node takes at once, and
// then their pace under its limit on block requests.
constexpr std::uint64_t kOwnBlocks = 6000;

// One follower's side of the wire: the requests and the reading of the answers, without the
// checking, so that what is measured is the node's serving.
class SyncingFollower {
  public:
    SyncingFollower(test_support::NodeFixture& node, const Hash32& genesis)
        : peer_(node.connect_fake()), hello_(node.hello()), genesis_(genesis) {}
    ~SyncingFollower() { stop(); }

    void start() {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    void stop() {
        if (!thread_.joinable()) return;
        thread_.request_stop();
        thread_.join();
    }
    std::uint64_t answers() const { return answers_.load(); }
    bool failed() const { return failed_.load(); }

  private:
    void run(std::stop_token stop) {
        if (!peer_->send(p2p::Message{hello_})) {
            failed_.store(true);
            return;
        }
        std::vector<Hash32> locator{genesis_};
        while (!stop.stop_requested()) {
            if (!peer_->send(p2p::Message{p2p::GetBlocks{locator}})) break;
            std::optional<p2p::Blocks> answer;
            while (!answer) {
                auto frame = peer_->read(std::chrono::seconds(60));
                if (!frame) {
                    failed_.store(true);
                    return;
                }
                if (auto* blocks = std::get_if<p2p::Blocks>(&frame->message.value))
                    answer = std::move(*blocks);
            }
            answers_.fetch_add(1);
            if (answer->blocks.empty()) {
                locator = {genesis_};
            } else {
                locator = {block_id(answer->blocks.back().header), genesis_};
            }
        }
    }

    std::unique_ptr<test_support::FakePeer> peer_;
    p2p::Hello hello_;
    Hash32 genesis_{};
    std::atomic<std::uint64_t> answers_{0};
    std::atomic<bool> failed_{false};
    std::jthread thread_;
};

void BM_NodeServesFollowers(benchmark::State& state) {
    test_support::ChainBuilder served({.length = kServedBlocks + 1});
    test_support::ChainBuilder made = test_support::ChainBuilder::continuing(served.blocks);
    made.add_blocks(kOwnBlocks);
    const Hash32 genesis = block_id(served.blocks.front().header);
    double own_seconds = 0;
    double add_seconds = 0;
    double answers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test_support::NodeFixture node({.write_chain = [&](const auto& folder) { served.write(folder); },
                                        .log = false,
                                        .system_clock = true,
                                        .folder_base = test_support::fast_temp_base()});
        test_support::TempFolder fresh(test_support::fast_temp_base());
        served.write(fresh.path());
        Chain baseline = test_support::open_test_chain(fresh.path(), Network::Regtest);
        std::vector<std::unique_ptr<SyncingFollower>> followers;
        for (std::int64_t i = 0; i < state.range(0); ++i)
            followers.push_back(std::make_unique<SyncingFollower>(node, genesis));
        for (auto& follower : followers) follower->start();
        // Every follower has been served once: the node is busy serving all of them.
        const bool serving = test_support::wait_until(
            [&] {
                return std::all_of(followers.begin(), followers.end(),
                                   [](const auto& f) { return f->answers() >= 1 || f->failed(); });
            },
            std::chrono::minutes(2));
        const std::uint64_t answers_before = [&] {
            std::uint64_t sum = 0;
            for (const auto& f : followers) sum += f->answers();
            return sum;
        }();
        state.ResumeTiming();
        if (!serving) {
            state.SkipWithError("the followers were not served");
            return;
        }

        const auto own_start = std::chrono::steady_clock::now();
        for (std::uint64_t h = kServedBlocks + 1; h < made.blocks.size(); ++h) {
            auto added = accept_block(node.node(), made.blocks[h], false, 0, true);
            if (!added || !std::holds_alternative<AddOutcome::Extended>(added->value)) {
                state.SkipWithError("an own block was not added");
                return;
            }
        }
        own_seconds += seconds_since(own_start);

        state.PauseTiming();
        for (const auto& f : followers) {
            answers += static_cast<double>(f->answers());
            if (f->failed()) {
                state.SkipWithError("a follower lost its connection");
                return;
            }
        }
        answers -= static_cast<double>(answers_before);
        for (auto& follower : followers) follower->stop();
        state.ResumeTiming();

        const auto add_start = std::chrono::steady_clock::now();
        for (std::uint64_t h = kServedBlocks + 1; h < made.blocks.size(); ++h) {
            if (!baseline.add_block(made.blocks[h])) {
                state.SkipWithError("a block was refused");
                return;
            }
        }
        add_seconds += seconds_since(add_start);
        state.PauseTiming();
        followers.clear();
        node.stop();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    const double own_rate = kOwnBlocks * runs / own_seconds;
    const double add_rate = kOwnBlocks * runs / add_seconds;
    state.counters["own_blocks_per_s"] = own_rate;
    state.counters["add_block_blocks_per_s"] = add_rate;
    state.counters["ratio"] = own_rate / add_rate;
    state.counters["answers"] = answers / runs;
}
// With no follower, what the node adds to add_block on its own.
BENCHMARK(BM_NodeServesFollowers)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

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
