/*
 * Checks the figures a node reports about itself: peer counts, how far it lags behind, whether its
 * clock looks wrong, and which wallet interfaces its peers offer. The node tests insert peer
 * records with chosen claims straight into a fixture and read the status calls back, so no
 * connection is involved. The clock rule is also tested alone, by passing hand-made samples and a
 * fixed present to clock_verdict. Many cases sit in pairs on both sides of a limit, so a changed
 * comparison shows up as a failure.
 */
#include "node/status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;
using test_support::PeerSpec;

// Peers in these tests are described relative to this value, as the local work plus some amount,
// so the cases do not depend on how much work a block of the test chain carries.
Work local_work(Node& node) { return lock_chain(node)->total_work; }

// An empty peer table must give zero, an empty list or no warning. In particular, blocks_behind
// has no best peer to compare with here and must still return 0.
TEST(NodeStatus, NoPeersGiveZeroEverywhere) {
    NodeFixture fixture;
    Node& node = fixture.node();
    EXPECT_EQ(node.peer_count(), 0u);
    EXPECT_EQ(node.count_outbound_peers(), 0u);
    EXPECT_EQ(node.count_ordinary_peers(), 0u);
    EXPECT_EQ(node.count_route_peers(), 0u);
    EXPECT_EQ(node.count_synced_peers(), 0u);
    EXPECT_EQ(node.blocks_behind(), 0u);
    EXPECT_EQ(node.count_peers_ahead(), 0u);
    EXPECT_TRUE(node.peer_wallet_interfaces().empty());
    EXPECT_EQ(node.clock_warning(), ClockVerdict::None);
    EXPECT_EQ(node.mining_counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_FALSE(node.is_mining());
}

// A peer that claims more work is believed only if its height is not 0, its claim is not marked
// unproven, and its block request has been open for no more than 120 s. Having no open request
// also passes.
TEST(NodeStatus, SyncedAndAheadFollowTheClaimAndTheRequestAge) {
    struct Case {
        const char* name;
        std::uint64_t height;
        bool unproven;
        // Empty means that no block request is open; otherwise it is how long ago the request was
        // made.
        std::optional<std::chrono::seconds> request_age;
        bool counts;  // synced and ahead
    };
    const Case cases[] = {
        {"height 0", 0, false, std::nullopt, false},
        {"unproven", 50, true, std::nullopt, false},
        {"request 120 s old", 50, false, 120s, true},
        {"request 121 s old", 50, false, 121s, false},
        {"no request", 50, false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture fixture({.length = 3});
        Node& node = fixture.node();
        std::optional<Clock::Instant> requested;
        if (c.request_age) requested = fixture.clock().now() - *c.request_age;
        fixture.insert_peer({.height = c.height,
                             .work = local_work(node) + 100,
                             .unproven = c.unproven,
                             .requested_at = requested});
        EXPECT_EQ(node.count_outbound_peers(), 1u);
        EXPECT_EQ(node.count_synced_peers(), c.counts ? 1u : 0u);
        // A believed peer at height 50 against a local length of 3 gives 50 - 3 = 47. The peer is
        // still counted as outbound in the cases where its claim is not believed.
        EXPECT_EQ(node.blocks_behind(), c.counts ? 47u : 0u);
    }
}

// The age of a request matters only for peers claiming more work. With equal work there is nothing
// to catch up on, so even a request 500 s old leaves the peer synced.
TEST(NodeStatus, APeerWithNoMoreWorkIsSyncedWhateverItsRequest) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    fixture.insert_peer(
        {.height = 3, .work = local_work(node), .requested_at = fixture.clock().now() - 500s});
    EXPECT_EQ(node.count_synced_peers(), 1u);
    EXPECT_EQ(node.blocks_behind(), 0u);
}

TEST(NodeStatus, BlocksBehindIsTheBestPeerAheadMinusTheLocalLength) {
    // With a local length of 160 the best peer, at 170, gives 10; the one at 150 must not be
    // picked. With 200 both peers are shorter although they claim more work, and the result must
    // be 0 instead of an unsigned 170 - 200 wrapping round.
    for (auto [local, behind] : {std::pair<std::uint64_t, std::uint64_t>{160, 10}, {200, 0}}) {
        SCOPED_TRACE(local);
        NodeFixture fixture({.length = local});
        Node& node = fixture.node();
        const Work more = local_work(node) + 1000;
        fixture.insert_peer({.height = 150, .work = more});
        fixture.insert_peer({.height = 170, .work = more});
        EXPECT_EQ(node.blocks_behind(), behind);
    }
}

// To be counted, a peer needs both more blocks and strictly more work than the local chain, in
// either direction of connection. Unproven claims, requests open for over 120 s and dedicated
// routes are left out.
TEST(NodeStatus, PeersAheadAreThoseAnnouncingALongerChainInboundOrOutbound) {
    struct Case {
        const char* name;
        bool outbound;
        std::uint64_t height;
        // Added to the local work, so 0 stands for a peer with exactly as much work as the node.
        // The case with height 20 and 0 here shows that more blocks alone do not suffice.
        Work more_work;
        bool unproven = false;
        std::optional<std::chrono::seconds> request_age{};
        bool own_tx_route = false;
        bool ahead;
    };
    const Case cases[] = {
        {"outbound, longer", true, 20, 100, false, std::nullopt, false, true},
        {"inbound, longer", false, 20, 100, false, std::nullopt, false, true},
        {"inbound, the same tip", false, 10, 0, false, std::nullopt, false, false},
        {"more work, no more blocks", true, 10, 100, false, std::nullopt, false, false},
        {"more blocks, less work", false, 20, 0, false, std::nullopt, false, false},
        {"unproven", true, 20, 100, true, std::nullopt, false, false},
        {"its block request 121 s unanswered", false, 20, 100, false, 121s, false, false},
        {"a dedicated route", true, 20, 100, false, std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture fixture({.length = 10});
        Node& node = fixture.node();
        std::optional<Clock::Instant> requested;
        if (c.request_age) requested = fixture.clock().now() - *c.request_age;
        fixture.insert_peer({.outbound = c.outbound,
                             .anonymous = c.own_tx_route,
                             .own_tx_route = c.own_tx_route,
                             .ip = c.own_tx_route ? std::nullopt
                                                  : std::optional(IpAddress::v4(198, 51, 100, 1)),
                             .height = c.height,
                             .work = local_work(node) + c.more_work,
                             .unproven = c.unproven,
                             .requested_at = requested});
        // A second peer at the local tip is present in all cases and must not add to the count,
        // which is therefore 0 or 1.
        fixture.insert_peer({.outbound = false,
                             .ip = IpAddress::v4(198, 51, 100, 2),
                             .height = 10,
                             .work = local_work(node)});
        EXPECT_EQ(node.count_peers_ahead(), c.ahead ? 1u : 0u);
    }
}

// A dedicated route must not influence the sync figures, however long a chain it claims. It is
// also missing from the outbound count although it is an outbound connection.
TEST(NodeStatus, ADedicatedRouteIsARoutePeerAndNothingElse) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    const PeerSpec route{.outbound = true,
                         .anonymous = true,
                         .own_tx_route = true,
                         .ip = std::nullopt,
                         .height = 10000,
                         .work = local_work(node) + 100000};
    auto first = fixture.insert_peer(route);
    fixture.insert_peer(route);
    EXPECT_EQ(node.blocks_behind(), 0u);
    EXPECT_EQ(node.count_synced_peers(), 0u);
    EXPECT_EQ(node.count_outbound_peers(), 0u);
    EXPECT_EQ(node.count_ordinary_peers(), 0u);
    EXPECT_EQ(node.count_route_peers(), 2u);
    // Listing a peer as redundant takes it out of the route count without removing it from the
    // peer table, so 2 becomes 1.
    node.redundant_route_peers.lock()->insert(first.peer->id);
    EXPECT_EQ(node.count_route_peers(), 1u);
}

// The categories overlap: the anonymous inbound peer is counted as ordinary and as a route peer,
// because it is not a dedicated route. This is why ordinary gives 3 and route gives 1 for three
// peers.
TEST(NodeStatus, CountsOrdinaryAndOutboundPeers) {
    NodeFixture fixture;
    Node& node = fixture.node();
    fixture.insert_peer({.outbound = true});
    fixture.insert_peer({.outbound = false});
    fixture.insert_peer({.outbound = false, .anonymous = true, .ip = std::nullopt});
    EXPECT_EQ(node.peer_count(), 3u);
    EXPECT_EQ(node.count_outbound_peers(), 1u);
    EXPECT_EQ(node.count_ordinary_peers(), 3u);
    EXPECT_EQ(node.count_route_peers(), 1u);
}

// ---- The clock rule

constexpr std::uint64_t kNowUnix = 1'700'000'000;
// Lies a year after the zero instant, so that taking off the ages used below, up to 1801 s, does
// not go before it.
const Clock::Instant kNow = Clock::Instant{} + std::chrono::hours(24 * 365);

// A sample that arrived `age` ago carrying a time stamp `offset` seconds after its arrival.
ClockSample sample(std::int64_t offset, std::chrono::seconds age = 10s) {
    const auto arrived_unix = static_cast<std::int64_t>(kNowUnix) - age.count();
    return {static_cast<std::uint64_t>(arrived_unix + offset), kNow - age};
}

// At least five recent samples are needed before there is a verdict. Using the median keeps a
// minority of wildly wrong stamps from deciding: in 100, 95, 91, 10, 0 the middle value 91 counts.
// On the negative side -120 is still tolerated and -121 is not. For six samples the upper of the
// two middle values is used, here 91 rather than 0.
TEST(ClockVerdict, JudgesTheMedianOfRecentSamples) {
    struct Case {
        const char* name;
        std::vector<ClockSample> samples;
        ClockVerdict verdict;
    };
    const std::vector<Case> cases = {
        {"4 recent samples", {sample(500), sample(500), sample(500), sample(500)},
         ClockVerdict::None},
        {"100 95 91 10 0", {sample(100), sample(95), sample(91), sample(10), sample(0)},
         ClockVerdict::Behind},
        {"median -121", {sample(-300), sample(-200), sample(-121), sample(0), sample(5)},
         ClockVerdict::Ahead},
        {"median -120", {sample(-300), sample(-200), sample(-120), sample(0), sample(5)},
         ClockVerdict::None},
        {"five samples 1801 s old",
         {sample(500, 1801s), sample(500, 1801s), sample(500, 1801s), sample(500, 1801s),
          sample(500, 1801s)},
         ClockVerdict::None},
        {"upper median of six", {sample(0), sample(0), sample(0), sample(91), sample(91),
                                 sample(91)},
         ClockVerdict::Behind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockCheck check;
        check.samples.assign(c.samples.begin(), c.samples.end());
        EXPECT_EQ(clock_verdict(check, kNowUnix, kNow), c.verdict);
    }
}

// The stamps are unsigned, so a careless difference would flip the verdict. UINT64_MAX read as a
// signed number is -1 and would seem far in the past, while 0 minus the present wraps to a huge
// positive number.
TEST(ClockVerdict, TimeStampsAtTheEndsOfTheRangeDoNotWrap) {
    ClockCheck check;
    for (int i = 0; i < 5; ++i) check.samples.push_back({UINT64_MAX, kNow});
    EXPECT_EQ(clock_verdict(check, kNowUnix, kNow), ClockVerdict::Behind);
    check.samples.clear();
    for (int i = 0; i < 5; ++i) check.samples.push_back({0, kNow});
    EXPECT_EQ(clock_verdict(check, kNowUnix, kNow), ClockVerdict::Ahead);
}

// Future reports can settle the verdict without any samples, but three from the same peer do not.
// The first value of a report is its peer: 7, 7, 7 gives None and 7, 8, 7 gives Behind.
TEST(ClockVerdict, FutureReportsFromTwoPeersMeanBehind) {
    const Hash32 a{1}, b{2}, c{3};
    {
        ClockCheck check;
        check.future_reports = {{a, {7, kNow - 10s}}, {b, {7, kNow - 20s}}, {c, {7, kNow}}};
        EXPECT_EQ(clock_verdict(check, kNowUnix, kNow), ClockVerdict::None);
    }
    {
        ClockCheck check;
        check.future_reports = {{a, {7, kNow - 10s}}, {b, {8, kNow - 20s}}, {c, {7, kNow}}};
        EXPECT_EQ(clock_verdict(check, kNowUnix, kNow), ClockVerdict::Behind);
    }
    {
        // One report has aged out: the samples decide, and the old report is gone.
        ClockCheck check;
        // A report exactly 600 s old no longer counts. The two that remain come from different
        // peers yet are too few, so the samples at -500 give the opposite verdict, Ahead. The call
        // also erases the expired report from the check passed to it.
        check.future_reports = {{a, {7, kNow - 600s}}, {b, {8, kNow - 20s}}, {c, {7, kNow}}};
        for (int i = 0; i < 5; ++i) check.samples.push_back(sample(-500));
        EXPECT_EQ(clock_verdict(check, kNowUnix, kNow), ClockVerdict::Ahead);
        EXPECT_EQ(check.future_reports.size(), 2u);
        EXPECT_FALSE(check.future_reports.contains(a));
    }
}

// Shows that clock_warning takes the present from the node's own clock: advancing that clock is
// enough to make the samples expire.
TEST(NodeStatus, ClockWarningReadsTheNodeClock) {
    NodeFixture fixture;
    Node& node = fixture.node();
    {
        auto check = node.clock_check.lock();
        const std::uint64_t now_unix = fixture.clock().unix_now();
        for (int i = 0; i < 5; ++i) check->samples.push_back({now_unix + 100, fixture.clock().now()});
    }
    EXPECT_EQ(node.clock_warning(), ClockVerdict::Behind);
    // The samples are now exactly 1800 s old and no longer count as recent, so fewer than five are
    // left and the warning ends.
    fixture.clock().advance(1800s);
    EXPECT_EQ(node.clock_warning(), ClockVerdict::None);
}

// ---- Wallet interfaces of peers

TEST(NodeStatus, PeerWalletInterfacesAreUniqueSortedAndReachable) {
    NodeFixture fixture;
    Node& node = fixture.node();
    const IpAddress v6 = *IpAddress::parse("2001:db8::5");
    fixture.insert_peer({.outbound = false, .ip = v6, .wallet_port = 5000});
    fixture.insert_peer({.ip = IpAddress::v4(198, 51, 100, 7), .wallet_port = 5000});
    fixture.insert_peer({.outbound = false, .ip = IpAddress::v4(198, 51, 100, 7), .wallet_port = 5000});
    fixture.insert_peer({.ip = IpAddress::v4(198, 51, 100, 8), .wallet_port = 0});
    fixture.insert_peer({.anonymous = true, .ip = IpAddress::v4(198, 51, 100, 9), .wallet_port = 5000});
    fixture.insert_peer({.anonymous = true, .ip = std::nullopt, .wallet_port = 5000});
    fixture.insert_peer({.ip = std::nullopt, .wallet_port = 5000});
    fixture.insert_peer({.outbound = false, .ip = IpAddress::loopback_v4(), .wallet_port = 34081});
    const std::vector<SocketAddress> expected = {
        SocketAddress(IpAddress::loopback_v4(), 34081),
        SocketAddress(IpAddress::v4(198, 51, 100, 7), 5000),
        SocketAddress(v6, 5000),
    };
    EXPECT_EQ(node.peer_wallet_interfaces(), expected);
}

// The main network adds a filter: private and loopback addresses are dropped, though the test
// above, on the fixture's default network, keeps a loopback one.
TEST(NodeStatus, PeerWalletInterfacesOnTheMainNetworkArePublicOnly) {
    NodeFixture fixture({.network = Network::Main});
    Node& node = fixture.node();
    fixture.insert_peer({.ip = IpAddress::v4(10, 0, 0, 5), .wallet_port = 24081});
    fixture.insert_peer({.ip = IpAddress::loopback_v4(), .wallet_port = 24081});
    fixture.insert_peer({.ip = IpAddress::v4(8, 8, 4, 4), .wallet_port = 24081});
    EXPECT_EQ(node.peer_wallet_interfaces(),
              (std::vector<SocketAddress>{SocketAddress(IpAddress::v4(8, 8, 4, 4), 24081)}));
}

// A payment counts as waiting only if it is in both waiting and stem_pool. An entry in just one of
// them, or in neither as with the last id, gives false.
TEST(NodeStatus, OwnTxWaitingNeedsBothRecords) {
    NodeFixture fixture;
    Node& node = fixture.node();
    const Hash32 both{1}, only_waiting{2}, only_stem{3};
    {
        auto relay = node.relay.lock();
        relay->waiting[both] = fixture.clock().now();
        relay->stem_pool[both] = StemEntry{};
        relay->waiting[only_waiting] = fixture.clock().now();
        relay->stem_pool[only_stem] = StemEntry{};
    }
    EXPECT_TRUE(node.own_tx_waiting(both));
    EXPECT_FALSE(node.own_tx_waiting(only_waiting));
    EXPECT_FALSE(node.own_tx_waiting(only_stem));
    EXPECT_FALSE(node.own_tx_waiting(Hash32{4}));
}

}  // namespace
}  // namespace vorlen
