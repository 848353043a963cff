/*
 * Drives a node's mining loop through a fake proof-of-work engine and checks which blocks,
 * counters, log lines and threads come out. The engine's `hash_failure` hook steers each test:
 * text makes that hash miss, nullopt lets it count. Most tests share one path: start mining, wait
 * until the hash log, a counter or a log line shows the wanted state, stop mining, then compare.
 * Hooks run on the mining threads while the test thread reads the same data, so shared state is
 * atomic or under a mutex. The later tests close a height gate to hold the chain still while they
 * change what the next template may contain.
 */
#include "node/mining.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "chain/pow.hpp"
#include "ledger/ids.hpp"
#include "node/admission.hpp"
#include "node/own_payments.hpp"
#include "node/relay.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"
#include "support/test_pow_engine.hpp"
#include "wallet/amount.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;
using test_support::TestPowEngine;
using test_support::wait_until;

// Reads the header from the start of the hashed bytes. It throws instead of returning a default
// header, so that a wrong engine input can't pass for height 0 or nonce 0.
BlockHeader header_of(ByteSpan input) {
    ByteCursor cursor(input);
    auto header = decode_block_header(cursor);
    if (!header) throw std::runtime_error("the engine hashed something that is not a header");
    return *header;
}

// No hash ever meets the difficulty, so the workers search until the stop test says so.
std::shared_ptr<TestPowEngine> failing_engine() {
    auto engine = std::make_shared<TestPowEngine>();
    // Any text counts as a miss; the words themselves are not checked by the tests that use this
    // engine.
    engine->hash_failure = [](ByteSpan) -> std::optional<std::string> { return "no luck"; };
    return engine;
}

const WalletAddress& payout() { return test_support::funded_payee().address; }

// The node's threads that still run; without peers, only the listener and the mining thread.
bool wait_for_running(Node& node, std::size_t count) {
    // The match is exact, so a leftover thread fails the wait. Workers are not part of this count:
    // a loop with two workers raises it by one.
    return wait_until([&] { return node.threads.running() == count; });
}

// Counts the hashes of all workers together. The test is `>=` because the workers go on hashing
// between two polls and may jump past the exact number.
bool wait_for_hashes(const TestPowEngine& engine, std::size_t count) {
    return wait_until([&] { return engine.hash_log().size() >= count; });
}

TEST(MiningLoop, StartsOneLoopAndStopsItOnce) {
    auto engine = failing_engine();
    NodeFixture fixture({.mining_engine = engine});
    Node& node = fixture.node();
    const std::size_t before = node.threads.running();

    start_mining(fixture.shared(), payout(), 2);
    // The second start must leave the running loop alone; a second loop would show below as
    // `before + 2` threads and a second "started" line.
    start_mining(fixture.shared(), payout(), 2);
    ASSERT_TRUE(wait_for_hashes(*engine, 32));
    EXPECT_EQ(node.threads.running(), before + 1);
    EXPECT_TRUE(node.is_mining());

    EXPECT_TRUE(stop_mining(node));
    // Only the call that really switches mining off returns true, so a repeated stop can be told
    // apart from the first.
    EXPECT_FALSE(stop_mining(node));
    EXPECT_TRUE(wait_for_running(node, before));
    EXPECT_EQ(fixture.count_lines("started with 2 threads"), 1u);
}

TEST(MiningLoop, ZeroThreadsMineWithOneWorker) {
    auto engine = failing_engine();
    NodeFixture fixture({.mining_engine = engine});
    Node& node = fixture.node();
    const std::size_t before = node.threads.running();

    start_mining(fixture.shared(), payout(), 0);
    ASSERT_TRUE(wait_for_hashes(*engine, 40));
    stop_mining(node);
    // Stopping only asks the loop to end. The log and the hash total stand still once its thread
    // is gone, and the exact comparisons below need that.
    ASSERT_TRUE(wait_for_running(node, before));

    EXPECT_EQ(engine->caches_made.load(), 1u);
    EXPECT_EQ(engine->machines_made.load(), 1u) << "one machine per template and worker";
    const auto log = engine->hash_log();
    // Entry i of the log must carry nonce i. This holds only for one worker on one template: a
    // second worker would mix its own nonces in, and a new template would bring a second machine.
    for (std::size_t i = 0; i < log.size(); ++i)
        ASSERT_EQ(header_of(log[i].input).nonce, i) << "one worker tries every nonce in turn";
    EXPECT_EQ(fixture.count_lines("started with 1 threads"), 1u);
    // The total must match the log exactly, so hashes done just before the stop have to be counted
    // too.
    EXPECT_EQ(node.miner_stats->load(), log.size());
}

