/*
 * Runs the node's periodic work on one thread: the loop sleeps for a tick, then maintenance_tick
 * does the frequent jobs and, at multiples of its counter, the rarer ones. MaintenanceState
 * carries the counter and the collection deadline from tick to tick; it is local to the loop and
 * needs no lock. The delay scaling and the random draw used for such deadlines are defined here
 * too.
 */
#include "node/maintenance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "node/own_upkeep.hpp"
#include "node/reannounce.hpp"
#include "node/status.hpp"
#include "node/unsent_list.hpp"
#include "p2p/ban.hpp"
#include "p2p/broadcast.hpp"
#include "util/log.hpp"

namespace vorlen {
namespace {

// Seconds before scaling, both ends included; on Regtest the first collection is due after 2 to 10
// s.
constexpr std::uint64_t kFirstCollectionLow = 120;
constexpr std::uint64_t kFirstCollectionHigh = 600;

void log_pool_save_error(Node& node, const Error& error) {
    node.log_colored(LogTopic::Chain,
                     colored_bold_red(fmt::format("cannot save pending transactions: {}",
                                                  error.full_text())));
}

// Saves the pool files when something changed; the chain lock is held throughout.
void save_pool_if_changed(Node& node, Chain& chain) {
    if (!chain.pool_dirty) return;
    if (auto saved = chain.save_mempool(); !saved) log_pool_save_error(node, saved.error());
}

// Own payments sent without Tor get a fresh pool time, so that they count as young again.
void refresh_pool_times(Node& node) {
    IdSet refresh;
    // Swapped out in one statement, so the relay lock is released before the chain lock is taken.
    // Ids added later wait for the next tick.
    std::swap(refresh, node.relay.lock()->pool_time_refresh);
    if (refresh.empty()) return;
    auto chain = lock_chain(node);
    for (const Hash32& id : refresh) chain->touch_pool_time(id);
    save_pool_if_changed(node, *chain);
}

void prune_bans(Node& node) {
    const bool changed = node.ban_list.lock()->prune(node.clock.unix_now());
    if (!changed) return;
    save_bans(node.ban_list, node.bans_path, [&node](LogTopic topic, const ConsoleText& text) {
        node.log_colored(topic, text);
    });
}

}  // namespace

std::uint64_t scale_delay(Network network, std::uint64_t seconds) {
    if (network != Network::Regtest) return seconds;
    // 120 s become 2 s; 30 s would become 0 and are raised to 1, so that a deadline still lies
    // ahead.
    return std::max<std::uint64_t>(seconds / 60, 1);
}

std::uint64_t uniform_seconds(RandomSource& random, std::uint64_t low, std::uint64_t high) {
    if (high <= low) return low;
    const std::uint64_t span = high - low;
    // For the full 64-bit range span + 1 would be 0, and the remainder below would divide by zero.
    if (span == std::numeric_limits<std::uint64_t>::max()) return low + random();
    const std::uint64_t count = span + 1;
    // Draws in the incomplete top block would favour the small values; they are drawn again.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % count;
    // If draws ended at 15 and `count` were 6, `limit` would be 12: a draw of 8 gives low + 2, a
    // draw of 13 is repeated.
    for (;;) {
        const std::uint64_t draw = random();
        if (draw < limit) return low + draw % count;
    }
}

MaintenanceState maintenance_start(Node& node) {
    MaintenanceState state;
    state.network = lock_chain(node)->network;
    state.tick = 0;
    const std::uint64_t first =
        uniform_seconds(node.random, kFirstCollectionLow, kFirstCollectionHigh);
    state.collection_deadline =
        node.clock.now() + std::chrono::seconds(scale_delay(state.network, first));
    return state;
}

void maintenance_tick(Node& node, MaintenanceState& state, const Connectors& connectors) {
    // Counted up first, so the minute jobs wait for a full minute of ticks instead of running at
    // the start.
    ++state.tick;
    const bool minute = state.tick % kMinuteTicks == 0;

    refresh_pool_times(node);
    confirm_own_payments(node);
    fire_stem_deadlines(node);
    keep_unsent_list_saved(node);
    if (minute) expire_pool_payments(node);
    if (state.tick % kReannounceTicks == 0) reannounce_pending(node);
    keep_connections(node, state.network, state.collection_deadline, connectors);
    // The newest tip that a peer's announcement budget held back.
    p2p::send_held_announcements(node);

    if (!minute) return;
    warn_held_payments(node);
    prune_bans(node);
    {
        auto chain = lock_chain(node);
        // Writes what other jobs changed; refresh_pool_times saves only when it had ids to
        // refresh.
        save_pool_if_changed(node, *chain);
    }
    minute_connection_upkeep(node, state.network, connectors);
}

void maintenance_loop(Node& node, std::stop_token stop) {
    MaintenanceState state = maintenance_start(node);
    while (node.clock.sleep_for(kMaintenanceTick, stop)) maintenance_tick(node, state);
}

void maintenance_thread(const std::shared_ptr<Node>& node, std::stop_token stop) {
    maintenance_loop(*node, std::move(stop));
}

bool start_maintenance(const std::shared_ptr<Node>& node) {
    // The thread's function holds a shared pointer, which keeps the node alive while the loop
    // runs.
    return node->threads.spawn("maintenance", [node](std::stop_token stop) {
        maintenance_thread(node, std::move(stop));
    });
}

}  // namespace vorlen
