/*
 * Checks how a refresh turns an opened wallet and a chain view into the height, balances and
 * history of the shared record, and how a rate meter turns timed samples into a rate. The wallet
 * tests build a view, run refresh_wallet_view on a record of their own, then lock that record and
 * compare its fields. The optional text passed last decides where the view goes: without it the
 * view becomes both the local and the wallet view, with it just the wallet view. A guard has to be
 * gone before the next refresh writes the same record, hence the inner blocks and short-lived
 * locks.
 */
#include "app/core/wallet_refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "chain/local_chain_view.hpp"
#include "support/chain_builder.hpp"
#include "support/wallet_view_fixture.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::ChainBuilder;
using test_support::funded_wallet;
using test_support::TestWallet;
using test_support::ViewBuilder;

// One VRL in the units amounts are counted in, so 3 * kVrl is 300'000'000.
constexpr std::uint64_t kVrl = 100'000'000;

// Copies the address and the view key and nothing else, which selects the ViewOnlyKeys alternative
// of OpenedWallet in the refresh.
OpenedWallet view_only_of(const TestWallet& wallet) {
    return ViewOnlyKeys{wallet.address, wallet.keys.view};
}

TEST(WalletRefresh, EmptyViewGivesHeightZeroAndNothingElse) {
    Guarded<AppShared> shared;
    refresh_wallet_view(shared, funded_wallet().keys, build_chain_view(0, 0, {}, {}), std::nullopt);
    auto state = shared.lock();
    // The height is that of the top block, one less than the view's own height (100 gives 99
    // further down). A view of height 0 has to give 0 and not wrap around, and it still counts as
    // a known height, not as nullopt.
    EXPECT_EQ(state->wallet_height, std::optional<std::uint64_t>(0));
    EXPECT_TRUE(state->history.empty());
    EXPECT_EQ(state->balance_total, 0u);
    EXPECT_EQ(state->balance_unlocked, 0u);
}

TEST(WalletRefresh, EveryPublishedHistoryRaisesItsGeneration) {
    Guarded<AppShared> shared;
    const std::uint64_t before = shared.lock()->history_generation;
    refresh_wallet_view(shared, funded_wallet().keys, build_chain_view(0, 0, {}, {}), std::nullopt);
    refresh_wallet_view(shared, funded_wallet().keys, build_chain_view(0, 0, {}, {}), "source");
    // Both histories are empty, yet each refresh counts: the generation follows publications, not
    // changes of content. The refresh with a text counts as well.
    EXPECT_EQ(shared.lock()->history_generation, before + 2);
}

TEST(WalletRefresh, ViewOnlyBalanceIsTheSumOfItsRowsNewestFirst) {
    const TestWallet wallet = test_support::make_test_wallet(5);
    ViewBuilder builder;
    // Whatever the decoys add must leave no trace: the history below holds exactly the two
    // payments.
    builder.add_decoys(3, 4);
    builder.pay(wallet, 1 * kVrl, 10);
    builder.pay(wallet, 2 * kVrl, 12);
    Guarded<AppShared> shared;
    refresh_wallet_view(shared, view_only_of(wallet), builder.build(), std::nullopt);
    auto state = shared.lock();
    EXPECT_EQ(state->balance_total, 3 * kVrl);
    // For these view-only rows the unlocked balance equals the total: 1 + 2 = 3 VRL in both.
    EXPECT_EQ(state->balance_unlocked, 3 * kVrl);
    ASSERT_EQ(state->history.size(), 2u);
    EXPECT_EQ(state->history[0].height, 12u);
    EXPECT_EQ(state->history[0].amount, 2 * kVrl);
    EXPECT_EQ(state->history[1].height, 10u);
}