// A count past 256 starts nothing and says why; the next good start clears the reason.
TEST(MiningLoop, StartRefusesACountPastTheLimit) {
    auto engine = failing_engine();
    NodeFixture fixture({.mining_engine = engine});
    Node& node = fixture.node();
    const std::size_t before = node.threads.running();
    // 257 is the first count over the limit, so this pins the edge itself.
    auto refused = start_mining(fixture.shared(), payout(), 257);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "mining needs 1 to 256 threads, not 257");
    EXPECT_FALSE(node.is_mining());
    EXPECT_EQ(node.threads.running(), before);
    EXPECT_EQ(node.mining_stopped_reason(), "mining needs 1 to 256 threads, not 257");

    ASSERT_TRUE(start_mining(fixture.shared(), payout(), 1));
    // Starting with a good count must clear the old reason, or a node that is mining would still
    // report why it is not.
    EXPECT_EQ(node.mining_stopped_reason(), std::nullopt);
    ASSERT_TRUE(wait_for_hashes(*engine, 16));
    stop_mining(node);
    ASSERT_TRUE(wait_for_running(node, before));
}

// A loop handed a count no call can run ends at once: mining is off again, with the reason, and
// no worker ever started.
TEST(MiningLoop, ALoopThatCannotMineSwitchesMiningOffWithItsReason) {
    // The largest 64-bit value catches arithmetic on the count before the check: adding one wraps
    // it to 0, and narrowing it to a signed int gives -1. 257 is the plain edge.
    for (const std::uint64_t threads :
         {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{257}}) {
        auto engine = failing_engine();
        NodeFixture fixture({.mining_engine = engine});
        Node& node = fixture.node();
        // Set by hand because `start_mining` is bypassed here. Without it mining would be off from
        // the beginning and the check below would prove nothing.
        node.mining_on.store(true);
        // Runs on the test's own thread with a stop token that can never be triggered, so the call
        // comes back only if the loop gives up by itself.
        mining_thread(fixture.shared(), payout(), threads, std::stop_token{});
        EXPECT_FALSE(node.is_mining()) << threads;
        EXPECT_EQ(node.mining_stopped_reason(),
                  fmt::format("mining needs 1 to 256 threads, not {}", threads));
        EXPECT_EQ(engine->machines_made.load(), 0u) << threads;
    }
}

TEST(MiningLoop, ATemplateIsRebuiltAfterThirtySeconds) {
    auto engine = failing_engine();
    NodeFixture fixture({.length = 3, .mining_engine = engine});
    Node& node = fixture.node();
    const std::size_t before = node.threads.running();

    start_mining(fixture.shared(), payout(), 1);
    ASSERT_TRUE(wait_for_hashes(*engine, 1));
    // Read before the clock moves, so it is the timestamp of the first template. The wait above
    // makes sure that entry 0 exists.
    const std::uint64_t first = header_of(engine->hash_log()[0].input).timestamp;
    // One second more than the thirty after which a template is due for a rebuild.
    fixture.clock().advance(31s);
    std::optional<std::uint64_t> next;
    ASSERT_TRUE(wait_until([&] {
        // Scans the whole log on each poll, since hashes on the old template may still be arriving
        // next to those on the new one.
        for (const auto& call : engine->hash_log()) {
            const std::uint64_t timestamp = header_of(call.input).timestamp;
            if (timestamp != first) next = timestamp;
        }
        return next.has_value();
    }));
    stop_mining(node);
    ASSERT_TRUE(wait_for_running(node, before));

    // The new template takes its time from the moved clock: a first timestamp of 1000 must be
    // followed by 1031.
    EXPECT_EQ(*next, first + 31);
    EXPECT_EQ(fixture.count_lines("new job: block 3, difficulty 1.0, 0 transactions"), 1u);
    // The rebuilt template has the same height, difficulty and transaction count, so it must not
    // be announced again. The line above checks the full text, this one that no other job line was
    // written.
    EXPECT_EQ(fixture.count_lines("new job"), 1u);
}

