// Per-peer budgets of the reader loop: one for bytes and one per message kind. The rules are pure
// functions of the limits, the kind, the frame size and the time, so that the loop only carries
// out their verdicts (sleep, drop, penalise) and the rules can be checked on their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "p2p/p2p_wire.hpp"
#include "util/clock.hpp"

namespace vorlen::p2p {

struct TokenBucket {
    double tokens = 0;  // may fall below zero where debt is allowed
    double rate = 0;    // tokens added per second
    double capacity = 0;
    Clock::Instant last{};

    void refill(Clock::Instant now) {
        const double elapsed = std::max(0.0, seconds_between(last, now));
        tokens = std::min(tokens + elapsed * rate, capacity);
        last = now;
    }
};

struct RateLimits {
    TokenBucket bytes;             // every frame
    TokenBucket block_requests;    // GetBlocks
    TokenBucket address_requests;  // GetPeers
    TokenBucket transactions;      // FluffTx and StemTx together
    TokenBucket new_blocks;        // NewBlock
    // Announcements excused for the time our reader spent on this peer's sync answers: the
    // frames that came meanwhile waited in the socket, and are judged as if read as they came.
    // What is left lapses once the reader has read all that waited.
    double excused_new_blocks = 0;
    double excused_transactions = 0;
};

// A receiver takes this many NewBlock at once, then this many a second; each one past that
// costs the sender kSurplusPenalty.
inline constexpr double kNewBlockBurst = 20;
inline constexpr double kNewBlockRate = 2;
// What this node sends one peer: half the peer's budget, so that neither a clock that runs a
// little apart nor a bucket that started a little later over there lets a frame arrive past it.
inline constexpr double kAnnouncementBurst = kNewBlockBurst / 2;
inline constexpr double kAnnouncementRate = kNewBlockRate / 2;

inline constexpr std::chrono::seconds kBytesWaitLimit{30};
inline constexpr std::chrono::seconds kBlockRequestWaitLimit{5};
inline constexpr std::uint32_t kSurplusPenalty = 5;
inline constexpr const char* kSurplusReason = "too many messages";

// Every bucket full, last refilled at `now`.
RateLimits new_peer_rate_limits(Clock::Instant now);

// The budget of NewBlock this node sends one peer, full, last refilled at `now`.
TokenBucket new_announcement_budget(Clock::Instant now);

// Charges a frame of `frame_size` bytes (payload and length) to the bytes bucket, which may go
// into debt; gives the wait that repays the debt, at most 30 s, or zero.
Clock::Duration charge_frame_bytes(RateLimits& limits, std::uint64_t frame_size,
                                   Clock::Instant now);

struct KindVerdict {
    enum class Action { handle, sleep_then_handle, drop, penalize_and_drop };
    Action action = Action::handle;
    Clock::Duration sleep{};  // for sleep_then_handle
};

// The rule of the message's own kind, applied at `now` (after any bytes wait). A surplus
// announcement that an excuse covers is handled.
KindVerdict charge_message_kind(RateLimits& limits, const Message& message, Clock::Instant now);

// The reader spent the time from `from` to `to` on one of the peer's sync answers: the buckets of
// announcements earn what their capacity kept them from refilling meanwhile.
void excuse_busy_reader(RateLimits& limits, Clock::Instant from, Clock::Instant to);
// The reader has read every frame that waited while it was busy.
void end_excuse(RateLimits& limits);
bool has_excuse(const RateLimits& limits);

}  // namespace vorlen::p2p
