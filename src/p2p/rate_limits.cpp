/*
 * Keeps a peer's token buckets: a charge refills the bucket for the time passed, takes tokens and
 * answers with a wait or a verdict. Bytes and block requests may run into debt and cost the sender
 * time, while address requests and announcements are refused once less than one token is left.
 * Announcements can also draw on an excuse, which excuse_busy_reader fills and end_excuse wipes.
 */
#include "p2p/rate_limits.hpp"

#include <variant>

namespace vorlen::p2p {
namespace {

TokenBucket full_bucket(double capacity, double rate, Clock::Instant now) {
    return TokenBucket{capacity, rate, capacity, now};
}

// Time until the refill brings a negative balance back to zero: a byte debt of 16777216 at 8388608
// a second gives 2 s. The limit is compared before the cast, so a huge debt cannot overflow the
// integer duration. Debt beyond the limit stays in the bucket.
Clock::Duration debt_wait(const TokenBucket& bucket, std::chrono::seconds limit) {
    if (bucket.tokens >= 0) return Clock::Duration::zero();
    const std::chrono::duration<double> wait(-bucket.tokens / bucket.rate);
    if (wait >= limit) return limit;
    return std::chrono::duration_cast<Clock::Duration>(wait);
}

// Takes one token when there is one.
bool take_one(TokenBucket& bucket, Clock::Instant now) {
    bucket.refill(now);
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

// Takes one token, or else one excused announcement.
bool take_one_or_excused(TokenBucket& bucket, double& excused, Clock::Instant now) {
    if (take_one(bucket, now)) return true;
    if (excused < 1) return false;
    excused -= 1;
    return true;
}

}  // namespace

RateLimits new_peer_rate_limits(Clock::Instant now) {
    return RateLimits{
        .bytes = full_bucket(83886080.0, 8388608.0, now),
        .block_requests = full_bucket(10, 2, now),
        .address_requests = full_bucket(2, 1.0 / 30.0, now),
        .transactions = full_bucket(200, 20, now),
        .new_blocks = full_bucket(kNewBlockBurst, kNewBlockRate, now),
    };
}

TokenBucket new_announcement_budget(Clock::Instant now) {
    return full_bucket(kAnnouncementBurst, kAnnouncementRate, now);
}

Clock::Duration charge_frame_bytes(RateLimits& limits, std::uint64_t frame_size,
                                   Clock::Instant now) {
    limits.bytes.refill(now);
    limits.bytes.tokens -= static_cast<double>(frame_size);
    return debt_wait(limits.bytes, kBytesWaitLimit);
}

KindVerdict charge_message_kind(RateLimits& limits, const Message& message, Clock::Instant now) {
    using Action = KindVerdict::Action;
    const auto& value = message.value;
    if (std::holds_alternative<GetBlocks>(value)) {
        // The token is taken even when none is left: of a full bucket ten requests at once pass,
        // and the eleventh leaves -1 and waits 0.5 s.
        limits.block_requests.refill(now);
        limits.block_requests.tokens -= 1;
        const auto wait = debt_wait(limits.block_requests, kBlockRequestWaitLimit);
        if (wait == Clock::Duration::zero()) return {Action::handle, {}};
        return {Action::sleep_then_handle, wait};
    }
    if (std::holds_alternative<GetPeers>(value))
        return {take_one(limits.address_requests, now) ? Action::handle : Action::drop, {}};
    if (std::holds_alternative<FluffTx>(value) || std::holds_alternative<StemTx>(value))
        return {take_one_or_excused(limits.transactions, limits.excused_transactions, now)
                    ? Action::handle
                    : Action::penalize_and_drop,
                {}};
    if (std::holds_alternative<NewBlock>(value))
        return {take_one_or_excused(limits.new_blocks, limits.excused_new_blocks, now)
                    ? Action::handle
                    : Action::penalize_and_drop,
                {}};
    return {Action::handle, {}};
}

void excuse_busy_reader(RateLimits& limits, Clock::Instant from, Clock::Instant to) {
    const double seconds = std::max(0.0, seconds_between(from, to));
    const auto excuse = [&](TokenBucket& bucket, double& excused) {
        // Refilling only up to `from` lets the next refill still credit the busy time up to
        // capacity, so just the overflow is excused. With 15 of 20 tokens at 2 a second and 10 s
        // busy, that is 15 + 20 - 20 = 15.
        bucket.refill(from);
        excused += std::max(0.0, bucket.tokens + seconds * bucket.rate - bucket.capacity);
    };
    excuse(limits.new_blocks, limits.excused_new_blocks);
    excuse(limits.transactions, limits.excused_transactions);
}

void end_excuse(RateLimits& limits) {
    limits.excused_new_blocks = 0;
    limits.excused_transactions = 0;
}

bool has_excuse(const RateLimits& limits) {
    return limits.excused_new_blocks > 0 || limits.excused_transactions > 0;
}

}  // namespace vorlen::p2p