TEST(MiningLoop, TheChainLockIsFreeWhileTheWorkersHash) {
    std::atomic<bool> inside{false};
    std::atomic<bool> first{true};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto engine = std::make_shared<TestPowEngine>();
    engine->hash_failure = [&](ByteSpan) -> std::optional<std::string> {
        // `exchange` hands true to exactly one hash, even with two workers arriving together. That
        // hash is held, and the others miss at once.
        if (first.exchange(false)) {
            inside = true;
            // The wait is bounded so that a failed assertion can't block a worker for good, and it
            // is longer than the 10 seconds the lock gets below.
            released.wait_for(30s);
        }
        return "no luck";
    };
    // Declared after the flags and the promise that the hook refers to, so the node is destroyed
    // before them.
    NodeFixture fixture({.mining_engine = engine});
    Node& node = fixture.node();

    start_mining(fixture.shared(), payout(), 2);
    ASSERT_TRUE(wait_until([&] { return inside.load(); }));
    EXPECT_TRUE(node.chain.try_lock().has_value()) << "a worker hashes under the chain lock";
    // Takes the lock on another thread, so that a lock held by a worker shows up as a timeout here
    // and does not block the test thread itself.
    auto locked = std::async(std::launch::async, [&] { (void)lock_chain(node)->blocks.size(); });
    EXPECT_EQ(locked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(released.wait_for(0s), std::future_status::timeout) << "the hash was still held";
    release.set_value();
    stop_mining(node);
    fixture.stop();
}

TEST(MiningLoop, FoundBlocksAreAddedAndCounted) {
    constexpr std::uint64_t kLength = 3;
    auto engine = std::make_shared<TestPowEngine>();
    // Every hash meets difficulty 1 until three blocks are on the chain.
    engine->hash_failure = [](ByteSpan input) -> std::optional<std::string> {
        // Heights start at 0, so a chain of three blocks mines 3, 4 and 5 next. Height 6 is the
        // first one refused, which keeps the count at exactly three.
        if (header_of(input).height >= kLength + 3) return "enough";
        return std::nullopt;
    };
    NodeFixture fixture({.length = kLength, .mining_engine = engine});
    Node& node = fixture.node();
    const std::size_t before = node.threads.running();

    start_mining(fixture.shared(), payout(), 2);
    // The job for block 6 can be announced only when block 5 is on the chain, so all three finds
    // are done before the stop.
    ASSERT_TRUE(wait_until([&] { return fixture.count_lines("new job: block 6,") == 1; }));
    stop_mining(node);
    ASSERT_TRUE(wait_for_running(node, before));

    EXPECT_EQ(node.mined_accepted.load(), 3u);
    EXPECT_EQ(node.mined_rejected.load(), 0u);
    std::uint64_t reward = 0;
    // Declared after the fixture, so the lock is released before the node is torn down.
    auto chain = lock_chain(node);
    ASSERT_EQ(chain->blocks.size(), kLength + 3);
    for (std::uint64_t height = kLength; height < kLength + 3; ++height) {
        const Transaction& coinbase = chain->blocks[height].txs.at(0);
        ASSERT_TRUE(coinbase.coinbase.has_value());
        reward += coinbase.coinbase->amount;
        // The pair in brackets is accepted/rejected so far: with a start length of 3, block 4 is
        // the second find and reads "accepted (2/0)".
        const std::string line =
            fmt::format("BLOCK FOUND block {}, reward {} VRL, accepted ({}/0)", height,
                        format_amount(coinbase.coinbase->amount), height - kLength + 1);
        EXPECT_EQ(fixture.count_lines(line), 1u) << line;
    }
    EXPECT_EQ(node.mined_reward.load(), reward);
}

TEST(MiningLoop, ARefusedBlockIsCountedAndLogged) {
    std::atomic<bool> inside{false};
    std::atomic<std::uint64_t> calls{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto engine = std::make_shared<TestPowEngine>();
    // Only the first hash, held until the chain's clock has moved, meets the difficulty.
    engine->hash_failure = [&](ByteSpan) -> std::optional<std::string> {
        // `fetch_add` returns the old value, so only the very first hash sees 0 and goes on to be
        // held and then to succeed.
        if (calls.fetch_add(1) != 0) return "no luck";
        inside = true;
        released.wait_for(30s);
        return std::nullopt;
    };
    NodeFixture fixture({.length = 3, .mining_engine = engine});
    Node& node = fixture.node();

    start_mining(fixture.shared(), payout(), 1);
    ASSERT_TRUE(wait_until([&] { return inside.load(); }));
    // Done while the winning hash is held, so its template already carries the fixture's time.
    // Seen from the chain's new clock that block lies 181 seconds ahead, and the chain refuses it.
    lock_chain(node)->clock = [&clock = fixture.clock()] { return clock.unix_now() - 181; };
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return node.mined_rejected.load() == 1; }));
    stop_mining(node);
    EXPECT_EQ(node.mined_accepted.load(), 0u);
    // A refused block must earn nothing, so the reward stays at zero along with the accepted
    // count.
    EXPECT_EQ(node.mined_reward.load(), 0u);
    fixture.stop();

    EXPECT_EQ(fixture.count_lines("rejected (0/1): "), 1u);
    EXPECT_EQ(fixture.count_lines("timestamp too far in the future"), 1u);
}

