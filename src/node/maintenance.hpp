// The node's upkeep thread. Every 5 s one tick keeps the pool files, the own payments and the
// stem pool, the unsent list, the outbound connections, the bans and the peer list in order;
// some duties run only every 12th tick (a minute) or every 24th (two minutes).
//
// A tick takes the node's locks one at a time; the only nesting is the retry of an unsaved
// unsent list (saved_unsent, then relay). Nothing is written to a peer while a node lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "crypto/random_source.hpp"
#include "node/connection_upkeep.hpp"
#include "node/node.hpp"
#include "util/clock.hpp"
#include "util/network.hpp"

namespace vorlen {

inline constexpr std::chrono::seconds kMaintenanceTick{5};
inline constexpr std::uint64_t kMinuteTicks = 12;
inline constexpr std::uint64_t kReannounceTicks = 24;

// What the loop keeps between ticks.
struct MaintenanceState {
    Network network = Network::Main;
    std::uint64_t tick = 0;  // the first tick is tick 1
    Clock::Instant collection_deadline{};
};

// Random waits of the loop in seconds: as drawn on the public networks, a sixtieth (at least 1 s)
// on the private test chain, whose nodes run a minute's work in a second.
std::uint64_t scale_delay(Network network, std::uint64_t seconds);

// Whole seconds drawn uniformly from [low, high], both ends included. A draw of 0 gives `low`,
// a draw of high − low gives `high`.
std::uint64_t uniform_seconds(RandomSource& random, std::uint64_t low, std::uint64_t high);

// The loop's start: the network, tick 0 and the first address-collection deadline.
MaintenanceState maintenance_start(Node& node);

// One pass of upkeep, without the wait before it.
void maintenance_tick(Node& node, MaintenanceState& state,
                      const Connectors& connectors = real_connectors());

// Waits 5 s, ticks, and again, until `stop` is requested (which only node_stop does).
void maintenance_loop(Node& node, std::stop_token stop);
void maintenance_thread(const std::shared_ptr<Node>& node, std::stop_token stop);
// Starts maintenance_thread on "maintenance" among the node's threads; false when it could not.
bool start_maintenance(const std::shared_ptr<Node>& node);

}  // namespace vorlen
