/*
 * Tests the in-memory list of TON messages on their way, which lets a wallet have one claimed
 * message at a time, and the decision on what became of such a message. A claim adds an entry, and
 * the entry blocks further claims of that wallet until it is forgotten, settled or pruned long
 * after its deadline. Most tests drive time through a settable clock shared with the list, so
 * pruning happens at exact seconds. Only the test of the process-wide list uses the real clock and
 * leaves state that outlives a test, so it has to tidy up.
 */
#include "ton/sent_messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace vorlen::ton {
namespace {

constexpr std::uint64_t kDeadline = 1'700'000'000;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Ids with different fill bytes stand for different wallets or payees.
Bytes32 wallet_id(std::uint8_t fill) {
    Bytes32 id{};
    id.fill(fill);
    return id;
}

// This computer's clock as a test sets it.
struct TestUnixClock {
    // Shared with the clocks handed out, so `set` moves the time of a list that already exists. It
    // is atomic because the threads of the claim race read it at once.
    std::shared_ptr<std::atomic<std::uint64_t>> now =
        std::make_shared<std::atomic<std::uint64_t>>(0);

    explicit TestUnixClock(std::uint64_t start) { now->store(start); }
    UnixClock clock() const {
        // Captures a copy of the pointer, not `this`, so the clock stays valid even after this
        // object is gone.
        return [now = now] { return now->load(); };
    }
    void set(std::uint64_t value) { now->store(value); }
};

// The limit is strict: 330 s past the deadline the entry still blocks, at 331 s the next claim
// drops it first and then succeeds.
TEST(SentMessages, PruningFreesTheWalletOnlyMoreThan330SecondsPastTheDeadline) {
    struct Case {
        std::uint64_t seconds_past;
        bool claimed;
    };
    for (const auto& c : std::initializer_list<Case>{{331, true}, {330, false}, {329, false}}) {
        TestUnixClock now(kDeadline);
        SentMessages list(now.clock());
        ASSERT_TRUE(list.claim(wallet_id(1), 7, kDeadline).has_value());
        now.set(kDeadline + c.seconds_past);
        const auto claim = list.claim(wallet_id(1), 8, kDeadline + 1000);
        EXPECT_EQ(claim.has_value(), c.claimed) << c.seconds_past;
        if (c.claimed) {
            // Only the new entry is left, so the old one was removed and not just overlooked.
            EXPECT_EQ(list.entries(),
                      (std::vector<SentMessage>{{wallet_id(1), 8, kDeadline + 1000}}))
                << c.seconds_past;
        } else {
            EXPECT_EQ(
                claim.error().full_text(),
                "another message from this TON wallet is on its way; this one follows once the "
                "network has taken that one or it has expired")
                << c.seconds_past;
            // A refused claim must leave the first entry and its deadline as they were.
            EXPECT_EQ(list.entries(), (std::vector<SentMessage>{{wallet_id(1), 7, kDeadline}}))
                << c.seconds_past;
        }
    }
}

TEST(SentMessages, ClaimRefusesAnySeqnoOfABusyWalletAndAppendsOthers) {
    TestUnixClock now(kDeadline);
    SentMessages list(now.clock());
    ASSERT_TRUE(list.claim(wallet_id(1), 3, kDeadline + 180).has_value());
    // The same, a higher and a lower seqno are all refused: what counts is that the wallet has an
    // entry, not which seqno it holds.
    for (std::uint32_t seqno : {3u, 4u, 2u}) {
        EXPECT_FALSE(list.claim(wallet_id(1), seqno, kDeadline + 500).has_value()) << seqno;
    }
    EXPECT_EQ(list.entries(), (std::vector<SentMessage>{{wallet_id(1), 3, kDeadline + 180}}));
    // Wallet 2 may use seqno 3 as well, since one wallet's entry does not block another. Entries
    // keep the order in which they came.
    ASSERT_TRUE(list.claim(wallet_id(2), 3, kDeadline + 200).has_value());
    EXPECT_EQ(list.entries(), (std::vector<SentMessage>{{wallet_id(1), 3, kDeadline + 180},
                                                        {wallet_id(2), 3, kDeadline + 200}}));
}

// Unlike a claim, remembering does not refuse a busy wallet, so wallet 1 gets entries for both 5
// and 6. An entry is identified by wallet and seqno together.
TEST(SentMessages, RememberKeepsTheFirstDeadlineAndForgetOnlyItsEntry) {
    TestUnixClock now(kDeadline);
    SentMessages list(now.clock());
    list.remember(wallet_id(1), 5, kDeadline);
    // Same wallet and seqno again: the later deadline is ignored, which is why this entry can be
    // pruned below.
    list.remember(wallet_id(1), 5, kDeadline + 900);
    list.remember(wallet_id(1), 6, kDeadline + 10);
    list.remember(wallet_id(2), 5, kDeadline + 2000);
    EXPECT_EQ(list.entries(), (std::vector<SentMessage>{{wallet_id(1), 5, kDeadline},
                                                        {wallet_id(1), 6, kDeadline + 10},
                                                        {wallet_id(2), 5, kDeadline + 2000}}));

    // Forgetting what is not listed only prunes: the first deadline is 335 s gone, the second 325
    // s.
    now.set(kDeadline + 335);
    // Neither call matches an entry: the first shares only its seqno with one, the second only its
    // wallet.
    list.forget(wallet_id(3), 5);
    list.forget(wallet_id(2), 6);
    EXPECT_EQ(list.entries(), (std::vector<SentMessage>{{wallet_id(1), 6, kDeadline + 10},
                                                        {wallet_id(2), 5, kDeadline + 2000}}));
    list.forget(wallet_id(2), 5);
    EXPECT_EQ(list.entries(), (std::vector<SentMessage>{{wallet_id(1), 6, kDeadline + 10}}));
}

// With the clock at the top of the range, adding 330 to these deadlines would wrap to 329 and 229,
// both far below the current time, and the entries would be pruned at once. Both must stay.
TEST(SentMessages, LatestDeadlineIsNeverPrunedAndDoesNotWrap) {
    TestUnixClock now(kMax64);
    SentMessages list(now.clock());
    list.remember(wallet_id(1), 1, kMax64);
    list.remember(wallet_id(2), 1, kMax64 - 100);
    // Matches nothing and is called for its pruning alone.
    list.forget(wallet_id(3), 1);
    EXPECT_EQ(list.entries(), (std::vector<SentMessage>{{wallet_id(1), 1, kMax64},
                                                        {wallet_id(2), 1, kMax64 - 100}}));
    // Refused because wallet 1 is still listed; the new deadline of 10, long past, does not
    // matter.
    EXPECT_FALSE(list.claim(wallet_id(1), 2, 10).has_value());
}

TEST(SentMessages, SixteenSimultaneousClaimsForOneWalletLetExactlyOneThrough) {
    TestUnixClock now(kDeadline);
    SentMessages list(now.clock());
    constexpr int kThreads = 16;
    // Holds every thread until all sixteen have arrived, so the claims overlap as much as
    // possible.
    std::latch start(kThreads);
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread brings its own seqno, so the losers are refused because the wallet is
            // busy, not as duplicates.
            if (list.claim(wallet_id(9), static_cast<std::uint32_t>(i), kDeadline + 180)) ++won;
        });
    }
    // The count and the list are final only after the joins.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(list.entries().size(), 1u);
}

