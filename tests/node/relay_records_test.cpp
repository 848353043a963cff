/*
 * Exercises the records behind transaction relaying: first those of own payments, then the sorting
 * of route peers into settled and unsettled. The payment cases write entries straight into the
 * node's relay state, call own_tx_sent_to, forget_tx or waits_for_route, and read the same state
 * back. The route cases start from one anonymous route peer, change a single condition around it
 * and look at what classify_route_peers answers. Relay state, pool and announce times have
 * separate locks, so guards are kept in small scopes and dropped before node functions that work
 * on the same state are called.
 */
#include "node/relay_records.hpp"

#include <gtest/gtest.h>

#include "node/route_peers.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"

// Cases that set a proxy slot rely on running in a process of their own, as ctest runs them.

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;

Transaction sample_tx(std::uint64_t fee) { return test_support::hand_built_transfer(fee); }

// An own payment in flight with a stem entry.
Hash32 add_own(Node& node, std::uint64_t fee = 1000) {
    const Transaction tx = sample_tx(fee);
    const Hash32 id = transaction_id(tx);
    auto relay = node.relay.lock();
    relay->own_payments.emplace(id, OwnPayment{tx});
    // 80 s is the longest wait stem_delay can give, so the entry is not yet due unless a case
    // moves the clock that far.
    relay->stem_pool.emplace(id, StemEntry{tx, node.clock.now() + 80s});
    return id;
}

// The id has a stem entry and a wait but no own_payments record. The note says the transaction was
// sent publicly, which for an own payment would renew the pool time, drop the announce time and
// raise the counter; here all three must stay as they were.
TEST(RelayRecords, ANoteForAnIdThatIsNoOwnPaymentOnlyClearsItsStemAndWait) {
    NodeFixture fixture;
    Node& node = fixture.node();
    const Transaction tx = sample_tx(1000);
    const Hash32 id = transaction_id(tx);
    {
        auto chain = lock_chain(node);
        chain->pool.push_back(tx);
        // 5 here and 9 below are marks: a refresh would overwrite the first and erase the second.
        chain->pool_times[id] = 5;
    }
    node.announce_times.lock()->emplace(id, 9);
    {
        auto relay = node.relay.lock();
        relay->stem_pool.emplace(id, StemEntry{tx, node.clock.now()});
        relay->waiting.emplace(id, node.clock.now());
    }
    const auto counter = node.change_counter.load();
    own_tx_sent_to(node, id, {1}, true);
    {
        auto relay = node.relay.lock();
        EXPECT_FALSE(relay->stem_pool.contains(id));
        EXPECT_FALSE(relay->waiting.contains(id));
    }
    EXPECT_EQ(lock_chain(node)->pool_times.at(id), 5u);
    EXPECT_EQ(node.announce_times.lock()->at(id), 9u);
    EXPECT_EQ(node.change_counter.load(), counter);
}

// The pause starts at 120 s and doubles with each private send: 240, 480, 960. The next doubling
// would give 1920 s and is cut to 1800 s, where it stays.
TEST(RelayRecords, PrivateSendsDoubleTheBackOffUpToHalfAnHour) {
    NodeFixture fixture;
    Node& node = fixture.node();
    const Hash32 id = add_own(node);
    const auto counter = node.change_counter.load();
    for (const auto pause : {120s, 240s, 480s, 960s, 1800s, 1800s}) {
        SCOPED_TRACE(pause.count());
        // Moving the clock each round makes a last_sent or retry_at left over from the round
        // before fail the comparison.
        fixture.clock().advance(7s);
        own_tx_sent_to(node, id, {4}, false);
        auto relay = node.relay.lock();
        const OwnPayment& payment = relay->own_payments.at(id);
        EXPECT_EQ(payment.last_sent, node.clock.now());
        EXPECT_EQ(payment.retry_at, node.clock.now() + pause);
        EXPECT_FALSE(payment.reached);
    }
    EXPECT_EQ(node.relay.lock()->own_payments.at(id).back_off, 1800s);
    EXPECT_EQ(node.change_counter.load(), counter);
    // A private send puts the id in left although the payment does not count as reached, and the
    // change counter has not moved.
    EXPECT_TRUE(node.relay.lock()->left.contains(id));
}

