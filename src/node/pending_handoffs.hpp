// Stand-ins for the own-payment steps that block acceptance and message handling hand
// transactions to. Each is called where the real one belongs and does nothing until the own
// payments are wired in.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "node/relay_state.hpp"

namespace vorlen {

inline void wait_and_send_own(Node&, const Transaction&) {}
inline void own_tx_sent_to(Node&, const Hash32&, const std::vector<std::uint64_t>&,
                           bool /*fluffed*/) {}
inline void RelayState::forget_tx(const Hash32&) {}
inline void save_unsent_list(Node&) {}

}  // namespace vorlen
