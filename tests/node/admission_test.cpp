/*
 * Tests what becomes of a transaction that someone else hands to the node. A submission runs
 * against a fixture node, and the tests then look wherever it can leave a trace: the pool, the
 * stem pool, the peers' fluff queues, the change counter and the frames sent. An accepted
 * transaction is pooled and stemmed to one destination, or queued for the ordinary peers when no
 * stem can be made; a refused one leaves nothing new. Tests that depend on the route draw the stem
 * epoch first, after inserting peers. The last test links three nodes and follows one transaction
 * across them.
 */
#include "node/admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "chain/consensus.hpp"
#include "chain/pool.hpp"
#include "ledger/ids.hpp"
#include "ledger/transfer_check.hpp"
#include "node/relay.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::InsertedPeer;
using test_support::NodeFixture;
using test_support::PeerSpec;

const PeerSpec kOutbound{.outbound = true};
// Outbound as well, yet not an ordinary peer: a node with this connection alone still refuses
// foreign transactions, and they must not enter its fluff queue.
const PeerSpec kRoute{.outbound = true, .anonymous = true, .own_tx_route = true};
constexpr const char* kNotConnected =
    "this node is not connected to another node yet; try again in a minute";

bool pooled(Node& node, const Hash32& id) {
    auto chain = lock_chain(node);
    return std::ranges::any_of(chain->pool,
                               [&](const Transaction& tx) { return transaction_id(tx) == id; });
}

std::size_t pool_size(Node& node) { return lock_chain(node)->pool.size(); }

bool queued_tx(const InsertedPeer& inserted, const Hash32& id) {
    return inserted.peer->fluff.lock()->queued_ids.contains(id);
}

std::size_t queued(const InsertedPeer& inserted) {
    return inserted.peer->fluff.lock()->queue.size();
}

std::string error_text(const Result<void>& result) {
    return result ? std::string("success") : result.error().full_text();
}

// Draws the stem epoch now, as an ordinary one, and answers its first destination.
std::uint64_t draw_stem_epoch(Node& node) {
    (void)pick_stem_peer(node, std::nullopt);
    // The pick above is made for its side effect of drawing the epoch, and its answer is dropped.
    // The draw may have chosen a fluff epoch, in which nothing is stemmed, so the flag is cleared
    // afterwards. A destination has to exist for at(0), so callers insert or link an ordinary peer
    // first.
    auto relay = node.relay.lock();
    relay->fluff_epoch = false;
    return relay->stem_destinations.at(0);
}

// The search result is dereferenced unchecked, so the id has to belong to one of the peers in the
// vector.
InsertedPeer& peer_with_id(std::vector<InsertedPeer>& peers, std::uint64_t id) {
    return *std::ranges::find_if(peers, [&](const InsertedPeer& p) { return p.peer->id == id; });
}

void fill_stem_pool(Node& node, std::size_t count) {
    auto relay = node.relay.lock();
    // Starts at the present size, so count is the total wanted and not the number added. The index
    // is spread over two bytes to keep the ids distinct: 999 is 0x03e7 and gives id[0] = 0xe7 and
    // id[1] = 0x03. With one byte the ids would repeat after 256 entries, and emplace would ignore
    // the repeats.
    for (std::size_t i = relay->stem_pool.size(); i < count; ++i) {
        Hash32 id{};
        id[0] = static_cast<std::uint8_t>(i);
        id[1] = static_cast<std::uint8_t>(i >> 8);
        id[31] = 0xee;
        relay->stem_pool.emplace(id, StemEntry{Transaction{}, node.clock.now() + 60s});
    }
}

