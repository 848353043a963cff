/*
 * Runs accept_block on a fixture node and checks what each kind of block leaves behind: its
 * outcome, the change counter, log lines, clock state and the frames that reach the inserted
 * peers. The last three arguments say whether the block came from the network, from which peer,
 * and whether it was announced; varying them pins who is told about it. Time comes from the
 * fixture's clock, which tests move by hand, so the waits between warnings are exact. Locks taken
 * to prepare or read the node's state are released before accept_block runs.
 */
#include "node/block_accept.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "ledger/ids.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::InsertedPeer;
using test_support::NodeFixture;

// True when the next frame the peer got is a NewBlock of `block`.
::testing::AssertionResult got_new_block(InsertedPeer& peer, const Block& block) {
    // Uses up one frame, waiting up to 5 s, so a check that follows sees only what came after it.
    // Each way to fail returns its own text.
    auto frame = peer.read(5s);
    if (!frame) return ::testing::AssertionFailure() << frame.error().full_text();
    const auto* sent = std::get_if<p2p::NewBlock>(&frame->message.value);
    if (sent == nullptr)
        return ::testing::AssertionFailure() << "kind " << frame->message.variant_index();
    if (!(sent->block == block)) return ::testing::AssertionFailure() << "another block";
    return ::testing::AssertionSuccess();
}

TEST(BlockAccept, AnAnnouncedKnownBlockChangesNothing) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto x = fixture.insert_peer({});
    auto y = fixture.insert_peer({});
    const Block tip = lock_chain(node)->tip();
    const auto counter = node.change_counter.load();
    auto outcome = accept_block(node, tip, true, x.peer->id, true);
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_TRUE(std::holds_alternative<AddOutcome::AlreadyKnown>(outcome->value));
    EXPECT_EQ(node.change_counter.load(), counter);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(y));
    EXPECT_TRUE(fixture.lines().empty());
}

TEST(BlockAccept, AnAnnouncedSideBlockGoesToTheOthersOnly) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto x = fixture.insert_peer({});
    auto y = fixture.insert_peer({});
    auto route = fixture.insert_peer(
        {.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    // The branch shares blocks 0 and 1, so its block lands at height 2 beside the current tip and
    // is kept on the side. It is still relayed, but neither to its sender nor to the anonymous
    // peer that serves as a route for own transactions.
    auto fork = fixture.builder_from(2);
    const Block side = fork.next_block();
    auto outcome = accept_block(node, side, true, x.peer->id, true);
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_TRUE(std::holds_alternative<AddOutcome::StoredAsSide>(outcome->value));
    EXPECT_TRUE(got_new_block(y, side));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(x));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(route));
    EXPECT_TRUE(fixture.lines().empty());
}

TEST(BlockAccept, AnExtendingBlockCountsStampsLogsAndRelays) {
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "inside an answer");
        NodeFixture fixture({.length = 3});
        Node& node = fixture.node();
        auto x = fixture.insert_peer({});
        auto y = fixture.insert_peer({});
        auto builder = fixture.builder_from(3);
        const Block next = builder.next_block();
        const auto counter = node.change_counter.load();
        auto outcome = accept_block(node, next, true, x.peer->id, announced);
        ASSERT_TRUE(outcome) << outcome.error().full_text();
        EXPECT_TRUE(std::holds_alternative<AddOutcome::Extended>(outcome->value));
        EXPECT_EQ(node.change_counter.load(), counter + 1);
        EXPECT_EQ(x.peer->last_block_at.load(), fixture.clock().unix_now());
        EXPECT_EQ(y.peer->last_block_at.load(), 0u);
        // Three blocks fill heights 0 to 2, so the new one is number 3. A block inside an answer
        // writes no such line, which keeps a long download from logging every block.
        EXPECT_EQ(fixture.count_lines("new block 3 from the network, 0 transactions"),
                  announced ? 1u : 0u);
        if (announced)
            EXPECT_TRUE(got_new_block(y, next));
        else
            EXPECT_TRUE(test_support::nothing_sent_before_marker(y));
        EXPECT_TRUE(test_support::nothing_sent_before_marker(x));
    }
}

