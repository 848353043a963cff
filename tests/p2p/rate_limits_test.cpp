/*
 * Checks the token buckets that limit what one peer may send. charge_frame_bytes draws on the
 * bucket for bytes and returns a wait, while charge_message_kind draws on the bucket for the
 * message's kind and returns an action, with a wait where one applies. The time is passed in with
 * each call, so the tests never sleep and the refill can be worked out exactly. Limits are made
 * afresh for each case, because charges stay in the buckets.
 */
#include "p2p/rate_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;
using Action = KindVerdict::Action;

const Clock::Instant kStart = Clock::Instant{} + std::chrono::hours(1000);

Message fluff() { return Message{FluffTx{}}; }
Message stem() { return Message{StemTx{}}; }

// Charges the whole burst at one instant, so nothing is refilled between two messages and the
// order alone decides which of them find a token.
std::vector<Action> actions(RateLimits& limits, const std::vector<Message>& burst) {
    std::vector<Action> got;
    for (const auto& message : burst)
        got.push_back(charge_message_kind(limits, message, kStart).action);
    return got;
}

TEST(RateLimits, NewLimitsAreFull) {
    const RateLimits limits = new_peer_rate_limits(kStart);
    struct Case {
        const char* name;
        const TokenBucket& bucket;
        double capacity;
        double rate;
    };
    // The byte figures are 80 MiB of capacity and 8 MiB a second, so an empty bucket fills in ten
    // seconds. The rate of 1.0 / 30 returns one address request every half minute.
    for (const auto& c :
         std::initializer_list<Case>{{"bytes", limits.bytes, 83886080, 8388608},
                                     {"block requests", limits.block_requests, 10, 2},
                                     {"address requests", limits.address_requests, 2, 1.0 / 30},
                                     {"transactions", limits.transactions, 200, 20},
                                     {"new blocks", limits.new_blocks, 20, 2}}) {
        EXPECT_EQ(c.bucket.tokens, c.capacity) << c.name;
        EXPECT_EQ(c.bucket.capacity, c.capacity) << c.name;
        // One thirtieth has no exact binary form, so the rates are compared with a small
        // tolerance, unlike the other fields.
        EXPECT_DOUBLE_EQ(c.bucket.rate, c.rate) << c.name;
        EXPECT_EQ(c.bucket.last, kStart) << c.name;
    }
}

TEST(RateLimits, BurstsOfEachKind) {
    struct Case {
        std::string name;
        std::vector<Message> burst;
        std::size_t handled;  // the first ones handled at once
        Action surplus;       // what happens to the one after them
        Clock::Duration sleep;
    };
    std::vector<Message> mixed;
    // Stems and fluffs alternate, 101 of one and 100 of the other. Neither kind reaches 200 alone,
    // so the surplus at the 201st shows that they share a bucket.
    for (int i = 0; i < 201; ++i) mixed.push_back(i % 2 ? fluff() : stem());
    // The eleventh GetBlocks takes its bucket from 0 to -1, and at two tokens a second that debt
    // is repaid in 500 ms. The other kinds have no wait: their surplus is dropped, with or without
    // a penalty.
    for (const auto& c : std::vector<Case>{
             {"11 GetBlocks", std::vector<Message>(11, Message{GetBlocks{}}), 10,
              Action::sleep_then_handle, 500ms},
             {"3 GetPeers", std::vector<Message>(3, Message{GetPeers{}}), 2, Action::drop, {}},
             {"201 transactions", mixed, 200, Action::penalize_and_drop, {}},
             {"21 NewBlock",
              std::vector<Message>(21, Message{NewBlock{}}),
              20,
              Action::penalize_and_drop,
              {}}}) {
        RateLimits limits = new_peer_rate_limits(kStart);
        // Leaves out the last message, which is charged separately below; each burst is therefore
        // one longer than its `handled` count.
        std::vector<Message> first(c.burst.begin(), c.burst.end() - 1);
        EXPECT_EQ(actions(limits, first), std::vector<Action>(c.handled, Action::handle)) << c.name;
        const KindVerdict last = charge_message_kind(limits, c.burst.back(), kStart);
        EXPECT_EQ(last.action, c.surplus) << c.name;
        EXPECT_EQ(last.sleep, c.sleep) << c.name;
    }
}