TEST(SubmitForeign, IsRefusedWhileTheNodeHasNoOrdinaryPeer) {
    struct Case {
        const char* name;
        Network network;
        bool route_peer;
        bool mining;
        bool accepted;
    };
    // Mining stands in for a connection on the private test chain alone; on the main network it
    // changes nothing, and a route peer does not help either.
    for (const Case& c : {Case{"only a route peer, mining off", Network::Regtest, true, false, false},
                          Case{"no peer, mining off", Network::Regtest, false, false, false},
                          Case{"no peer, mining on the main network", Network::Main, false, true,
                               false},
                          Case{"no peer, mining on the private test chain", Network::Regtest,
                               false, true, true}}) {
        // The main network case has no funded chain and submits a hand-built transfer instead. It
        // still expects the connection text, so the peer check has to come before the checks of
        // the transaction itself.
        const bool funded = c.network == Network::Regtest;
        NodeFixture fixture({.network = c.network, .funded = funded});
        Node& node = fixture.node();
        std::optional<InsertedPeer> route;
        if (c.route_peer) route = fixture.insert_peer(kRoute);
        node.mining_on.store(c.mining);
        Transaction tx = test_support::hand_built_transfer(5000);
        if (funded) {
            auto built = fixture.funded_transfer({1});
            ASSERT_TRUE(built) << built.error().full_text();
            tx = *built;
        }
        const auto got = submit_foreign_transaction(node, tx);
        if (c.accepted) {
            EXPECT_EQ(error_text(got), "success") << c.name;
            EXPECT_TRUE(pooled(node, transaction_id(tx))) << c.name;
        } else {
            EXPECT_EQ(error_text(got), kNotConnected) << c.name;
            EXPECT_EQ(pool_size(node), 0u) << c.name;
            EXPECT_TRUE(node.relay.lock()->stem_pool.empty()) << c.name;
        }
        if (route) {
            EXPECT_EQ(queued(*route), 0u) << c.name;
        }
    }
}

TEST(SubmitForeign, RefusalsOfTheChecksComeUnchangedAndLeaveNothing) {
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    auto one = fixture.insert_peer(kOutbound);
    auto two = fixture.insert_peer(kOutbound);
    auto first = fixture.funded_transfer({1});
    ASSERT_TRUE(first) << first.error().full_text();
    // This one has to be accepted, because the conflict case below needs its key image pending in
    // the pool. The counts taken next include it and are the state that the refusals must keep.
    ASSERT_TRUE(submit_foreign_transaction(node, *first));
    const std::size_t pooled_before = pool_size(node);
    const std::size_t stems_before = node.relay.lock()->stem_pool.size();

    // Draws on the same output as the first transfer, with another amount argument, so it is a
    // different transaction that spends the same key image.
    auto conflicting = fixture.funded_transfer({1}, 2000);
    ASSERT_TRUE(conflicting) << conflicting.error().full_text();
    auto cheap = fixture.funded_transfer({2});
    ASSERT_TRUE(cheap) << cheap.error().full_text();
    // The fee is lowered after the transfer was built. The case expects the fee text, so that
    // check has to run before any other that the altered transaction would fail.
    cheap->fee = 1;
    auto forged = fixture.funded_transfer({3});
    ASSERT_TRUE(forged) << forged.error().full_text();
    // Flips one bit in one signature value and leaves the rest of the transfer as it was, so that
    // the signature check is what refuses it.
    forged->signatures.at(0).s.at(0)[0] ^= 1;
    std::string forged_text;
    {
        auto chain = lock_chain(node);
        const std::uint64_t length = chain->blocks.size();
        // The expected text comes from the verifier itself, run on the same chain state, so the
        // test holds submission to passing it on unchanged without fixing its wording. The
        // enclosing block lets go of the chain lock before the submissions start.
        auto checked = verify_transfer_with_ring_outputs(*forged, length,
                                                         ring_outputs_snapshot(*chain, *forged),
                                                         kBaseReward, chain->long_term_median(length));
        ASSERT_FALSE(checked);
        forged_text = checked.error().full_text();
    }
    struct Case {
        const char* name;
        const Transaction& tx;
        std::string text;
    };
    for (const Case& c :
         {Case{"a key image spent by a pending transaction", *conflicting,
               "output already spent or being spent by a pending transaction"},
          Case{"a fee below the minimum", *cheap, "fee too low"},
          Case{"a corrupted ring signature", *forged, forged_text}}) {
        // Read again for each case: a refusal must not announce a change of the node's state.
        const std::uint64_t counter = node.change_counter.load();
        EXPECT_EQ(error_text(submit_foreign_transaction(node, c.tx)), c.text) << c.name;
        EXPECT_EQ(pool_size(node), pooled_before) << c.name;
        EXPECT_EQ(node.relay.lock()->stem_pool.size(), stems_before) << c.name;
        EXPECT_FALSE(queued_tx(one, transaction_id(c.tx))) << c.name;
        EXPECT_FALSE(queued_tx(two, transaction_id(c.tx))) << c.name;
        EXPECT_EQ(node.change_counter.load(), counter) << c.name;
    }
}

