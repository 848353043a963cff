// Which of the node's dedicated Tor or I2P route connections own payments may use now. A route
// is only trusted once no direct connection attempt that could still show it to be a node this
// one reaches directly is under way: such a route would tie the payment to this computer's IP.
#pragma once

#include <memory>
#include <vector>

#include "node/node.hpp"
#include "p2p/peer.hpp"

namespace vorlen {

struct RoutePeerClasses {
    std::vector<std::shared_ptr<p2p::Peer>> settled;  // in the peer table's order
    bool some_unsettled = false;
};

// Takes the peer table and the leaf locks one at a time; none may be held by the caller.
RoutePeerClasses classify_route_peers(Node& node);

}  // namespace vorlen