TEST(WalletRefresh, ViewOnlySumSaturates) {
    const TestWallet wallet = test_support::make_test_wallet(6);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    ViewBuilder builder;
    // The two amounts pass the largest value by 5. A plain unsigned sum would wrap to 4; the
    // balance has to stop at max.
    builder.pay(wallet, max - 5, 10);
    builder.pay(wallet, 10, 11);
    Guarded<AppShared> shared;
    refresh_wallet_view(shared, view_only_of(wallet), builder.build(), std::nullopt);
    auto state = shared.lock();
    EXPECT_EQ(state->balance_total, max);
    EXPECT_EQ(state->balance_unlocked, max);
}

TEST(WalletRefresh, FullWalletUnlocksOnlyMatureCoinbases) {
    // Blocks 0 to 39 exist at first, so the next two added land at heights 40 and 41. With 58 more
    // the view's height is 40 + 2 + 58 = 100.
    ChainBuilder chain({.length = 40, .store = test_support::ChainStore::Written});
    const Transaction& at_40 = chain.add({.pay_to = funded_wallet().address}).txs.at(0);
    // Copied out before the next add, so the expected sums don't depend on a reference into a
    // chain that has grown since.
    const std::uint64_t reward_40 = at_40.coinbase->amount;
    const Transaction& at_41 = chain.add({.pay_to = funded_wallet().address}).txs.at(0);
    const std::uint64_t reward_41 = at_41.coinbase->amount;
    chain.add_blocks(58);
    const ChainViewPtr view = chain_view_from_local_chain(chain.chain());
    ASSERT_EQ(view->height, 100u);

    Guarded<AppShared> shared;
    refresh_wallet_view(shared, funded_wallet().keys, view, std::nullopt);
    auto state = shared.lock();
    EXPECT_EQ(state->wallet_height, std::optional<std::uint64_t>(99));
    EXPECT_EQ(state->balance_total, reward_40 + reward_41);
    // With the top block at 99, the reward of block 40 has 59 blocks after it and that of block 41
    // has 58. The pair sits on either side of the maturity limit, so a limit off by one in either
    // direction changes this sum.
    EXPECT_EQ(state->balance_unlocked, reward_40);
    ASSERT_EQ(state->history.size(), 2u);
    EXPECT_EQ(state->history[0].height, 41u);
    EXPECT_EQ(state->history[0].kind, kHistoryMined);
    EXPECT_EQ(state->history[1].height, 40u);
}

TEST(WalletRefresh, CatchingUpTextKeepsTheLocalView) {
    Guarded<AppShared> shared;
    // The three views of this test have the same content and differ just as objects, so the
    // comparisons tell which pointer was stored.
    const ChainViewPtr local = build_chain_view(0, 0, {}, {});
    refresh_wallet_view(shared, funded_wallet().keys, local, std::nullopt);
    {
        auto state = shared.lock();
        EXPECT_EQ(state->local_view, local);
        EXPECT_EQ(state->wallet_view, local);
        EXPECT_EQ(state->catching_up_text, std::nullopt);
    }
    const ChainViewPtr other = build_chain_view(0, 0, {}, {});
    // The text marks a view that is not the node's own: the wallet data follows it while the last
    // local view stays.
    refresh_wallet_view(shared, funded_wallet().keys, other, std::string("a public node"));
    {
        auto state = shared.lock();
        EXPECT_EQ(state->local_view, local);
        EXPECT_EQ(state->wallet_view, other);
        EXPECT_EQ(state->catching_up_text, "a public node");
    }
    const ChainViewPtr again = build_chain_view(0, 0, {}, {});
    // A refresh without a text replaces both views and clears the text left by the one before.
    refresh_wallet_view(shared, funded_wallet().keys, again, std::nullopt);
    auto state = shared.lock();
    EXPECT_EQ(state->local_view, again);
    EXPECT_EQ(state->wallet_view, again);
    EXPECT_EQ(state->catching_up_text, std::nullopt);
}