TEST(SubmitForeign, AnAcceptedTransactionIsPooledAndStemmedToTheFirstDestinationOnly) {
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    std::vector<InsertedPeer> peers;
    peers.push_back(fixture.insert_peer(kOutbound));
    peers.push_back(fixture.insert_peer(kOutbound));
    const std::uint64_t first = draw_stem_epoch(node);
    auto tx = fixture.funded_transfer({4});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    const std::uint64_t counter = node.change_counter.load();
    // Taken from the fixture's clock before the submission, as the base for the range of 20 to 80
    // seconds that the stem deadline has to fall in.
    const auto now = fixture.clock().now();
    ASSERT_EQ(error_text(submit_foreign_transaction(node, *tx)), "success");

    EXPECT_TRUE(pooled(node, id));
    EXPECT_EQ(node.change_counter.load(), counter + 1);
    EXPECT_TRUE(pool_transactions(node).contains(id));
    {
        auto relay = node.relay.lock();
        ASSERT_TRUE(relay->stem_pool.contains(id));
        EXPECT_GE(relay->stem_pool.at(id).deadline, now + 20s);
        EXPECT_LE(relay->stem_pool.at(id).deadline, now + 80s);
    }
    // The stem frame is read first, so the loop below can demand that nothing more comes before
    // the marker from either peer, the first destination included. A second copy, or a stem to the
    // other peer, would show there.
    auto frame = peer_with_id(peers, first).read();
    ASSERT_TRUE(frame) << frame.error().full_text();
    const auto* stem = std::get_if<p2p::StemTx>(&frame->message.value);
    ASSERT_NE(stem, nullptr);
    EXPECT_EQ(transaction_id(stem->tx), id);
    for (InsertedPeer& peer : peers) {
        EXPECT_TRUE(test_support::nothing_sent_before_marker(peer)) << peer.peer->id;
        EXPECT_EQ(queued(peer), 0u) << peer.peer->id;
    }
}

TEST(SubmitForeign, AnIdAlreadyInTheStemPoolIsPooledAndNotSentAgain) {
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(kOutbound);
    draw_stem_epoch(node);
    auto tx = fixture.funded_transfer({5});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    const auto deadline = fixture.clock().now() + 33s;
    // Plants the entry as if the transaction had already arrived as a stem, with a deadline of its
    // own.
    node.relay.lock()->stem_pool.emplace(id, StemEntry{*tx, deadline});
    // Moves the time on so that a newly drawn deadline would count from a later start. The planted
    // one has to survive, since a repeated submission must not prolong the stem phase.
    fixture.clock().advance(5s);
    ASSERT_EQ(error_text(submit_foreign_transaction(node, *tx)), "success");
    EXPECT_TRUE(pooled(node, id));
    EXPECT_EQ(node.relay.lock()->stem_pool.at(id).deadline, deadline);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
    EXPECT_EQ(queued(peer), 0u);
}

