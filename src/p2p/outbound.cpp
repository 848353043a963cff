/*
 * Dials other nodes, from configured text or from a socket address, and runs each resulting
 * connection on the thread that dialled it. Text that parses as an address goes straight to
 * connect_to_address; other names are either resolved first or, for hidden services and behind a
 * proxy, dialled as text. Two shared registers keep a target from being dialled twice at once:
 * dialling_texts for text and pending_outbound for addresses. An entry is made before its thread
 * starts and removed when the thread is done, or at once if it could not start.
 */
#include "p2p/outbound.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "net/proxy.hpp"
#include "p2p/connection.hpp"
#include "p2p/peer_identity.hpp"
#include "util/log.hpp"

namespace vorlen::p2p {
namespace {

// Rounds up, so a short positive duration does not become a zero time-out: 0.4 ms gives 1 ms and
// 1.2 ms gives 2 ms.
std::chrono::milliseconds whole_ms(Clock::Duration duration) {
    return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

bool names_hidden_host(const PeerLayer& node, std::string_view text) {
    const auto key = address_host_key(text);
    return key && node.seed_hidden_hosts.contains(*key);
}

// The text leaves `dialling_texts` when its thread ends, or at once when none could start.
void spawn_for_text(PeerLayer& node, std::string_view thread_name, const std::string& text,
                    void (*body)(PeerLayer&, const std::string&)) {
    // The text is captured by value because the caller's string may be gone by the time the thread
    // runs.
    const bool started = node.threads.spawn(
        thread_name, [&node, text, body](std::stop_token) { body(node, text); });
    // The thread bodies remove the entry themselves; without a thread nobody would, and the text
    // could not be dialled again.
    if (!started) node.dialling_texts.lock()->erase(text);
}

// One lock covers both the check and the lookup, so the ban cannot be lifted between them and
// leave the lookup without an entry.
std::optional<std::uint64_t> banned_until(PeerLayer& node, const IpAddress& ip,
                                          std::uint64_t unix_now) {
    auto bans = node.ban_list.lock();
    if (!bans->is_banned(ip, unix_now)) return std::nullopt;
    return bans->bans.at(ip.canonical());
}

// "%Y-%m-%d %H:%M" in local time.
std::string local_minute_text(std::uint64_t unix_seconds) {
    const auto seconds = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    // A time that cannot be converted is shown as its plain number of seconds, so the log line
    // still says something.
    if (::localtime_r(&seconds, &local) == nullptr) return std::to_string(unix_seconds);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, length);
}

// A user who configured the address learns once per start why it is never dialled.
void report_banned_configured_address(PeerLayer& node, const SocketAddress& address,
                                      std::uint64_t until) {
    if (!node.configured_socket_addresses.lock()->contains(address)) return;
    // insert reports whether the address was new, which makes the check and the mark one step: of
    // two threads arriving together only one writes the line.
    if (!node.reported_banned_addresses.lock()->insert(address).second) return;
    const PeerLabel label = node.label_for(true, std::nullopt, address);
    node.log(LogTopic::Net, fmt::format("not connecting to {}: banned until {}", label.display(),
                                        local_minute_text(until)));
}

}  // namespace

void connect_to_addresses(PeerLayer& node, const std::vector<std::string>& texts) {
    for (const auto& given : texts) {
        const std::string text = canonical_address_text(given);
        if (names_hidden_host(node, text)) continue;
        // Literal addresses need no entry in dialling_texts, since connect_to_address keeps its
        // own register by address.
        if (auto literal = SocketAddress::parse(text)) {
            connect_to_address(node, *literal, std::nullopt, false);
            continue;
        }
        // Onion and I2P names have no ordinary DNS address, and behind a proxy the name is kept as
        // text, so neither kind goes through the resolver thread below.
        if (is_onion_or_i2p(text) || proxy_settings().proxy) {
            connect_to_address_text(node, text);
            continue;
        }
        // The insert is both test and reservation: a text whose thread is still at work is
        // skipped.
        if (!node.dialling_texts.lock()->insert(text).second) continue;
        spawn_for_text(node, "p2p-resolve", text, address_connector_thread);
    }
}

void address_connector_thread(PeerLayer& node, const std::string& text) {
    auto split = split_host_port(text);
    // Text that cannot be split into host and port becomes the same kind of error as a failed
    // lookup, so both end in the one log line below.
    auto resolved = split ? node.resolve(split->host, split->port)
                          : Result<std::vector<SocketAddress>>(std::unexpected(split.error()));
    if (!resolved) {
        node.log_colored(LogTopic::Net, colored_bold_red("cannot find peer") +
                                            ConsoleText(fmt::format(" {}: {}", text,
                                                                    resolved.error().full_text())));
    } else {
        for (const SocketAddress& address : *resolved) {
            // Before dialling, so that the peer is labelled by its address.
            node.configured_socket_addresses.lock()->insert(address);
            // Each resolved address is dialled, not just the first that works. The call returns
            // without waiting for the connection.
            connect_to_address(node, address, std::nullopt, false);
        }
    }
    // Removed after success and failure alike, so the name can be looked up again later. From here
    // the dials are tracked by address in pending_outbound.
    node.dialling_texts.lock()->erase(text);
}

void connect_to_address_text(PeerLayer& node, const std::string& given) {
    // Callers can come here directly, so the text is brought to its canonical form again; the
    // registers below are searched by that form.
    const std::string text = canonical_address_text(given);
    if (node.self_route_texts.lock()->contains(text)) return;
    if (names_hidden_host(node, text)) return;
    if (node.redundant_route_texts.lock()->contains(text)) return;
    if (!node.dialling_texts.lock()->insert(text).second) return;
    spawn_for_text(node, "p2p-dial", text, proxy_connector_thread);
}

void proxy_connector_thread(PeerLayer& node, const std::string& text) {
    // One copy of the settings serves both the proxy lookup and the connect, so via_proxy matches
    // the route taken even if the settings change meanwhile.
    const ProxySettings settings = proxy_settings();
    auto proxy = proxy_for_address(text, settings);
    // True only when the lookup succeeded and also named a proxy; a failed lookup and a direct
    // route both give false.
    const bool via_proxy = proxy && proxy->has_value();
    const std::stop_token stop = node.stop_source.get_token();
    auto stream = connect_via_route(text, whole_ms(node.timings.proxy_connect), settings,
                                    node.resolve, stop);
    if (!stream && stop.stop_requested()) {
        // The node is stopping; that says nothing about the address.
    } else if (!stream) {
        node.log_colored(LogTopic::Net, colored_text(fmt::format("cannot connect to {}: {}", text,
                                                                 stream.error().full_text())));
    } else {
        // Returns only when the connection is over, so the text stays in dialling_texts for its
        // whole life and a second dial to the same text is turned away meanwhile. No remote
        // address is passed, only the name.
        handle_connection(node, std::move(*stream), true, std::nullopt, text, via_proxy);
    }
    node.dialling_texts.lock()->erase(text);
}

// The refusals come first, in order: own addresses, bans, nodes already connected, dials under
// way. Only an address that passes them all is noted in an address book, so a refused call does
// not count as an attempt.
void connect_to_address(PeerLayer& node, const SocketAddress& address,
                        std::optional<SocketAddress> route_proxy, bool automatic) {
    if (address == node.listen_address) return;
    if (node.self_addresses.lock()->contains(address)) return;
    const std::uint64_t unix_now = node.clock.unix_now();
    if (const auto until = banned_until(node, address.ip(), unix_now)) {
        report_banned_configured_address(node, address, *until);
        return;
    }
    {
        auto peers = node.peers.lock();
        for (const auto& [id, peer] : *peers) {
            if (peer->announced_address != address) continue;
            // The user or the configured peers ask for a node that dialled us already, from the
            // address's IP and listening on its port: it is a node this node chose.
            if (!automatic && !peer->outbound && !peer->own_tx_route) peer->we_dialled.store(true);
            return;
        }
    }
    // Once a general proxy is set, the address is no longer treated as a route. The flag selects
    // the address book here and on failure, while route_proxy itself is passed on unchanged.
    const bool route = route_proxy.has_value() && !proxy_settings().proxy;
    const Clock::Instant now = node.clock.now();
    // emplace leaves an existing entry alone and reports it, so two callers with the same address
    // cannot both start a thread.
    if (!node.pending_outbound.lock()
             ->emplace(address, ConnectingEntry{now, route, automatic, false})
             .second)
        return;
    {
        auto book = node.select_address_book(route);
        // The ordinary book learns a new address before the attempt is marked. A route's address
        // is not added to its book here, only marked.
        if (!route) book->insert_if_absent(address, unix_now);
        book->mark_attempt(address, unix_now);
    }
    const bool started = node.threads.spawn(
        "p2p-dial", [&node, address, route_proxy, route](std::stop_token) {
            outbound_connector_thread(node, address, route_proxy, route);
        });
    // Without a thread the entry would stay behind and block later dials to this address.
    if (!started) node.pending_outbound.lock()->erase(address);
}

void outbound_connector_thread(PeerLayer& node, const SocketAddress& address,
                               std::optional<SocketAddress> route_proxy, bool route) {
    const std::string text = address.to_string();
    const std::stop_token stop = node.stop_source.get_token();
    Result<TcpStream> stream = std::unexpected(Error("not connected"));
    // Both proxy branches keep this value; only the direct branch clears it.
    bool via_proxy = true;
    // A proxy given for this dial wins over the general one, and a direct connect is used only
    // when there is neither. The proxy branches share one time-out, and the direct one has its
    // own.
    if (route_proxy) {
        stream = socks5_connect(*route_proxy, text, whole_ms(node.timings.proxy_connect),
                                std::nullopt, std::nullopt, stop);
    } else if (const auto proxy = proxy_settings().proxy) {
        stream = socks5_connect(*proxy, text, whole_ms(node.timings.proxy_connect), std::nullopt,
                                std::nullopt, stop);
    } else {
        // The exact socket address, scope id included; a name would only lose it.
        via_proxy = false;
        stream = TcpStream::connect(address, whole_ms(node.timings.direct_connect), stop);
    }
    if (!stream && stop.stop_requested()) {
        // The node is stopping: no failure to note against the address.
    } else if (!stream) {
        // The failure goes to the book that recorded the attempt, because the same route flag
        // selects it. Only a failed connect is noted here; how an established connection ends is
        // left to handle_connection.
        node.select_address_book(route)->mark_failed(address, node.clock.unix_now());
        const PeerLabel label = node.label_for(true, std::nullopt, address);
        // The error's own text can contain the address, so it passes through redact_peer_address
        // with the same label the line displays.
        node.log_colored(LogTopic::Net,
                         colored_text(fmt::format("cannot connect to {}: {}", label.display(),
                                                  redact_peer_address(stream.error(), label,
                                                                      address))));
    } else {
        handle_connection(node, std::move(*stream), true, address, std::nullopt, via_proxy);
    }
    // Reached only after the connection has ended or failed, so until then connect_to_address
    // turns away further dials to this address.
    node.pending_outbound.lock()->erase(address);
}

void connect_user_address(PeerLayer& node, const SocketAddress& address) {
    // Not automatic, so if the node has already dialled us, connect_to_address can mark that peer
    // as chosen by this node instead of dialling again.
    connect_to_address(node, address, std::nullopt, false);
}

bool is_own_address(PeerLayer& node, std::string_view text) {
    // Uses the same host test that keeps connect_to_addresses and connect_to_address_text from
    // dialling such a name; a text without a host key gives false.
    return names_hidden_host(node, text);
}

}  // namespace vorlen::p2p
