/*
 * Picks a route for each outgoing connection and opens it, either directly or by a SOCKS5 CONNECT
 * handshake with a proxy. The settings live in process-wide slots that are copied into a
 * ProxySettings, so one routing decision works on one copy. A target text is split into host and
 * port, the host's suffix selects the proxy, and then either socks5_connect hands the name to that
 * proxy or connect_direct resolves it here and tries the addresses in turn. Failures travel back
 * as Result errors, and the outer steps wrap them with the text or proxy concerned. The
 * classification of peer addresses needs no settings and touches no socket.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/context.hpp"
#include "util/decimal.hpp"
#include "util/once_cell.hpp"

namespace vorlen {

namespace {

// constinit has these slots and flags initialised at compile time, so code running in another
// file's static constructors can already use them.
constinit OnceCell<SocketAddress> g_proxy;
constinit OnceCell<SocketAddress> g_i2p_proxy;
constinit OnceCell<SocketAddress> g_tor_socks;
constinit std::atomic<bool> g_tor_failed{false};
constinit std::atomic<bool> g_tor_wanted{false};

// The password sent with every login. The local SOCKS5 server of the built-in Tor takes any
// password; the login only separates Tor circuits.
constexpr std::uint8_t kLoginPassword = 'x';

constexpr std::chrono::milliseconds kProbeTimeout{500};
constexpr std::array<std::uint16_t, 2> kTorPorts = {9050, 9150};

// Only `text` is folded, so `lower_suffix` must already be lower case or it can never match. The
// folding is done by hand to stay independent of the locale.
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix) {
    if (text.size() < lower_suffix.size()) return false;
    const auto tail = text.substr(text.size() - lower_suffix.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_suffix[i]) return false;
    }
    return true;
}

// Bytes outside A to Z pass through unchanged, so the length stays the same and UTF-8 sequences
// stay intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Expects a non-zero reply code, as 0 means success and is handled before the call. Codes without
// a text of their own, such as 7 (command not supported) and 8 (address type not supported), all
// read as "refused".
std::string_view reply_text(std::uint8_t rep) {
    switch (rep) {
        case 1:
            return "general failure";
        case 2:
            return "not allowed";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "timed out";
        default:
            return "refused";
    }
}

// Everything after the connection to the proxy is made; any failure drops the stream, which
// closes it.
Result<void> socks5_handshake(TcpStream& stream, const SocketAddress& proxy, std::string_view host,
                              std::uint16_t port, std::string_view target,
                              std::optional<std::string_view> login) {
    // The name's length travels in a single byte, hence the limit of 255. The check comes before
    // the first write, so a bad name sends nothing to the proxy.
    if (login && (login->empty() || login->size() > 255)) return fail("bad SOCKS5 login name");

    // The greeting is the version, the number of methods and the methods themselves: 0x02 is user
    // name and password, 0x00 is no authentication. With a login both are offered, so a proxy that
    // knows no logins can still accept.
    if (login) {
        if (auto w = stream.write_all(Bytes{0x05, 0x02, 0x02, 0x00}); !w) return w;
    } else {
        if (auto w = stream.write_all(Bytes{0x05, 0x01, 0x00}); !w) return w;
    }
    std::array<std::uint8_t, 2> choice{};
    if (auto r = stream.read_exact(choice); !r) return r;

    // The login is sent only when the proxy picks 0x02. If it picks 0x00 although a login was
    // offered, both branches are passed over and the handshake goes on without sending the name. A
    // choice of 0x02 that was not offered ends in the error below.
    if (choice[0] == 0x05 && choice[1] == 0x02 && login) {
        // The login message has its own version byte, 0x01, followed by two length-prefixed
        // fields. The name "ab" gives 01 02 61 62 01 78, which is 4 + 2 = 6 bytes and matches the
        // reserve.
        Bytes request;
        request.reserve(4 + login->size());
        request.push_back(0x01);
        request.push_back(static_cast<std::uint8_t>(login->size()));
        request.insert(request.end(), login->begin(), login->end());
        request.push_back(0x01);
        request.push_back(kLoginPassword);
        if (auto w = stream.write_all(request); !w) return w;
        std::array<std::uint8_t, 2> status{};
        if (auto r = stream.read_exact(status); !r) return r;
        if (status[1] != 0x00) return fail("the proxy at {} refused the login", proxy);
    } else if (choice[0] != 0x05 || choice[1] != 0x00) {
        return fail("the proxy at {} does not accept connections without a login", proxy);
    }

    // The longest request: 3 bytes, the kind, a length byte, 255 bytes of name and the port.
    std::array<std::uint8_t, 3 + 1 + 1 + 255 + 2> request{0x05, 0x01, 0x00};
    // Version 5, the CONNECT command and the reserved zero are already in place, so writing goes
    // on at index 3. `put` and `put_byte` check no bounds; the array's size and the length check
    // on names keep them inside it.
    std::size_t size = 3;
    const auto put = [&](const std::uint8_t* bytes, std::size_t count) {
        std::copy_n(bytes, count, request.begin() + static_cast<std::ptrdiff_t>(size));
        size += count;
    };
    const auto put_byte = [&](std::uint8_t byte) { request[size++] = byte; };
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string host_text(host);
    std::array<std::uint8_t, 16> literal{};
    // Literals go out as raw address bytes and anything else as a name for the proxy to resolve.
    // IPv6 literals arrive here without brackets, because split_host_port has removed them.
    if (inet_pton(AF_INET, host_text.c_str(), literal.data()) == 1) {
        put_byte(0x01);
        put(literal.data(), 4);
    } else if (inet_pton(AF_INET6, host_text.c_str(), literal.data()) == 1) {
        put_byte(0x04);
        put(literal.data(), literal.size());
    } else {
        if (host.empty() || host.size() > 255) return fail("bad host name {}", host);
        put_byte(0x03);
        put_byte(static_cast<std::uint8_t>(host.size()));
        put(reinterpret_cast<const std::uint8_t*>(host.data()), host.size());
    }
    // The port is sent high byte first: 9050 is 0x235a and goes out as 23 5a.
    put_byte(static_cast<std::uint8_t>(port >> 8));
    put_byte(static_cast<std::uint8_t>(port & 0xff));
    if (auto w = stream.write_all(ByteSpan(request.data(), size)); !w) return w;

    // The reply is read in exact pieces, since its length depends on the address kind in the
    // fourth byte. Reading more than the reply would swallow the first bytes of the tunnelled
    // connection.
    std::array<std::uint8_t, 4> head{};
    if (auto r = stream.read_exact(head); !r) return r;
    if (head[0] != 0x05) return fail("the proxy at {} does not speak SOCKS5", proxy);
    if (head[1] != 0x00)
        return std::unexpected(Error(fmt::format("cannot connect to {} through the proxy", target),
                                     Error(std::string(reply_text(head[1])))));
    // Counts what is still unread: the address the proxy reports plus two bytes of port.
    std::size_t bound = 0;
    switch (head[3]) {
        case 0x01:
            bound = 4 + 2;
            break;
        case 0x04:
            bound = 16 + 2;
            break;
        case 0x03: {
            // The length byte is consumed here and so is not part of `bound`; a name of 9 bytes
            // leaves 9 + 2 = 11 to read.
            std::array<std::uint8_t, 1> length{};
            if (auto r = stream.read_exact(length); !r) return r;
            bound = std::size_t{length[0]} + 2;
            break;
        }
        default:
            return fail("bad answer from the proxy");
    }
    // The reported address is not used, but it must be drained so that the caller's first read
    // starts at the target's own data. The longest case, 255 bytes of name and 2 of port, fills
    // the 257 bytes exactly.
    std::array<std::uint8_t, 257> discard{};
    return stream.read_exact(std::span(discard).first(bound));
}

// One probe: true when the server at `address` takes a greeting without authentication.
bool answers_without_login(const SocketAddress& address) {
    auto stream = TcpStream::connect(address, kProbeTimeout);
    if (!stream) return false;
    (void)stream->set_read_timeout(kProbeTimeout);
    // Offers only the method without authentication, so a server that insists on a login counts as
    // absent. No CONNECT follows; the stream closes when the function returns.
    if (!stream->write_all(Bytes{0x05, 0x01, 0x00})) return false;
    std::array<std::uint8_t, 2> answer{};
    if (!stream->read_exact(answer)) return false;
    return answer[0] == 0x05 && answer[1] == 0x00;
}

}  // namespace

// ---- Settings

void set_configured_proxy(const SocketAddress& address) { g_proxy.set(address); }
void set_configured_i2p_proxy(const SocketAddress& address) { g_i2p_proxy.set(address); }
void set_tor_socks_address(const SocketAddress& address) { g_tor_socks.set(address); }
// The exchange reads and raises the flag in one step, so of several threads calling at once only
// one gets false.
bool set_tor_failed_to_start() { return g_tor_failed.exchange(true); }
void set_tor_wanted() { g_tor_wanted.store(true); }

#ifdef VORLEN_TEST_HOOKS
void reset_proxy_settings_for_tests() {
    g_proxy.reset_for_tests();
    g_i2p_proxy.reset_for_tests();
    g_tor_socks.reset_for_tests();
    g_tor_failed.store(false);
    g_tor_wanted.store(false);
}
#endif

std::optional<SocketAddress> configured_proxy() { return g_proxy.value(); }
std::optional<SocketAddress> configured_i2p_proxy() { return g_i2p_proxy.value(); }
std::optional<SocketAddress> tor_socks_address() { return g_tor_socks.value(); }
bool tor_failed_to_start() { return g_tor_failed.load(); }
bool tor_wanted() { return g_tor_wanted.load(); }

// The slots are read one after another, not as one atomic picture: a store made meanwhile may show
// in a later field and not in an earlier one.
ProxySettings proxy_settings() {
    return {configured_proxy(), configured_i2p_proxy(), tor_socks_address(), tor_failed_to_start(),
            tor_wanted()};
}

// ---- Address texts

Result<HostPort> split_host_port(std::string_view text) {
    // The last colon is the separator because an IPv6 literal has colons of its own: "[::1]:24080"
    // splits into "::1" and 24080.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("{} has no port", text);
    // The ceiling of 65535 is what makes the narrowing cast to 16 bits below lossless.
    auto port = parse_unsigned_decimal(text.substr(colon + 1), 65535);
    if (!port) return std::unexpected(context_bad_port(std::string(text)).error());
    std::string_view host = text.substr(0, colon);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return HostPort{host, static_cast<std::uint16_t>(*port)};
}

bool is_onion_name(std::string_view host) { return ends_with_ascii_ci(host, ".onion"); }
bool is_i2p_name(std::string_view host) { return ends_with_ascii_ci(host, ".i2p"); }

bool is_onion_or_i2p(std::string_view text) {
    auto split = split_host_port(text);
    return split && (is_onion_name(split->host) || is_i2p_name(split->host));
}

std::string canonical_address_text(std::string_view text) {
    if (!is_onion_or_i2p(text)) return std::string(text);
    // The search cannot fail here, as is_onion_or_i2p is true only for a text that split at a
    // colon. The port is copied as written: "ABC.Onion:80" becomes "abc.onion:80".
    const auto colon = text.rfind(':');
    return ascii_lower(text.substr(0, colon)) + std::string(text.substr(colon));
}

bool is_public_address(const SocketAddress& address) {
    if (address.port() == 0) return false;
    const IpAddress ip = address.ip().canonical();
    const auto b = ip.bytes();
    if (ip.is_v4()) {
        const auto in = [&](std::uint8_t first, std::uint8_t second, int prefix) {
            const std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                        (std::uint32_t{b[2]} << 8) | b[3];
            const std::uint32_t net = (std::uint32_t{first} << 24) | (std::uint32_t{second} << 16);
            const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
            return (value & mask) == (net & mask);
        };
        const auto in24 = [&](std::uint8_t x, std::uint8_t y, std::uint8_t z) {
            return b[0] == x && b[1] == y && b[2] == z;
        };
        return !(in(0, 0, 8) || in(10, 0, 8) || in(100, 64, 10) || in(127, 0, 8) ||
                 in(169, 254, 16) || in(172, 16, 12) || in24(192, 0, 2) || in(192, 168, 16) ||
                 in24(198, 51, 100) || in24(203, 0, 113) || in(224, 0, 4) || in(240, 0, 4));
    }
    const bool zero_to_14 = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; });
    if (zero_to_14 && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
    // The mask keeps the top two bits of the second byte, so fe80 to febf match. The next test
    // drops the lowest bit of the first byte to catch both fc and fd.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;     // fe80::/10
    if ((b[0] & 0xfe) == 0xfc) return false;                     // fc00::/7
    if (b[0] == 0xff) return false;                              // ff00::/8
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8)
        return false;  // 2001:db8::/32
    return true;
}

// Compares the common bytes as unsigned values and lets the shorter group go first when they are
// equal. The order must stay strict, with equal groups less in neither direction, because std::set
// recognises duplicates by it.
bool AddressGroupLess::operator()(const Bytes& a, const Bytes& b) const noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    // Keeps memcmp from being handed the data pointer of an empty group, which may be null.
    if (common != 0) {
        if (const int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
    }
    return a.size() < b.size();
}

Bytes address_group(const IpAddress& address) {
    const IpAddress ip = address.canonical();
    const auto b = ip.bytes();
    if (ip.is_v4()) return Bytes{4, b[0], b[1]};
    return Bytes{6, b[0], b[1], b[2], b[3]};
}

// ---- Routes

Result<std::optional<SocketAddress>> proxy_for_address(std::string_view text,
                                                       const ProxySettings& settings) {
    auto split = split_host_port(text);
    if (!split) return std::unexpected(std::move(split.error()));
    // An error means there is no route, while an empty optional means a direct connection. I2P and
    // onion names must return from their own branches: falling through to the last line with no
    // proxy set would send the name to the system resolver.
    if (is_i2p_name(split->host)) {
        if (settings.i2p_proxy) return settings.i2p_proxy;
        return fail("{} is an I2P address; start with --i2p-proxy and a running i2pd", text);
    }
    if (is_onion_name(split->host)) {
        if (settings.proxy) return settings.proxy;
        if (settings.tor_socks) return settings.tor_socks;
        return fail(
            "{} is a Tor address; Tor is off (--no-tor), or start with --proxy and a running Tor",
            text);
    }
    return settings.proxy;
}

Result<std::optional<SocketAddress>> proxy_for_address(std::string_view text) {
    return proxy_for_address(text, proxy_settings());
}

Result<std::vector<SocketAddress>> system_resolve(std::string_view host, std::uint16_t port) {
    if (auto literal = IpAddress::parse(host)) return std::vector{SocketAddress(*literal, port)};

    addrinfo hints{};
    // Fixing the socket type stops getaddrinfo from listing each address once for every type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is passed, so the results carry no usable port and the caller's is put in below.
    const int rc = getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM says that the real reason is in errno; gai_strerror would give only a generic
        // text.
        if (rc == EAI_SYSTEM) return std::unexpected(errno_error(errno));
        return fail(std::string(gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    std::vector<SocketAddress> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        auto address = SocketAddress::from_sockaddr(a->ai_addr, a->ai_addrlen);
        // Entries that cannot be converted are skipped, so the list may come back empty, which
        // connect_to_any reports as not found. The scope id is kept because a link-local IPv6
        // address cannot be reached without its interface.
        if (address) addresses.emplace_back(address->ip(), port, address->scope_id());
    }
    return addresses;
}

Result<TcpStream> connect_to_any(std::string_view text, std::span<const SocketAddress> addresses,
                                 std::chrono::milliseconds timeout, std::stop_token stop) {
    if (addresses.empty()) return fail("cannot find {}", text);
    // Since the list is not empty and each failed attempt stores its error, this is set whenever
    // the loop ends without a connection. That makes the dereference at the end valid.
    std::optional<Error> last;
    for (const auto& address : addresses) {
        auto stream = TcpStream::connect(address, timeout, stop);
        if (stream) return stream;
        last = Error(fmt::format("cannot connect to {}", text), std::move(stream.error()));
        if (stop.stop_requested()) break;
    }
    return std::unexpected(std::move(*last));
}

// The split host is a slice of `text`, so `text` must stay alive until `resolve` returns.
Result<TcpStream> connect_direct(std::string_view text, std::chrono::milliseconds timeout,
                                 const Resolver& resolve, std::stop_token stop) {
    auto split = split_host_port(text);
    if (!split) return std::unexpected(std::move(split.error()));
    auto addresses = resolve(split->host, split->port);
    if (!addresses)
        return std::unexpected(
            Error(fmt::format("cannot find {}", text), std::move(addresses.error())));
    return connect_to_any(text, *addresses, timeout, std::move(stop));
}

Result<TcpStream> connect_via_route(std::string_view text, std::chrono::milliseconds timeout,
                                    const ProxySettings& settings, const Resolver& resolve,
                                    std::stop_token stop) {
    // The route is settled before any name lookup, so a target that goes through a proxy is never
    // passed to `resolve`.
    auto proxy = proxy_for_address(text, settings);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    if (*proxy) return socks5_connect(**proxy, text, timeout, std::nullopt, std::nullopt, stop);
    return connect_direct(text, timeout, resolve, std::move(stop));
}

Result<TcpStream> connect_via_route(std::string_view text, std::chrono::milliseconds timeout) {
    return connect_via_route(text, timeout, proxy_settings(), system_resolve);
}

// ---- SOCKS5

HandshakeTimeouts socks5_handshake_timeouts(std::chrono::milliseconds timeout) {
    // Only reads are stretched: a `timeout` of 5 s gives 30 s per read and 5 s per write, and one
    // of 60 s gives 60 s for both.
    return {std::max(timeout, std::chrono::milliseconds(std::chrono::seconds(30))), timeout};
}

Result<TcpStream> socks5_connect(const SocketAddress& proxy, std::string_view target,
                                 std::chrono::milliseconds timeout,
                                 std::optional<std::string_view> login,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 std::stop_token stop) {
    auto split = split_host_port(target);
    if (!split) return std::unexpected(std::move(split.error()));
    // Only the host sent to the proxy is lowered; `target` keeps its spelling for the error
    // messages.
    const bool lower = is_onion_name(split->host) || is_i2p_name(split->host);
    const std::string host = lower ? ascii_lower(split->host) : std::string(split->host);

    auto stream = TcpStream::connect(proxy, timeout, stop);
    if (!stream)
        return std::unexpected(
            Error(fmt::format("cannot reach the proxy at {}", proxy), std::move(stream.error())));
    // Set before the handshake so that the 30 s read limit cannot carry a step past the caller's
    // deadline.
    stream->set_deadline(deadline);

    const auto timeouts = socks5_handshake_timeouts(timeout);
    if (auto r = stream->set_read_timeout(timeouts.read); !r) return std::unexpected(r.error());
    if (auto w = stream->set_write_timeout(timeouts.write); !w) return std::unexpected(w.error());
    Result<void> greeted;
    {
        // A proxy that takes its time with the answer is no reason to wait on after a stop.
        const ShutdownOnStop on_stop(*stream, stop);
        // The result is kept rather than returned at once, because a stop makes the handshake fail
        // with a mere read or write error. Testing the stop first lets the caller see kStoppedText
        // instead.
        greeted = socks5_handshake(*stream, proxy, host, split->port, target, login);
    }
    // After a stop the stream is shut down, whatever the handshake made of it.
    if (stop.stop_requested()) return std::unexpected(Error(std::string(kStoppedText)));
    if (!greeted) return std::unexpected(std::move(greeted.error()));
    // The limits were meant for the handshake alone; left in place, they would end a quiet but
    // healthy connection later.
    if (auto r = stream->clear_read_timeout(); !r) return std::unexpected(r.error());
    if (auto w = stream->clear_write_timeout(); !w) return std::unexpected(w.error());
    return stream;
}

// Ports are probed one at a time and the first that answers wins, so their order is a preference.
// A port that accepts but stays silent costs its read time-out before the next is tried.
std::optional<SocketAddress> probe_local_tor(std::span<const std::uint16_t> ports) {
    for (std::uint16_t port : ports) {
        const SocketAddress address(IpAddress::loopback_v4(), port);
        if (answers_without_login(address)) return address;
    }
    return std::nullopt;
}

std::optional<SocketAddress> find_local_tor() { return probe_local_tor(kTorPorts); }

}  // namespace vorlen