TEST(MiningLoop, AMiningErrorPausesFiveSecondsAndTriesAgain) {
    auto engine = std::make_shared<TestPowEngine>();
    // Makes the engine's cache fail, so each attempt breaks off before a single hash; the empty
    // hash log at the end confirms it.
    engine->fail_cache = "out of memory";
    NodeFixture fixture({.mining_engine = engine});
    Node& node = fixture.node();
    const std::size_t before = node.threads.running();

    start_mining(fixture.shared(), payout(), 1);
    // Waits for the line twice, because one failure alone would not show that the loop tried
    // again.
    ASSERT_TRUE(fixture.wait_for_line("mining failed: RandomX cache: out of memory", 2));
    EXPECT_TRUE(stop_mining(node));
    EXPECT_TRUE(wait_for_running(node, before));

    std::size_t pauses = 0;
    // Each comparison adds 1 for a pause of exactly five seconds. The check is "at least two",
    // since the loop may fail once more before the stop reaches it.
    for (const auto sleep : fixture.clock().sleeps()) pauses += sleep == 5s;
    EXPECT_GE(pauses, 2u);
    EXPECT_TRUE(engine->hash_log().empty());
}

// Hashes meet difficulty 1 only below `allowed`; every template hashed is remembered by its
// height and transaction root.
class GatedEngine {
  public:
    GatedEngine() {
        // The hook keeps `this`, so a gate must outlive the node that uses its engine. The tests
        // declare the gate before the fixture for that reason.
        engine->hash_failure = [this](ByteSpan input) -> std::optional<std::string> {
            const BlockHeader header = header_of(input);
            {
                std::lock_guard lock(mutex_);
                // Recorded before the verdict, so templates that are held back are remembered too;
                // `mine_to` relies on that to see the next height being hashed.
                seen_.emplace(header.height, header.tx_root);
            }
            // With `allowed` at 5, heights up to 4 are found and height 5 is hashed without
            // success, which leaves the chain at five blocks.
            if (header.height < allowed.load()) return std::nullopt;
            return "not yet";
        };
    }
    // Whether a template of this height other than `root` was hashed.
    bool hashed_other(std::uint64_t height, const Bytes32& root) {
        std::lock_guard lock(mutex_);
        for (const auto& [h, r] : seen_)
            if (h == height && r != root) return true;
        return false;
    }
    // The set is ordered by height and then by root, so when several templates of one height were
    // hashed this gives the smallest root, not the latest.
    std::optional<Bytes32> root_at(std::uint64_t height) {
        std::lock_guard lock(mutex_);
        for (const auto& [h, r] : seen_)
            if (h == height) return r;
        return std::nullopt;
    }

