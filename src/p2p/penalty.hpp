// Penalty points for a misbehaving peer, and the ban that follows at 100.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "p2p/peer.hpp"
#include "p2p/peer_layer.hpp"

namespace vorlen::p2p {

// A peer that cannot be scored (no IP, a route for our own transactions, or loopback behind a
// proxy or Tor) is only disconnected. Otherwise its IP gets the points; when that bans it, the
// IP leaves the main book, "bans.txt" is rewritten and every connection from it except routes is
// shut down. The locks are taken one after another, never two at once.
void penalize_peer(PeerLayer& node, const std::shared_ptr<Peer>& peer, std::uint32_t points,
                   std::string_view reason);

}  // namespace vorlen::p2p
