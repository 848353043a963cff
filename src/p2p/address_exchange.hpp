// How the node learns the addresses of other nodes: collection jobs for the maintenance loop, the
// filing of Peers answers, and the probes that verify the listen addresses inbound peers announce.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "net/socket.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/network.hpp"

namespace vorlen::p2p {

class PeerLayer;
struct Peer;

inline constexpr std::size_t kPeersAnswerLookedAt = 100;
inline constexpr std::size_t kProbeMapLimit = 1024;
inline constexpr std::chrono::seconds kProbeMemory{600};

// The probes of announced listen addresses: each address at most once in 600 s, bursts of ten
// and one more per second after that.
struct ProbeState {
    std::map<SocketAddress, Clock::Instant> probes;  // when each probe started
    double tokens = 10.0;
    double rate = 1.0;  // tokens per second
    double capacity = 10.0;
    Clock::Instant last_refill{};
};

// A connected peer to ask for addresses, or an address text to ask through a proxy.
using CollectionJob = std::variant<std::shared_ptr<Peer>, std::string>;

// After a random wait, asks the job for addresses; a failed exchange is logged.
void address_collector_thread(CollectionJob job, PeerLayer& node, Network network);
// Starts address_collector_thread on "p2p-collect"; false when the layer is stopping.
bool start_address_collector(PeerLayer& node, CollectionJob job, Network network);

// Not the outbound connector: one collection exchange through a proxy (greet, GetPeers, file
// the answer, hang up) that never becomes a peer.
Result<void> connect_outbound(PeerLayer& node, const std::string& text);

// Files the first 100 addresses of one Peers answer into `learned_book`, leaving out this
// node's own.
void handle_peer_addresses(PeerLayer& node, const std::vector<SocketAddress>& addresses);

// An inbound peer announced that it listens at `address` and greeted with `nonce`: refresh the
// address when the main book trusts it, else probe it (rate-limited) before the book takes it.
void learn_listen_address(PeerLayer& node, const SocketAddress& address, std::uint64_t nonce);
void start_listen_probe(PeerLayer& node, const SocketAddress& address, std::uint64_t nonce);
void listen_probe_thread(PeerLayer& node, const SocketAddress& address, std::uint64_t nonce);
// Sends nothing: true only when the listener there greets with this chain and `nonce`.
bool probe_listen_address(PeerLayer& node, const SocketAddress& address, std::uint64_t nonce);

}  // namespace vorlen::p2p
