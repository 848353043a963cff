/*
 * Follows a transaction through both relay phases: the stem, where it goes to one chosen peer and
 * waits in the stem pool, and the fluff, where it enters the pool and is queued for the ordinary
 * peers. pick_stem_peer draws an epoch, with its destinations and fluff flag, into the relay
 * state, and handle_message then acts on that epoch. Cases that need a certain kind of epoch
 * therefore draw first and overwrite the flag afterwards. Fluffed frames collect in each peer's
 * own queue until its flush time, when delayed_sender_pass writes them out. Time moves only when a
 * case advances the fixture's clock.
 */
#include "node/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "ledger/ids.hpp"
#include "node/delayed_sender.hpp"
#include "node/messages.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::InsertedPeer;
using test_support::NodeFixture;
using test_support::NodeFixtureOptions;
using test_support::PeerSpec;

// The three kinds differ in what they may receive: an outbound peer can be a stem destination and
// gets fluff, an inbound one gets fluff only, and a dedicated route gets neither.
const PeerSpec kOutbound{.outbound = true};
const PeerSpec kInbound{.outbound = false};
const PeerSpec kRoute{.outbound = true, .anonymous = true, .own_tx_route = true};

std::size_t queued(const InsertedPeer& inserted) {
    return inserted.peer->fluff.lock()->queue.size();
}

// Looks at queued_ids, which is kept beside the queue itself; both must change together, as the
// case that fluffs twice checks.
bool queued_tx(const InsertedPeer& inserted, const Hash32& id) {
    return inserted.peer->fluff.lock()->queued_ids.contains(id);
}

bool pooled(Node& node, const Hash32& id) {
    auto chain = lock_chain(node);
    return std::ranges::any_of(chain->pool,
                               [&](const Transaction& tx) { return transaction_id(tx) == id; });
}

// Draws an epoch, then makes it an ordinary (not fluff) epoch.
void draw_stem_epoch(Node& node) {
    (void)pick_stem_peer(node, std::nullopt);
    // The draw sets this flag at random, in about one epoch of ten, so without the overwrite the
    // stem cases would depend on the seed. It holds until the next draw, so the clock must not
    // pass 600 s in between.
    node.relay.lock()->fluff_epoch = false;
}

// Fills the stem pool with hand-built entries up to `count`.
void fill_stem_pool(Node& node, std::size_t count) {
    auto relay = node.relay.lock();
    // Starting at the present size makes `count` a total, not a number to add.
    for (std::size_t i = relay->stem_pool.size(); i < count; ++i) {
        Hash32 id{};
        // The index is spread over two bytes to keep ids distinct past 255: 300 becomes 44 and 1.
        // A repeated id would be ignored by emplace and leave the pool short.
        id[0] = static_cast<std::uint8_t>(i);
        id[1] = static_cast<std::uint8_t>(i >> 8);
        id[31] = 0xee;
        relay->stem_pool.emplace(id, StemEntry{Transaction{}, node.clock.now() + 60s});
    }
}

// Without a candidate nothing is drawn and the epoch's start stays put. That is why the outbound
// peer is picked as soon as it joins, 20 s in, rather than after a 600 s epoch has run out.
TEST(StemPeer, NoneWithoutAnOutboundOrdinaryPeerUntilOneJoins) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto inbound = fixture.insert_peer(kInbound);
    auto route = fixture.insert_peer(kRoute);
    EXPECT_EQ(pick_stem_peer(node, std::nullopt), nullptr);
    const auto first = node.relay.lock()->stem_epoch_started;
    fixture.clock().advance(10s);
    EXPECT_EQ(pick_stem_peer(node, std::nullopt), nullptr);
    // A relayed transaction, here from sender 5, gets the same answer as an own one.
    EXPECT_EQ(pick_stem_peer(node, 5), nullptr);
    {
        auto relay = node.relay.lock();
        EXPECT_TRUE(relay->stem_destinations.empty());
        EXPECT_EQ(relay->stem_epoch_started, first) << "an epoch was drawn without a peer";
    }
    fixture.clock().advance(10s);
    auto outbound = fixture.insert_peer(kOutbound);
    EXPECT_EQ(pick_stem_peer(node, std::nullopt), outbound.peer);
    auto relay = node.relay.lock();
    EXPECT_EQ(relay->stem_destinations, std::vector<std::uint64_t>{outbound.peer->id});
    EXPECT_EQ(relay->stem_epoch_started, fixture.clock().now());
}