// The chain holds blocks 0 to 3 and the fork shares only block 0. Its first three blocks reach
// height 3, which does not beat the chain, so they wait on the side; the fourth reaches height 4
// and wins. Blocks 1, 2 and 3 are then undone, which gives Switched{3}.
TEST(BlockAccept, ASwitchReportsHowManyBlocksItUndid) {
    for (bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "announced" : "inside an answer");
        NodeFixture fixture({.length = 4});
        Node& node = fixture.node();
        auto x = fixture.insert_peer({});
        auto y = fixture.insert_peer({});
        auto fork = fixture.builder_from(1);
        for (int i = 0; i < 3; ++i) {
            auto side = accept_block(node, fork.add(), true, x.peer->id, false);
            ASSERT_TRUE(side) << side.error().full_text();
            EXPECT_TRUE(std::holds_alternative<AddOutcome::StoredAsSide>(side->value));
        }
        const Block last = fork.next_block();
        auto outcome = accept_block(node, last, true, x.peer->id, announced);
        ASSERT_TRUE(outcome) << outcome.error().full_text();
        EXPECT_EQ(*outcome, AddOutcome(AddOutcome::Switched{3}));
        EXPECT_EQ(fixture.count_lines("switched to a branch with more work, undoing 3 blocks"), 1u);
        EXPECT_EQ(fixture.count_lines("new block 4 from the network"), announced ? 1u : 0u);
        if (announced)
            EXPECT_TRUE(got_new_block(y, last));
        else
            EXPECT_TRUE(test_support::nothing_sent_before_marker(y));
    }
}

TEST(BlockAccept, AMinedBlockGoesToEveryOrdinaryPeerAndTakesNoSample) {
    NodeFixture fixture({.length = 2});
    Node& node = fixture.node();
    auto x = fixture.insert_peer({});
    auto y = fixture.insert_peer({.outbound = false});
    auto route = fixture.insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    const Block mined = fixture.builder_from(2).next_block();
    // The false marks a block that did not come from the network. It makes x's id count for
    // nothing: x still gets the block and its last_block_at stays 0, although for a network block
    // the same id would exclude and stamp x.
    auto outcome = accept_block(node, mined, false, x.peer->id, true);
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_TRUE(got_new_block(x, mined));
    EXPECT_TRUE(got_new_block(y, mined));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(route));
    // A time stamp made on this machine says nothing about how its clock compares with others, so
    // no sample is taken.
    EXPECT_TRUE(node.clock_check.lock()->samples.empty());
    EXPECT_EQ(x.peer->last_block_at.load(), 0u);
    EXPECT_EQ(fixture.count_lines("from the network"), 0u);
}

// Announces blocks whose time stamps lie `ahead` seconds after their arrival.
void announce_blocks_from_the_future(NodeFixture& fixture, test_support::ChainBuilder& builder,
                                     std::uint64_t peer_id, int count, std::uint64_t ahead,
                                     std::chrono::seconds gap = 0s) {
    for (int i = 0; i < count; ++i) {
        // One second apart at least: equal time stamps would be too old for the chain.
        const std::uint64_t stamp = fixture.clock().unix_now() + ahead + static_cast<unsigned>(i);
        // With ahead at 100 and no gap, the stamps are now + 100, now + 101 and so on. With a 60 s
        // gap the clock moves too, so neighbouring stamps lie 61 s apart.
        const Block& block = builder.add({.edit = [&](Block& b) { b.header.timestamp = stamp; }});
        auto outcome = accept_block(fixture.node(), block, true, peer_id, true);
        ASSERT_TRUE(outcome) << outcome.error().full_text();
        fixture.clock().advance(gap);
    }
}