TEST(RelayRecords, APublicSendEndsTheTriesAndRefreshesThePoolTime) {
    NodeFixture fixture;
    Node& node = fixture.node();
    const Hash32 id = add_own(node);
    {
        auto chain = lock_chain(node);
        // The relay lock is taken while the chain lock is held; its guard is a temporary that ends
        // with this statement.
        chain->pool.push_back(node.relay.lock()->own_payments.at(id).transaction);
        chain->pool_times[id] = 5;
    }
    node.announce_times.lock()->emplace(id, 9);
    const auto counter = node.change_counter.load();
    own_tx_sent_to(node, id, {1, 2}, true);
    EXPECT_EQ(lock_chain(node)->pool_times.at(id), fixture.clock().unix_now());
    EXPECT_FALSE(node.announce_times.lock()->contains(id));
    EXPECT_EQ(node.change_counter.load(), counter + 1);
    // A later private note still adds its peer to sent_to, but must not bring back retry_at or
    // clear fluffed and reached.
    own_tx_sent_to(node, id, {3}, false);
    EXPECT_EQ(node.change_counter.load(), counter + 1) << "only the first reaching note counts";
    auto relay = node.relay.lock();
    const OwnPayment& payment = relay->own_payments.at(id);
    EXPECT_FALSE(payment.retry_at);
    EXPECT_TRUE(payment.fluffed);
    EXPECT_TRUE(payment.reached);
    EXPECT_EQ(payment.sent_to, (std::set<std::uint64_t>{1, 2, 3}));
}

TEST(RelayRecords, ForgettingLeavesOnlyTheConfirmedAndGivenUpRecords) {
    NodeFixture fixture;
    Node& node = fixture.node();
    const Hash32 id = add_own(node);
    // forget_tx is a method of the guarded state, so the caller holds the lock across the call and
    // the checks.
    auto relay = node.relay.lock();
    relay->waiting.emplace(id, node.clock.now());
    // given_up is filled along with the four sets that forgetting empties, so that its survival
    // below means something.
    for (IdSet* set : {&relay->no_tor_consent, &relay->unsent, &relay->left, &relay->guarded,
                       &relay->given_up})
        set->insert(id);
    relay->confirmed_own.emplace(id, ConfirmedOwn{3, false});
    relay->forget_tx(id);
    EXPECT_FALSE(relay->own_payments.contains(id));
    EXPECT_FALSE(relay->stem_pool.contains(id));
    EXPECT_FALSE(relay->waiting.contains(id));
    for (const IdSet* set : {&relay->no_tor_consent, &relay->unsent, &relay->left, &relay->guarded})
        EXPECT_FALSE(set->contains(id));
    EXPECT_TRUE(relay->confirmed_own.contains(id));
    EXPECT_TRUE(relay->given_up.contains(id));
}

// A waiting own payment, and one that waits with the user's consent to go without Tor.
std::pair<Hash32, Hash32> two_waiting(Node& node) {
    const Hash32 plain = add_own(node, 1000);
    // A different fee makes a different transaction and so a second id; with equal ids emplace
    // would keep the first records and the two payments would merge.
    const Hash32 consented = add_own(node, 1001);
    auto relay = node.relay.lock();
    relay->waiting.emplace(plain, node.clock.now());
    relay->waiting.emplace(consented, node.clock.now());
    relay->no_tor_consent.insert(consented);
    return {plain, consented};
}

// Needs a process in which no case has set a Tor address or a failed start, since either would
// make the plain payment wait.
TEST(RelayRecords, NothingSetMeansNoPaymentWaitsForARoute) {
    NodeFixture fixture;
    const auto [plain, consented] = two_waiting(fixture.node());
    auto relay = fixture.node().relay.lock();
    EXPECT_FALSE(relay->waits_for_route(plain));
    EXPECT_FALSE(relay->waits_for_route(consented));
}

TEST(RelayRecords, ATorSocksAddressMakesPaymentsWaitUnlessTheUserConsented) {
    // The setting belongs to the process, not to the node, and nothing here takes it back.
    set_tor_socks_address(*SocketAddress::parse("127.0.0.1:9"));
    NodeFixture fixture;
    const auto [plain, consented] = two_waiting(fixture.node());
    auto relay = fixture.node().relay.lock();
    EXPECT_TRUE(relay->waits_for_route(plain));
    EXPECT_FALSE(relay->waits_for_route(consented));
    relay->stem_pool.erase(plain);
    EXPECT_FALSE(relay->waits_for_route(plain)) << "without a stem entry nothing waits";
}

