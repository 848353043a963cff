#include "node/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ledger/ids.hpp"
#include "node/block_accept.hpp"
#include "node/block_sync.hpp"
#include "node/status.hpp"
#include "p2p/penalty.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace vorlen {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return text.find(phrase) != text.npos; });
}

// The locator is read as received, but only its first ids are looked up: our own locators hold
// well under a hundred, one match is enough, and every id costs a lookup under the chain lock.
// Only a side branch of more than this many blocks unknown here changes the answer, which then
// starts at height 1, as for a locator we do not know at all.
Result<void> serve_get_blocks(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                              const p2p::GetBlocks& request) {
    const std::size_t used = std::min(request.ids.size(), kLocatorIdLimit);
    std::vector<Block> blocks;
    {
        auto chain = lock_chain(node);
        blocks = chain->blocks_after_locator(std::span(request.ids.data(), used), kAnswerByteBudget);
    }
    return peer->send_message(p2p::Message{p2p::Blocks{std::move(blocks)}});
}

Result<void> take_new_block(Node& node, const std::shared_ptr<p2p::Peer>& peer, Block block) {
    const Hash32 id = block_id(block.header);
    auto outcome = accept_block(node, std::move(block), true, peer->id, true);
    if (!outcome) {
        node.log_colored(LogTopic::Chain, colored_bold_red("rejected block") + " " +
                                              colored_label(hex_encode(id)) + " from a peer: " +
                                              outcome.error().full_text());
        node.penalize_bad_block(peer, outcome.error());
        return {};
    }
    if (std::holds_alternative<AddOutcome::UnknownParent>(outcome->value))
        return sync_from_peer(node, peer);
    update_peer_best(node, *peer, id, false, false);
    if (std::holds_alternative<AddOutcome::Extended>(outcome->value) ||
        std::holds_alternative<AddOutcome::Switched>(outcome->value)) {
        const Work work = lock_chain(node)->total_work;
        auto sync = peer->sync.lock();
        if (work >= sync->cumulative_difficulty) sync->unproven = false;
    }
    return {};
}

}  // namespace

Result<void> handle_message(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                            const p2p::Message& message) {
    if (peer->own_tx_route) {
        // A route for our own transactions learns nothing of our chain and teaches us nothing.
        if (std::holds_alternative<p2p::GetBlocks>(message.value))
            return peer->send_message(p2p::Message{p2p::Blocks{}});
        return {};
    }
    if (const auto* request = std::get_if<p2p::GetBlocks>(&message.value))
        return serve_get_blocks(node, peer, *request);
    if (const auto* answer = std::get_if<p2p::Blocks>(&message.value)) {
        if (peer->outstanding_block_requests.load() == 0) {
            p2p::penalize_peer(node, peer, kUnaskedBlocksPoints, "blocks nobody asked for");
            return {};
        }
        return handle_blocks_answer(node, peer, answer->blocks);
    }
    if (const auto* announced = std::get_if<p2p::NewBlock>(&message.value))
        return take_new_block(node, peer, announced->block);
    return {};
}

bool is_harmless_block_error(const Error& error) {
    return contains_any(error.full_text(), {"timestamp too far in the future",
                                            "the chain files on this computer cannot be written"});
}

void Node::penalize_bad_block(const std::shared_ptr<p2p::Peer>& peer, const Error& error) {
    const std::string text = error.full_text();
    if (contains_any(text, {"branches off more than", "timestamp too far in the future",
                            "block contradicts checkpoint",
                            "the chain files on this computer cannot be written"}))
        return;
    p2p::penalize_peer(*this, peer, kBadBlockPoints, fmt::format("invalid block: {}", text));
}

void Node::penalize_bad_transaction(const std::shared_ptr<p2p::Peer>& peer, const Error& error) {
    const std::string text = error.full_text();
    if (contains_any(text, {"transaction pool is full"})) return;
    p2p::penalize_peer(*this, peer, kBadTransactionPoints,
                       fmt::format("invalid transaction: {}", text));
}

}  // namespace vorlen