TEST(RateLimits, BlockRequestDebtWaitsAtMostFiveSeconds) {
    RateLimits limits = new_peer_rate_limits(kStart);
    // The charge makes it -21, which would take 10.5 seconds to repay at two a second, so the
    // limit of five applies.
    limits.block_requests.tokens = -20;
    const KindVerdict verdict = charge_message_kind(limits, Message{GetBlocks{}}, kStart);
    EXPECT_EQ(verdict.action, Action::sleep_then_handle);
    EXPECT_EQ(verdict.sleep, 5s);
}

TEST(RateLimits, RefillRestoresTokensUpToTheCapacity) {
    RateLimits limits = new_peer_rate_limits(kStart);
    for (int i = 0; i < 2; ++i) (void)charge_message_kind(limits, Message{GetPeers{}}, kStart);
    // After 29 seconds the bucket holds 29/30 of a token, too little for a request. The refusal
    // must cost nothing, or the full token would not be there one second later.
    EXPECT_EQ(charge_message_kind(limits, Message{GetPeers{}}, kStart + 29s).action, Action::drop);
    EXPECT_EQ(charge_message_kind(limits, Message{GetPeers{}}, kStart + 30s).action,
              Action::handle);
    // One more second of refill on a full bucket leaves it full.
    limits.new_blocks.refill(kStart + 3600s);
    // An hour at two tokens a second would add 7200, but the count stops at the capacity.
    EXPECT_EQ(limits.new_blocks.tokens, 20);
}

TEST(RateLimits, BytesBucketDebtWaitsAtMostThirtySeconds) {
    struct Case {
        const char* name;
        double mib_charged;
        Clock::Duration sleep;
    };
    // The wait is the debt divided by 8 MiB a second. 88 MiB overdraws the 80 by 8 and waits one
    // second; 380 overdraws by 300, which would be 37.5 seconds and is cut to 30. Exactly 80
    // leaves zero tokens, which is not yet a debt.
    for (const auto& c :
         std::initializer_list<Case>{{"within the capacity", 60, Clock::Duration::zero()},
                                     {"exactly the capacity", 80, Clock::Duration::zero()},
                                     {"8 MiB into debt", 88, 1s},
                                     {"300 MiB into debt", 380, 30s}}) {
        RateLimits limits = new_peer_rate_limits(kStart);
        const auto bytes = static_cast<std::uint64_t>(c.mib_charged * 1048576);
        EXPECT_EQ(charge_frame_bytes(limits, bytes, kStart), c.sleep) << c.name;
    }
}

TEST(RateLimits, BlocksHelloAndPeersPayOnlyBytes) {
    for (const Message& message : {Message{Blocks{}}, Message{Hello{}}, Message{Peers{}}}) {
        RateLimits limits = new_peer_rate_limits(kStart);
        EXPECT_EQ(charge_frame_bytes(limits, 60 * 1048576, kStart), Clock::Duration::zero());
        EXPECT_EQ(charge_message_kind(limits, message, kStart).action, Action::handle);
        // Of 80 MiB, 60 were charged for the frame; the 20 left show that charging the kind took
        // nothing more from this bucket.
        EXPECT_EQ(limits.bytes.tokens, 20.0 * 1048576);
        EXPECT_EQ(limits.block_requests.tokens, 10);
        EXPECT_EQ(limits.address_requests.tokens, 2);
        EXPECT_EQ(limits.transactions.tokens, 200);
        EXPECT_EQ(limits.new_blocks.tokens, 20);
    }
}

}  // namespace
}  // namespace vorlen::p2p
