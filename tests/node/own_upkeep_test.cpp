/*
 * Calls the periodic upkeep of own payments step by step and checks what each step changes. A case
 * puts the pool, the relay state and the adjustable clock into a chosen state, runs one upkeep
 * function and then looks at the peers' queues, the log lines and the records that remain. Most
 * transactions are hand-built and placed straight into the pool, since upkeep does not check
 * pooled ones again. Due timers and retries, confirmation by spent key images, expiry from the
 * pool and warnings about held payments are driven separately, and the last case reaches the
 * warning through the maintenance tick. Results that depend on the proxy slots are tested only if
 * the process has the slots the case asks for.
 */
#include "node/own_upkeep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chain/pool.hpp"
#include "ledger/ids.hpp"
#include "net/proxy.hpp"
#include "node/maintenance.hpp"
#include "node/status.hpp"
#include "support/node_fixture.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;
using test_support::PeerSpec;

// The process-wide proxy slots are set once per process; a case that needs other slots than
// this process already has is skipped here (ctest runs each case in a process of its own).
bool slots_are(bool tor) {
    // The Tor slot can be filled here but not emptied. A case that wants no Tor therefore gets
    // false once an earlier case in the same process has filled it.
    if (tor && !tor_socks_address()) set_tor_socks_address(*SocketAddress::parse("127.0.0.1:9"));
    const ProxySettings settings = proxy_settings();
    return settings.tor_socks.has_value() == tor && !settings.proxy && !settings.i2p_proxy &&
           !settings.tor_failed;
}
// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would not
// end the test case.
#define REQUIRE_TOR_SLOT(tor) \
    if (!slots_are(tor)) GTEST_SKIP() << "other proxy slots are set in this process"

// Bypasses admission and its checks. The transaction and its pool time have to be entered
// together, as the age of a payment is judged by that time, given in Unix seconds.
Hash32 pool_directly(Node& node, const Transaction& tx, std::uint64_t added) {
    auto chain = lock_chain(node);
    chain->pool.push_back(tx);
    const Hash32 id = transaction_id(tx);
    chain->pool_times[id] = added;
    return id;
}

bool pooled(Node& node, const Hash32& id) {
    auto chain = lock_chain(node);
    for (const Transaction& tx : chain->pool)
        if (transaction_id(tx) == id) return true;
    return false;
}

// Public relay first collects ids in a queue for each peer. Looking there shows who will be told
// without waiting for the message to go out.
bool queued(const test_support::InsertedPeer& peer, const Hash32& id) {
    return peer.peer->fluff.lock()->queued_ids.contains(id);
}

// An own payment already sent once, whose stem timer has just run out.
Hash32 own_payment_due(NodeFixture& fixture, const Transaction& tx, bool waiting) {
    Node& node = fixture.node();
    const Hash32 id = pool_directly(node, tx, fixture.clock().unix_now() - 10);
    auto relay = node.relay.lock();
    OwnPayment payment{tx};
    // Stands for a peer of an earlier try, which makes the payment count as sent once.
    payment.sent_to.insert(999);
    relay->own_payments.emplace(id, payment);
    relay->stem_pool.emplace(id, StemEntry{tx, node.clock.now() - 1s});
    // With the mark the payment is one that still looks for its first hop; without it, one that
    // was sent and whose stem time ran out. Upkeep treats the two differently.
    if (waiting) relay->waiting.emplace(id, node.clock.now() - 30s);
    return id;
}

PeerSpec ordinary_outbound(std::uint8_t n) {
    return {.outbound = true, .ip = IpAddress::v4(10, 1, 0, n)};
}

// Every own-payment record of the relay state that names the id.
void follow_everywhere(Node& node, const Transaction& tx) {
    const Hash32 id = transaction_id(tx);
    auto relay = node.relay.lock();
    relay->own_payments.emplace(id, OwnPayment{tx});
    relay->stem_pool.emplace(id, StemEntry{tx, node.clock.now() + 20s});
    relay->waiting.emplace(id, node.clock.now());
    relay->no_tor_consent.insert(id);
    relay->unsent.insert(id);
    relay->left.insert(id);
    relay->guarded.insert(id);
}

