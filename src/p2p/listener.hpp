// The p2p listener: it refuses connections cheaply (banned, too many from one IP or in all, a
// full address group) before any byte is read or written, and runs every other one on a thread
// of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

#include "net/socket.hpp"
#include "p2p/ban.hpp"
#include "p2p/peer_layer.hpp"

namespace vorlen::p2p {

// Accepts on `listener` until `stop`, which shuts the listening socket down and so ends accept;
// then closes it. Accept errors (a full descriptor table among them) pause 100 ms on `clock` and
// are retried without a word; a stream whose far address is unknown closes at once. `take` gets
// every other stream with its far address.
void accept_until_stopped(TcpListener& listener, Clock& clock, std::stop_token stop,
                          const std::function<void(TcpStream, const SocketAddress&)>& take);

// Accepts until the layer stops: the stop shuts the listening socket down, which ends accept.
// Accept errors (a full descriptor table among them) pause 100 ms and are retried without a word.
// Runs on a thread of `node.threads`; the layer joins it before it goes, so a reference suffices.
void p2p_listener_thread(TcpListener listener, PeerLayer& node);

// Starts p2p_listener_thread on the thread "p2p-listen"; false when the layer is stopping.
bool start_p2p_listener(PeerLayer& node, TcpListener listener);

// Runs the connection; its slot goes back once the last descriptor of the socket is closed.
void inbound_connection_thread(PeerLayer& node, TcpStream stream, SocketAddress remote,
                               IpConnectionLimiter::Guard guard);

// Whether the address group of `ip` already has kInboundGroupLimit inbound peers. Loopback
// (judged on the canonical address) is never full.
bool inbound_group_full(PeerLayer& node, const IpAddress& ip);

// Outbound peers reached at a LAN address; the caller holds `peers`.
std::size_t count_outbound_lan_peers(const PeerMap& peers);

}  // namespace vorlen::p2p