// Two ways to lose the stem: the stem pool is at its limit, or the write to the destination fails.
// Both still count as success for the submitter, and the transaction goes to the fluff queues
// instead. The counter rises by one for the pooled transaction, and once more where the write
// fails.
TEST(SubmitForeign, WithoutAStemTheTransactionIsFluffedAtOnce) {
    struct Case {
        const char* name;
        bool full_stem_pool;
        bool write_fails;
        std::uint64_t counter_added;
    };
    for (const Case& c : {Case{"1000 stem entries", true, false, 1},
                          Case{"the destination's far end closed", false, true, 2}}) {
        NodeFixture fixture({.funded = true});
        Node& node = fixture.node();
        std::vector<InsertedPeer> peers;
        peers.push_back(fixture.insert_peer({.outbound = true, .socket_pair = true}));
        peers.push_back(fixture.insert_peer({.outbound = true, .socket_pair = true}));
        peers.push_back(fixture.insert_peer({.outbound = false}));
        auto route = fixture.insert_peer(kRoute);
        // The epoch is drawn before the far end is closed, because its first destination decides
        // which peer has to break.
        const std::uint64_t first = draw_stem_epoch(node);
        if (c.full_stem_pool) fill_stem_pool(node, kStemPoolLimit);
        if (c.write_fails) peer_with_id(peers, first).far.close();
        auto tx = fixture.funded_transfer({6});
        ASSERT_TRUE(tx) << tx.error().full_text();
        const Hash32 id = transaction_id(*tx);
        const std::uint64_t counter = node.change_counter.load();
        EXPECT_EQ(error_text(submit_foreign_transaction(node, *tx)), "success") << c.name;
        EXPECT_TRUE(pooled(node, id)) << c.name;
        EXPECT_FALSE(node.relay.lock()->stem_pool.contains(id)) << c.name;
        EXPECT_EQ(node.change_counter.load(), counter + c.counter_added) << c.name;
        // Covers both outbound peers, even the one whose far end is closed, and the inbound peer;
        // the route peer is left out.
        for (const InsertedPeer& peer : peers) EXPECT_TRUE(queued_tx(peer, id)) << c.name;
        EXPECT_FALSE(queued_tx(route, id)) << c.name;
    }
}

TEST(SubmitForeign, APoolFullOfBetterPayingTransactionsLeavesNoStemEntry) {
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(kOutbound);
    draw_stem_epoch(node);
    {
        auto chain = lock_chain(node);
        // These go straight into the pool, past admission. Their proofs alone come to 17 ×
        // 1,000,000 bytes, which fills it, and the huge argument makes them pay better than the
        // newcomer, so none gives way to it.
        for (int i = 0; i < 17; ++i) {
            Transaction big = test_support::hand_built_transfer(std::uint64_t{1} << 62);
            big.range_proof.assign(1'000'000, 0x5a);
            chain->pool.push_back(std::move(big));
        }
    }
    auto tx = fixture.funded_transfer({7});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const std::size_t before = pool_size(node);
    EXPECT_EQ(error_text(submit_foreign_transaction(node, *tx)), "transaction pool is full");
    EXPECT_EQ(pool_size(node), before);
    // Admission to the pool decides first: an entry left here, or a frame sent to the peer, would
    // spread a transaction that this node itself does not hold.
    EXPECT_TRUE(node.relay.lock()->stem_pool.empty());
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
}

