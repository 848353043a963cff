/*
 * Drives a node's periodic upkeep by hand: a test takes a MaintenanceState from maintenance_start,
 * moves the fixture's clock and calls maintenance_tick itself. Since duties hang on the tick count
 * kept in that state, the same state has to be passed from one tick to the next. Results are read
 * back from the node's locked tables, its files on disk and the frames a peer receives. Injected
 * file faults are set through a free function, outside the fixture, so the tests that use them
 * clear them again. The last test starts a real node instead and waits for its own loop.
 */
#include "node/maintenance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "chain/pool.hpp"
#include "ledger/ids.hpp"
#include "node/node_start.hpp"
#include "node/status.hpp"
#include "support/node_fixture.hpp"
#include "support/test_files.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;
using test_support::NodeFixtureOptions;

using test_support::read_text;
using test_support::write_text;

// Connectors that dial nothing.
Connectors idle_connectors() {
    // The last callback has to return a bool and answers true; the others ignore their arguments,
    // so a tick may call them without a socket being opened.
    return Connectors{[](Node&, const SocketAddress&, std::optional<SocketAddress>, bool) {},
                      [](Node&, const std::string&) {},
                      [](Node&, const std::vector<std::string>&) {},
                      [](Node&, p2p::CollectionJob, Network) { return true; }};
}

// A transaction put straight into the pool, as admission leaves it, entered at `added`.
Hash32 pool_directly(Node& node, const Transaction& tx, std::optional<std::uint64_t> added) {
    // The lock is held to the end, so the transaction and its time appear together. No pool check
    // runs here, which is what lets a hand-built transfer in.
    auto chain = lock_chain(node);
    chain->pool.push_back(tx);
    const Hash32 id = transaction_id(tx);
    // With nullopt the transaction is pending but has no entry in pool_times.
    if (added) chain->pool_times[id] = *added;
    return id;
}

// Draws chosen by the test, then zeros.
class ScriptedDraws final : public RandomSource {
  public:
    void push(std::uint64_t value) { next_.push_back(value); }
    void fill(std::span<std::uint8_t> out) override {
        std::uint64_t value = 0;
        if (!next_.empty()) {
            value = next_.front();
            next_.pop_front();
        }
        // The whole buffer is cleared first because it may be longer than the eight bytes of a
        // draw; std::min covers a shorter one. After push(480) a 32-byte request gets the bytes of
        // 480 in the machine's order, then 24 zeros.
        std::memset(out.data(), 0, out.size());
        std::memcpy(out.data(), &value, std::min(out.size(), sizeof value));
    }

  private:
    std::deque<std::uint64_t> next_;
};

TEST(Maintenance, ScaleDelayDividesOnlyOnThePrivateTestChain) {
    struct Case {
        Network network;
        std::uint64_t seconds;
        std::uint64_t scaled;
    };
    // The Regtest rows fit a division by 60 that does not go below one: 600 becomes 10, while 59
    // and 0, which would both divide to 0, give 1. The other two networks keep the full delay.
    const Case cases[] = {
        {Network::Regtest, 120, 2}, {Network::Regtest, 600, 10}, {Network::Regtest, 59, 1},
        {Network::Regtest, 0, 1},   {Network::Main, 600, 600},   {Network::Test, 600, 600},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scale_delay(c.network, c.seconds), c.scaled)
            << static_cast<int>(c.network) << " " << c.seconds;
    }
}

TEST(Maintenance, UniformSecondsReachesBothEnds) {
    // The range 120 to 600 holds 481 values, so a draw counts modulo 481: 0 gives 120, 480 gives
    // 600, and 481 wraps to 120 again. The fourth call uses up two draws, the refused one and then
    // 7, which gives 127.
    ScriptedDraws draws;
    draws.push(0);
    draws.push(480);
    draws.push(481);
    // The top of the 64-bit range that would favour small values is drawn again.
    draws.push(~std::uint64_t{0});
    draws.push(7);
    EXPECT_EQ(uniform_seconds(draws, 120, 600), 120u);
    EXPECT_EQ(uniform_seconds(draws, 120, 600), 600u);
    EXPECT_EQ(uniform_seconds(draws, 120, 600), 120u);
    EXPECT_EQ(uniform_seconds(draws, 120, 600), 127u);
    // The script is empty by now, so a draw would be zero; a range of one value has just one
    // possible result.
    EXPECT_EQ(uniform_seconds(draws, 5, 5), 5u);
}

