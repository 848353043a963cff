// Stand-ins for the relay steps that block acceptance and the own payments hand transactions
// to. Each is called where the real one belongs and does as little as it can until the relay is
// wired in: fluffing reaches no peer, the stem peer is the first ordinary outbound peer, and the
// ring check is left to the pool, which repeats it in full for a check made at no chain length.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "chain/pool.hpp"
#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"

namespace vorlen {

// The ids of the peers the transaction went to.
inline std::vector<std::uint64_t> fluff_to_peers(Node&, const Transaction&, bool /*from_peer*/,
                                                 std::uint64_t /*peer_id*/) {
    return {};
}
inline std::vector<std::uint64_t> fluff_broadcast(Node&, const Transaction&,
                                                  const std::vector<std::shared_ptr<p2p::Peer>>&) {
    return {};
}
inline std::shared_ptr<p2p::Peer> pick_stem_peer(Node& node, std::optional<std::uint64_t>) {
    auto peers = node.peers.lock();
    for (const auto& [id, peer] : *peers)
        if (peer->outbound && !peer->anonymous && !peer->own_tx_route) return peer;
    return nullptr;
}
inline Result<RingCheck> preverify_transaction(Node&, const Transaction&) { return RingCheck{}; }

}  // namespace vorlen
