/*
 * Accepts inbound connections and hands each acceptable one to its own thread.
 * accept_until_stopped owns the accept loop and its shutdown, and the callback from
 * p2p_listener_thread makes the decisions: ban, connection limits, then address group. The
 * limiter's guard travels with the stream through the new thread into handle_connection, so the
 * slot is counted from before the thread starts until the socket is gone.
 */
#include "p2p/listener.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "net/proxy.hpp"
#include "p2p/connection.hpp"
#include "p2p/peer_identity.hpp"

namespace vorlen::p2p {

void accept_until_stopped(TcpListener& listener, Clock& clock, std::stop_token stop,
                          const std::function<void(TcpStream, const SocketAddress&)>& take) {
    {
        // A blocked accept does not look at the stop token, so the callback shuts the socket down
        // to wake it. If the stop came earlier, the callback runs right here and the loop is never
        // entered.
        std::stop_callback<std::function<void()>> on_stop(
            stop, std::function<void()>([&listener] { listener.shutdown(); }));
        while (!stop.stop_requested()) {
            auto accepted = listener.accept();
            if (!accepted) {
                // The pause keeps a lasting error from turning the loop into a busy spin. It takes
                // the stop token too, so a shutdown need not wait it out.
                if (!clock.sleep_for(kAcceptErrorPause, stop)) break;
                continue;
            }
            if (!accepted->remote) continue;  // the stream closes as it goes
            take(std::move(accepted->stream), *accepted->remote);
        }
    }
    // The stop callback is gone before the descriptor closes, so it never shuts a reused one.
    listener.close();
}

void p2p_listener_thread(TcpListener listener, PeerLayer& node) {
    accept_until_stopped(
        listener, node.clock, node.stop_source.get_token(),
        [&node](TcpStream stream, const SocketAddress& remote) {
            const IpAddress& ip = remote.ip();
            if (is_banned(node.ban_list, ip, node.clock.unix_now(), proxy_settings())) return;
            const std::size_t per_ip_limit =
                is_loopback_ip(ip) ? kListenerLoopbackPerIpLimit : kListenerPerIpLimit;
            // The slot is taken on the accepting thread, so the next accept already sees this
            // connection counted, even if its own thread has not run yet.
            auto guard = IpConnectionLimiter::acquire(node.connection_limiter, ip, per_ip_limit,
                                                      kListenerTotalLimit);
            if (!guard) return;
            if (inbound_group_full(node, ip)) {
                // Gives back the slot taken just above, so a connection refused for its group
                // counts neither against its IP nor against the total.
                IpConnectionLimiter::release(*guard);
                return;
            }
            // std::function wants copyable state; the stream and the guard travel in one box.
            struct Handover {
                TcpStream stream;
                SocketAddress remote;
                IpConnectionLimiter::Guard guard;
            };
            auto handover = std::make_shared<Handover>(
                Handover{std::move(stream), remote, std::move(*guard)});
            // When no thread can be started, the last reference to the handover goes here, and the
            // stream and the guard go with it.
            node.threads.spawn("p2p-in", [&node, handover](std::stop_token) {
                inbound_connection_thread(node, std::move(handover->stream), handover->remote,
                                          std::move(handover->guard));
            });
        });
}

bool start_p2p_listener(PeerLayer& node, TcpListener listener) {
    auto owned = std::make_shared<TcpListener>(std::move(listener));
    return node.threads.spawn("p2p-listen", [&node, owned](std::stop_token) {
        p2p_listener_thread(std::move(*owned), node);
    });
}

void inbound_connection_thread(PeerLayer& node, TcpStream stream, SocketAddress remote,
                               IpConnectionLimiter::Guard guard) {
    // The slot stays taken until the last descriptor of the socket is closed: a registered peer
    // keeps its write handle, and the slot with it, until its last holder lets go.
    auto slot = std::make_shared<const IpConnectionLimiter::Guard>(std::move(guard));
    handle_connection(node, std::move(stream), false, remote, std::nullopt, false, std::move(slot));
}

// Counts only peers in the table, so connections still at their greeting are not seen here.
// admit_inbound looks at the group again when a peer is about to be registered.
bool inbound_group_full(PeerLayer& node, const IpAddress& ip) {
    if (is_loopback_ip(ip)) return false;
    const Bytes group = address_group(ip);
    std::size_t count = 0;
    {
        auto peers = node.peers.lock();
        for (const auto& [id, peer] : *peers) {
            if (peer->outbound || !peer->connection_ip || is_loopback_ip(*peer->connection_ip))
                continue;
            if (address_group(*peer->connection_ip) == group) ++count;
        }
    }
    return count >= kInboundGroupLimit;
}

// Takes the map instead of the node so that lan_consider can call it under the lock it already
// holds.
std::size_t count_outbound_lan_peers(const PeerMap& peers) {
    return static_cast<std::size_t>(
        std::count_if(peers.begin(), peers.end(), [](const auto& item) {
            const Peer& peer = *item.second;
            return peer.outbound && peer.connection_ip && is_lan_ip(*peer.connection_ip);
        }));
}

}  // namespace vorlen::p2p