TEST(Maintenance, FirstCollectionDeadlineOnThePrivateTestChain) {
    struct Case {
        std::uint64_t draw;
        std::chrono::seconds after;
    };
    // 120 and 600 s, scaled.
    for (const Case& c : {Case{0, 2s}, Case{480, 10s}}) {
        auto random = std::make_shared<test_support::ScriptedRandom>(5);
        NodeFixture fixture({.random = random});
        const Clock::Instant start = fixture.clock().now();
        // Queued once the node exists, so that building it cannot use up the draw. A draw of 480
        // stands for 120 + 480 = 600 seconds, which the test chain shortens to 10.
        random->push(c.draw);
        const MaintenanceState state = maintenance_start(fixture.node());
        EXPECT_EQ(state.network, Network::Regtest);
        EXPECT_EQ(state.tick, 0u);
        EXPECT_EQ(state.collection_deadline - start, c.after) << c.draw;
    }
}

TEST(Maintenance, MinuteDutiesWaitForTickTwelveAndReannouncingForTickTwentyFour) {
    const std::uint64_t start = test_support::kNodeFixtureStartUnix;
    // The folder is filled before the node opens it, so the ban is loaded as if from an earlier
    // run. It ends 30 seconds after the start, well before tick 12 at 60 seconds.
    NodeFixture fixture({.length = 80, .prepare_folder = [&](const std::filesystem::path& folder) {
                             write_text(folder / "bans.txt",
                                        fmt::format("127.0.0.9 {}\n", start + 30));
                         }});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.outbound = false});
    node.main_book.lock()->mark_good(*SocketAddress::parse("51.0.0.1:34080"), start);
    const Hash32 due = pool_directly(node, test_support::hand_built_transfer(5000), start - 1000);
    const Connectors connectors = idle_connectors();
    MaintenanceState state = maintenance_start(node);
    for (int i = 1; i <= 11; ++i) {
        fixture.clock().advance(5s);
        maintenance_tick(node, state, connectors);
    }
    // 55 seconds have passed, so the ban is already over, yet its line is still in the file: the
    // clean-up waits for the tick count and not for the end of the ban.
    EXPECT_EQ(state.tick, 11u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer)) << "GetPeers before tick 12";
    EXPECT_FALSE(std::filesystem::exists(node.peers_path));
    EXPECT_NE(read_text(node.bans_path).find("127.0.0.9"), std::string::npos);

    fixture.clock().advance(5s);
    maintenance_tick(node, state, connectors);
    auto frame = peer.read(5s);
    ASSERT_TRUE(frame) << frame.error().full_text();
    EXPECT_TRUE(std::holds_alternative<p2p::GetPeers>(frame->message.value));
    EXPECT_EQ(read_text(node.peers_path), node.main_book.lock()->sorted_entries());
    EXPECT_EQ(read_text(node.bans_path).find("127.0.0.9"), std::string::npos);
    EXPECT_FALSE(node.announce_times.lock()->contains(due)) << "re-announced at tick 12";

    for (int i = 13; i <= 24; ++i) {
        fixture.clock().advance(5s);
        maintenance_tick(node, state, connectors);
    }
    // The guard stays locked for both checks. The transaction was 1000 seconds old at the start,
    // and its announcement carries the time of tick 24, 120 seconds later.
    auto times = node.announce_times.lock();
    ASSERT_TRUE(times->contains(due));
    EXPECT_EQ(times->at(due), fixture.clock().unix_now());
}

TEST(Maintenance, PoolTimesAreRefreshedAndSavedOnlyWhenAsked) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    const auto json = fixture.folder() / "mempool.json";
    const auto times_file = fixture.folder() / "mempool-times.txt";
    const Hash32 id = pool_directly(node, test_support::hand_built_transfer(5000),
                                    fixture.clock().unix_now() - 1000);
    // The pool is marked as changed and both files are removed, so a file found later must come
    // from a tick. The first tick shows that the mark alone does not cause a save.
    lock_chain(node)->pool_dirty = true;
    std::filesystem::remove(json);
    std::filesystem::remove(times_file);
    MaintenanceState state = maintenance_start(node);
    maintenance_tick(node, state, idle_connectors());
    EXPECT_FALSE(std::filesystem::exists(json)) << "an empty refresh set saved the pool";

    node.relay.lock()->pool_time_refresh.insert(id);
    fixture.clock().advance(5s);
    maintenance_tick(node, state, idle_connectors());
    EXPECT_EQ(lock_chain(node)->pool_times.at(id), fixture.clock().unix_now());
    EXPECT_TRUE(std::filesystem::exists(json));
    EXPECT_TRUE(std::filesystem::exists(times_file));
    EXPECT_FALSE(lock_chain(node)->pool_dirty);
    EXPECT_TRUE(node.relay.lock()->pool_time_refresh.empty());
}