TEST(StemPeer, EachSenderKeepsItsDestinationWithinAnEpoch) {
    NodeFixture fixture;
    Node& node = fixture.node();
    std::vector<InsertedPeer> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(fixture.insert_peer(kOutbound));
    draw_stem_epoch(node);
    // Three peers qualify but an epoch holds only two destinations, so senders have to share them.
    ASSERT_EQ(node.relay.lock()->stem_destinations.size(), 2u);
    // The neighbouring ids 41 and 42 must land on different destinations, while asking twice for
    // 41 must give the same one.
    const std::uint64_t s = 41;
    const auto first = pick_stem_peer(node, s);
    const auto again = pick_stem_peer(node, s);
    const auto next = pick_stem_peer(node, s + 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, again);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(first, next);
    // Own transactions and the largest sender id both take the first destination.
    const std::uint64_t destination0 = node.relay.lock()->stem_destinations[0];
    EXPECT_EQ(pick_stem_peer(node, std::nullopt)->id, destination0);
    // This is the id at which adding one would wrap round to 0.
    EXPECT_EQ(pick_stem_peer(node, std::numeric_limits<std::uint64_t>::max())->id, destination0);
}

// A null answer tells the caller to fluff at once. Own transactions are exempt and keep their stem
// peer even in a fluff epoch.
TEST(StemPeer, AFluffEpochAnswersNoneToRelayedButNotToOwnTransactions) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto outbound = fixture.insert_peer(kOutbound);
    (void)pick_stem_peer(node, std::nullopt);
    node.relay.lock()->fluff_epoch = true;
    EXPECT_EQ(pick_stem_peer(node, 3), nullptr);
    EXPECT_EQ(pick_stem_peer(node, std::nullopt), outbound.peer);
}

// The outbound peer is the epoch's stem destination, yet it must get the transaction through its
// fluff queue and not as a stem frame. The sender, which already has it, and the dedicated route
// are left out.
TEST(StemTxRelay, InAFluffEpochARelayedTransactionIsPooledAndFluffedAtOnce) {
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer(kInbound);
    auto outbound = fixture.insert_peer(kOutbound);
    auto inbound = fixture.insert_peer(kInbound);
    auto route = fixture.insert_peer(kRoute);
    (void)pick_stem_peer(node, std::nullopt);
    node.relay.lock()->fluff_epoch = true;
    auto tx = fixture.funded_transfer({4});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    ASSERT_TRUE(handle_message(node, sender.peer, p2p::Message{p2p::StemTx{*tx}}));
    EXPECT_TRUE(pooled(node, id));
    EXPECT_FALSE(node.relay.lock()->stem_pool.contains(id));
    EXPECT_TRUE(queued_tx(outbound, id));
    EXPECT_TRUE(queued_tx(inbound, id));
    EXPECT_FALSE(queued_tx(sender, id));
    EXPECT_FALSE(queued_tx(route, id));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(outbound)) << "a stem frame was sent";
}

// An epoch aged exactly 600 s is still kept; at 601 s it is replaced. A destination missing from
// the peer table ends it at any age, here after 10 s.
TEST(StemPeer, TheEpochEndsAfter600SecondsOrWhenADestinationLeaves) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool destination_leaves;
        bool redrawn;
    };
    for (const Case& c : {Case{"600 s", 600s, false, false}, Case{"601 s", 601s, false, true},
                          Case{"a destination leaves at 10 s", 10s, true, true}}) {
        NodeFixture fixture;
        Node& node = fixture.node();
        // With three peers, two remain to choose from after one has left.
        auto one = fixture.insert_peer(kOutbound);
        auto two = fixture.insert_peer(kOutbound);
        auto three = fixture.insert_peer(kOutbound);
        (void)pick_stem_peer(node, std::nullopt);
        const auto before = node.relay.lock()->stem_destinations;
        const auto started = fixture.clock().now();
        fixture.clock().advance(c.age);
        if (c.destination_leaves) node.peers.lock()->erase(before[0]);
        (void)pick_stem_peer(node, std::nullopt);
        auto relay = node.relay.lock();
        // The clock has moved by at least 10 s in each case, so a redraw is sure to change the
        // start time. Comparing destinations would not do, as a redraw may pick the same ones.
        EXPECT_EQ(relay->stem_epoch_started != started, c.redrawn) << c.name;
        if (c.destination_leaves) {
            // The departed peer must not be drawn again from the old list.
            EXPECT_EQ(std::ranges::count(relay->stem_destinations, before[0]), 0) << c.name;
        }
    }
}

