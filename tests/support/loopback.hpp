// Loopback servers for socket tests: a threaded listener that hands each connection to a handler,
// an echo server on top of it, a reserved port that refuses connections, and listeners that never
// answer.
//
// Usage:
//     test_support::EchoServer echo;                 // 127.0.0.1, a port the system picks
//     ASSERT_TRUE(echo.ok()) << echo.error();
//     auto stream = TcpStream::connect(echo.address(), 2s);
//
//     test_support::LoopbackServer server([](TcpStream& s, std::size_t index) { ... });
//     test_support::ClosedPort closed;               // connecting to closed.address() is refused
//     if (!test_support::ipv6_loopback_available()) GTEST_SKIP();
//     test_support::SilentListener silent;           // connects succeed, nothing is ever said
//     test_support::UnansweredPort unanswered;       // connects wait until their time-out
//     test_support::wait_until([&] { return unanswered.connecting(); });
//
// The destructors wake every blocked handler (its socket is shut down) and join the threads.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/socket.hpp"

namespace vorlen::test_support {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `timeout` passed; true when it held.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// A socket bound to `ip`:0; listening when asked. The port stays reserved while it lives.
class BoundSocket {
  public:
    BoundSocket(const IpAddress& ip, bool listen, int backlog = 64) {
        const SocketAddress wanted(ip, 0);
        sockaddr_storage storage;
        const socklen_t size = wanted.to_sockaddr(storage);
        fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd_ < 0) {
            fail_with("socket");
            return;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
            fail_with("bind");
            return;
        }
        if (listen && ::listen(fd_, backlog) != 0) {
            fail_with("listen");
            return;
        }
        sockaddr_storage bound{};
        socklen_t bound_size = sizeof bound;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
            fail_with("getsockname");
            return;
        }
        address_ = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), bound_size);
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    ~BoundSocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }
    const SocketAddress& address() const { return address_; }

  private:
    void fail_with(const char* what) {
        error_ = std::string(what) + ": " + errno_error(errno).message();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    SocketAddress address_;
    std::string error_;
};

// A port of 127.0.0.1 (or `ip`) that is bound but not listening: every connect is refused.
class ClosedPort {
  public:
    explicit ClosedPort(const IpAddress& ip = IpAddress::loopback_v4()) : socket_(ip, false) {}
    bool ok() const { return socket_.ok(); }
    const std::string& error() const { return socket_.error(); }
    const SocketAddress& address() const { return socket_.address(); }
    std::uint16_t port() const { return socket_.address().port(); }

  private:
    BoundSocket socket_;
};

inline bool ipv6_loopback_available() { return BoundSocket(IpAddress::loopback_v6(), true).ok(); }

// A listener on 127.0.0.1 that never accepts: the system completes up to `backlog` connects for
// it, and whoever connects waits for an answer that never comes.
class SilentListener {
  public:
    explicit SilentListener(int backlog = 64) : socket_(IpAddress::loopback_v4(), true, backlog) {}

    bool ok() const { return socket_.ok(); }
    const std::string& error() const { return socket_.error(); }
    const SocketAddress& address() const { return socket_.address(); }
    // The connections the system completed and queued for the listener, which it never takes.
    std::size_t queued() const {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(socket_.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
        return info.tcpi_unacked;  // the accept queue's length, for a listening socket
    }

  private:
    BoundSocket socket_;
};

// A port of 127.0.0.1 where a connect is never answered: a silent listener whose one place in its
// queue a connection of its own takes, so that the system drops every further connection request
// and a connect there waits until its time-out.
class UnansweredPort {
  public:
    UnansweredPort() : listener_(0) {
        if (!listener_.ok()) {
            error_ = listener_.error();
            return;
        }
        auto filler = TcpStream::connect(listener_.address(), 10s);
        if (!filler) {
            error_ = "connecting the filler: " + filler.error().full_text();
            return;
        }
        filler_ = std::move(*filler);
        if (!wait_until([&] { return listener_.queued() >= 1; }))
            error_ = "the listener's queue did not fill";
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const SocketAddress& address() const { return listener_.address(); }

    // Whether a connect to this port waits for its answer now (a socket of this system is in
    // SYN-SENT towards it).
    bool connecting() const {
        std::ifstream table("/proc/net/tcp");
        const std::string target = port_field();
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (remote == target && state == "02") return true;
        }
        return false;
    }

  private:
    // The remote address as /proc/net/tcp writes it: 127.0.0.1 in host order, hexadecimal.
    std::string port_field() const {
        char text[16];
        std::snprintf(text, sizeof text, "0100007F:%04X", listener_.address().port());
        return text;
    }

