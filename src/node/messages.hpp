// What the node does with each message a peer sends: it serves and takes blocks here, and
// penalises peers whose blocks or transactions break the rules. Every other kind is left alone
// for now.
#pragma once

#include <cstddef>
#include <memory>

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

// Fails only when an answer or a follow-up request cannot be written, which ends the connection.
Result<void> handle_message(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                            const p2p::Message& message);

// A rejection that says nothing about the sender: a time stamp ahead of this computer's clock,
// or chain files this computer cannot write.
bool is_harmless_block_error(const Error& error);

}  // namespace vorlen
