// Stand-ins for the transaction checks, the relay and the own-payment steps that block
// acceptance and message handling hand transactions to. Each is called where the real one
// belongs and does nothing until the relay and the own payments are wired in: fluff_to_peers
// then reaches no peer, stem_relay sends nothing, and preverify_transaction takes no
// transaction from outside; its refusal names the full pool, so that the senders lose no points.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/pool.hpp"
#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "node/relay_state.hpp"
#include "util/error.hpp"

namespace vorlen {

inline Result<RingCheck> preverify_transaction(Node&, const Transaction&) {
    return fail("transactions from outside are not taken yet: transaction pool is full");
}
inline void stem_relay(Node&, Transaction, std::uint64_t /*sender*/) {}
// The ids of the peers the transaction went to.
inline std::vector<std::uint64_t> fluff_to_peers(Node&, const Transaction&, bool /*from_peer*/,
                                                 std::uint64_t /*peer_id*/) {
    return {};
}
inline void wait_and_send_own(Node&, const Transaction&) {}
inline void own_tx_sent_to(Node&, const Hash32&, const std::vector<std::uint64_t>&,
                           bool /*fluffed*/) {}
inline void RelayState::forget_tx(const Hash32&) {}
inline void save_unsent_list(Node&) {}

}  // namespace vorlen
