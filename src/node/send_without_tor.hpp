// Sending the user's waiting own payments without Tor or I2P, once the user has agreed to show
// this computer's IP address to one directly connected peer. The consent covers only the
// payments that waited for a route at that moment and lasts for the node's life: it is kept in
// memory and never written down, so after a restart a payment still unsent needs a route again.
//
// Locks: taken one at a time; the chain lock is only tried, never waited for, and is never held
// together with the relay lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "crypto/hash.hpp"
#include "node/node.hpp"

namespace vorlen {

// A payment whose send failed is tried again this soon, by the maintenance loop.
inline constexpr std::chrono::seconds kNoTorRetryDeadline{20};

// Sends every own payment that now waits for a route as a stem message to the first stem
// destination of the epoch, and to nobody else. The number of payments written to it; 0 and no
// change at all when there is no such peer.
std::uint64_t send_own_transactions(Node& node);

// Sets the pool times of the payments to now and saves the pool when the chain lock is free at
// once; otherwise leaves them to the maintenance loop through `pool_time_refresh`.
void touch_or_defer_pool_times(Node& node, std::span<const Hash32> ids);

}  // namespace vorlen