TEST(SentMessages, ProcessListBacksTheFreeFunctions) {
    // A wallet id no other test of this process uses, and a deadline that is far from pruning.
    const Bytes32 wallet = wallet_id(0xa7);
    // An hour beyond the real clock.
    const std::uint64_t deadline = system_clock_seconds() + 3600;
    ASSERT_TRUE(sent_messages_claim(wallet, 1, deadline).has_value());
    EXPECT_FALSE(sent_messages_claim(wallet, 2, deadline).has_value());
    // The entry already exists, so this adds no second one; otherwise the single forget below
    // would leave the wallet blocked.
    sent_messages_remember(wallet, 1, deadline + 5);
    sent_messages_forget(wallet, 1);
    EXPECT_TRUE(sent_messages_claim(wallet, 2, deadline).has_value());
    // The list lives as long as the process, so a leftover entry would make the first claim fail
    // when the test is repeated in the same run.
    sent_messages_forget(wallet, 2);
}

// The transaction of `wallet` that used `seqno` and paid `dest` `value`.
TonTransaction wallet_used(std::uint32_t seqno, const TonAddress& dest, Coins value) {
    TonTransaction tx;
    tx.wallet_seqno = seqno;
    tx.ran = true;
    tx.paid_out.push_back({dest, value});
    return tx;
}

