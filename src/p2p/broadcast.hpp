// One message to every ordinary peer, encoded once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/p2p_wire.hpp"
#include "p2p/peer.hpp"
#include "p2p/peer_layer.hpp"
#include "util/error.hpp"

namespace vorlen::p2p {

// Every peer that is not a route for our own transactions and not `excluded`, in the map's order.
std::vector<std::shared_ptr<Peer>> collect_broadcast_targets(const PeerMap& peers,
                                                             std::optional<std::uint64_t> excluded);

// Fails only when the message cannot be encoded. A target that does not take the frame is shut
// down, so that its own thread removes it; the other targets still get the frame.
Result<void> broadcast_message(PeerLayer& node, const Message& message,
                               std::optional<std::uint64_t> excluded);

}  // namespace vorlen::p2p