    // Initialised before the constructor body runs, so the hook can be set there although the
    // member is declared further down.
    std::shared_ptr<TestPowEngine> engine = std::make_shared<TestPowEngine>();
    // No height is below 0, so nothing is found until a test opens the gate.
    std::atomic<std::uint64_t> allowed{0};

  private:
    std::mutex mutex_;
    // Workers hash the same template over and over; the set keeps one entry for each height and
    // root.
    std::set<std::pair<std::uint64_t, Bytes32>> seen_;
};

bool block_holds(Node& node, std::uint64_t height, const Hash32& id) {
    auto chain = lock_chain(node);
    // A height the chain has not reached counts as "not held", so a check for absence passes there
    // as well. Callers first mine past the height they ask about.
    if (height >= chain->blocks.size()) return false;
    const auto& txs = chain->blocks[height].txs;
    return std::any_of(txs.begin(), txs.end(),
                       [&](const Transaction& tx) { return transaction_id(tx) == id; });
}

// The lock is gone when the number is returned. While the loop runs, the value stays true only as
// long as the gate holds the chain at that height.
std::uint64_t length_of(Node& node) { return lock_chain(node)->blocks.size(); }

// Lets the loop find blocks until the chain has `target` blocks, then holds it at that height.
::testing::AssertionResult mine_to(GatedEngine& gate, Node& node, std::uint64_t target) {
    gate.allowed = target;
    // The length alone is not enough: `change_and_rebuild` needs a root already hashed at the new
    // height to compare with. From length 4, a target of 6 finds blocks 4 and 5 and then waits for
    // a hash at height 6.
    if (!wait_until([&] { return length_of(node) == target && gate.root_at(target); }))
        return ::testing::AssertionFailure() << "the chain has " << length_of(node) << " blocks";
    return ::testing::AssertionSuccess();
}

// Makes the relay state's change count: the loop builds a new template, and blocks may be
// found on it only.
::testing::AssertionResult change_and_rebuild(GatedEngine& gate, Node& node,
                                              const std::function<void()>& change) {
    const std::uint64_t height = length_of(node);
    // Taken before the change, so that the new template can be told from the old one by its
    // transaction root.
    const auto before = gate.root_at(height);
    if (!before) return ::testing::AssertionFailure() << "nothing hashed at " << height;
    change();
    // Comes after the change: the loop may rebuild as soon as the counter moves, and would
    // otherwise take in the old relay state with nothing to prompt another rebuild.
    node.change_counter.fetch_add(1);
    // Only a different transaction root counts as a new template, so the change has to alter what
    // the template contains.
    if (!wait_until([&] { return gate.hashed_other(height, *before); }))
        return ::testing::AssertionFailure() << "no new template";
    return ::testing::AssertionSuccess();
}

