// IP addresses, socket addresses and the blocking TCP stream every network module runs on.
//
// Failures carry the system's own text ("Connection refused"); a connect, read or write that runs
// out of time reports "Connection timed out", read_exact() at the end of the stream reports
// "the connection was closed", and a connect that a stop ended reports "stopped". Every write
// goes through send(..., MSG_NOSIGNAL), so a peer that has gone away gives an error instead of
// SIGPIPE.
#pragma once

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

class IpAddress {
  public:
    // 0.0.0.0
    constexpr IpAddress() = default;
    static IpAddress v4(std::array<std::uint8_t, 4> bytes);
    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddress v6(std::array<std::uint8_t, 16> bytes);
    static IpAddress loopback_v4() { return v4(127, 0, 0, 1); }
    static IpAddress loopback_v6();

    // A dotted-decimal IPv4 or a colon-hexadecimal IPv6 literal, as inet_pton reads them; no
    // brackets, no zone.
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const { return !v6_; }
    bool is_v6() const { return v6_; }
    // 4 or 16 bytes, network order.
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), v6_ ? 16u : 4u}; }
    // ::ffff:a.b.c.d
    bool is_v4_mapped() const;
    // The IPv4 address a mapped IPv6 address carries; every other address unchanged. Wherever an
    // address is judged (public or not, groups, bans, limits) this form counts.
    IpAddress canonical() const;

    // a.b.c.d, or IPv6 in RFC 5952 form (mapped addresses as ::ffff:a.b.c.d).
    std::string to_string() const;

    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

  private:
    bool v6_ = false;
    std::array<std::uint8_t, 16> bytes_{};
};

class SocketAddress {
  public:
    constexpr SocketAddress() = default;
    // Scope id and flow information belong to IPv6 only; an IPv4 address keeps both at 0.
    SocketAddress(IpAddress ip, std::uint16_t port, std::uint32_t scope_id = 0,
                  std::uint32_t flowinfo = 0)
        : ip_(ip),
          port_(port),
          scope_id_(ip.is_v6() ? scope_id : 0),
          flowinfo_(ip.is_v6() ? flowinfo : 0) {}

    // a.b.c.d:port or [ipv6]:port, where the IPv6 part may carry a zone, %index or %interface.
    // The port is 0 to 65535 in plain digits. Host names are not socket addresses.
    static std::optional<SocketAddress> parse(std::string_view text);
    static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t size);

    const IpAddress& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t scope_id() const { return scope_id_; }
    // The sockaddr_in6 field as the system gives it; it has no text form.
    std::uint32_t flowinfo() const { return flowinfo_; }

    // a.b.c.d:port, or [RFC 5952 form]:port; a non-zero scope id shows as %index inside the
    // brackets so that parse() reads the text back.
    std::string to_string() const;
    socklen_t to_sockaddr(sockaddr_storage& out) const;

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;

  private:
    IpAddress ip_;
    std::uint16_t port_ = 0;
    std::uint32_t scope_id_ = 0;
    std::uint32_t flowinfo_ = 0;
};

enum class Shutdown { Write, Both };

// The failure of a connect or a handshake that a stop ended.
inline constexpr std::string_view kStoppedText = "stopped";

// A connected TCP socket. Move-only; the descriptor is closed when the stream goes.
class TcpStream {
  public:
    TcpStream() = default;
    // Takes ownership of a connected stream socket (for instance one returned by accept).
    explicit TcpStream(int fd) noexcept : fd_(fd) {}
    TcpStream(TcpStream&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), deadline_(std::exchange(other.deadline_, {})) {}
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() { close(); }

    // Connects within `timeout`; a zero time-out waits as long as the system does. A stop
    // requested through `stop`, before or during the wait, ends it at once with kStoppedText.
    static Result<TcpStream> connect(const SocketAddress& address,
                                     std::chrono::milliseconds timeout, std::stop_token stop = {});

    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    void close() noexcept;

    // Fills all of `buffer`.
    Result<void> read_exact(std::span<std::uint8_t> buffer);
    // What is there, at least one byte; 0 means the peer closed its side.
    Result<std::size_t> read_some(std::span<std::uint8_t> buffer);
    Result<void> write_all(ByteSpan bytes);