// Must name the same seven records as the function above, or a leftover in one of them would go
// unnoticed. The confirmed payments are not among them, since that is where a settled payment is
// moved.
bool followed_anywhere(Node& node, const Hash32& id) {
    auto relay = node.relay.lock();
    return relay->own_payments.contains(id) || relay->stem_pool.contains(id) ||
           relay->waiting.contains(id) || relay->no_tor_consent.contains(id) ||
           relay->unsent.contains(id) || relay->left.contains(id) || relay->guarded.contains(id);
}

TEST(OwnUpkeep, AnySpentKeyImageConfirmsAnOwnPayment) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    // Two inputs, so that the spent key image can be the second one; a check of the first input
    // alone would miss it.
    const Transaction mined = test_support::hand_built_transfer(5000, 2);
    const Transaction double_spent = test_support::hand_built_transfer(5000);
    const Transaction pending = test_support::hand_built_transfer(5000);
    for (const auto* tx : {&mined, &double_spent, &pending}) follow_everywhere(node, *tx);
    {
        // As blocks leave the chain: the first spent by itself (its second input), the other by
        // a transaction of another copy of the wallet that spends the same output.
        auto chain = lock_chain(node);
        chain->spent_key_images.insert(mined.inputs[1].key_image);
        chain->spent_key_images.insert(double_spent.inputs[0].key_image);
    }
    // Computed before the call from the same flags, because the confirmation record keeps this
    // answer beside the chain length of 80.
    const bool never_left = node.solo_first_connection && !node.has_connected.load();
    confirm_own_payments(node);
    for (const auto* tx : {&mined, &double_spent}) {
        const Hash32 id = transaction_id(*tx);
        EXPECT_FALSE(followed_anywhere(node, id));
        auto relay = node.relay.lock();
        ASSERT_TRUE(relay->confirmed_own.contains(id));
        EXPECT_EQ(relay->confirmed_own.at(id), (ConfirmedOwn{80, never_left}));
    }
    // None of its key images is spent, so it must neither lose its records nor be confirmed.
    EXPECT_TRUE(followed_anywhere(node, transaction_id(pending)));
    EXPECT_FALSE(node.relay.lock()->confirmed_own.contains(transaction_id(pending)));
}

// A confirmation is kept while the chain is at most 2,880 blocks longer than the recorded length.
// At 2,882 blocks a record of 2 is exactly 2,880 behind and stays, and a record of 1 is 2,881
// behind and goes.
TEST(OwnUpkeep, ConfirmedPaymentsAreRememberedFor2880Blocks) {
    NodeFixture fixture({.length = 2882});
    Node& node = fixture.node();
    Hash32 kept{};
    kept.fill(1);
    Hash32 dropped{};
    dropped.fill(2);
    {
        auto relay = node.relay.lock();
        relay->confirmed_own.emplace(kept, ConfirmedOwn{2882 - 2880, false});
        relay->confirmed_own.emplace(dropped, ConfirmedOwn{2882 - 2881, true});
    }
    confirm_own_payments(node);
    auto relay = node.relay.lock();
    EXPECT_TRUE(relay->confirmed_own.contains(kept));
    EXPECT_FALSE(relay->confirmed_own.contains(dropped));
}

TEST(OwnUpkeep, WaitingMarksWithoutAnOwnPaymentGo) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    const Transaction followed = test_support::hand_built_transfer(5000);
    const Hash32 id = transaction_id(followed);
    Hash32 stray{};
    stray.fill(3);
    {
        auto relay = node.relay.lock();
        relay->own_payments.emplace(id, OwnPayment{followed});
        relay->waiting.emplace(id, node.clock.now());
        relay->no_tor_consent.insert(id);
        relay->waiting.emplace(stray, node.clock.now());
        relay->no_tor_consent.insert(stray);
    }
    // Marks of waiting and consent make sense only beside an own payment. The stray id has none,
    // so both its marks are cleared, while the same marks of the followed payment stay.
    confirm_own_payments(node);
    auto relay = node.relay.lock();
    EXPECT_TRUE(relay->waiting.contains(id));
    EXPECT_TRUE(relay->no_tor_consent.contains(id));
    EXPECT_FALSE(relay->waiting.contains(stray));
    EXPECT_FALSE(relay->no_tor_consent.contains(stray));
}

