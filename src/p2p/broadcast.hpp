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
// down, so that its own thread removes it; the other targets still get the frame. A NewBlock
// goes only to the targets whose announcement budget allows it; to the others it is held, as
// the newest, until it does.
Result<void> broadcast_message(PeerLayer& node, const Message& message,
                               std::optional<std::uint64_t> excluded);

// Whether `frame`, a NewBlock, may go to the peer at `now`: spends one of the peer's budget, or
// keeps the frame as the peer's held announcement (replacing an older one).
bool take_announcement_turn(Peer& peer, const std::shared_ptr<const Bytes>& frame,
                            Clock::Instant now);

// Sends every peer its held announcement once its budget allows; the maintenance loop calls it.
void send_held_announcements(PeerLayer& node);

}  // namespace vorlen::p2p