TEST(WalletRefresh, AScanCarriedFromViewToViewPublishesWhatAWholeScanPublishes) {
    for (const OpenedWallet& wallet : {OpenedWallet(funded_wallet().keys),
                                       view_only_of(funded_wallet())}) {
        SCOPED_TRACE(std::holds_alternative<ViewOnlyKeys>(wallet) ? "view-only" : "full");
        ChainBuilder chain(test_support::funded_chain(81));
        // Kept over both passes, so the second refresh continues from the first. The refreshes of
        // `whole` get no scan and start over each time.
        IncrementalScan scan;
        Guarded<AppShared> carried;
        Guarded<AppShared> whole;
        ChainViewPtr last;
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                auto payment = chain.transfer(1);
                ASSERT_TRUE(payment) << payment.error().full_text();
                chain.add({.extra = {std::move(*payment)}});
            }
            // On the first pass `last` is null and the update starts from nothing. The update must
            // be applied to the same view it was made against, so both calls get the same pointer,
            // and the old view lives until the new one is assigned.
            last = chain_view_after_update(last.get(), local_chain_update(chain.chain(), last.get()));
            refresh_wallet_view(carried, wallet, scan, last, std::nullopt);
            refresh_wallet_view(whole, wallet, chain_view_from_local_chain(chain.chain()),
                                std::nullopt);
            auto got = carried.lock();
            auto want = whole.lock();
            EXPECT_EQ(got->wallet_height, want->wallet_height) << pass;
            EXPECT_EQ(got->balance_total, want->balance_total) << pass;
            EXPECT_EQ(got->balance_unlocked, want->balance_unlocked) << pass;
            EXPECT_EQ(got->history, want->history) << pass;
            EXPECT_EQ(got->wallet_view, last) << pass;
            EXPECT_EQ(got->local_view, last) << pass;
        }
    }
}

TEST(RateMeter, RateOverTheWindow) {
    // Made-up times from a fixed start, so nothing here waits or depends on a real clock.
    const Clock::Instant t0{};
    RateMeter meter;
    for (int second = 0; second <= 8; second += 2) {
        meter.add(t0 + std::chrono::seconds(second), static_cast<std::uint64_t>(second) * 50);
        // Samples reaching over 8 s are too few for a 10 s window, so there is no rate yet. The
        // sample at 10 s completes it: 500 / 10 = 50.
        EXPECT_EQ(meter.rate(10s), std::nullopt) << "after the sample at " << second << " s";
    }
    meter.add(t0 + 10s, 500);
    EXPECT_EQ(meter.rate(10s), std::optional<double>(50));
    EXPECT_EQ(meter.rate(0s), std::nullopt);

    RateMeter flat;
    for (int second = 0; second <= 10; second += 2) flat.add(t0 + std::chrono::seconds(second), 7);
    // An unchanged total is a known rate of 0, unlike the nullopt of too short a span.
    EXPECT_EQ(flat.rate(10s), std::optional<double>(0));
}

TEST(RateMeter, SpanIsFromTheOldestSampleWithinTheWindowAndASecond) {
    const Clock::Instant t0{};
    RateMeter meter;
    meter.add(t0, 0);
    meter.add(t0 + 9500ms, 100);
    meter.add(t0 + 10500ms, 210);
    // The sample at 0 s is 10.5 s old, within 10 s and the extra second, so the span starts there:
    // 210 / 10.5 = 20 per second. Cut at exactly 10 s, it would start at 9.5 s and give 110.
    EXPECT_EQ(meter.rate(10s), std::optional<double>(210 / 10.5));
}

TEST(RateMeter, KeepsSamplesUpTo960Seconds) {
    const Clock::Instant t0{};
    // Exactly 960 s old: kept, so the span over a 1000 s window is 960 s.
    RateMeter kept;
    kept.add(t0, 0);
    kept.add(t0 + 960s, 960);
    // The window is wider than what the meter keeps, so it is the age limit, not the window, that
    // decides in both cases. Here 960 over 960 s gives 1.
    EXPECT_EQ(kept.rate(1000s), std::optional<double>(1));
    // 960.5 s old: dropped, so only the newest sample is left.
    RateMeter dropped;
    dropped.add(t0, 0);
    dropped.add(t0 + 960500ms, 960);
    EXPECT_EQ(dropped.rate(1000s), std::nullopt);
}

}  // namespace
}  // namespace vorlen::app
