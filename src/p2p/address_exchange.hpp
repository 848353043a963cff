// What the node learns from the listen addresses its inbound peers announce.
#pragma once

#include <cstdint>

#include "net/socket.hpp"
#include "p2p/peer_layer.hpp"

namespace vorlen::p2p {

// For now nothing is learned: the probes that verify an announced address come with the
// address exchange.
void learn_listen_address(PeerLayer& node, const SocketAddress& address, std::uint64_t nonce);

}  // namespace vorlen::p2p