// No address is set here, yet the payment waits: a failed start does not fall back to sending
// without a route.
TEST(RelayRecords, ATorThatFailedToStartStillNeedsARoute) {
    set_tor_failed_to_start();
    NodeFixture fixture;
    const auto [plain, consented] = two_waiting(fixture.node());
    EXPECT_TRUE(fixture.node().relay.lock()->waits_for_route(plain));
}

// ---- Route peers

struct RouteSetup {
    // Must stay declared before route, whose initializer uses it; members are built in declaration
    // order.
    NodeFixture fixture;
    test_support::InsertedPeer route;
    explicit RouteSetup(bool reference = true)
        : route(fixture.insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt})) {
        // The clock stands still during setup, so the reference time equals the time at which the
        // peer was inserted.
        if (reference) *fixture.node().route_reference_time.lock() = fixture.clock().now();
        route.peer->nonce = 77;
    }
    RoutePeerClasses classes() { return classify_route_peers(fixture.node()); }
};

TEST(RoutePeers, BeforeTheReferenceTimeEveryRouteIsUnsettled) {
    RouteSetup setup(false);
    const auto classes = setup.classes();
    EXPECT_TRUE(classes.settled.empty());
    EXPECT_TRUE(classes.some_unsettled);
}

// One ordinary host name among dialling_texts is enough to unsettle the route, while .onion and
// .i2p names leave it settled.
TEST(RoutePeers, APlainNameBeingDialledUnsettlesEveryRoute) {
    struct Case {
        std::vector<std::string> texts;
        bool settled;
    };
    for (const Case& test : {Case{{"example.org:34080"}, false},
                             Case{{"abc.onion:34080", "def.i2p:34080"}, true}}) {
        SCOPED_TRACE(test.texts.front());
        RouteSetup setup;
        setup.fixture.node().dialling_texts.lock()->insert(test.texts.begin(), test.texts.end());
        const auto classes = setup.classes();
        EXPECT_EQ(classes.settled.size(), test.settled ? 1u : 0u);
        EXPECT_EQ(classes.some_unsettled, !test.settled);
    }
}

// The limit is inclusive: a direct attempt begun exactly at m unsettles the route, one begun 1 s
// later does not. Attempts already greeted or going through a proxy do not count even at m.
TEST(RoutePeers, ADirectAttemptUnderWayFromBeforeTheRouteUnsettlesIt) {
    struct Case {
        std::string name;
        Clock::Duration started_after;  // after the later of connection and reference time
        bool route;
        bool greeted;
        bool settled;
    };
    for (const Case& test : {Case{"direct, at m", 0s, false, false, false},
                             Case{"direct, 1 s after m", 1s, false, false, true},
                             Case{"greeted", 0s, false, true, true},
                             Case{"through a proxy", 0s, true, false, true}}) {
        SCOPED_TRACE(test.name);
        RouteSetup setup;
        const Clock::Instant m = setup.fixture.clock().now();
        setup.fixture.node().pending_outbound.lock()->emplace(
            *SocketAddress::parse("127.0.0.1:1"),
            p2p::ConnectingEntry{m + test.started_after, test.route, false, test.greeted});
        const auto classes = setup.classes();
        EXPECT_EQ(classes.settled.size(), test.settled ? 1u : 0u);
        EXPECT_EQ(classes.some_unsettled, !test.settled);
    }
}

// The reference time is left unset, so a route that was still counted would show up as unsettled.
// Finding neither list touched proves that the route was skipped altogether.
TEST(RoutePeers, ARouteBackHereOrToANodeReachedDirectlyIsInNeitherList) {
    for (bool redundant : {false, true}) {
        SCOPED_TRACE(redundant);
        RouteSetup setup(false);
        Node& node = setup.fixture.node();
        if (redundant)
            node.redundant_route_peers.lock()->insert(setup.route.peer->id);
        else
            setup.route.peer->nonce = node.own_nonce;
        const auto classes = setup.classes();
        EXPECT_TRUE(classes.settled.empty());
        EXPECT_FALSE(classes.some_unsettled);
    }
}

}  // namespace
}  // namespace vorlen
