/*
 * Answers short questions about the running node by comparing its peers with the local chain, and
 * judges the clock from block time stamps. Queries that compare chains first copy the chain's
 * length and work, let the chain lock go, then hold the peer table's lock and, inside it, one
 * peer's sync lock at a time. Their answers are snapshots that may be out of date when used.
 * lock_chain announces each wait in chain_turns, which is what lets lock_chain_after_waiters give
 * way to others.
 */
#include "node/status.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "net/proxy.hpp"

namespace vorlen {
namespace {

// Whether a request sent at `requested_at` still lets the peer count.
bool request_recent(const std::optional<Clock::Instant>& requested_at, Clock::Instant now) {
    // A peer with no request time recorded passes. Otherwise the age is cut to whole milliseconds
    // and the limit itself still passes: 120000 ms counts, 120001 ms does not.
    if (!requested_at) return true;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *requested_at) <=
           kBlockRequestTimeLimit;
}

bool counted_outbound(const p2p::Peer& peer) { return peer.outbound && !peer.own_tx_route; }

struct LocalChain {
    std::uint64_t length = 0;
    Work work = 0;
};

// Returns plain numbers, so the chain lock is gone before the caller takes the peer table's lock.
LocalChain read_local_chain(Node& node) {
    auto held = lock_chain(node);
    return {held->blocks.size(), held->total_work};
}

std::int64_t clamp_to_i64(__int128 value) {
    constexpr __int128 low = std::numeric_limits<std::int64_t>::min();
    constexpr __int128 high = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(value, low, high));
}

}  // namespace

// The wait is announced before blocking. `entered` is destroyed only after the return value
// exists, so turns.entered() runs once the lock is held, and also if taking it throws; without
// that the waiter count would stay too high.
Guarded<Chain>::Lock lock_chain(Node& node) {
    node.chain_turns.waiting();
    struct Entered {
        ChainTurns& turns;
        ~Entered() { turns.entered(); }
    } entered{node.chain_turns};
    return node.chain.lock();
}

Guarded<Chain>::Lock lock_chain_after_waiters(Node& node) {
    lock_order::check_none_held("letting the chain's waiters in");
    node.chain_turns.let_waiters_in(kChainTurnLimit);
    return lock_chain(node);
}

// Two independent signs are tried: reports of blocks from the future, then the median offset of
// recent samples. The caller keeps `clock_check` locked, since the reports are erased in place.
ClockVerdict clock_verdict(ClockCheck& clock_check, std::uint64_t now_unix, Clock::Instant now) {
    std::erase_if(clock_check.future_reports, [&](const auto& item) {
        return now - item.second.arrived >= kFutureReportLifetime;
    });
    if (clock_check.future_reports.size() >= 3) {
        // Three reports are not enough when one peer sent them all; they must come from at least
        // two different peers.
        std::set<std::uint64_t> reporters;
        for (const auto& [id, report] : clock_check.future_reports) reporters.insert(report.peer_id);
        if (reporters.size() >= 2) return ClockVerdict::Behind;
    }
    std::vector<std::int64_t> offsets;
    for (const ClockSample& sample : clock_check.samples) {
        const auto age = now - sample.arrived;
        if (age >= kClockSampleLifetime) continue;
        // The arrival time is worked back from the present clock reading, so correcting the clock
        // also corrects old samples. With now_unix 1000, an age of 30 s and a time stamp of 1100,
        // arrival is 970 and the offset 130.
        const auto age_seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
        // The time stamp is the block's own claim: any value, so the difference is taken wide.
        const __int128 arrived_unix = static_cast<__int128>(now_unix) - age_seconds;
        offsets.push_back(clamp_to_i64(static_cast<__int128>(sample.timestamp) - arrived_unix));
    }
    if (offsets.size() < 5) return ClockVerdict::None;
    std::sort(offsets.begin(), offsets.end());
    // With an even count this is the upper of the two middle values: of six sorted offsets, the
    // one at index 3.
    const std::int64_t median = offsets[offsets.size() / 2];
    // Positive offsets mean blocks carry later times than this clock, so the clock is behind. The
    // limits are exclusive and uneven: 90 and -120 still give no verdict.
    if (median > 90) return ClockVerdict::Behind;
    if (median < -120) return ClockVerdict::Ahead;
    return ClockVerdict::None;
}

std::size_t Node::count_outbound_peers() {
    auto held = peers.lock();
    return static_cast<std::size_t>(std::count_if(held->begin(), held->end(), [](const auto& item) {
        return item.second->chosen_by_us() && !item.second->own_tx_route;
    }));
}