TEST(StemPeer, SeededRedrawsGiveAboutOneFluffEpochInTen) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto one = fixture.insert_peer(kOutbound);
    auto two = fixture.insert_peer(kOutbound);
    int fluff_epochs = 0;
    for (int i = 0; i < 10'000; ++i) {
        // One second past the epoch's length, so each round makes a new draw.
        fixture.clock().advance(601s);
        (void)pick_stem_peer(node, std::nullopt);
        fluff_epochs += node.relay.lock()->fluff_epoch;
    }
    // At one in ten, 10,000 draws give 1000 on average with a standard deviation of 30, so the
    // limits lie more than three deviations away.
    EXPECT_GE(fluff_epochs, 900);
    EXPECT_LE(fluff_epochs, 1100);
}

TEST(StemDelay, EveryWholeSecondFrom20To80AndNothingElse) {
    test_support::SeededRandom random(44);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 10'000; ++i) {
        const auto delay = stem_delay(random).count();
        ASSERT_GE(delay, 20);
        ASSERT_LE(delay, 80);
        seen.insert(delay);
    }
    // Both ends count: 80 - 20 + 1 = 61 values. An even spread gives each about 164 hits in 10,000
    // draws, so a value not seen means it cannot be drawn.
    EXPECT_EQ(seen.size(), 61u);
}

// When the stem pool is full the transaction is neither stored, forwarded nor fluffed, and
// handle_message still reports success. This differs from a failed write, which falls back to
// fluffing.
TEST(StemTxRelay, AFullStemPoolDropsARelayedTransaction) {
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer(kInbound);
    auto next = fixture.insert_peer(kOutbound);
    auto other = fixture.insert_peer(kInbound);
    draw_stem_epoch(node);
    fill_stem_pool(node, kStemPoolLimit);
    auto tx = fixture.funded_transfer({1});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    ASSERT_TRUE(handle_message(node, sender.peer, p2p::Message{p2p::StemTx{*tx}}));
    EXPECT_EQ(node.relay.lock()->stem_pool.size(), kStemPoolLimit);
    EXPECT_FALSE(node.relay.lock()->stem_pool.contains(id));
    EXPECT_FALSE(pooled(node, id));
    EXPECT_EQ(queued(next) + queued(other) + queued(sender), 0u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(next));
}

// A stem write that fails must not lose the transaction: it leaves the stem pool, enters the
// ordinary pool and is fluffed. The destination whose write failed is still among the peers it is
// queued for.
TEST(StemTxRelay, AFailedStemWriteFluffsToEveryOrdinaryPeerButTheSender) {
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer(kInbound);
    auto next = fixture.insert_peer({.outbound = true, .socket_pair = true});
    auto other = fixture.insert_peer(kInbound);
    auto route = fixture.insert_peer(kRoute);
    draw_stem_epoch(node);
    // Closed only after the draw, so that the epoch already names this peer and the error shows up
    // in the write itself. It is the only ordinary outbound peer and hence the sole destination.
    next.far.close();
    auto tx = fixture.funded_transfer({2});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    const std::uint64_t counter = node.change_counter.load();
    ASSERT_TRUE(handle_message(node, sender.peer, p2p::Message{p2p::StemTx{*tx}}));
    EXPECT_FALSE(node.relay.lock()->stem_pool.contains(id));
    EXPECT_TRUE(pooled(node, id));
    // Entering the pool counts as one change, however many peers are queued.
    EXPECT_EQ(node.change_counter.load(), counter + 1);
    EXPECT_TRUE(queued_tx(next, id));
    EXPECT_TRUE(queued_tx(other, id));
    EXPECT_FALSE(queued_tx(sender, id));
    EXPECT_FALSE(queued_tx(route, id));
    EXPECT_NE(sender.peer->last_tx_at.load(), 0u) << "the sender was not marked useful";
}