TEST(MiningLoop, AnAdmittedTransactionStopsTheWorkersAndJoinsTheNextTemplate) {
    // The hook is built before the node exists, so it reaches the node through this pointer. It
    // must be set before mining starts, since the hook uses it unchecked.
    std::atomic<Node*> watched{nullptr};
    std::atomic<std::uint64_t> counter_at_start{0};
    std::mutex mutex;
    std::optional<Bytes32> first_root;
    std::map<std::thread::id, std::uint64_t> after_change;  // first-template hashes per worker
    auto engine = std::make_shared<TestPowEngine>();
    // Nothing is found on the first template; the first other one is mined at once.
    engine->hash_failure = [&](ByteSpan input) -> std::optional<std::string> {
        const BlockHeader header = header_of(input);
        const bool changed = watched.load()->change_counter.load() != counter_at_start.load();
        std::lock_guard lock(mutex);
        if (!first_root) first_root = header.tx_root;
        // A root other than the first means the loop has moved to a new template, and that hash
        // wins.
        if (header.tx_root != *first_root) return std::nullopt;
        // Counts hashes still spent on the old template after the counter moved, separately for
        // each worker.
        if (changed) ++after_change[std::this_thread::get_id()];
        return "no luck";
    };
    NodeFixture fixture({.mining_engine = engine, .funded = true});
    Node& node = fixture.node();
    watched = &node;
    counter_at_start = node.change_counter.load();
    const std::uint64_t length = length_of(node);
    auto tx = fixture.funded_transfer({1});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);

    start_mining(fixture.shared(), payout(), 2);
    // The transaction is submitted only after the first template is being hashed. Were it part of
    // that template, no block would ever be found, as the hook refuses the first root.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return first_root.has_value();
    }));
    auto submitted = submit_foreign_transaction(node, *tx);
    ASSERT_TRUE(submitted) << submitted.error().full_text();
    ASSERT_TRUE(wait_until([&] { return node.mined_accepted.load() >= 1; }));
    stop_mining(node);
    // `length` was read before mining, so it is also the height of the first block found, and the
    // transaction must be in that one.
    EXPECT_TRUE(block_holds(node, length, id));
    // Stops the node before the mutex is taken for good: a worker still inside the hook would wait
    // for the mutex while the stop waits for the worker.
    fixture.stop();

    std::lock_guard lock(mutex);
    EXPECT_LE(after_change.size(), 2u);
    // A worker may finish a short run of hashes before it notices the change. Sixteen is the most
    // it may spend on the outdated template.
    for (const auto& [thread, count] : after_change) EXPECT_LE(count, 16u);
}

TEST(MiningLoop, AForeignStemTransactionIsNotMinedUntilItLeavesTheStemPool) {
    GatedEngine gate;
    NodeFixture fixture({.mining_engine = gate.engine, .funded = true});
    Node& node = fixture.node();
    // A peer put into the table by hand never greeted, so the node still counts as alone.
    auto stem_peer = fixture.insert_peer({});
    const std::uint64_t length = length_of(node);
    auto tx = fixture.funded_transfer({1});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);

    // The epoch is drawn now and made a stem epoch: in a fluff epoch, which the node draws at
    // random, a foreign transaction never enters the stem pool at all.
    ASSERT_TRUE(pick_stem_peer(node, std::nullopt));
    node.relay.lock()->fluff_epoch = false;

    start_mining(fixture.shared(), payout(), 1);
    ASSERT_TRUE(wait_until([&] { return gate.root_at(length).has_value(); }));
    ASSERT_TRUE(submit_foreign_transaction(node, *tx));
    // Checks the setup: had the transaction skipped the stem pool, its absence from the next
    // blocks would mean something else.
    ASSERT_TRUE(node.relay.lock()->stem_pool.contains(id));
    // Two blocks are mined so that a template built after the submission is covered too, not just
    // the one already being hashed.
    ASSERT_TRUE(mine_to(gate, node, length + 2));
    EXPECT_FALSE(block_holds(node, length, id));
    EXPECT_FALSE(block_holds(node, length + 1, id));

    // The gate still holds the chain at `length + 2`, so taking the transaction out of the stem
    // pool affects the template for exactly that height.
    ASSERT_TRUE(change_and_rebuild(gate, node, [&] { node.relay.lock()->stem_pool.erase(id); }));
    ASSERT_TRUE(mine_to(gate, node, length + 3));
    EXPECT_TRUE(block_holds(node, length + 2, id));
    stop_mining(node);
}

TEST(MiningLoop, ASoloNodeMinesItsOwnWaitingPayment) {
    GatedEngine gate;
    NodeFixture fixture({.mining_engine = gate.engine, .funded = true});
    Node& node = fixture.node();
    // The case depends on a node that has not yet met a peer; the next test covers the same
    // payment after a greeting.
    ASSERT_TRUE(node.solo_first_connection);
    const std::uint64_t length = length_of(node);
    auto tx = fixture.funded_transfer({1});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    // Submitted before mining starts, so the very first template can carry it and one block is
    // enough.
    ASSERT_TRUE(submit_own_transaction(node, *tx));
    ASSERT_TRUE(node.own_tx_waiting(id));

    start_mining(fixture.shared(), payout(), 1);
    ASSERT_TRUE(mine_to(gate, node, length + 1));
    EXPECT_TRUE(block_holds(node, length, id));
    stop_mining(node);
}

