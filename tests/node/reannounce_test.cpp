/*
 * Checks when a pending pool transaction is due to be announced again, and what one run of that
 * duty does to the pool's announce times and to a peer's queue. The first test feeds announce_due
 * plain numbers of seconds. The others plant transactions in the pool and entries in
 * announce_times, call reannounce_pending, then compare the ids queued on a peer with the times
 * left in the map. The fixture's clock supplies the present, so the planted ages are exact to the
 * second.
 */
#include "node/reannounce.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "ledger/ids.hpp"
#include "node/status.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;

// Pushes straight into the pool, past its admission checks, so a hand-built transfer can stand
// there with a chosen age. The chain lock is released on return, before the duty runs.
Hash32 pool_directly(Node& node, const Transaction& tx, std::optional<std::uint64_t> added) {
    auto chain = lock_chain(node);
    chain->pool.push_back(tx);
    const Hash32 id = transaction_id(tx);
    if (added) chain->pool_times[id] = *added;
    return id;
}

// A leftover older time does not count: the stored value must equal `at`. It takes the
// announce_times lock itself, so the tests call it before holding a guard of their own.
bool announced_at(Node& node, const Hash32& id, std::uint64_t at) {
    auto times = node.announce_times.lock();
    const auto found = times->find(id);
    return found != times->end() && found->second == at;
}

TEST(Reannounce, DueRule) {
    struct Case {
        const char* name;
        std::uint64_t now;
        std::uint64_t added;
        std::optional<std::uint64_t> last;
        bool due;
    };
    // With `added` 0, `now` is also the age, and the cases sit one second either side of a limit.
    // The wait grows with the age at the last announcement: 1200 s after age 1000, 14400 s after
    // age 18000. Times ahead of `now` must give false; a plain unsigned 100 - 500 would wrap to a
    // huge age.
    const Case cases[] = {
        {"never announced, 300 s old", 300, 0, std::nullopt, false},
        {"never announced, 301 s old", 301, 0, std::nullopt, true},
        {"announced at age 1000, 1200 s later", 2200, 0, 1000, false},
        {"announced at age 1000, 1201 s later", 2201, 0, 1000, true},
        {"announced at age 18000, 14400 s later", 32400, 0, 18000, false},
        {"announced at age 18000, 14401 s later", 32401, 0, 18000, true},
        {"129600 s old", 129600, 0, 100000, true},
        {"129601 s old", 129601, 0, 100000, false},
        {"added in the future", 100, 500, std::nullopt, false},
        {"announced in the future", 5000, 0, 9000, false},
    };
    for (const Case& c : cases) EXPECT_EQ(announce_due(c.now, c.added, c.last), c.due) << c.name;
}

TEST(Reannounce, AnnouncesWhatIsDueAndForgetsWhatLeftThePool) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.outbound = true});
    const std::uint64_t now = fixture.clock().unix_now();
    // Five calls with the same argument must give five different ids, as the checks below tell the
    // transactions apart by id.
    const Hash32 due = pool_directly(node, test_support::hand_built_transfer(5000), now - 1000);
    const Hash32 at_cap = pool_directly(node, test_support::hand_built_transfer(5000), now - 129600);
    const Hash32 too_old =
        pool_directly(node, test_support::hand_built_transfer(5000), now - 129601);
    const Hash32 young = pool_directly(node, test_support::hand_built_transfer(5000), now - 200);
    // A pool transaction without a time counts as added now.
    const Hash32 timeless =
        pool_directly(node, test_support::hand_built_transfer(5000), std::nullopt);
    // This id has an announce time but no pool transaction, so the run has to drop it.
    Hash32 gone{};
    gone.fill(0x77);
    (*node.announce_times.lock())[gone] = now - 5000;

    reannounce_pending(node);
    EXPECT_TRUE(announced_at(node, due, now));
    EXPECT_TRUE(announced_at(node, at_cap, now));
    // Comparing the whole set also shows that nothing else was queued.
    EXPECT_EQ(peer.peer->fluff.lock()->queued_ids, (std::set<Bytes32>{due, at_cap}));
    auto times = node.announce_times.lock();
    EXPECT_FALSE(times->contains(too_old));
    EXPECT_FALSE(times->contains(young));
    EXPECT_FALSE(times->contains(timeless));
    EXPECT_FALSE(times->contains(gone));
}

TEST(Reannounce, OnlyDedicatedRoutesMeanNothingIsTouched) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    // The sole peer is a dedicated route, so there is nobody to announce to in the ordinary way.
    fixture.insert_peer({.outbound = true, .anonymous = true, .own_tx_route = true});
    const std::uint64_t now = fixture.clock().unix_now();
    const Hash32 due = pool_directly(node, test_support::hand_built_transfer(5000), now - 1000);
    Hash32 gone{};
    gone.fill(0x77);
    (*node.announce_times.lock())[gone] = now - 5000;
    reannounce_pending(node);
    auto times = node.announce_times.lock();
    // Recording a time here would put off the first real announcement. The stale entry staying
    // shows that the clean-up is skipped too.
    EXPECT_FALSE(times->contains(due));
    EXPECT_TRUE(times->contains(gone));
}

TEST(Reannounce, NeverAnnouncesWhatTheRelayKeepsPrivate) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.outbound = true});
    const std::uint64_t start = fixture.clock().unix_now();
    const Transaction reached = test_support::hand_built_transfer(5000);
    const Transaction in_flight = test_support::hand_built_transfer(5000);
    const Transaction stem = test_support::hand_built_transfer(5000);
    // The order matters: the block below gives hidden[0] to hidden[4] one private relay state
    // apiece. At 1000 s old, they would be due on the first run otherwise.
    const std::vector<Hash32> hidden = {
        pool_directly(node, reached, start - 1000),
        pool_directly(node, in_flight, start - 1000),
        pool_directly(node, test_support::hand_built_transfer(5000), start - 1000),
        pool_directly(node, stem, start - 1000),
        pool_directly(node, test_support::hand_built_transfer(5000), start - 1000),
    };
    const Hash32 public_id =
        pool_directly(node, test_support::hand_built_transfer(5000), start - 1000);
    {
        auto relay = node.relay.lock();
        OwnPayment spread{reached};
        spread.reached = true;
        spread.fluffed = true;
        relay->own_payments.emplace(hidden[0], spread);
        relay->own_payments.emplace(hidden[1], OwnPayment{in_flight});
        relay->unsent.insert(hidden[2]);
        // The entry's time is one hour ahead, so the first 4 h step already passes it, and the id
        // must still stay out.
        relay->stem_pool.emplace(hidden[3], StemEntry{stem, fixture.clock().now() + 1h});
        relay->confirmed_own.emplace(hidden[4], ConfirmedOwn{80, false});
    }
    // Runs start at age 1000 s and go up by 14400 s. The ninth is at 116200 s, the tenth at 130600
    // s, past the 129600 s cap, so both sides of it are covered.
    for (int run = 0; run < 12; ++run) {
        reannounce_pending(node);
        fixture.clock().advance(4h);
    }
    for (const Hash32& id : hidden) EXPECT_FALSE(peer.peer->fluff.lock()->queued_ids.contains(id));
    EXPECT_TRUE(peer.peer->fluff.lock()->queued_ids.contains(public_id));
    auto times = node.announce_times.lock();
    for (const Hash32& id : hidden) EXPECT_FALSE(times->contains(id));
    EXPECT_TRUE(times->contains(public_id)) << "the duty did run";
}

}  // namespace
}  // namespace vorlen
