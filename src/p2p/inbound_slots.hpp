// Whether an inbound newcomer may stay once its greeting passed, and which inbound peer makes
// room for it when the slots of its class are full.
//
// The class follows the literal address: loopback is an IPv4 address starting with 127 or
// exactly ::1, so ::ffff:127.0.0.1 belongs to the non-loopback class here (unlike the listener's
// per-address limit, which judges the canonical address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/socket.hpp"
#include "p2p/peer_layer.hpp"
#include "util/bytes.hpp"

namespace vorlen::p2p {

inline constexpr std::size_t kLoopbackInboundSlots = 24;
inline constexpr std::size_t kInboundSlots = 64;
inline constexpr std::size_t kInboundPeersPerGroup = 8;
inline constexpr std::size_t kProtectedOldest = 8;
inline constexpr std::size_t kProtectedPerActivity = 4;

struct EvictionCandidate {
    std::optional<Bytes> group;  // none in the loopback class
    std::uint64_t peer_id = 0;
    // Unix seconds of the last block and transaction accepted from the peer, read once.
    std::uint64_t last_block_at = 0;
    std::uint64_t last_tx_at = 0;
};

struct InboundAdmission {
    bool admitted = false;
    // The inbound peer of the newcomer's class that makes room, already out of `peers`. The
    // caller shuts it down once it has let go of the peer table, so that nobody waits for a slow
    // peer while holding the table; its own thread then ends as for any closed connection.
    std::shared_ptr<Peer> evicted;

    explicit operator bool() const { return admitted; }
};

// Runs with `peers` held by the caller. Admitted: the newcomer stays, possibly after one inbound
// peer was taken out to make room. Otherwise it is refused.
InboundAdmission admit_inbound(PeerMap& peers, const IpAddress& ip);

// The inbound peers with a connection IP whose class is the newcomer's, in the map's order.
std::vector<std::shared_ptr<Peer>> inbound_peers_of_class(const PeerMap& peers, bool loopback);
std::vector<EvictionCandidate> eviction_candidates(
    const std::vector<std::shared_ptr<Peer>>& collected, bool loopback);
// The members of the group to evict from: the largest, and between equal sizes the one whose
// newest member is newer. Empty for no candidates.
std::vector<EvictionCandidate> largest_peer_group(const std::vector<EvictionCandidate>& candidates);
// The peer id to evict after the protections (recent blocks, recent transactions, age), or none
// when every candidate is protected.
std::optional<std::uint64_t> eviction_victim(std::vector<EvictionCandidate> candidates);

}  // namespace vorlen::p2p