TEST(StemTxRelay, AStemTransactionGoesToTheDestinationAndWaitsInTheStemPool) {
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer(kInbound);
    auto next = fixture.insert_peer(kOutbound);
    draw_stem_epoch(node);
    auto tx = fixture.funded_transfer({3});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    const auto now = fixture.clock().now();
    ASSERT_TRUE(handle_message(node, sender.peer, p2p::Message{p2p::StemTx{*tx}}));
    auto frame = next.read();
    ASSERT_TRUE(frame) << frame.error().full_text();
    // The pointer refers into frame, which has to outlive it.
    const auto* stem = std::get_if<p2p::StemTx>(&frame->message.value);
    ASSERT_NE(stem, nullptr);
    EXPECT_EQ(transaction_id(stem->tx), id);
    {
        auto relay = node.relay.lock();
        ASSERT_TRUE(relay->stem_pool.contains(id));
        const auto deadline = relay->stem_pool.at(id).deadline;
        // The clock has not moved since `now` was read, so the deadline must fall within the 20 to
        // 80 s that stem_delay gives.
        EXPECT_GE(deadline, now + 20s);
        EXPECT_LE(deadline, now + 80s);
    }
    EXPECT_FALSE(pooled(node, id)) << "a relayed stem transaction is pooled only when fluffed";
    EXPECT_EQ(queued(sender) + queued(next), 0u);
}

// The returned ids name the peers that have the transaction queued, not just those newly given it,
// so the second call lists the peer again. The flush time stays as first drawn, even a second
// later; otherwise repeats could keep pushing it back.
TEST(FluffBroadcast, ATransactionFluffedTwiceWaitsOnceAndListsThePeerBothTimes) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(kOutbound);
    const Transaction tx = test_support::hand_built_transfer(5000);
    const std::vector<std::uint64_t> expected{peer.peer->id};
    EXPECT_EQ(fluff_broadcast(node, tx, {peer.peer}), expected);
    const auto flush = peer.peer->fluff.lock()->flush_at;
    fixture.clock().advance(1s);
    EXPECT_EQ(fluff_broadcast(node, tx, {peer.peer}), expected);
    auto fluff = peer.peer->fluff.lock();
    EXPECT_EQ(fluff->queue.size(), 1u);
    EXPECT_EQ(fluff->queued_ids.size(), 1u);
    EXPECT_EQ(fluff->flush_at, flush);
}

TEST(FluffBroadcast, ASecondTransactionLeavesWithTheFirstOnesBatch) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.outbound = true, .socket_pair = true});
    const Transaction first = test_support::hand_built_transfer(5000);
    const Transaction second = test_support::hand_built_transfer(6000);
    (void)fluff_broadcast(node, first, {peer.peer});
    const auto flush = *peer.peer->fluff.lock()->flush_at;
    (void)fluff_broadcast(node, second, {peer.peer});
    EXPECT_EQ(peer.peer->fluff.lock()->flush_at, flush);
    // The drawn delay can be zero, and then there is no moment between now and the flush to test.
    if (flush > fixture.clock().now()) {
        // A pass 1 ns too early sends nothing and returns the time at which the next one is due.
        EXPECT_EQ(delayed_sender_pass(node, flush - 1ns), flush);
        EXPECT_EQ(queued(peer), 2u);
    }
    // At the flush time itself the whole batch goes, and an empty answer means no queue is left
    // waiting.
    EXPECT_EQ(delayed_sender_pass(node, flush), std::nullopt);
    // Frames arrive in the order in which they were queued.
    for (const Transaction* tx : {&first, &second}) {
        auto frame = peer.read();
        ASSERT_TRUE(frame) << frame.error().full_text();
        const auto* fluff = std::get_if<p2p::FluffTx>(&frame->message.value);
        ASSERT_NE(fluff, nullptr);
        EXPECT_EQ(transaction_id(fluff->tx), transaction_id(*tx));
    }
}

// The bounds are ten times the mean delay: 2.5 s gives 25 s for outbound peers and 5 s gives 50 s
// for inbound ones. A not_before of 60 or 90 s lies beyond any such delay, so the flush must fall
// exactly on it.
TEST(FluffBroadcast, AnIdleQueueFlushesWithinTenMeansOrAtNotBefore) {
    struct Case {
        const char* name;
        bool outbound;
        std::optional<std::chrono::seconds> not_before;  // from now
        Clock::Duration bound;
    };
    for (const Case& c : {Case{"outbound", true, std::nullopt, 25s},
                          Case{"inbound", false, std::nullopt, 50s},
                          Case{"outbound, not_before in 60 s", true, 60s, 60s},
                          Case{"inbound, not_before in 90 s", false, 90s, 90s}}) {
        NodeFixture fixture;
        Node& node = fixture.node();
        auto peer = fixture.insert_peer({.outbound = c.outbound});
        const auto now = fixture.clock().now();
        // Set before the broadcast because the flush time is fixed when the first transaction
        // enters an idle queue.
        if (c.not_before) peer.peer->fluff.lock()->not_before = now + *c.not_before;
        (void)fluff_broadcast(node, test_support::hand_built_transfer(5000), {peer.peer});
        const auto flush = peer.peer->fluff.lock()->flush_at;
        ASSERT_TRUE(flush) << c.name;
        EXPECT_GE(*flush, now) << c.name;
        if (c.not_before) {
            EXPECT_EQ(*flush, now + *c.not_before) << c.name;
        } else {
            EXPECT_LE(*flush, now + c.bound) << c.name;
        }
    }
}

