// The records that follow each of the user's own payments as it goes out: who it went to, when
// it is tried again, and whether it has reached the network. RelayState::forget_tx and
// RelayState::waits_for_route, declared with the relay state, live here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "crypto/hash.hpp"
#include "net/proxy.hpp"
#include "node/node.hpp"

namespace vorlen {

// The pause between private tries doubles from the first back-off up to this.
inline constexpr std::chrono::seconds kOwnPaymentBackOffCap{1800};

// While any proxy slot is set, or Tor failed to start, own payments leave only through a route.
bool private_route_required(const ProxySettings& settings);

// Notes that the transaction went to `peer_ids`; `fluffed` when it went out publicly (a FluffTx
// to ordinary peers), which ends the tries. Takes the relay, chain and announce-time locks one
// after another, so none may be held by the caller.
void own_tx_sent_to(Node& node, const Hash32& id, const std::vector<std::uint64_t>& peer_ids,
                    bool fluffed);

}  // namespace vorlen
