// The process-wide proxy settings, the route of every outgoing connection, the SOCKS5 client, the
// probe for a Tor already running here, and the address helpers the peer code shares.
//
// Address texts are a host, ':' and a decimal port: a DNS name, an IPv4 literal, a bracketed
// IPv6 literal ([::1]:24080), an onion name (".onion") or an I2P name (".i2p").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

// ---- Process-wide settings. Each address slot is stored at most once: the first store wins and
// later ones are dropped without a report. Reads never block and take no lock.

void set_configured_proxy(const SocketAddress& address);      // --proxy / VORLEN_PROXY
void set_configured_i2p_proxy(const SocketAddress& address);  // --i2p-proxy / VORLEN_I2P_PROXY
void set_tor_socks_address(const SocketAddress& address);     // the SOCKS5 port of the Tor in use
// Raises "Tor did not start"; returns what the flag was before.
bool set_tor_failed_to_start();
// Says that this process starts Tor for its own payments: until the address of that Tor or its
// failure is stored, they wait as they wait for Tor, and nothing else leaves without it.
void set_tor_wanted();

#ifdef VORLEN_TEST_HOOKS
// Empties the slots, so that the tests of one process each start from none. Only while no
// other thread reads them.
void reset_proxy_settings_for_tests();
#endif

std::optional<SocketAddress> configured_proxy();
std::optional<SocketAddress> configured_i2p_proxy();
std::optional<SocketAddress> tor_socks_address();
bool tor_failed_to_start();
bool tor_wanted();

// A copy of the four slots as they are now.
struct ProxySettings {
    std::optional<SocketAddress> proxy;
    std::optional<SocketAddress> i2p_proxy;
    std::optional<SocketAddress> tor_socks;
    bool tor_failed = false;
    bool tor_wanted = false;
};
ProxySettings proxy_settings();

// ---- Address texts

struct HostPort {
    std::string_view host;  // a slice of the text; leading '[' and trailing ']' removed
    std::uint16_t port = 0;
};
// Splits at the last ':'. Fails with "{} has no port" or "bad port in {}", naming the whole text.
Result<HostPort> split_host_port(std::string_view text);

// ASCII case is ignored; nothing else is.
bool is_onion_name(std::string_view host);
bool is_i2p_name(std::string_view host);
// False for a text without a usable port.
bool is_onion_or_i2p(std::string_view text);
// Onion and I2P texts with their host in lower case; every other text unchanged.
std::string canonical_address_text(std::string_view text);

// Whether the address may be a peer on the public internet (never with port 0). A mapped IPv6
// address is judged as the IPv4 address it carries.
bool is_public_address(const SocketAddress& address);
// 4 and the /16 of an IPv4 address (mapped ones included), or 6 and the /32 of an IPv6 address.
Bytes address_group(const IpAddress& address);
// Orders groups as std::less does. Out of line on purpose: where g++ 12 inlines the byte-wise
// three-way comparison of two vectors, it wrongly warns of a read past their end.
struct AddressGroupLess {
    bool operator()(const Bytes& a, const Bytes& b) const noexcept;
};
using AddressGroups = std::set<Bytes, AddressGroupLess>;

// ---- Routes

// The SOCKS5 proxy for the target, or none for a direct connection; I2P names only through the
// I2P proxy, onion names through the general proxy or else Tor, everything else through the
// general proxy or directly (never through Tor: that is the callers' own choice).
Result<std::optional<SocketAddress>> proxy_for_address(std::string_view text,
                                                       const ProxySettings& settings);
Result<std::optional<SocketAddress>> proxy_for_address(std::string_view text);

// Name resolution for direct connections; errors carry the resolver's own text.
using Resolver =
    std::function<Result<std::vector<SocketAddress>>(std::string_view host, std::uint16_t port)>;
// getaddrinfo (any family, stream sockets), in the order it answers; a literal is not looked up.
Result<std::vector<SocketAddress>> system_resolve(std::string_view host, std::uint16_t port);

// Tries each address in order with `timeout` and returns the first connection. Fails with
// "cannot connect to {text}: {reason of the last attempt}", or "cannot find {text}" when the list
// is empty. A stop through `stop` ends the attempt under way and tries no other.
Result<TcpStream> connect_to_any(std::string_view text, std::span<const SocketAddress> addresses,
                                 std::chrono::milliseconds timeout, std::stop_token stop = {});
// Splits and resolves the text ("cannot find {text}: {reason}") and connects to what it names.
Result<TcpStream> connect_direct(std::string_view text, std::chrono::milliseconds timeout,
                                 const Resolver& resolve, std::stop_token stop = {});

// Connects to the target along its route: through socks5_connect (no login) or directly. The
// returned stream has no read or write time-outs. A stop ends the connect or the handshake.
Result<TcpStream> connect_via_route(std::string_view text, std::chrono::milliseconds timeout,
                                    const ProxySettings& settings, const Resolver& resolve,
                                    std::stop_token stop = {});
Result<TcpStream> connect_via_route(std::string_view text, std::chrono::milliseconds timeout);

// ---- SOCKS5 (CONNECT only, optional user name login)

struct HandshakeTimeouts {
    std::chrono::milliseconds read;
    std::chrono::milliseconds write;
};
// A slow proxy (Tor building a circuit) gets at least 30 s per handshake read.
HandshakeTimeouts socks5_handshake_timeouts(std::chrono::milliseconds timeout);

// Connects to `target` through the SOCKS5 server at `proxy`. `login` is an isolation name, 1 to
// 255 bytes, offered as a user name with a fixed one-byte password; without it only the method
// without authentication is offered. Names are never resolved here: they go to the proxy as
// written, onion and I2P names in lower case. The stream comes back positioned right after the
// reply, with no read or write time-out. With a `deadline`, no step waits past it (the connect
// waits at most `timeout`), and the returned stream keeps it. A stop through `stop` ends the
// connect or the handshake at once, with kStoppedText.
Result<TcpStream> socks5_connect(
    const SocketAddress& proxy, std::string_view target, std::chrono::milliseconds timeout,
    std::optional<std::string_view> login = std::nullopt,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    std::stop_token stop = {});

// 127.0.0.1:9050 or else 127.0.0.1:9150 when a SOCKS5 server there accepts a greeting without
// authentication; none otherwise. Waits at most 500 ms per connect and per read.
std::optional<SocketAddress> find_local_tor();
// The same probe over the given ports of 127.0.0.1, in order.
std::optional<SocketAddress> probe_local_tor(std::span<const std::uint16_t> ports);

}  // namespace vorlen