    SilentListener listener_;
    TcpStream filler_;
    std::string error_;
};

// Accepts on `ip`:0 and runs `handler` for each connection on a thread of its own; `index`
// counts connections from 0 in the order they were accepted.
class LoopbackServer {
  public:
    using Handler = std::function<void(TcpStream& stream, std::size_t index)>;

    explicit LoopbackServer(Handler handler, const IpAddress& ip = IpAddress::loopback_v4())
        : handler_(std::move(handler)), listener_(ip, true) {
        if (listener_.ok()) acceptor_ = std::thread([this] { accept_loop(); });
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() { stop(); }

    bool ok() const { return listener_.ok(); }
    const std::string& error() const { return listener_.error(); }
    const SocketAddress& address() const { return listener_.address(); }
    std::uint16_t port() const { return listener_.address().port(); }
    std::size_t accepted() const { return accepted_.load(); }
    bool stopping() const { return stopping_.load(); }

    // Ends accepting, wakes every handler and waits for them. Safe to call twice.
    void stop() {
        stopping_.store(true);
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& c : connections_)
                if (c.stream.is_open()) ::shutdown(c.stream.native_handle(), SHUT_RDWR);
        }
        for (auto& c : connections_)
            if (c.thread.joinable()) c.thread.join();
    }

  private:
    struct Connection {
        TcpStream stream;
        std::thread thread;
    };

    void accept_loop() {
        while (!stopping_.load()) {
            pollfd pfd{listener_.fd(), POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            auto& c = connections_.emplace_back(Connection{TcpStream(fd), {}});
            const std::size_t index = accepted_++;
            c.thread = std::thread([this, &c, index] {
                handler_(c.stream, index);
                std::lock_guard done(mutex_);
                c.stream.close();
            });
        }
    }

    Handler handler_;
    BoundSocket listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::mutex mutex_;
    std::list<Connection> connections_;  // guarded by mutex_; a handler's stream is closed under it
    std::thread acceptor_;
};

// Sends back whatever it receives until the peer closes.
class EchoServer {
  public:
    explicit EchoServer(const IpAddress& ip = IpAddress::loopback_v4())
        : server_(
              [](TcpStream& stream, std::size_t) {
                  std::uint8_t buffer[4096];
                  for (;;) {
                      auto got = stream.read_some(buffer);
                      if (!got || *got == 0) return;
                      if (!stream.write_all(ByteSpan(buffer, *got))) return;
                  }
              },
              ip) {}

    bool ok() const { return server_.ok(); }
    const std::string& error() const { return server_.error(); }
    const SocketAddress& address() const { return server_.address(); }
    std::uint16_t port() const { return server_.port(); }

  private:
    LoopbackServer server_;
};

// The first port of the range the system hands out for outgoing connections and for port 0.
inline std::uint16_t ephemeral_port_floor() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (!(range >> low) || low <= 1024 || low > 65535) return 32768;
    return static_cast<std::uint16_t>(low);
}

// `count` distinct ports of 127.0.0.1 that were free a moment ago, for code that binds them
// itself (the desktop program's fixed ports, moved aside in tests). They lie below the
// ephemeral range: between the pick and the program's bind, one of the many outgoing
// connections of the other tests could otherwise be given the same port.
inline std::vector<std::uint16_t> free_loopback_ports(std::size_t count) {
    constexpr unsigned kFirst = 12000;
    const unsigned end = ephemeral_port_floor();
    std::vector<TcpListener> held;
    std::vector<std::uint16_t> ports;
    if (end > kFirst + 1000) {
        static std::atomic<unsigned> next{kFirst + std::random_device()() % (end - kFirst)};
        for (unsigned tries = 0; ports.size() < count && tries < end - kFirst; ++tries) {
            const unsigned port = kFirst + next.fetch_add(1) % (end - kFirst);
            auto listener = TcpListener::bind(
                SocketAddress(IpAddress::loopback_v4(), static_cast<std::uint16_t>(port)));
            if (!listener) continue;
            ports.push_back(static_cast<std::uint16_t>(port));
            held.push_back(std::move(*listener));
        }
    }
    while (ports.size() < count) {
        auto listener = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), 0));
        if (!listener) throw std::runtime_error("no free port: " + listener.error().full_text());
        auto bound = listener->local_address();
        if (!bound) throw std::runtime_error("no local address: " + bound.error().full_text());
        ports.push_back(bound->port());
        held.push_back(std::move(*listener));
    }
    return ports;
}

}  // namespace vorlen::test_support