TEST(Maintenance, AFailedPoolSaveIsLoggedAndTheTickGoesOn) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    const Hash32 id = pool_directly(node, test_support::hand_built_transfer(5000),
                                    fixture.clock().unix_now() - 1000);
    node.relay.lock()->pool_time_refresh.insert(id);
    MaintenanceState state = maintenance_start(node);
    // One write to a temporary file of mempool.json fails. The refresh entry above is needed,
    // since without it the tick would not try to save.
    set_file_fault(FileFault{
        .op = FileOp::Write, .file_name = test_support::temporaries_of("mempool.json"), .fail = 1});
    maintenance_tick(node, state, idle_connectors());
    set_file_fault(std::nullopt);
    EXPECT_EQ(fixture.count_lines("cannot save pending transactions: "), 1u);
    EXPECT_TRUE(node.route_reference_time.lock()->has_value()) << "the rest of the tick ran";
    // The mark survives the failure, so the pool still counts as not written.
    EXPECT_TRUE(lock_chain(node)->pool_dirty);
}

TEST(Maintenance, AnUnsavedUnsentListIsRetriedSilentlyEveryTick) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    Hash32 id{};
    id.fill(0x42);
    // The state after a failed write is built by hand: the id is unsent, the list meant for the
    // disk holds it, and the flag says that the file is behind.
    node.relay.lock()->unsent.insert(id);
    *node.saved_unsent.lock() = {UnsentEntry{id, false}};
    node.unsent_unsaved.store(true);
    // Every new file under the list's temporary names fails, as in a full folder.
    set_file_fault(FileFault{.op = FileOp::Open,
                             .file_name = test_support::temporaries_of("unsent-transactions.txt"),
                             .fail = 1000,
                             .error = ENOSPC});
    MaintenanceState state = maintenance_start(node);
    // Counted after maintenance_start, so that the comparison covers just the lines logged by the
    // ticks.
    const std::size_t lines = fixture.lines().size();
    for (int i = 0; i < 3; ++i) {
        maintenance_tick(node, state, idle_connectors());
        EXPECT_TRUE(node.unsent_unsaved.load());
    }
    EXPECT_EQ(fixture.lines().size(), lines) << "the retry logged";
    set_file_fault(std::nullopt);
    maintenance_tick(node, state, idle_connectors());
    EXPECT_FALSE(node.unsent_unsaved.load());
    // The one entry takes two lines, the bare id and the id marked never-left.
    EXPECT_EQ(read_text(node.unsent_path),
              hex_encode(id) + "\n" + hex_encode(id) + " never-left\n");
}

TEST(Maintenance, TheLoopTicksOnItsOwnAndStopsAtOnce) {
    test_support::TempFolder folder;
    Chain chain = test_support::open_test_chain(folder.path(), Network::Regtest, 2);
    NodeOptions options;
    // Port 0 lets the system pick a free port, so the test cannot clash with another listener.
    options.listen = SocketAddress(IpAddress::loopback_v4(), 0);
    NodeSeams seams;
    seams.without_delayed_sender = true;
    seams.printer = [](LogTopic, const ConsoleText&) {};
    auto started = node_start(std::move(chain), std::move(options), std::move(seams));
    ASSERT_TRUE(started) << started.error().full_text();
    // Moved out of the result, so that `started` does not keep a second reference, which would
    // stop the weak pointer below from expiring.
    std::shared_ptr<Node> node = std::move(*started);
    EXPECT_TRUE(test_support::wait_until(
        [&] { return node->route_reference_time.lock()->has_value(); }, 7s));
    std::weak_ptr<Node> weak = node;
    // Stopping runs on its own thread so that its duration can be measured against the two
    // seconds.
    auto stopped = std::async(std::launch::async, [&] {
        node_stop(*node);
        node.reset();
    });
    ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
    // The reset dropped the test's own reference; a loop thread still holding the node would keep
    // it alive here.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vorlen
