// Stand-ins for the relay and own-payment steps that block acceptance hands returned
// transactions to. Each is called where the real one belongs and does nothing until the relay
// and the own payments are wired in; fluff_to_peers then reaches no peer.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"

namespace vorlen {

// The ids of the peers the transaction went to.
inline std::vector<std::uint64_t> fluff_to_peers(Node&, const Transaction&, bool /*from_peer*/,
                                                 std::uint64_t /*peer_id*/) {
    return {};
}
inline void wait_and_send_own(Node&, const Transaction&) {}
inline void own_tx_sent_to(Node&, const Hash32&, const std::vector<std::uint64_t>&,
                           bool /*fluffed*/) {}
inline void save_unsent_list(Node&) {}

}  // namespace vorlen
