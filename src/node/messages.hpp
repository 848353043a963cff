// What the node does with each message a peer sends: it serves and takes blocks and addresses,
// passes transactions to the pool and the relay, keeps the records of the user's own payments in
// step when their public copy comes back, and penalises peers whose blocks or transactions break
// the rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "chain/pool.hpp"
#include "chain/refusal.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "p2p/p2p_wire.hpp"
#include "p2p/peer.hpp"
#include "util/error.hpp"

namespace vorlen {

// Points for what no honest peer sends.
inline constexpr std::uint32_t kUnaskedBlocksPoints = 5;
inline constexpr std::uint32_t kBadTransactionPoints = 10;
inline constexpr std::uint32_t kBadBlockPoints = 25;
// A GetBlocks is looked up by its first ids only; see serve_get_blocks.
inline constexpr std::size_t kLocatorIdLimit = 512;

// Addresses in our answer to GetPeers at most.
inline constexpr std::size_t kSharedAddressLimit = 100;

// Fails only when an answer or a follow-up request cannot be written, which ends the connection.
Result<void> handle_message(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                            const p2p::Message& message);

// Offers a copy of a checked transaction to the pool and, once it is in, announces it to the
// ordinary peers (all but `peer_id` when it came from that peer). Gives the ids of the peers it
// went to, or the pool's refusal.
Result<std::vector<std::uint64_t>> pool_and_relay(Node& node, const Transaction& tx,
                                                  const Hash32& id, const RingCheck& check,
                                                  bool from_peer, std::uint64_t peer_id);

// A rejection that says nothing about the sender: a time stamp ahead of this computer's clock,
// or chain files this computer cannot write.
bool is_harmless_block_error(const Error& error);

// What the sender of a refused block or transaction loses, by the refusal's kind.
std::uint32_t block_refusal_points(BlockRefusal kind);
std::uint32_t tx_refusal_points(TxRefusal kind);

}  // namespace vorlen
