/*
 * Sorts the route connections into those own payments may use now and those that must wait. It
 * copies the peers, the direct attempts and the reference time under separate locks, then judges
 * each peer on the copies. A peer marked redundant falls into neither group.
 */
#include "node/route_peers.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "net/proxy.hpp"
#include "util/clock.hpp"

namespace vorlen {

RoutePeerClasses classify_route_peers(Node& node) {
    std::vector<std::shared_ptr<p2p::Peer>> candidates;
    {
        auto peers = node.peers.lock();
        // A peer with this node's own nonce is this node itself, reached through its own route.
        for (const auto& [id, peer] : *peers)
            if (peer->own_tx_route && peer->nonce != node.own_nonce) candidates.push_back(peer);
    }
    bool plain_dialling = false;
    {
        auto texts = node.dialling_texts.lock();
        plain_dialling = std::any_of(texts->begin(), texts->end(),
                                     [](const std::string& text) { return !is_onion_or_i2p(text); });
    }
    std::vector<Clock::Instant> direct_starts;
    {
        auto pending = node.pending_outbound.lock();
        for (const auto& [address, entry] : *pending)
            if (!entry.route && !entry.greeted) direct_starts.push_back(entry.started);
    }
    const std::optional<Clock::Instant> reference = *node.route_reference_time.lock();
    const std::set<std::uint64_t> redundant = *node.redundant_route_peers.lock();

    RoutePeerClasses classes;
    for (auto& peer : candidates) {
        if (redundant.contains(peer->id)) continue;
        bool settled = false;
        // Without a reference time, or while any plain address is being dialled, no route settles.
        if (reference && !plain_dialling) {
            // Connected at 100 s with the reference at 130 s, a peer is held back by an ungreeted
            // direct attempt started at 120 or 130 s, but not by one started at 131 s.
            const Clock::Instant since = std::max(peer->connected_at, *reference);
            settled = std::none_of(direct_starts.begin(), direct_starts.end(),
                                   [&](Clock::Instant started) { return started <= since; });
        }
        if (settled)
            classes.settled.push_back(std::move(peer));
        else
            classes.some_unsettled = true;
    }
    return classes;
}

}  // namespace vorlen