TEST(BlockAccept, BlocksFromTheFutureShowABehindClock) {
    // Four samples about 100 s ahead give no verdict and the fifth does, so the two counts sit on
    // either side of the threshold.
    for (int count : {4, 5}) {
        SCOPED_TRACE(count);
        NodeFixture fixture({.length = 2});
        auto x = fixture.insert_peer({});
        auto builder = fixture.builder_from(2);
        announce_blocks_from_the_future(fixture, builder, x.peer->id, count, 100);
        EXPECT_EQ(fixture.node().clock_warning(),
                  count == 5 ? ClockVerdict::Behind : ClockVerdict::None);
        EXPECT_EQ(fixture.count_lines("clock warning: your computer's clock seems to be behind "
                                      "the network. Turn on \"Set time automatically\" in the "
                                      "system settings, or your blocks may be rejected."),
                  count == 5 ? 1u : 0u);
    }
}

TEST(BlockAccept, TheClockWarningComesAtMostEveryTenMinutes) {
    NodeFixture fixture({.length = 2});
    auto x = fixture.insert_peer({});
    auto builder = fixture.builder_from(2);
    // The fifth block warns; 60 s apart, the next warning is due with the 15th.
    announce_blocks_from_the_future(fixture, builder, x.peer->id, 14, 100, 60s);
    // Counted from the first block, the fifth arrives at 240 s and the fourteenth at 780 s, which
    // is 540 s later and still inside the ten minutes.
    EXPECT_EQ(fixture.count_lines("clock warning:"), 1u);
    // The clock now stands at 840 s, exactly 600 s after the first warning, so the wait ends at
    // ten minutes and not beyond. The index starts again at 0, but the stamp, 840 + 100, still
    // exceeds the last one, 780 + 100 + 13.
    announce_blocks_from_the_future(fixture, builder, x.peer->id, 1, 100, 60s);
    EXPECT_EQ(fixture.count_lines("clock warning:"), 2u);
}

TEST(BlockAccept, FutureBlocksFromOutboundPeersAreReported) {
    NodeFixture fixture({.length = 2});
    Node& node = fixture.node();
    auto outbound = fixture.insert_peer({.outbound = true});
    auto second = fixture.insert_peer({.outbound = true});
    auto inbound = fixture.insert_peer({.outbound = false});
    auto builder = fixture.builder_from(2);
    // A lead of 1000 s is past what the chain takes, unlike the 100 s used above, so these blocks
    // are refused and can show up in future_reports.
    const auto future_block = [&] {
        const std::uint64_t stamp = fixture.clock().unix_now() + 1000;
        return builder.next_block({.edit = [&](Block& b) {
            b.header.timestamp = stamp;
            b.header.nonce = fixture.clock().unix_now();  // distinct ids
        }});
    };
    const auto send = [&](std::uint64_t peer_id) {
        fixture.clock().advance(1s);
        auto outcome = accept_block(node, future_block(), true, peer_id, true);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), "timestamp too far in the future");
    };
    send(inbound.peer->id);
    EXPECT_TRUE(node.clock_check.lock()->future_reports.empty());
    // Three reports from one outbound peer are all kept but give no verdict. The fourth, which is
    // the first from a second outbound peer, turns it to Behind.
    for (int i = 0; i < 3; ++i) send(outbound.peer->id);
    EXPECT_EQ(node.clock_check.lock()->future_reports.size(), 3u);
    EXPECT_EQ(node.clock_warning(), ClockVerdict::None);
    send(second.peer->id);
    EXPECT_EQ(node.clock_warning(), ClockVerdict::Behind);
    EXPECT_EQ(fixture.count_lines("clock warning: your computer's clock seems to be behind"), 1u);
}

