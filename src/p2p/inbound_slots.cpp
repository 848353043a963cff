/*
 * Decides whether an inbound connection gets a place in the peer table and which inbound peer
 * gives way for it. admit_inbound drives the rest: it gathers the peers of the newcomer's class,
 * checks the group limit, then the slot limit, and only at full slots turns the peers into
 * candidates and asks eviction_victim for an id. The protections shrink that candidate list step
 * by step before a group is chosen. Counting and removal work on the map the caller keeps locked,
 * so no other thread can take the place in between.
 */
#include "p2p/inbound_slots.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include "net/proxy.hpp"

namespace vorlen::p2p {
namespace {

bool is_literal_loopback(const IpAddress& ip) {
    if (ip.is_v4()) return ip.bytes()[0] == 127;
    return ip == IpAddress::loopback_v6();
}

// Keeps at most kProtectedPerActivity candidates with the largest non-zero stamp out of the
// running; the rest stay in `candidates`.
template <class Stamp>
void protect_most_recent(std::vector<EvictionCandidate>& candidates, Stamp stamp) {
    // Largest stamp first puts the zeros last, so the loop below can stop at the first zero.
    // Stamps 50, 0 and 70 become 70, 50, 0: the first two are protected and the third stays a
    // candidate.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const auto& a, const auto& b) { return stamp(a) > stamp(b); });
    std::size_t protect = 0;
    while (protect < candidates.size() && protect < kProtectedPerActivity &&
           stamp(candidates[protect]) != 0)
        ++protect;
    candidates.erase(candidates.begin(),
                     candidates.begin() + static_cast<std::ptrdiff_t>(protect));
}

}  // namespace

std::vector<std::shared_ptr<Peer>> inbound_peers_of_class(const PeerMap& peers, bool loopback) {
    std::vector<std::shared_ptr<Peer>> collected;
    for (const auto& [id, peer] : peers) {
        // Peers without a connection IP belong to neither class and take no slot. The skip also
        // lets eviction_candidates and admit_inbound dereference connection_ip without a test of
        // their own.
        if (peer->outbound || !peer->connection_ip) continue;
        if (is_literal_loopback(*peer->connection_ip) == loopback) collected.push_back(peer);
    }
    return collected;
}

std::vector<EvictionCandidate> eviction_candidates(
    const std::vector<std::shared_ptr<Peer>>& collected, bool loopback) {
    std::vector<EvictionCandidate> candidates;
    candidates.reserve(collected.size());
    for (const auto& peer : collected) {
        EvictionCandidate candidate;
        // Loopback candidates keep an empty group, so largest_peer_group puts them all under one
        // key and the choice among them falls to the newest.
        if (!loopback) candidate.group = address_group(*peer->connection_ip);
        candidate.peer_id = peer->id;
        // The stamps are atomics that can change while this runs. Sorting needs a comparison that
        // stays consistent, so it works on these copies.
        candidate.last_block_at = peer->last_block_at.load();
        candidate.last_tx_at = peer->last_tx_at.load();
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

std::vector<EvictionCandidate> largest_peer_group(
    const std::vector<EvictionCandidate>& candidates) {
    std::map<std::optional<Bytes>, std::vector<EvictionCandidate>> groups;
    for (const auto& candidate : candidates) groups[candidate.group].push_back(candidate);
    const std::vector<EvictionCandidate>* chosen = nullptr;
    std::uint64_t chosen_newest = 0;
    for (const auto& [group, members] : groups) {
        std::uint64_t newest = 0;
        for (const auto& member : members) newest = std::max(newest, member.peer_id);
        // With groups of ids {3, 9} and {5, 7} the sizes are equal, and the first wins because 9
        // is newer than 7.
        if (chosen == nullptr || members.size() > chosen->size() ||
            (members.size() == chosen->size() && newest >= chosen_newest)) {
            chosen = &members;
            chosen_newest = newest;
        }
    }
    return chosen == nullptr ? std::vector<EvictionCandidate>{} : *chosen;
}

// Each protection works on what the one before it left, so at most 4 + 4 + 8 = 16 candidates drop
// out. A full class of 64 keeps at least 48 candidates and a full loopback class of 24 at least 8.
std::optional<std::uint64_t> eviction_victim(std::vector<EvictionCandidate> candidates) {
    protect_most_recent(candidates, [](const EvictionCandidate& c) { return c.last_block_at; });
    protect_most_recent(candidates, [](const EvictionCandidate& c) { return c.last_tx_at; });
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.peer_id < b.peer_id; });
    const std::size_t oldest = std::min(candidates.size(), kProtectedOldest);
    candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(oldest));
    if (candidates.empty()) return std::nullopt;
    const auto group = largest_peer_group(candidates);
    if (group.empty()) return std::nullopt;
    // The newest member of the largest group goes, so a burst of connections from one group
    // displaces its own latest arrival before long-standing peers.
    return std::max_element(group.begin(), group.end(), [](const auto& a, const auto& b) {
               return a.peer_id < b.peer_id;
           })->peer_id;
}

InboundAdmission admit_inbound(PeerMap& peers, const IpAddress& ip) {
    const bool loopback = is_literal_loopback(ip);
    const auto collected = inbound_peers_of_class(peers, loopback);
    if (collected.empty()) return {true, nullptr};
    if (!loopback) {
        const Bytes group = address_group(ip);
        const auto same_group =
            std::count_if(collected.begin(), collected.end(),
                          [&](const auto& p) { return address_group(*p->connection_ip) == group; });
        // This comes before the slot count: with 8 peers in its group a newcomer is refused even
        // while slots are free, and no peer is evicted for it.
        if (static_cast<std::size_t>(same_group) >= kInboundPeersPerGroup) return {false, nullptr};
    }
    if (collected.size() < (loopback ? kLoopbackInboundSlots : kInboundSlots))
        return {true, nullptr};

    const auto victim = eviction_victim(eviction_candidates(collected, loopback));
    if (!victim) return {false, nullptr};
    InboundAdmission admission{true, nullptr};
    if (auto it = peers.find(*victim); it != peers.end()) {
        // The pointer is moved out before the erase destroys the map entry, so the evicted peer
        // stays alive for the caller to shut down.
        admission.evicted = std::move(it->second);
        peers.erase(it);
    }
    return admission;
}

}  // namespace vorlen::p2p
