/*
 * Sends one message to many peers. The message is encoded once, the targets are copied out of the
 * peer table under its lock, and the writes come after that lock is gone, so a slow peer does not
 * hold up the table. A NewBlock must first pass take_announcement_turn, which spends a token or
 * parks the frame in the peer; send_held_announcements later sends parked frames from the same
 * budget.
 */
#include "p2p/broadcast.hpp"

#include <utility>
#include <variant>

namespace vorlen::p2p {

std::vector<std::shared_ptr<Peer>> collect_broadcast_targets(
    const PeerMap& peers, std::optional<std::uint64_t> excluded) {
    std::vector<std::shared_ptr<Peer>> targets;
    // An empty `excluded` equals no id, so it leaves nobody out.
    for (const auto& [id, peer] : peers)
        if (!peer->own_tx_route && id != excluded) targets.push_back(peer);
    return targets;
}

Result<void> broadcast_message(PeerLayer& node, const Message& message,
                               std::optional<std::uint64_t> excluded) {
    auto encoded = encode_frame(message);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    // Shared, because several peers may hold this one frame after the call returns.
    const auto frame = std::make_shared<const Bytes>(std::move(*encoded));
    const bool announcement = std::holds_alternative<NewBlock>(message.value);
    std::vector<std::shared_ptr<Peer>> targets;
    {
        auto peers = node.peers.lock();
        targets = collect_broadcast_targets(*peers, excluded);
    }
    const Clock::Instant now = node.clock.now();
    for (const auto& target : targets) {
        if (announcement && !take_announcement_turn(*target, frame, now)) continue;
        // A failed write has shut the socket down already.
        (void)target->send_bytes(*frame);
    }
    return {};
}

bool take_announcement_turn(Peer& peer, const std::shared_ptr<const Bytes>& frame,
                            Clock::Instant now) {
    auto held = peer.announcements.lock();
    held->budget.refill(now);
    if (held->budget.tokens < 1) {
        held->held = frame;
        return false;
    }
    held->budget.tokens -= 1;
    // A parked older block must go, or it would be sent after this newer one.
    held->held.reset();
    return true;
}

void send_held_announcements(PeerLayer& node) {
    std::vector<std::shared_ptr<Peer>> peers;
    {
        auto table = node.peers.lock();
        for (const auto& [id, peer] : *table) peers.push_back(peer);
    }
    const Clock::Instant now = node.clock.now();
    for (const auto& peer : peers) {
        std::shared_ptr<const Bytes> frame;
        {
            auto held = peer->announcements.lock();
            if (!held->held) continue;
            held->budget.refill(now);
            if (held->budget.tokens < 1) continue;
            held->budget.tokens -= 1;
            // Taken out under the lock but sent after it, so a slow write does not block a thread
            // with a newer block.
            frame = std::move(held->held);
            held->held.reset();
        }
        (void)peer->send_bytes(*frame);
    }
}

}  // namespace vorlen::p2p