std::size_t Node::count_ordinary_peers() {
    auto held = peers.lock();
    return static_cast<std::size_t>(std::count_if(
        held->begin(), held->end(), [](const auto& item) { return !item.second->own_tx_route; }));
}

std::size_t Node::count_route_peers() {
    // The set is copied and its lock released within this statement, before the peer table is
    // locked.
    const std::set<std::uint64_t> redundant = *redundant_route_peers.lock();
    auto held = peers.lock();
    return static_cast<std::size_t>(
        std::count_if(held->begin(), held->end(), [&](const auto& item) {
            return item.second->anonymous && !redundant.contains(item.first);
        }));
}

std::size_t Node::count_synced_peers() {
    const LocalChain local = read_local_chain(*this);
    const Clock::Instant now = clock.now();
    auto held = peers.lock();
    std::size_t count = 0;
    for (const auto& [id, peer] : *held) {
        if (!counted_outbound(*peer)) continue;
        auto sync = peer->sync.lock();
        if (sync->height == 0 || sync->unproven) continue;
        // A peer with more work than ours still counts while its block request is recent, because
        // the blocks may yet arrive; once the request is too old, only a peer with no more work
        // than ours counts.
        if (sync->cumulative_difficulty <= local.work || request_recent(sync->requested_at, now))
            ++count;
    }
    return count;
}

std::uint64_t Node::blocks_behind() {
    const LocalChain local = read_local_chain(*this);
    const Clock::Instant now = clock.now();
    std::optional<std::uint64_t> best;
    {
        auto held = peers.lock();
        for (const auto& [id, peer] : *held) {
            if (!counted_outbound(*peer)) continue;
            auto sync = peer->sync.lock();
            const bool ahead = sync->height != 0 && sync->cumulative_difficulty > local.work &&
                               !sync->unproven && request_recent(sync->requested_at, now);
            if (ahead) best = std::max(best.value_or(0), sync->height);
        }
    }
    // More work does not imply more blocks. A best height of 105 against 100 local blocks gives 5;
    // a best height of 98 gives 0 instead of wrapping round below zero.
    if (!best || *best <= local.length) return 0;
    return *best - local.length;
}

// Unlike blocks_behind this includes peers that connected to us, and asks for both a greater
// height and more work.
std::size_t Node::count_peers_ahead() {
    const LocalChain local = read_local_chain(*this);
    const Clock::Instant now = clock.now();
    auto held = peers.lock();
    std::size_t count = 0;
    for (const auto& [id, peer] : *held) {
        // A dedicated route is never synced from, so its chain says nothing of this one's.
        if (peer->own_tx_route) continue;
        auto sync = peer->sync.lock();
        if (sync->height > local.length && sync->cumulative_difficulty > local.work &&
            !sync->unproven && request_recent(sync->requested_at, now))
            ++count;
    }
    return count;
}

ClockVerdict Node::clock_warning() {
    auto held = clock_check.lock();
    return clock_verdict(*held, clock.unix_now(), clock.now());
}

bool Node::own_tx_waiting(const Hash32& id) {
    auto held = relay.lock();
    // Both are needed: an id in `waiting` without its stem pool entry is not reported as waiting.
    return held->waiting.contains(id) && held->stem_pool.contains(id);
}

std::pair<std::uint64_t, std::uint64_t> Node::mining_counts() {
    return {mined_accepted.load(), mined_rejected.load()};
}

bool Node::is_mining() { return mining_on.load(); }

std::optional<std::string> Node::mining_stopped_reason() { return *mining_stop_reason.lock(); }

std::uint64_t Node::route_candidate_count() { return route_candidates.load(); }

std::vector<SocketAddress> Node::peer_wallet_interfaces() {
    // The book's flag never changes after start, so it is read once, outside the peer table.
    const bool allow_private = main_book.lock()->allow_private();
    std::vector<SocketAddress> found;
    {
        auto held = peers.lock();
        for (const auto& [id, peer] : *held) {
            if (peer->anonymous || peer->wallet_port == 0 || !peer->connection_ip) continue;
            const SocketAddress address(*peer->connection_ip, peer->wallet_port);
            if (allow_private || is_public_address(address)) found.push_back(address);
        }
    }
    // Sorting brings equal addresses together, which std::unique needs to drop peers that share an
    // IP address and wallet port.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace vorlen