TEST(MiningLoop, OnceAPeerGreetedOwnPaymentsWaitUntilTheyReachedTheNetwork) {
    GatedEngine gate;
    NodeFixture fixture({.mining_engine = gate.engine, .funded = true});
    Node& node = fixture.node();
    auto fake = fixture.connect_fake({.outbound = true});
    ASSERT_TRUE(fake->go_silent(fixture.hello()));
    // The greeting is handled on another thread. Submitting before the flag is set would still
    // treat the node as alone and let the payment be mined at once.
    ASSERT_TRUE(wait_until([&] { return node.has_connected.load(); }));
    const std::uint64_t length = length_of(node);
    auto tx = fixture.funded_transfer({1});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    ASSERT_TRUE(submit_own_transaction(node, *tx));

    start_mining(fixture.shared(), payout(), 1);
    ASSERT_TRUE(mine_to(gate, node, length + 2));
    EXPECT_FALSE(block_holds(node, length, id));
    EXPECT_FALSE(block_holds(node, length + 1, id));

    ASSERT_TRUE(change_and_rebuild(gate, node, [&] {
        // Marks the payment as having reached the network by hand, in place of a real peer passing
        // it on. `at` throws if the payment was never recorded, so a wrong setup can't go
        // unnoticed.
        node.relay.lock()->own_payments.at(id).reached = true;
    }));
    ASSERT_TRUE(mine_to(gate, node, length + 3));
    EXPECT_TRUE(block_holds(node, length + 2, id));
    stop_mining(node);
}

TEST(MiningJob, DifficultyAndSeedFollowTheChain) {
    struct Case {
        std::string_view name;
        Network network;
        std::uint64_t length;
        // Zero means no padding; otherwise the chain is padded to this many blocks after `length`
        // ones have been built.
        std::uint64_t padded_to;
        Work difficulty;
        // Height of the block whose id must be the job's seed. It stays 0, the genesis block, for
        // the short chains, while the chain of 2200 blocks takes block 2048.
        std::uint64_t seed_height;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"private test chain", Network::Regtest, 5, 0, 1, 0},
             {"main network, genesis only", Network::Main, 1, 0, 60000, 0},
             {"test network, 1 block", Network::Test, 1, 0, 125, 0},
             {"test network, 2 blocks", Network::Test, 2, 0, 125, 0},
             {"test network, 3 blocks", Network::Test, 3, 0, 250, 0},
             {"private test chain past the first seed", Network::Regtest, 1, 2200, 1, 2048},
         }) {
        auto options = test_support::written_chain(c.network);
        options.length = c.length;
        test_support::ChainBuilder builder(options);
        if (c.padded_to != 0) builder.pad(c.padded_to);
        const Chain& chain = builder.chain();
        const MiningJob job = make_mining_job(chain, payout(), {});
        // Genesis has height 0, so the number of blocks is also the height of the next one: five
        // blocks give a job for height 5.
        EXPECT_EQ(job.height, chain.blocks.size()) << c.name;
        EXPECT_EQ(job.difficulty, c.difficulty) << c.name;
        EXPECT_EQ(job.seed, chain.block_ids.at(c.seed_height)) << c.name;
        EXPECT_EQ(job.block_template.header.prev, chain.block_ids.back()) << c.name;
    }
}

TEST(MiningLoop, FormatSi) {
    struct Case {
        double x;
        std::string_view text;
    };
    // Below 1000 there is one decimal and no unit; from there on, two decimals and a letter.
    // 999.94 stays just under the value that would round to 1000.0, and 1e6 must move up to "1.00
    // M", not stay at "1000.00 k".
    for (const Case& c : std::initializer_list<Case>{{999.94, "999.9"},
                                                     {1500, "1.50 k"},
                                                     {2.5e9, "2.50 G"},
                                                     {3e12, "3.00 T"},
                                                     {1e6, "1.00 M"},
                                                     {0, "0.0"}}) {
        EXPECT_EQ(format_si(c.x), c.text) << c.x;
    }
}

}  // namespace
}  // namespace vorlen
