// The local SOCKS5 port of the built-in Tor: a loopback SOCKS5 server whose every CONNECT is
// opened through a back end (tor's own SocksPort in the program), on an asynchronous run time
// of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>

#include "net/socket.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace vorlen {

// A connected byte stream to a target, over TCP or a unix socket.
using TorStream = asio::generic::stream_protocol::socket;

// The isolation class of a SOCKS login: the 64 lower-case hex digits of SHA-256 over the login
// bytes exactly as received (ULEN, UNAME, PLEN, PASSWD). Equal bytes give equal classes; the
// same name and password divided differently between the two fields give different ones.
std::string isolation_class(ByteSpan login);

// What a client asked for.
struct SocksRequest {
    std::string host;  // UTF-8; an address literal or a name, never resolved here
    std::uint16_t port = 0;
    std::optional<WipedBytes> login;  // the login bytes, when the client logged in
};

// The server side of a SOCKS5 greeting, login and CONNECT request. Reads field by field straight
// from the socket, so bytes the client sent after its request stay there for the relay.
asio::awaitable<Result<SocksRequest>> socks_handshake(asio::ip::tcp::socket& stream);

// The back end that opens a stream to the target of one connection.
class TorConnector {
public:
    virtual ~TorConnector() = default;
    // `isolation` is the class of the client's login, none without a login. Awaited on the
    // connection's own strand.
    virtual asio::awaitable<Result<TorStream>> connect(std::string host, std::uint16_t port,
                                                       std::optional<std::string> isolation) = 0;
};

// One accepted client: handshake, connect through `connector`, reply, relay both ways until both
// directions are finished. Every failure ends it quietly.
asio::awaitable<void> socks_connection(asio::ip::tcp::socket stream,
                                       std::shared_ptr<TorConnector> connector);

// Whether the Tor client can carry traffic yet; fed from its bootstrap status.
class ReadinessGate {
public:
    // Callable from any thread. Must not race the destruction of the run time whose tasks wait.
    void set_ready(bool ready);
    bool is_ready();
    // Completes once the gate is ready, however long that takes. Await it from a coroutine whose
    // executor is a strand or a one-thread context; every connection task runs on its own strand.
    asio::awaitable<void> wait_ready();

    // Inner parts, named here only so that the run time's bookkeeping can refer to them.
    struct Waiter;
    struct Liveness;

private:
    struct Entry {
        std::shared_ptr<Liveness> liveness;
        std::weak_ptr<Waiter> waiter;
    };
    struct State {
        bool ready = false;
        std::vector<Entry> waiters;
    };
    Guarded<State> state_;
};

// tor's SocksPort: a TCP address or the path of a unix socket.
using UpstreamAddress = std::variant<SocketAddress, std::filesystem::path>;

// The real back end: waits for the gate, then makes a SOCKS5 CONNECT to the upstream port, the
// isolation class going as the user name. Every failure of any kind is one connector failure.
class UpstreamSocksConnector final : public TorConnector {
public:
    UpstreamSocksConnector(UpstreamAddress upstream, std::shared_ptr<ReadinessGate> gate);
    asio::awaitable<Result<TorStream>> connect(std::string host, std::uint16_t port,
                                               std::optional<std::string> isolation) override;

private:
    UpstreamAddress upstream_;
    std::shared_ptr<ReadinessGate> gate_;
};

// Accepts like accept4(2): a new descriptor, or -1 with errno set.
using AcceptFunction = std::function<int(int listen_fd)>;
// Called once, on the thread "tor", when the accept loop has ended and every connection is
// closed. It must not destroy the front end.
using EndCallback = std::function<void(Error reason)>;

// The listener on 127.0.0.1, its accept loop on an operating-system thread "tor", and the run
// time of the connection tasks on two worker threads "tor".
class TorSocksFrontEnd {
public:
    // Binds 127.0.0.1:0 and serves it at once. `accept` replaces accept4() for tests.
    static Result<std::unique_ptr<TorSocksFrontEnd>> start(std::shared_ptr<TorConnector> connector,
                                                           EndCallback on_end,
                                                           AcceptFunction accept = {});
    ~TorSocksFrontEnd();
    TorSocksFrontEnd(const TorSocksFrontEnd&) = delete;
    TorSocksFrontEnd& operator=(const TorSocksFrontEnd&) = delete;

    // 127.0.0.1 and the port the system picked.
    SocketAddress address() const;
    // Shuts the listening socket down: the blocking accept fails and the ordinary end follows.
    void stop();
    // The run time of the connection tasks, for work that must run on its threads "tor".
    asio::any_io_executor executor() const;

    struct State;

private:
    explicit TorSocksFrontEnd(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace vorlen
