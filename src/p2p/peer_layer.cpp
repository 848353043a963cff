/*
 * Sets up the state that the peer layer's threads share and answers questions about the connected
 * peers. The constructor falls back to the system's resolver, clock and random source where the
 * options give none. The functions that take a PeerMap do not lock it, so the caller must keep it
 * from changing during the call, and can act on the answer under the same lock. The other methods
 * lock the member they need for themselves.
 */
#include "p2p/peer_layer.hpp"

#include <algorithm>
#include <utility>

namespace vorlen::p2p {
namespace {

// A deleter that does nothing, for a shared_ptr to an object it does not own. It lets the system
// clock and random source be held like supplied ones without being deleted at the end.
struct NoDelete {
    template <class T>
    void operator()(T*) const {}
};

std::shared_ptr<Clock> clock_or_system(std::shared_ptr<Clock> clock) {
    if (clock) return clock;
    return std::shared_ptr<Clock>(&system_clock(), NoDelete{});
}

std::shared_ptr<RandomSource> random_or_os(std::shared_ptr<RandomSource> random) {
    if (random) return random;
    return std::shared_ptr<RandomSource>(&os_random(), NoDelete{});
}

}  // namespace

// Members are built in the order of their declaration, whatever the order here, so clock_owner_
// and random_owner_ must be declared before the references clock and random that are bound to what
// they hold.
PeerLayer::PeerLayer(PeerLayerOptions options)
    : own_nonce(options.own_nonce),
      nonces(options.own_nonce),
      main_book("main_book", LockRank::leaf, options.network == Network::Regtest),
      learned_book("learned_book", LockRank::leaf, options.network == Network::Regtest),
      listen_address(options.listen_address),
      wallet_port(options.wallet_port),
      log_enabled(options.log_enabled),
      bans_path(std::move(options.bans_path)),
      seed_hidden_hosts(std::move(options.seed_hidden_hosts)),
      resolve(options.resolve ? std::move(options.resolve) : Resolver(system_resolve)),
      clock_owner_(clock_or_system(std::move(options.clock))),
      random_owner_(random_or_os(std::move(options.random))),
      printer_(std::move(options.printer)),
      clock(*clock_owner_),
      random(*random_owner_),
      timings(options.timings) {
    address_probes.lock()->last_refill = clock.now();
}

PeerLayer::~PeerLayer() = default;

void PeerLayer::log(LogTopic topic, std::string_view text) {
    log_colored(topic, ConsoleText(text));
}

void PeerLayer::log_colored(LogTopic topic, const ConsoleText& text) {
    if (!log_enabled) return;
    // A supplied printer replaces the normal log output; a line never goes to both.
    if (printer_)
        printer_(topic, text);
    else
        log_line_colored(topic, text);
}

std::size_t PeerLayer::peer_count() { return peers.lock()->size(); }

// A nonce matches only among peers of the same kind, so an anonymous and a direct connection with
// one nonce are kept apart. The result is null without a match; otherwise the shared_ptr keeps the
// peer alive even after it leaves the map.
std::shared_ptr<Peer> PeerLayer::find_peer_with_nonce(const PeerMap& peers, bool anonymous,
                                                      std::uint64_t nonce) {
    const auto found = std::find_if(peers.begin(), peers.end(), [&](const auto& item) {
        return item.second->anonymous == anonymous && item.second->nonce == nonce;
    });
    return found == peers.end() ? nullptr : found->second;
}

std::size_t PeerLayer::count_inbound_at_ip(const PeerMap& peers, const IpAddress& ip) {
    // Both sides are compared in canonical form, so a plain IPv4 address and its IPv4-mapped form
    // count as one host.
    const IpAddress wanted = ip.canonical();
    return static_cast<std::size_t>(
        std::count_if(peers.begin(), peers.end(), [&](const auto& item) {
            const Peer& peer = *item.second;
            return !peer.outbound && peer.connection_ip &&
                   peer.connection_ip->canonical() == wanted;
        }));
}

// With false this counts all outbound peers that are not routes, including anonymous ones dialled
// through a general proxy.
std::size_t PeerLayer::count_outbound_kind(const PeerMap& peers, bool own_tx_route) {
    return static_cast<std::size_t>(
        std::count_if(peers.begin(), peers.end(), [&](const auto& item) {
            return item.second->outbound && item.second->own_tx_route == own_tx_route;
        }));
}

std::vector<std::shared_ptr<Peer>> PeerLayer::route_peers_with_nonce(const PeerMap& peers,
                                                                     std::uint64_t nonce) {
    std::vector<std::shared_ptr<Peer>> routes;
    for (const auto& [id, peer] : peers)
        if (peer->own_tx_route && peer->nonce == nonce) routes.push_back(peer);
    return routes;
}

void PeerLayer::remember_own_address(const std::optional<SocketAddress>& address,
                                     const std::optional<std::string>& text) {
    if (address) {
        // Each lock here is a temporary that goes at the end of its statement, so no two of them
        // are held together.
        self_addresses.lock()->insert(*address);
        main_book.lock()->remove(*address);
    }
    if (text) self_route_texts.lock()->insert(*text);
}

void PeerLayer::remember_direct_node(std::uint64_t nonce) {
    auto seen = seen_nonces.lock();
    (*seen)[nonce] = clock.now();
    // A call adds at most one entry, so erasing one is enough to return to the limit. A nonce seen
    // again only gets a new time and does not make the map grow.
    if (seen->size() <= kSeenNoncesLimit) return;
    auto oldest = std::min_element(seen->begin(), seen->end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
    });
    seen->erase(oldest);
}

// The returned lock keeps the chosen book locked until the caller lets go of it.
Guarded<AddrMan>::Lock PeerLayer::select_address_book(bool route) {
    return route ? learned_book.lock() : main_book.lock();
}

void PeerLayer::stop_peer_layer() { threads.stop_and_join(); }

PeerLabel PeerLayer::label_for(bool outbound, const std::optional<std::string>& name,
                               const std::optional<SocketAddress>& address) {
    return peer_label(
        [this](const SocketAddress& candidate) {
            // This runs inside peer_label(), and only for an outbound peer that has an address but
            // no name. It takes the lock on configured_socket_addresses, so a caller must not hold
            // that lock already.
            return configured_socket_addresses.lock()->contains(candidate);
        },
        outbound, name, address);
}

}  // namespace vorlen::p2p
