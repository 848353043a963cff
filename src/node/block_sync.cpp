/*
 * Runs the catch-up with one peer as a cycle of request, answer and next request. sync_from_peer
 * sends the first request; handle_blocks_answer passes each block of the answer to accept_block,
 * records the peer's best block through update_peer_best, and asks again from the last block taken
 * if at least one was new. The chain lock is held only to copy what a step needs and is released
 * before a peer's sync lock is taken or a request goes out.
 */
#include "node/block_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "ledger/ids.hpp"
#include "node/block_accept.hpp"
#include "node/messages.hpp"
#include "node/status.hpp"
#include "p2p/broadcast.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"

namespace vorlen {

bool answer_has_room(std::uint64_t total, std::uint64_t size_limit) {
    // With a limit of 300000 the reserve is half the budget, 2097152, so an answer of 2097152
    // bytes has room and one of 2097153 has not. The saturating sum keeps a huge total from
    // wrapping round to a small one.
    return saturating_add(total, std::max(kAnswerByteBudget / 2, size_limit)) <= kAnswerByteBudget;
}

Result<void> sync_from_peer(Node& node, const std::shared_ptr<p2p::Peer>& peer) {
    std::uint64_t length = 0;
    Work work = 0;
    std::vector<Hash32> locator;
    {
        auto chain = lock_chain(node);
        length = chain->blocks.size();
        work = chain->total_work;
        locator = chain->locator(chain->block_ids.back());
    }
    if (length >= peer->pruned_below)
        return peer->request_blocks(std::move(locator), work, node.clock.now());
    // The peer no longer holds the blocks we need: after the time-out it stops making this node
    // look behind.
    auto sync = peer->sync.lock();
    // A start time already set stays, so that repeated calls cannot put the time-out off.
    if (work < sync->cumulative_difficulty && !sync->requested_at)
        sync->requested_at = node.clock.now();
    return {};
}

void update_peer_best(Node& node, p2p::Peer& peer, const std::optional<Hash32>& id, bool clear,
                      bool replace) {
    std::optional<BlockPosition> found;
    if (id) found = lock_chain(node)->find_block(*id);
    auto sync = peer.sync.lock();
    if (found) {
        if (replace || found->cumulative_work > sync->cumulative_difficulty) {
            sync->height = found->length;
            sync->cumulative_difficulty = found->cumulative_work;
        }
    } else if (replace) {
        sync->height = 0;
        sync->cumulative_difficulty = 0;
    }
    if (clear) sync->requested_at.reset();
}

Result<void> handle_blocks_answer(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                                  std::vector<Block> blocks) {
    peer->outstanding_block_requests.fetch_sub(1);
    bool room = false;
    // An empty answer leaves `room` false and `last` unset, so the peer's record and its running
    // wait stay as they are.
    if (!blocks.empty()) {
        std::uint64_t total = 0;
        for (const Block& block : blocks) total = saturating_add(total, block_size(block));
        std::uint64_t limit = 0;
        {
            auto chain = lock_chain(node);
            limit = chain->max_block_size(chain->blocks.size());
        }
        room = answer_has_room(total, limit);
    }

    std::uint64_t count = 0;
    bool progress = false;
    std::optional<Hash32> last;
    // A short answer ends at the peer's best block, which is then recorded even if it has less
    // work than the peer claimed.
    bool replace = room;
    for (Block& block : blocks) {
        // An answer may hold thousands of blocks, each with its proof of work to hash: a node
        // being stopped leaves the rest, so that quitting never waits for a whole answer.
        if (node.stop_source.stop_requested()) return {};
        // Taken before the block is moved into accept_block.
        const Hash32 id = block_id(block.header);
        if (last && block.header.prev != *last) {
            replace = true;
            break;
        }
        auto outcome = accept_block(node, std::move(block), true, peer->id, false);
        if (!outcome) {
            node.log_colored(LogTopic::Chain, colored_bold_red("rejected block") +
                                                  " from a peer: " + outcome.error().full_text());
            node.penalize_bad_block(peer, outcome.error());
            replace = !is_harmless_block_error(outcome.error());
            break;
        }
        // Known blocks advance `last` but not `count`: an answer of known blocks alone brings no
        // further request.
        if (std::holds_alternative<AddOutcome::AlreadyKnown>(outcome->value)) {
            last = id;
            continue;
        }
        if (std::holds_alternative<AddOutcome::UnknownParent>(outcome->value)) {
            replace = true;
            break;
        }
        ++count;
        last = id;
        // Blocks stored only on a side branch do not end the wait; the first one with another
        // outcome does.
        if (progress || !std::holds_alternative<AddOutcome::StoredAsSide>(outcome->value)) {
            peer->sync.lock()->unproven = false;
            progress = true;
        }
    }
    update_peer_best(node, *peer, last, progress, replace);
    // Past this point a block was counted, so `last` holds a value.
    if (count == 0) return {};

    node.log_colored(LogTopic::Chain, ConsoleText(fmt::format("downloaded {} blocks, height ", count)) +
                                          colored_number(node.chain_length() - 1));
    std::vector<Hash32> locator;
    Work work = 0;
    {
        auto chain = lock_chain(node);
        // The locator starts from the last block taken, not the own tip, so that a side branch is
        // continued.
        locator = chain->locator(*last);
        work = chain->total_work;
    }
    if (auto sent = peer->request_blocks(std::move(locator), work, node.clock.now()); !sent)
        return sent;
    Block tip = lock_chain(node)->tip();
    (void)p2p::broadcast_message(node, p2p::Message{p2p::NewBlock{std::move(tip)}}, peer->id);
    return {};
}

std::uint64_t Node::chain_length() { return lock_chain(*this)->blocks.size(); }

}  // namespace vorlen
