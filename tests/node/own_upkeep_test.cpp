#include "node/own_upkeep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "ledger/ids.hpp"
#include "node/status.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;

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

bool followed_anywhere(Node& node, const Hash32& id) {
    auto relay = node.relay.lock();
    return relay->own_payments.contains(id) || relay->stem_pool.contains(id) ||
           relay->waiting.contains(id) || relay->no_tor_consent.contains(id) ||
           relay->unsent.contains(id) || relay->left.contains(id) || relay->guarded.contains(id);
}

TEST(OwnUpkeep, AnySpentKeyImageConfirmsAnOwnPayment) {
    NodeFixture fixture({.length = 80});
    Node& node = fixture.node();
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
    const bool never_left = node.solo_first_connection && !node.has_connected.load();
    confirm_own_payments(node);
    for (const auto* tx : {&mined, &double_spent}) {
        const Hash32 id = transaction_id(*tx);
        EXPECT_FALSE(followed_anywhere(node, id));
        auto relay = node.relay.lock();
        ASSERT_TRUE(relay->confirmed_own.contains(id));
        EXPECT_EQ(relay->confirmed_own.at(id), (ConfirmedOwn{80, never_left}));
    }
    EXPECT_TRUE(followed_anywhere(node, transaction_id(pending)));
    EXPECT_FALSE(node.relay.lock()->confirmed_own.contains(transaction_id(pending)));
}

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
    confirm_own_payments(node);
    auto relay = node.relay.lock();
    EXPECT_TRUE(relay->waiting.contains(id));
    EXPECT_TRUE(relay->no_tor_consent.contains(id));
    EXPECT_FALSE(relay->waiting.contains(stray));
    EXPECT_FALSE(relay->no_tor_consent.contains(stray));
}

}  // namespace
}  // namespace vorlen