    // A time-out below 1 ms counts as 1 ms (zero would mean none to the system).
    Result<void> set_read_timeout(std::chrono::milliseconds timeout);
    Result<void> set_write_timeout(std::chrono::milliseconds timeout);
    Result<void> clear_read_timeout();
    Result<void> clear_write_timeout();
    // From now on no read or write waits past `deadline`: each waits at most the time left, and
    // one that starts after it fails as a timed-out read or write does. Only the time-outs set
    // after a deadline apply, shortened to the time left.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        deadline_ = deadline;
    }
    // None when no time-out is set.
    Result<std::optional<std::chrono::milliseconds>> read_timeout() const;
    Result<std::optional<std::chrono::milliseconds>> write_timeout() const;

    // Whether a read would return at once: bytes are waiting, or the stream has ended or failed.
    bool readable_now() const;

    // TCP_NODELAY: small frames leave at once instead of waiting for more.
    Result<void> set_no_delay(bool on);
    // A second handle of the same socket (dup). Options and shutdown belong to the socket, so
    // they act through either handle: a shutdown through one ends the reads of the other.
    Result<TcpStream> duplicate() const;

    Result<void> shutdown(Shutdown how);
    Result<SocketAddress> local_address() const;
    Result<SocketAddress> peer_address() const;

  private:
    // Applies the deadline to the option of the coming call; false once it has passed.
    bool bound_by_deadline(int option);

    int fd_ = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// While it lives, a stop requested through `stop` shuts the stream down in both directions, which
// ends every read and write on it (and on its duplicates) at once. It must go before the stream
// closes, so that it never shuts a descriptor the system has handed out again since.
class ShutdownOnStop {
  public:
    ShutdownOnStop(const TcpStream& stream, std::stop_token stop)
        : callback_(std::move(stop), Shut{stream.native_handle()}) {}

  private:
    struct Shut {
        int fd;
        void operator()() const noexcept;
    };
    std::stop_callback<Shut> callback_;
};

// A listening TCP socket. Move-only; the descriptor is closed when the listener goes.
class TcpListener {
  public:
    struct Accepted {
        TcpStream stream;
        // None when the system named the remote end in a family this program does not know.
        std::optional<SocketAddress> remote;
    };

    TcpListener() = default;
    TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener() { close(); }

    // Binds with SO_REUSEADDR and listens. An IPv6 address also takes IPv4 connections, which
    // then arrive as IPv4-mapped addresses.
    static Result<TcpListener> bind(const SocketAddress& address, int backlog = SOMAXCONN);

    // Blocks until a connection arrives, an error occurs or shutdown() ran.
    Result<Accepted> accept();
    Result<SocketAddress> local_address() const;
    // Wakes a blocked accept() (it fails) and makes every later one fail; safe from any thread
    // while the listener lives.
    void shutdown() noexcept;

    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    void close() noexcept;

  private:
    explicit TcpListener(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

// A UDP socket. Move-only; the descriptor is closed when the socket goes.
class UdpSocket {
  public:
    struct Received {
        std::size_t size = 0;
        std::optional<SocketAddress> sender;  // none for a family this program does not know
    };

    UdpSocket() = default;
    UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket() { close(); }

    static Result<UdpSocket> bind(const SocketAddress& address);

    Result<void> set_broadcast(bool on);
    // A time-out below 1 ms counts as 1 ms.
    Result<void> set_read_timeout(std::chrono::milliseconds timeout);
    Result<std::size_t> send_to(ByteSpan datagram, const SocketAddress& target);
    // One datagram; a longer one than `buffer` is cut, and `size` then is the buffer's size.
    Result<Received> receive_from(std::span<std::uint8_t> buffer);
    Result<SocketAddress> local_address() const;

    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    void close() noexcept;

  private:
    explicit UdpSocket(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

// The system's text for an errno value; EAGAIN and EWOULDBLOCK, which a socket time-out gives,
// read as ETIMEDOUT ("Connection timed out").
Error errno_error(int errno_value);

}  // namespace vorlen

template <>
struct std::hash<vorlen::IpAddress> {
    std::size_t operator()(const vorlen::IpAddress& address) const noexcept;
};

// Covers every field, as equality does.
template <>
struct std::hash<vorlen::SocketAddress> {
    std::size_t operator()(const vorlen::SocketAddress& address) const noexcept;
};

template <>
struct fmt::formatter<vorlen::IpAddress> : fmt::formatter<std::string_view> {
    auto format(const vorlen::IpAddress& address, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<vorlen::SocketAddress> : fmt::formatter<std::string_view> {
    auto format(const vorlen::SocketAddress& address, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
    }
};
