// Outbound connections: which requests are refused, one attempt per address or text at a time,
// how each stream is made (directly, through the general proxy or through a route proxy), and
// the thread of each attempt, which runs the connection's whole life once it is made.
//
// Every refusal is silent. Failures show only as log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.hpp"
#include "p2p/peer_layer.hpp"

namespace vorlen::p2p {

// Configured or chosen address texts: literals are dialled as socket addresses, onion and I2P
// names (or anything under a general proxy) through the proxy, other names after resolving them.
void connect_to_addresses(PeerLayer& node, const std::vector<std::string>& texts);
// Resolves a name and dials what it names; the name is in `dialling_texts` until it ends.
void address_connector_thread(PeerLayer& node, const std::string& text);
// Starts a proxy_connector_thread for the text unless it leads to this node or is excluded.
void connect_to_address_text(PeerLayer& node, const std::string& text);
void proxy_connector_thread(PeerLayer& node, const std::string& text);
// `route_proxy`: a SOCKS proxy (the Tor port, say) that carries a route for own transactions.
void connect_to_address(PeerLayer& node, const SocketAddress& address,
                        std::optional<SocketAddress> route_proxy, bool automatic);
void outbound_connector_thread(PeerLayer& node, const SocketAddress& address,
                               std::optional<SocketAddress> route_proxy, bool route);
// An address the user typed and resolved.
void connect_user_address(PeerLayer& node, const SocketAddress& address);
// Whether the text names one of this node's own hidden hosts.
bool is_own_address(PeerLayer& node, std::string_view text);

}  // namespace vorlen::p2p
