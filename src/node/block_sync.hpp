// Catching up with a peer that has a better chain: ask for the blocks after a locator of the
// own chain, take the answer block by block, and ask again from the last block taken until an
// answer brings nothing new. There is no sync thread: requests go out when a connection starts
// with a peer that claims more work, when an announced block has an unknown parent, and after
// every answer that brought a new block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "p2p/peer.hpp"
#include "util/error.hpp"

namespace vorlen {

// What one Blocks answer may hold; a GetBlocks is answered within it.
inline constexpr std::uint64_t kAnswerByteBudget = 4194304;

// Whether an answer of `total` bytes left room for one more block of `size_limit` (or half the
// budget, whichever is larger): then the peer had nothing more to send.
bool answer_has_room(std::uint64_t total, std::uint64_t size_limit);

// Asks the peer for the blocks after the local tip, unless it cannot serve them.
Result<void> sync_from_peer(Node& node, const std::shared_ptr<p2p::Peer>& peer);

// Records the block `id` as the peer's best when it is known here: always with `replace`,
// otherwise only when it has more work than recorded. With `replace` an unknown or missing id
// resets the record to nothing. `clear` ends the wait for a better chain.
void update_peer_best(Node& node, p2p::Peer& peer, const std::optional<Hash32>& id, bool clear,
                      bool replace);

// Takes an answer to one of our requests (the caller made sure one was outstanding). Fails only
// when the follow-up request cannot be sent.
Result<void> handle_blocks_answer(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                                  std::vector<Block> blocks);

}  // namespace vorlen
