// The maintenance loop's care of the node's connections: every tick it tops the ordinary
// outbound connections up to 8, one new address group at a time, and, while the built-in Tor is
// the route proxy, keeps 2 dedicated routes through it and now and then asks a Tor-reachable
// node for more addresses. Every minute it reconnects the configured peers that need a proxy,
// asks the ordinary peers for addresses and saves "peers.txt", or, with no ordinary peer left,
// dials every configured peer again.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "node/node.hpp"
#include "p2p/address_exchange.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/network.hpp"

namespace vorlen {

inline constexpr std::size_t kOrdinaryOutboundTarget = 8;
inline constexpr std::size_t kRouteTarget = 2;
inline constexpr std::size_t kRouteCandidatesLooked = 100;
inline constexpr std::uint64_t kRecentOutboundSeconds = 120;

// Every way the upkeep starts a connection or a collection. The real connectors are the default;
// tests put recorders in their place so that nothing is dialled.
struct Connectors {
    std::function<void(Node&, const SocketAddress&, std::optional<SocketAddress> proxy,
                       bool automatic)>
        to_address;
    std::function<void(Node&, const std::string&)> to_address_text;
    std::function<void(Node&, const std::vector<std::string>&)> to_addresses;
    // Starts the address collector thread; false when it could not start.
    std::function<bool(Node&, p2p::CollectionJob, Network)> collect;
};
const Connectors& real_connectors();

// The Tor SOCKS address, while no general proxy is configured; none otherwise.
std::optional<SocketAddress> route_proxy(const ProxySettings& settings);

// Every tick: the ordinary top-up, the reference time of route peers, and (only with a route
// proxy) the route connections and the address collection, which moves `collection_deadline`.
void keep_connections(Node& node, Network network, Clock::Instant& collection_deadline,
                      const Connectors& connectors);

// Every minute: configured peers, GetPeers to the ordinary peers, and the peer list.
void minute_connection_upkeep(Node& node, Network network, const Connectors& connectors);

// Writes the main book to "peers.txt" (through a new temporary file).
Result<void> save_peers(Node& node);

}  // namespace vorlen