// Gives the same transactions on every call, ignores its argument and never fails. The vector is
// captured by value, so it outlives the call.
WalletHistory history_of(std::vector<TonTransaction> transactions) {
    return [transactions](std::uint64_t) {
        return Result<std::vector<TonTransaction>>(transactions);
    };
}

// The message holds seqno 5. A wallet at 6 has used it, and the history tells whether this message
// (same payee and value) or another one did; with no sign of either the answer is to wait. A
// wallet still at 5 lets the message expire only once both clocks are more than 30 s past the
// deadline, so a missing network time or a slow local clock means waiting.
TEST(TonMessageInFlight, DecidesFromTheSeqnoAndBothClocks) {
    struct Case {
        const char* name;
        std::uint32_t wallet_seqno;
        std::uint64_t sync_utime;
        std::uint64_t local;
        std::vector<TonTransaction> history;
        PendingStatus status;
        // Only a waiting message keeps its entry; the other outcomes free the wallet for its next
        // one.
        bool entry_kept;
    };
    const std::uint64_t v = kDeadline;
    const TonAddress payee{0, wallet_id(8)};
    const TonAddress other{0, wallet_id(9)};
    for (const auto& c : std::initializer_list<Case>{
             {"wallet past the seqno, the message paid", 6, v, v, {wallet_used(5, payee, 100)},
              PendingStatus::Taken, false},
             {"wallet past the seqno, another message used it", 6, v, v,
              {wallet_used(5, other, 100)}, PendingStatus::Superseded, false},
             {"wallet past the seqno, nothing shows yet", 6, v, v, {}, PendingStatus::Waiting,
              true},
             {"both clocks at the limit", 5, v + 30, v + 30, {}, PendingStatus::Waiting, true},
             {"both clocks past the limit", 5, v + 31, v + 31, {}, PendingStatus::Expired, false},
             {"local clock behind", 5, v + 31, v + 29, {}, PendingStatus::Waiting, true},
             {"no network time", 5, 0, v + 100, {}, PendingStatus::Waiting, true},
             {"local clock before 1970", 5, v + 31, 0, {}, PendingStatus::Waiting, true},
         }) {
        // Starts at the deadline so that remembering happens at an ordinary time; the row's own
        // local time is set afterwards.
        TestUnixClock now(v);
        SentMessages list(now.clock());
        TonAddress wallet{0, wallet_id(4)};
        const SentMessage sent{.wallet = wallet.account_id, .seqno = 5, .valid_until = v,
                               .dest = payee, .value = Coins{100}};
        ASSERT_TRUE(list.remember(sent));
        now.set(c.local);
        const WalletV4State state{1'000'000'000, c.sync_utime, c.wallet_seqno};
        // Returns the status and also edits `list`, so both are checked.
        auto status = settle_sent_message(sent, state, history_of(c.history), now.clock(), list);
        ASSERT_TRUE(status) << c.name << ": " << status.error().full_text();
        EXPECT_EQ(*status, c.status) << c.name;
        EXPECT_EQ(list.entries().size(), c.entry_kept ? 1u : 0u) << c.name;
    }
}

// The deadline plus 30 would wrap to 19 and make the message look expired. Held at the maximum
// instead, the limit can never be passed, so the message waits and its entry stays.
TEST(TonMessageInFlight, DeadlineAtTheTopSaturatesAndWaits) {
    TestUnixClock now(kMax64);
    SentMessages list(now.clock());
    TonAddress wallet{0, wallet_id(5)};
    const SentMessage sent{.wallet = wallet.account_id, .seqno = 0, .valid_until = kMax64 - 10};
    ASSERT_TRUE(list.remember(sent));
    const WalletV4State state{0, kMax64, 0};
    auto status = settle_sent_message(sent, state, history_of({}), now.clock(), list);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, PendingStatus::Waiting);
    EXPECT_EQ(list.entries().size(), 1u);
}

}  // namespace
}  // namespace vorlen::ton