TEST(FluffDelay, SeededOutboundDelaysAverageTwoAndAHalfSecondsCutAtTwentyFive) {
    test_support::SeededRandom random(4401);
    double total = 0;
    Clock::Duration longest{};
    for (int i = 0; i < 10'000; ++i) {
        const Clock::Duration delay = flush_delay(random, true);
        total += std::chrono::duration<double>(delay).count();
        longest = std::max(longest, delay);
    }
    EXPECT_NEAR(total / 10'000, 2.5, 0.125);
    EXPECT_LE(longest, 25s);
    // The cut itself, for a draw next to 1.
    EXPECT_EQ(flush_delay_for(1.0 - 0x1p-53, true), 25s);
    EXPECT_EQ(flush_delay_for(1.0 - 0x1p-53, false), 50s);
    EXPECT_EQ(flush_delay_for(0.0, true), Clock::Duration::zero());
}

TEST(FluffBroadcast, EveryQueueSharesTheOneEncodedFrame) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto one = fixture.insert_peer(kOutbound);
    auto two = fixture.insert_peer(kInbound);
    (void)fluff_broadcast(node, test_support::hand_built_transfer(5000), {one.peer, two.peer});
    const auto first = one.peer->fluff.lock()->queue.at(0).second;
    const auto second = two.peer->fluff.lock()->queue.at(0).second;
    ASSERT_NE(first, nullptr);
    // Compares addresses, not contents: two equal but separately encoded frames would fail.
    EXPECT_EQ(first.get(), second.get());
}

TEST(FluffToPeers, LeavesOutTheSenderAndDedicatedRoutes) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto sender = fixture.insert_peer(kInbound);
    auto route = fixture.insert_peer(kRoute);
    auto outbound = fixture.insert_peer(kOutbound);
    auto inbound = fixture.insert_peer(kInbound);
    const Transaction tx = test_support::hand_built_transfer(5000);
    auto listed = fluff_to_peers(node, tx, sender.peer->id);
    // Sorted on both sides because the order in which peers are listed is not part of what is
    // checked.
    std::ranges::sort(listed);
    std::vector<std::uint64_t> expected{outbound.peer->id, inbound.peer->id};
    std::ranges::sort(expected);
    EXPECT_EQ(listed, expected);
    // Nothing may even be queued for the two that are left out, besides their absence from the
    // list.
    EXPECT_EQ(queued(sender) + queued(route), 0u);
    // Without a sender every ordinary peer is listed.
    EXPECT_EQ(fluff_to_peers(node, tx, std::nullopt).size(), 3u);
}

// The last argument says whether the transaction is already pooled. With false the hand-built
// transfer is checked, refused and leaves no trace. With true the same transfer skips that check
// and is broadcast, so a caller may pass true only for a transaction that has been accepted
// before.
TEST(FluffTransaction, RefusedTransactionsAreDroppedSilentlyAndPooledOnesJustBroadcast) {
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(kOutbound);
    Transaction broken = test_support::hand_built_transfer(5000);
    const std::uint64_t counter = node.change_counter.load();
    fluff_transaction(node, broken, std::nullopt, false);
    EXPECT_FALSE(pooled(node, transaction_id(broken)));
    EXPECT_EQ(queued(peer), 0u);
    EXPECT_EQ(node.change_counter.load(), counter);
    fluff_transaction(node, broken, std::nullopt, true);
    EXPECT_TRUE(queued_tx(peer, transaction_id(broken)));
    // The broadcast of a pooled transaction raises the counter too, by one.
    EXPECT_EQ(node.change_counter.load(), counter + 1);
}

}  // namespace
}  // namespace vorlen
