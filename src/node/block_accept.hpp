// The node's one way of adding a block: for announced blocks, blocks of a sync answer and the
// node's own mined blocks. After the chain took or refused the block, this puts the transactions
// of undone blocks back into circulation, keeps the clock samples, logs, credits the sender and
// relays the block.
#pragma once

#include <chrono>
#include <cstdint>

#include "chain/chain.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "util/error.hpp"

namespace vorlen {

// A returned own payment goes back into the stem pool with this much time before its deadline.
inline constexpr std::chrono::seconds kReturnedStemDeadline{80};
// The clock warning is given at most this often.
inline constexpr std::chrono::seconds kClockWarningInterval{600};

// `peer_id` counts only with `from_peer`; `announced` is set for a NewBlock and a mined block,
// clear for a block of a Blocks answer. A rejection is the chain's error, unchanged.
Result<AddOutcome> accept_block(Node& node, Block block, bool from_peer, std::uint64_t peer_id,
                                bool announced);

}  // namespace vorlen