TEST(RelayStateIds, StemOnlyHoldsForeignStemsAndTheFullSetWhatIsStillPrivate) {
    RelayState relay;
    auto id = [](std::uint8_t n) {
        Hash32 h{};
        h[0] = n;
        return h;
    };
    // Each id stands for one mixture of the four collections filled below. Stem only, the answer
    // is the stem pool without own payments and unsent ids, which leaves foreign. The full set
    // joins the stem pool, own payments, unsent and confirmed ids, but drops the payments marked
    // reached: own_reached_stem is left out although it sits in the stem pool. An id found in two
    // collections appears once.
    const Hash32 foreign = id(1), own_stem = id(2), own_reached_stem = id(3), own_unreached = id(4),
                 own_reached = id(5), unsent_stem = id(6), unsent = id(7), confirmed = id(8);
    for (const Hash32& h : {foreign, own_stem, own_reached_stem, unsent_stem})
        relay.stem_pool.emplace(h, StemEntry{});
    OwnPayment reached;
    reached.reached = true;
    relay.own_payments.emplace(own_stem, OwnPayment{});
    relay.own_payments.emplace(own_reached_stem, reached);
    relay.own_payments.emplace(own_unreached, OwnPayment{});
    relay.own_payments.emplace(own_reached, reached);
    relay.unsent.insert(unsent_stem);
    relay.unsent.insert(unsent);
    relay.confirmed_own.emplace(confirmed, ConfirmedOwn{});

    EXPECT_EQ(relay_state_ids(relay), (IdSet{foreign}));
    EXPECT_EQ(relay_state_ids(relay, false),
              (IdSet{foreign, own_stem, own_unreached, unsent_stem, unsent, confirmed}));
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// Holds the peers lock while it takes the fluff lock of one peer after another. A node without
// peers counts as empty.
bool every_queue_empty(Node& node) {
    auto peers = node.peers.lock();
    return std::ranges::all_of(*peers, [](const auto& entry) {
        return entry.second->fluff.lock()->queue.empty();
    });
}

TEST(SubmitForeignNetwork, APublicSubmissionIsStemmedToOneNodeAndFluffedByIt) {
    NodeFixture a({.funded = true, .delayed_sender = true});
    NodeFixture b({.funded = true, .delayed_sender = true});
    NodeFixture c({.funded = true, .delayed_sender = true});
    a.link_to(b);
    c.link_to(b);
    // A and C both link to B, so B counts two peers and the others one. The epoch is drawn after
    // this wait, as A needs B as a destination.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            return a.node().peer_count() == 1 && b.node().peer_count() == 2 &&
                   c.node().peer_count() == 1;
        },
        30s));
    draw_stem_epoch(a.node());

    // A stranger's corrupted transaction: refused, and nothing goes anywhere.
    auto forged = a.funded_transfer({9});
    ASSERT_TRUE(forged) << forged.error().full_text();
    forged->signatures.at(0).s.at(1)[0] ^= 1;
    const auto refused = submit_foreign_transaction(a.node(), *forged);
    ASSERT_FALSE(refused);
    // Only asks for some text here; the exact wording of refusals is compared in the single-node
    // test.
    EXPECT_FALSE(refused.error().full_text().empty());
    EXPECT_TRUE(a.node().relay.lock()->stem_pool.empty());
    for (NodeFixture* node : {&a, &b, &c}) {
        EXPECT_EQ(pool_size(node->node()), 0u);
        EXPECT_TRUE(every_queue_empty(node->node()));
    }

    auto tx = a.funded_transfer({8});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    ASSERT_EQ(error_text(submit_foreign_transaction(a.node(), *tx)), "success");
    // B has no outbound peer, so it fluffs; its queue to C flushes on B's clock, which the test
    // moves on.
    const bool everywhere = test_support::wait_until(
        [&] {
            // Repeated on each poll, since the queue to C may be filled after an earlier step of
            // the clock. The notify makes B's sender look at the new time instead of sleeping on.
            b.clock().advance(30s);
            b.node().sender_wake.notify();
            return pooled(a.node(), id) && pooled(b.node(), id) && pooled(c.node(), id);
        },
        60s);
    EXPECT_TRUE(everywhere);
    // A's clock was not moved, so its stem entry has not reached the deadline and stays although
    // the transaction is already everywhere. B fluffed it on arrival and so holds no entry.
    EXPECT_TRUE(a.node().relay.lock()->stem_pool.contains(id));
    EXPECT_FALSE(b.node().relay.lock()->stem_pool.contains(id));
}

}  // namespace
}  // namespace vorlen