TEST(BlockAccept, ReturnedTransactionsGoBackByWhoseTheyAre) {
    NodeFixture fixture({.length = 2});
    Node& node = fixture.node();
    const Transaction confirmed = test_support::hand_built_transfer(1001);
    const Transaction unsent = test_support::hand_built_transfer(1002);
    const Transaction foreign = test_support::hand_built_transfer(1003);
    const Hash32 confirmed_id = transaction_id(confirmed);
    const Hash32 unsent_id = transaction_id(unsent);
    const Hash32 foreign_id = transaction_id(foreign);
    {
        auto chain = lock_chain(node);
        for (const Transaction* tx : {&confirmed, &unsent, &foreign}) {
            chain->pool.push_back(*tx);
            // Returned transactions are pooled afresh, so the own ones are far from given up.
            chain->pool_times[transaction_id(*tx)] = fixture.clock().unix_now();
            chain->returned_txs.push_back(*tx);
        }
    }
    {
        auto relay = node.relay.lock();
        // The relay's records decide whose a transaction is: an id in confirmed_own or in unsent
        // belongs to this node, while the foreign one has only a stem_pool entry.
        relay->confirmed_own[confirmed_id] = ConfirmedOwn{2, true};
        relay->unsent.insert(unsent_id);
        relay->stem_pool[foreign_id] = StemEntry{foreign, fixture.clock().now()};
    }
    // A node that has had company: the unsent payment may have left.
    node.has_connected.store(true);
    const auto counter = node.change_counter.load();
    // Any block brings the returned transactions out; this one is only stored on the side.
    auto outcome =
        accept_block(node, fixture.builder_from(1).next_block(), false, 0, false);
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    // The counter rises once for the whole call, not once for each of the three transactions.
    EXPECT_EQ(node.change_counter.load(), counter + 1);
    EXPECT_EQ(fixture.count_lines("2 own transactions are pending again: the block that held "
                                  "them is no longer in the chain"),
              1u);
    auto relay = node.relay.lock();
    for (const Hash32& id : {confirmed_id, unsent_id}) {
        // Both own payments must start over as if never sent, whichever record they came from: the
        // first back-off, no send times, no peers and neither flag set. The ASSERT guards at(),
        // which throws for a missing id.
        ASSERT_TRUE(relay->own_payments.contains(id));
        const OwnPayment& payment = relay->own_payments.at(id);
        EXPECT_EQ(payment.back_off, std::chrono::seconds(120));
        EXPECT_FALSE(payment.last_sent);
        EXPECT_FALSE(payment.retry_at);
        EXPECT_TRUE(payment.sent_to.empty());
        EXPECT_FALSE(payment.fluffed);
        EXPECT_FALSE(payment.reached);
        // With no peer to take it, the first try leaves it waiting for the next one.
        ASSERT_TRUE(relay->stem_pool.contains(id));
        EXPECT_EQ(relay->stem_pool.at(id).deadline, fixture.clock().now() + 20s);
        EXPECT_EQ(relay->waiting.at(id), fixture.clock().now());
        // An id must leave its old record when it joins own_payments, or the same payment would be
        // tracked twice.
        EXPECT_FALSE(relay->unsent.contains(id));
        EXPECT_FALSE(relay->confirmed_own.contains(id));
    }
    EXPECT_FALSE(relay->left.contains(confirmed_id));
    EXPECT_TRUE(relay->left.contains(unsent_id));
    // The foreign transaction leaves the stem pool and gets an announce time but no payment
    // record, so this node does not take it on as its own.
    EXPECT_FALSE(relay->stem_pool.contains(foreign_id));
    EXPECT_FALSE(relay->own_payments.contains(foreign_id));
    EXPECT_EQ(node.announce_times.lock()->at(foreign_id), fixture.clock().unix_now());
}

TEST(BlockAccept, ReturnedTransactionsReachThePeersThroughTheRelay) {
    GTEST_SKIP() << "waits for fluff_to_peers, wait_and_send_own and own_tx_sent_to";
}

}  // namespace
}  // namespace vorlen
