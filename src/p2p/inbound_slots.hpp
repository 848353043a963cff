// Whether an inbound newcomer may stay once its greeting passed.
#pragma once

#include "net/socket.hpp"
#include "p2p/peer_layer.hpp"

namespace vorlen::p2p {

// Runs with `peers` held. For now every newcomer stays: the listener that brings inbound peers
// and the slot rules arrive together.
bool admit_inbound(PeerMap& peers, const IpAddress& ip);

}  // namespace vorlen::p2p