TEST(OwnUpkeep, AnotherNodesStemTransactionGoesOutPubliclyAtItsDeadline) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    auto outbound = fixture.insert_peer(ordinary_outbound(1));
    auto inbound = fixture.insert_peer({.outbound = false, .ip = IpAddress::v4(10, 1, 0, 2)});
    auto route = fixture.insert_peer(
        {.outbound = true, .anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    // Hand-built: it would fail any check, so it is queued only because it is not checked again.
    const Transaction tx = test_support::hand_built_transfer(5000);
    const Hash32 id = pool_directly(node, tx, fixture.clock().unix_now() - 30);
    const Transaction later = test_support::hand_built_transfer(5000);
    {
        auto relay = node.relay.lock();
        // A deadline equal to the present time is already due; the other entry, one second later,
        // must be left alone.
        relay->stem_pool.emplace(id, StemEntry{tx, node.clock.now()});
        relay->stem_pool.emplace(transaction_id(later), StemEntry{later, node.clock.now() + 1s});
    }
    fire_stem_deadlines(node);
    EXPECT_FALSE(node.relay.lock()->stem_pool.contains(id));
    EXPECT_TRUE(node.relay.lock()->stem_pool.contains(transaction_id(later)));
    EXPECT_TRUE(queued(outbound, id));
    EXPECT_TRUE(queued(inbound, id));
    // The route peer exists for this node's own payments. Other nodes' transactions are not queued
    // for it.
    EXPECT_FALSE(queued(route, id));
}

TEST(OwnUpkeep, AWaitingOwnPaymentGoesToAStemNodeThatConnectedMeanwhile) {
    REQUIRE_TOR_SLOT(false);
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    // Still marked as waiting, so it has not had its first hop. When the timer runs out it must go
    // to one stem peer and not out in public.
    const Hash32 id = own_payment_due(fixture, test_support::hand_built_transfer(5000), true);
    auto destination = fixture.insert_peer(ordinary_outbound(1));
    fire_stem_deadlines(node);
    auto frame = destination.read(5s);
    ASSERT_TRUE(frame) << frame.error().full_text();
    EXPECT_TRUE(std::holds_alternative<p2p::StemTx>(frame->message.value));
    EXPECT_FALSE(node.relay.lock()->waiting.contains(id));
}

TEST(OwnUpkeep, ASentOwnPaymentGoesOutPubliclyWhenNoRouteIsNeeded) {
    REQUIRE_TOR_SLOT(false);
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    auto first = fixture.insert_peer(ordinary_outbound(1));
    auto second = fixture.insert_peer({.outbound = false, .ip = IpAddress::v4(10, 1, 0, 2)});
    // Not marked as waiting: the stem phase is over and the payment may go public. Being marked as
    // publicly sent, it needs no retry time.
    const Hash32 id = own_payment_due(fixture, test_support::hand_built_transfer(5000), false);
    fire_stem_deadlines(node);
    EXPECT_TRUE(queued(first, id));
    EXPECT_TRUE(queued(second, id));
    auto relay = node.relay.lock();
    ASSERT_TRUE(relay->own_payments.contains(id));
    EXPECT_TRUE(relay->own_payments.at(id).fluffed);
    EXPECT_FALSE(relay->own_payments.at(id).retry_at);
}

TEST(OwnUpkeep, WithTorAnOwnPaymentIsQueuedForRoutePeersOnly) {
    REQUIRE_TOR_SLOT(true);
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    *node.route_reference_time.lock() = node.clock.now() - 60s;
    // The reference time set above lies a minute back, so the route inserted below counts as
    // settled. The two ordinary peers are there to be passed over.
    auto first = fixture.insert_peer(ordinary_outbound(1));
    auto second = fixture.insert_peer({.outbound = false, .ip = IpAddress::v4(10, 1, 0, 2)});
    auto route = fixture.insert_peer({.outbound = true,
                                      .anonymous = true,
                                      .own_tx_route = true,
                                      .ip = std::nullopt,
                                      .nonce = 4242});
    const Hash32 id = own_payment_due(fixture, test_support::hand_built_transfer(5000), false);
    // Read before the call, because firing the deadline may change the back-off for the next
    // round.
    const Clock::Duration back_off = node.relay.lock()->own_payments.at(id).back_off;
    fire_stem_deadlines(node);
    EXPECT_TRUE(queued(route, id));
    EXPECT_FALSE(queued(first, id));
    EXPECT_FALSE(queued(second, id));
    auto relay = node.relay.lock();
    ASSERT_TRUE(relay->own_payments.contains(id));
    // Queued for route peers is not the same as sent in public, so the payment is not marked that
    // way and gets a retry time instead.
    EXPECT_FALSE(relay->own_payments.at(id).fluffed);
    EXPECT_EQ(relay->own_payments.at(id).retry_at, node.clock.now() + back_off);
}

// No peer is connected and Tor is required, so every round finds the payment without a route. The
// waiting mark set in the first round is what the later ones can go by, and the log line must not
// be repeated.
TEST(OwnUpkeep, WaitingForARouteIsLoggedOnce) {
    REQUIRE_TOR_SLOT(true);
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    const Hash32 id = own_payment_due(fixture, test_support::hand_built_transfer(5000), false);
    for (int round = 0; round < 3; ++round) {
        fire_stem_deadlines(node);
        fixture.clock().advance(20s);
    }
    EXPECT_EQ(fixture.count_lines("transaction waits for a Tor or I2P connection"), 1u);
    EXPECT_TRUE(node.relay.lock()->waiting.contains(id));
}

TEST(OwnUpkeep, NothingLeavesWhileTheUnsentListCannotBeWritten) {
    REQUIRE_TOR_SLOT(false);
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(ordinary_outbound(1));
    const Hash32 id = own_payment_due(fixture, test_support::hand_built_transfer(5000), false);
    *node.saved_unsent.lock() = {UnsentEntry{id, false}};
    // The saved list set above says the payment has not left, so the file has to be rewritten
    // before anything may be sent. The fault makes opening its temporary file fail for as long as
    // it is set.
    set_file_fault(FileFault{.op = FileOp::Open,
                             .file_name = test_support::temporaries_of("unsent-transactions.txt"),
                             .fail = 1000,
                             .error = ENOSPC});
    fire_stem_deadlines(node);
    set_file_fault(std::nullopt);
    EXPECT_FALSE(queued(peer, id));
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
    // Held back, the payment is marked as waiting, so a later round tries it again.
    EXPECT_TRUE(node.relay.lock()->waiting.contains(id));
}

TEST(OwnUpkeep, AnOwnPaymentThatDroppedOutOfThePoolIsReadmitted) {
    REQUIRE_TOR_SLOT(false);
    // Readmission checks the transaction, unlike relay of a pooled one, so this case needs a valid
    // transfer from a funded chain.
    NodeFixture fixture({.funded = true});
    Node& node = fixture.node();
    auto tx = fixture.funded_transfer({1});
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 id = transaction_id(*tx);
    {
        auto relay = node.relay.lock();
        relay->own_payments.emplace(id, OwnPayment{*tx});
        relay->stem_pool.emplace(id, StemEntry{*tx, node.clock.now() - 1s});
    }
    // Followed with a timer already run out, yet missing from the pool: the state that upkeep has
    // to repair before anything else.
    ASSERT_FALSE(pooled(node, id));
    fire_stem_deadlines(node);
    EXPECT_TRUE(pooled(node, id));
}

TEST(OwnUpkeep, ARetryTimeThatCameSendsThePaymentAgain) {
    REQUIRE_TOR_SLOT(false);
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    auto destination = fixture.insert_peer(ordinary_outbound(1));
    const Transaction tx = test_support::hand_built_transfer(5000);
    const Hash32 id = pool_directly(node, tx, fixture.clock().unix_now() - 10);
    {
        auto relay = node.relay.lock();
        OwnPayment payment{tx};
        // There is a retry time but no stem entry, so the retry alone has to trigger the sending.
        payment.retry_at = node.clock.now() - 1s;
        relay->own_payments.emplace(id, payment);
    }
    fire_stem_deadlines(node);
    auto frame = destination.read(5s);
    ASSERT_TRUE(frame) << frame.error().full_text();
    EXPECT_TRUE(std::holds_alternative<p2p::StemTx>(frame->message.value));
    auto relay = node.relay.lock();
    // Sending uses up the retry time and starts a new stem timer, which may run for at most 80
    // seconds.
    EXPECT_FALSE(relay->own_payments.at(id).retry_at);
    ASSERT_TRUE(relay->stem_pool.contains(id));
    EXPECT_LE(relay->stem_pool.at(id).deadline, node.clock.now() + 80s);
}

TEST(OwnUpkeep, ThreeDayExpiryGivesUpOwnPaymentsWithTheRightWords) {
    for (const bool save_fails : {false, true}) {
        SCOPED_TRACE(save_fails ? "pool save fails" : "pool saved");
        NodeFixture fixture({.length = 80});
        Node& node = fixture.node();
        // Exactly the pool lifetime, which already counts as expired.
        const std::uint64_t old = fixture.clock().unix_now() - kPoolLifetime;
        const Hash32 left = pool_directly(node, test_support::hand_built_transfer(5000), old);
        const Hash32 never = pool_directly(node, test_support::hand_built_transfer(5000), old);
        {
            auto relay = node.relay.lock();
            relay->unsent = {left, never};
            // Both ids are own payments, and only this one may have left. That decides between the
            // two messages: not taken by a block, or never sent.
            relay->left = {left};
        }
        const std::uint64_t counter = node.change_counter.load();
        if (save_fails)
            set_file_fault(FileFault{.op = FileOp::Write,
                                     .file_name = test_support::temporaries_of("mempool.json")});
        expire_pool_payments(node);
        set_file_fault(std::nullopt);
        // Two payments expire in one pass, but the counter moves by one, and it does so even if
        // the pool file cannot be saved.
        EXPECT_EQ(node.change_counter.load(), counter + 1);
        EXPECT_EQ(fixture.count_lines("payment dropped: no block took your payment " +
                                      hex_encode(left) + " within three days"),
                  1u);
        EXPECT_EQ(fixture.count_lines("payment not sent: your payment " + hex_encode(never) +
                                      " did not leave within a day and a half"),
                  1u);
        auto relay = node.relay.lock();
        // The ids leave the list only after the pool file was saved. Otherwise the file still
        // holds the transactions, and a restart has to recognise them as own.
        EXPECT_EQ(relay->unsent.contains(left), save_fails);
        EXPECT_EQ(relay->unsent.contains(never), save_fails);
    }
}

TEST(OwnUpkeep, AHeldPaymentIsWarnedAboutAtMostEveryTenMinutes) {
    REQUIRE_TOR_SLOT(false);
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    const Hash32 id = own_payment_due(fixture, test_support::hand_built_transfer(5000), false);
    {
        auto relay = node.relay.lock();
        relay->waiting[id] = node.clock.now();
        // Far beyond the 780 seconds this case covers, so the stem timer plays no part in it.
        relay->stem_pool.at(id).deadline = node.clock.now() + 1h;
    }
    const std::string line = "transaction not sent: your own transaction is held: ";
    // The first warning comes after 180 seconds of waiting, not at 179. The next one is due 600
    // seconds after it: at 779 seconds there is still one line, at 780 there are two.
    fixture.clock().advance(179s);
    warn_held_payments(node);
    EXPECT_EQ(fixture.count_lines(line), 0u);
    fixture.clock().advance(1s);
    warn_held_payments(node);
    EXPECT_EQ(fixture.count_lines(line), 1u);
    fixture.clock().advance(599s);
    warn_held_payments(node);
    EXPECT_EQ(fixture.count_lines(line), 1u);
    fixture.clock().advance(1s);
    warn_held_payments(node);
    EXPECT_EQ(fixture.count_lines(line), 2u);
}

TEST(OwnUpkeep, TheHeldWarningComesWithTheNextMinuteTick) {
    REQUIRE_TOR_SLOT(false);
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
    const Hash32 id = own_payment_due(fixture, test_support::hand_built_transfer(5000), false);
    {
        auto relay = node.relay.lock();
        // Already 200 seconds old, over the 180 needed for a warning, so what delays the line is
        // the tick and not the wait.
        relay->waiting[id] = node.clock.now() - 200s;
        relay->stem_pool.at(id).deadline = node.clock.now() + 1h;
    }
    MaintenanceState state = maintenance_start(node);
    // Connectors that do nothing keep the ticks from dialling anyone.
    const Connectors none{[](Node&, const SocketAddress&, std::optional<SocketAddress>, bool) {},
                          [](Node&, const std::string&) {},
                          [](Node&, const std::vector<std::string>&) {},
                          [](Node&, p2p::CollectionJob, Network) { return true; }};
    // The check does not run on every tick: eleven pass in silence although the warning is due,
    // and the twelfth writes it.
    for (int i = 0; i < 11; ++i) maintenance_tick(node, state, none);
    EXPECT_EQ(fixture.count_lines("transaction not sent: "), 0u);
    maintenance_tick(node, state, none);
    EXPECT_EQ(fixture.count_lines("transaction not sent: "), 1u);
}

}  // namespace
}  // namespace vorlen
