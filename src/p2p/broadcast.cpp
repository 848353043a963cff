#include "p2p/broadcast.hpp"

namespace vorlen::p2p {

std::vector<std::shared_ptr<Peer>> collect_broadcast_targets(
    const PeerMap& peers, std::optional<std::uint64_t> excluded) {
    std::vector<std::shared_ptr<Peer>> targets;
    for (const auto& [id, peer] : peers)
        if (!peer->own_tx_route && id != excluded) targets.push_back(peer);
    return targets;
}

Result<void> broadcast_message(PeerLayer& node, const Message& message,
                               std::optional<std::uint64_t> excluded) {
    auto frame = encode_frame(message);
    if (!frame) return std::unexpected(std::move(frame.error()));
    std::vector<std::shared_ptr<Peer>> targets;
    {
        auto peers = node.peers.lock();
        targets = collect_broadcast_targets(*peers, excluded);
    }
    for (const auto& target : targets)
        if (!target->send_bytes(*frame)) target->shut_down();
    return {};
}

}  // namespace vorlen::p2p
