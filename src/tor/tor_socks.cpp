/*
 * Listens on a loopback port as a SOCKS5 server and passes each CONNECT on through a TorConnector;
 * UpstreamSocksConnector reaches the target through another SOCKS5 proxy. A blocking acceptor
 * thread gives each socket to a coroutine on its own strand, run by two worker threads: handshake,
 * connect, reply, then a relay both ways. A client's login is hashed into an isolation class,
 * which goes upstream as the user name. ReadinessGate holds upstream connections back until
 * set_ready(true). stop() merely wakes the acceptor, which closes the listener, ends the run time
 * and then calls on_end.
 */
#include "tor/tor_socks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/core.h>
#include <sodium.h>

#include "util/hex.hpp"

namespace vorlen {

namespace {

using asio::ip::tcp;

// Answers to the greeting: version 5, then the chosen method, which is 2 for a login, 0 for none,
// and 0xFF when nothing offered will do.
constexpr std::array<std::uint8_t, 2> kChoseLogin{0x05, 0x02};
constexpr std::array<std::uint8_t, 2> kChoseNoAuth{0x05, 0x00};
constexpr std::array<std::uint8_t, 2> kNoMethod{0x05, 0xFF};
// The login exchange has a version of its own, 1; a status other than zero is a refusal.
constexpr std::array<std::uint8_t, 2> kLoginAccepted{0x01, 0x00};
constexpr std::array<std::uint8_t, 2> kLoginRefused{0x01, 0x01};
// Replies to the request: version, result, a reserved byte, then an IPv4 address and port left at
// zero, as the client is not told the real ones. Result 4 is "host unreachable", 7 "command not
// supported".
constexpr std::array<std::uint8_t, 10> kConnected{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kUnreachable{0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 10> kNotSupported{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

constexpr std::size_t kRelayBufferSize = 8192;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

Error io_error(const asio::error_code& ec) { return Error(ec.message()); }

// Reads exactly `size` bytes; an end of stream before that is an error.
template <class Stream>
asio::awaitable<asio::error_code> read_exact(Stream& stream, std::uint8_t* data, std::size_t size) {
    asio::error_code ec;
    // Happens for a greeting without methods and for an empty login field or host name.
    if (size == 0) co_return ec;
    co_await asio::async_read(stream, asio::buffer(data, size),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Finishes when all bytes are out or the stream fails. The span is only a view, so its bytes must
// stay alive until then.
template <class Stream>
asio::awaitable<asio::error_code> write_all(Stream& stream, ByteSpan bytes) {
    asio::error_code ec;
    co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteSpan bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t lead = bytes[i];
        std::size_t extra = 0;
        // The smallest code point that needs this many bytes. C1 81 decodes to (1 << 6) | 1 =
        // 0x41, which is below 0x80 and so refused as overlong.
        std::uint32_t low = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, low = 0x80, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, low = 0x800, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, low = 0x10000, code = lead & 0x07;
        } else {
            return false;
        }
        // What is left includes the lead byte, hence `<=`: a text ending in E2 82 has 2 bytes left
        // where 3 are needed.
        if (bytes.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            std::uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// One direction of the relay. The end of its source shuts the destination down for writing;
// any other failure is thrown so that the other direction is cancelled with it.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
    std::array<std::uint8_t, kRelayBufferSize> buffer;
    for (;;) {
        asio::error_code ec;
        std::size_t got = co_await from.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            asio::error_code ignored;
            // Passes on the half-close alone: the other direction may still be carrying an answer.
            // An error here is ignored, as that direction will meet a broken socket itself.
            to.shutdown(asio::socket_base::shutdown_send, ignored);
            co_return;
        }
        if (ec) throw asio::system_error(ec);
        // The next read waits for this write, so a slow receiver slows the sender, and one buffer
        // per direction is all that is held.
        co_await asio::async_write(to, asio::buffer(buffer.data(), got), asio::use_awaitable);
    }
}

// Set to false when the run time goes away, before its pending operations are destroyed, so
// that a gate never posts to a dead run time. Registered after the waiter's timer, so it is
// shut down before the timer's service.
class LivenessService : public asio::execution_context::service {
public:
    // Asio looks a service up by this member.
    static inline asio::execution_context::id id;

    explicit LivenessService(asio::execution_context& context)
        : asio::execution_context::service(context),
          liveness_(std::make_shared<ReadinessGate::Liveness>()) {}

    std::shared_ptr<ReadinessGate::Liveness> liveness() const { return liveness_; }

private:
    void shutdown() override;

    // Shared with the entries of the gates, which may outlive the run time and still need to lock
    // the mutex and read the flag.
    std::shared_ptr<ReadinessGate::Liveness> liveness_;
};

}  // namespace

struct ReadinessGate::Liveness {
    // Held by set_ready() while it posts and by shutdown() while it clears the flag, so the run
    // time cannot go away between the test and the post.
    std::mutex mutex;
    bool alive = true;
};

// What one suspended wait_ready() sleeps on. The timer is set to the end of time, so a cancel is
// what wakes it.
struct ReadinessGate::Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : executor(executor), timer(executor, asio::steady_timer::time_point::max()) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
};

// Blocks while a set_ready() is posting to this run time; a later one sees the cleared flag and
// skips the entry.
void LivenessService::shutdown() {
    std::lock_guard lock(liveness_->mutex);
    liveness_->alive = false;
}

// Gives 64 hex digits whatever the length of the login, which fits the one-byte length of a user
// name. The input includes the length bytes, so user "ab" with password "c" (02 61 62 01 63) and
// user "a" with password "bc" (01 61 02 62 63) get different classes.
std::string isolation_class(ByteSpan login) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), login.data(), login.size());
    return hex_encode(digest);
}

// Reads one client's greeting, optional login and request, in that order, and returns the target.
// On an error the caller just drops the socket; a refusal that has a reply in the protocol is
// mostly sent from here first, while a bad address type or host name ends without one.
asio::awaitable<Result<SocksRequest>> socks_handshake(tcp::socket& stream) {
    // Greeting: VER, NMETHODS, METHODS. VER is judged only once the whole greeting is in.
    std::array<std::uint8_t, 2> greeting{};
    auto ec = co_await read_exact(stream, greeting.data(), greeting.size());
    if (ec) co_return std::unexpected(io_error(ec));
    // Sized for the largest count one byte can give, so no greeting overruns it.
    std::array<std::uint8_t, 255> methods{};
    ec = co_await read_exact(stream, methods.data(), greeting[1]);
    if (ec) co_return std::unexpected(io_error(ec));
    ByteSpan offered(methods.data(), greeting[1]);
    auto offers = [&](std::uint8_t method) {
        return std::find(offered.begin(), offered.end(), method) != offered.end();
    };

    SocksRequest request;
    // Closing a TCP socket with unread input can reset the connection and lose the reply, so
    // refusals wait until the message they answer has been read.
    if (greeting[0] != 5) {
        ec = co_await write_all(stream, kNoMethod);
        if (ec) co_return std::unexpected(io_error(ec));
        co_return fail("not a SOCKS5 client");
    }
    // Preferred even when the client also offers "no authentication", because the login is what
    // the isolation class is made from.
    if (offers(2)) {
        ec = co_await write_all(stream, kChoseLogin);
        if (ec) co_return std::unexpected(io_error(ec));
        // Login: VER, then ULEN UNAME and PLEN PASSWD, kept exactly as they arrived.
        std::array<std::uint8_t, 1> version{};
        ec = co_await read_exact(stream, version.data(), 1);
        if (ec) co_return std::unexpected(io_error(ec));
        // Room for two fields of one length byte and at most 255 bytes each.
        std::array<std::uint8_t, 2 * 256> login{};
        std::size_t used = 0;
        // Both fields are stored back to back with their length bytes. For user "ab" and password
        // "c", `used` goes from 0 to 3 to 5.
        for (int field = 0; field < 2 && !ec; ++field) {
            ec = co_await read_exact(stream, login.data() + used, 1);
            if (ec) break;
            std::size_t length = login[used];
            ec = co_await read_exact(stream, login.data() + used + 1, length);
            used += 1 + length;
        }
        WipedBytes login_bytes(ByteSpan(login.data(), used));
        // Comes before the error check, so that a login cut short by a failed read does not linger
        // in this buffer either.
        sodium_memzero(login.data(), login.size());
        if (ec) co_return std::unexpected(io_error(ec));
        if (version[0] != 1) {
            ec = co_await write_all(stream, kLoginRefused);
            if (ec) co_return std::unexpected(io_error(ec));
            co_return fail("bad SOCKS5 login");
        }
        ec = co_await write_all(stream, kLoginAccepted);
        if (ec) co_return std::unexpected(io_error(ec));
        request.login = std::move(login_bytes);
    } else if (offers(0)) {
        ec = co_await write_all(stream, kChoseNoAuth);
        if (ec) co_return std::unexpected(io_error(ec));
    } else {
        ec = co_await write_all(stream, kNoMethod);
        if (ec) co_return std::unexpected(io_error(ec));
        co_return fail("no SOCKS5 method in common");
    }

    // Request: VER CMD RSV ATYP, the address, the port. VER and RSV are not looked at, and CMD
    // only after the whole request is in.
    std::array<std::uint8_t, 4> head{};
    ec = co_await read_exact(stream, head.data(), head.size());
    if (ec) co_return std::unexpected(io_error(ec));
    switch (head[3]) {
    case 1: {
        std::array<std::uint8_t, 4> v4{};
        ec = co_await read_exact(stream, v4.data(), v4.size());
        if (ec) co_return std::unexpected(io_error(ec));
        // Address literals become text, so that a connector gets one form of host;
        // connect_request() parses them back into bytes.
        request.host = IpAddress::v4(v4).to_string();
        break;
    }
    case 3: {
        std::array<std::uint8_t, 1> length{};
        ec = co_await read_exact(stream, length.data(), 1);
        if (ec) co_return std::unexpected(io_error(ec));
        std::array<std::uint8_t, 255> name{};
        ec = co_await read_exact(stream, name.data(), length[0]);
        if (ec) co_return std::unexpected(io_error(ec));
        ByteSpan name_bytes(name.data(), length[0]);
        // An empty name passes this test; UpstreamSocksConnector::connect() is where it is
        // refused.
        if (!is_valid_utf8(name_bytes)) co_return fail("host name is not valid UTF-8");
        request.host = std::string(as_string(name_bytes));
        break;
    }
    case 4: {
        std::array<std::uint8_t, 16> v6{};
        ec = co_await read_exact(stream, v6.data(), v6.size());
        if (ec) co_return std::unexpected(io_error(ec));
        request.host = IpAddress::v6(v6).to_string();
        break;
    }
    default:
        co_return fail("bad address type");
    }
    std::array<std::uint8_t, 2> port{};
    ec = co_await read_exact(stream, port.data(), port.size());
    if (ec) co_return std::unexpected(io_error(ec));
    // High byte first: 01 BB is 443.
    request.port = std::uint16_t(port[0] << 8 | port[1]);

    if (head[1] != 1) {
        ec = co_await write_all(stream, kNotSupported);
        if (ec) co_return std::unexpected(io_error(ec));
        co_return fail("only CONNECT is supported");
    }
    co_return request;
}

// Owns the client's socket for its whole life, so each return closes the connection. The shared
// pointer keeps the connector alive as long as a task uses it.
asio::awaitable<void> socks_connection(tcp::socket stream, std::shared_ptr<TorConnector> connector) {
    auto request = co_await socks_handshake(stream);
    if (!request) co_return;
    std::optional<std::string> isolation;
    // No login means no class, which is not the same as an empty login: that one is the bytes 00
    // 00 and hashes to a class of its own.
    if (request->login) isolation = isolation_class(request->login->span());

    // While connecting nothing is read from the client; one that went away is noticed when the
    // reply is written or in the relay.
    auto remote = co_await connector->connect(std::move(request->host), request->port,
                                              std::move(isolation));
    if (!remote) {
        co_await write_all(stream, kUnreachable);
        co_return;
    }
    auto ec = co_await write_all(stream, kConnected);
    if (ec) co_return;

    using namespace asio::experimental::awaitable_operators;
    try {
        // Waits for both directions. One that meets an end of stream returns normally and lets the
        // other go on; one that throws gets the other cancelled.
        co_await (pump(stream, *remote) && pump(*remote, stream));
    } catch (const std::exception&) {
        // A failed direction ends the relay; both sockets close with this task.
    }
}

// May be called from any thread. Opening the gate wakes all current waiters; closing it wakes
// nobody and only makes later callers wait.
void ReadinessGate::set_ready(bool ready) {
    std::vector<Entry> waiters;
    {
        auto state = state_.lock();
        state->ready = ready;
        // Taken out under the lock and woken after it is released, so the state lock and a
        // liveness mutex are not held together here.
        if (ready) waiters.swap(state->waiters);
    }
    for (auto& entry : waiters) {
        std::lock_guard alive_lock(entry.liveness->mutex);
        if (!entry.liveness->alive) continue;
        // The waiter is released again before the run time may shut down.
        if (auto waiter = entry.waiter.lock()) {
            // A timer must not be touched from two threads at once, so the cancel runs on the
            // waiter's own strand. The pointer is weak because the waiting coroutine may be gone
            // by then.
            asio::post(waiter->executor, [weak = entry.waiter] {
                if (auto waiting = weak.lock()) waiting->timer.cancel();
            });
        }
    }
}

bool ReadinessGate::is_ready() { return state_.lock()->ready; }

asio::awaitable<void> ReadinessGate::wait_ready() {
    if (is_ready()) co_return;
    auto executor = co_await asio::this_coro::executor;
    // The gate may close again between the cancel and the moment this coroutine resumes, so being
    // woken proves nothing. Each round tests afresh and registers a new waiter, the old entry
    // having been taken out by set_ready().
    for (;;) {
        auto waiter = std::make_shared<Waiter>(executor);
        auto liveness = asio::use_service<LivenessService>(
                            asio::query(executor, asio::execution::context))
                            .liveness();
        bool ready = false;
        {
            // The test and the registration share one lock. Were they apart, a set_ready(true) in
            // between would miss this waiter and leave it asleep.
            auto state = state_.lock();
            ready = state->ready;
            if (!ready) {
                // Clears out waiters whose coroutines were destroyed, so that the list does not
                // grow with them while the gate stays shut.
                std::erase_if(state->waiters, [](const Entry& e) { return e.waiter.expired(); });
                state->waiters.push_back(Entry{liveness, waiter});
            }
        }
        if (ready) co_return;
        // Woken by a cancel that set_ready() posts to this same strand, so it cannot come
        // before the wait has begun.
        asio::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

UpstreamSocksConnector::UpstreamSocksConnector(UpstreamAddress upstream,
                                               std::shared_ptr<ReadinessGate> gate)
    : upstream_(std::move(upstream)), gate_(std::move(gate)) {}

namespace {

// The generic protocol lets one stream type serve both a TCP address and a unix socket path.
Result<asio::generic::stream_protocol::endpoint> upstream_endpoint(const UpstreamAddress& upstream) {
    if (auto* address = std::get_if<SocketAddress>(&upstream)) {
        sockaddr_storage storage{};
        socklen_t size = address->to_sockaddr(storage);
        return asio::generic::stream_protocol::endpoint(&storage, size, IPPROTO_TCP);
    }
    std::string path = std::get<std::filesystem::path>(upstream).string();
    // The path needs room for its closing NUL, hence `>=`: with the 108 bytes of Linux, the
    // longest path is 107.
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
        return fail("unix socket path too long: {}", path);
    }
    return asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path));
}

// The CONNECT target: an address literal as ATYP 1 or 4, any other text as a name, unchanged.
Bytes connect_request(const std::string& host, std::uint16_t port) {
    Bytes request{0x05, 0x01, 0x00};
    if (auto ip = IpAddress::parse(host)) {
        request.push_back(ip->is_v4() ? 1 : 4);
        request.insert(request.end(), ip->bytes().begin(), ip->bytes().end());
    } else {
        request.push_back(3);
        // Fits one byte because connect() has already refused hosts above 255 bytes.
        request.push_back(std::uint8_t(host.size()));
        request.insert(request.end(), host.begin(), host.end());
    }
    request.push_back(std::uint8_t(port >> 8));
    request.push_back(std::uint8_t(port & 0xFF));
    return request;
}

}  // namespace

// Goes through the steps of a SOCKS5 client: wait for the gate, connect, agree on a method, log in
// if there is a class, send CONNECT, and read the reply. A failure at any step returns an error
// and closes the socket with it.
asio::awaitable<Result<TorStream>> UpstreamSocksConnector::connect(
    std::string host, std::uint16_t port, std::optional<std::string> isolation) {
    // Arguments are judged before the gate, so a bad request fails at once instead of after the
    // wait.
    if (host.empty()) co_return fail("empty host");
    if (host.find('\0') != std::string::npos || host.size() > 255) co_return fail("bad host");
    if (isolation && (isolation->empty() || isolation->size() > 255)) {
        co_return fail("bad isolation class");
    }
    auto endpoint = upstream_endpoint(upstream_);
    if (!endpoint) co_return std::unexpected(endpoint.error());

    // No time limit is set here: the wait lasts until the gate opens or the task is destroyed. The
    // socket is opened afterwards, so waiting connections hold no upstream descriptor.
    co_await gate_->wait_ready();

    auto executor = co_await asio::this_coro::executor;
    TorStream stream(executor);
    asio::error_code ec;
    stream.open(endpoint->protocol(), ec);
    if (ec) co_return std::unexpected(io_error(ec));
    co_await stream.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));

    // A class goes as the user name, and only the login method is offered: a proxy that chose
    // "no authentication" would put every class on the same circuits.
    std::array<std::uint8_t, 3> greeting{0x05, 0x01, std::uint8_t(isolation ? 0x02 : 0x00)};
    ec = co_await write_all(stream, greeting);
    if (ec) co_return std::unexpected(io_error(ec));
    std::array<std::uint8_t, 2> choice{};
    ec = co_await read_exact(stream, choice.data(), choice.size());
    if (ec) co_return std::unexpected(io_error(ec));
    // The answer has to be the single method offered; a refusal (0xFF) fails here as well.
    if (choice[0] != 0x05 || choice[1] != greeting[2]) co_return fail("upstream chose another method");
    if (isolation) {
        // A user name has one length byte; a longer class would go out cut and misframed.
        if (isolation->size() > 255) co_return fail("isolation class longer than 255 bytes");
        // Version, length, class, then a password of one fixed character, which tells no classes
        // apart. A class of 64 characters makes 68 bytes: 01 40, the class, 01 78.
        Bytes login(2 + isolation->size() + 2);
        login[0] = 0x01;
        login[1] = static_cast<std::uint8_t>(isolation->size());
        std::copy(isolation->begin(), isolation->end(), login.begin() + 2);
        login[login.size() - 2] = 0x01;
        login[login.size() - 1] = 'x';
        ec = co_await write_all(stream, login);
        if (ec) co_return std::unexpected(io_error(ec));
        std::array<std::uint8_t, 2> status{};
        ec = co_await read_exact(stream, status.data(), status.size());
        if (ec) co_return std::unexpected(io_error(ec));
        if (status[1] != 0x00) co_return fail("upstream refused the login");
    }

    // The temporary request lives until the end of this full expression, and so until the write is
    // over.
    ec = co_await write_all(stream, connect_request(host, port));
    if (ec) co_return std::unexpected(io_error(ec));
    std::array<std::uint8_t, 4> reply{};
    ec = co_await read_exact(stream, reply.data(), reply.size());
    if (ec) co_return std::unexpected(io_error(ec));
    if (reply[0] != 0x05) co_return fail("bad upstream reply");
    if (reply[1] != 0x00) co_return fail("upstream reply {}", reply[1]);
    // The bound address is read exactly and thrown away.
    std::size_t bound = 0;
    // The largest case is a name of 255 bytes with its port; an IPv6 address with its port takes
    // 18.
    std::array<std::uint8_t, 255 + 2> scratch{};
    switch (reply[3]) {
    case 1:
        bound = 4 + 2;
        break;
    case 4:
        bound = 16 + 2;
        break;
    case 3:
        ec = co_await read_exact(stream, scratch.data(), 1);
        if (ec) co_return std::unexpected(io_error(ec));
        // The length byte is already read; the name and two port bytes remain.
        bound = std::size_t(scratch[0]) + 2;
        break;
    default:
        co_return fail("bad upstream reply");
    }
    // Whatever stayed unread here would reach the client as the first bytes from the target.
    ec = co_await read_exact(stream, scratch.data(), bound);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return std::move(stream);
}

// ---- The front end -------------------------------------------------------------------------

struct TorSocksFrontEnd::State {
    std::shared_ptr<TorConnector> connector;
    EndCallback on_end;
    // Stands in for accept4() when set. It must behave alike: return a descriptor that the caller
    // then owns, or a negative number with errno set.
    AcceptFunction accept;
    SocketAddress address;
    // The listening descriptor, -1 once closed; stop() and the end path meet here.
    Guarded<int> listen_fd{std::in_place, -1};
    // Declared ahead of the guard and the threads, which refer to it and are therefore destroyed
    // first.
    std::unique_ptr<asio::io_context> io;
    // Keeps the workers' run() from returning while there is no connection to serve.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    std::thread acceptor;
};

namespace {

using State = TorSocksFrontEnd::State;

void name_this_thread() { pthread_setname_np(pthread_self(), "tor"); }

// Ends the whole process, for an exception that has reached the top of a thread and has nobody
// left to catch it.
[[noreturn]] void internal_error(const char* what) {
    std::fprintf(stderr, "Vorlen Wallet stopped because of an error: %s\n", what);
    std::abort();
}

void worker_body(asio::io_context* io) {
    name_this_thread();
    try {
        io->run();
    } catch (const std::exception& e) {
        internal_error(e.what());
    }
}

// True for errors that pass with time or concern a single connection, such as a lack of
// descriptors or a client that gave up early; run_accepts() pauses and tries again. Others end the
// front end, among them the EINVAL that accept gives on Linux once stop() has shut the listener
// down.
bool is_transient_accept_error(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

Error os_error(int error) { return Error(std::system_category().message(error)); }

// Stops the run time: every connection task is destroyed with its sockets.
void end_run_time(State& state) {
    // The order matters: the workers are joined before the io_context is destroyed, as they may
    // still be inside run(). Must not be called on a worker, which would then join itself.
    state.work.reset();
    if (state.io) state.io->stop();
    for (auto& worker : state.workers) {
        if (worker.joinable()) worker.join();
    }
    // Destroys the suspended coroutines, and runs LivenessService::shutdown() before that.
    state.io.reset();
}

void close_listener(State& state) {
    // Closing and setting -1 happen under one lock, so stop() cannot shut down a number that the
    // system has since given to another file.
    auto fd = state.listen_fd.lock();
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// Loops for as long as the listener works; the return value is the reason it ended.
Error run_accepts(State& state, int listen_fd) {
    for (;;) {
        int fd = state.accept ? state.accept(listen_fd)
                              : ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (is_transient_accept_error(error)) {
                std::this_thread::sleep_for(kAcceptRetryDelay);
                continue;
            }
            return os_error(error).wrap(
                fmt::format("accepting on 127.0.0.1:{}", state.address.port()));
        }
        // Both workers run the same io_context. The strand keeps the handlers of one connection,
        // whose two relay directions share the sockets, from running at the same time.
        auto strand = asio::make_strand(*state.io);
        tcp::socket socket(strand);
        asio::error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        // The socket owns the descriptor only once assign() has succeeded; until then it has to be
        // closed by hand.
        if (ec) {
            ::close(fd);
            return io_error(ec).wrap("registering an accepted connection");
        }
        asio::co_spawn(strand, socks_connection(std::move(socket), state.connector),
                       asio::detached);
    }
}

// Holds the state through its own shared pointer, so the state survives even if on_end destroys
// the front end.
void accept_thread_body(std::shared_ptr<State> state) {
    name_this_thread();
    try {
        // Copied out and unlocked at once; holding the lock during a blocking accept would keep
        // stop() waiting.
        int listen_fd = *state->listen_fd.lock();
        Error reason = run_accepts(*state, listen_fd);
        // Listener first, run time second, callback last: when on_end runs, no connection task is
        // left and the port is closed.
        close_listener(*state);
        end_run_time(*state);
        if (state->on_end) state->on_end(std::move(reason));
    } catch (const std::exception& e) {
        internal_error(e.what());
    }
}

}  // namespace

TorSocksFrontEnd::TorSocksFrontEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<TorSocksFrontEnd>> TorSocksFrontEnd::start(
    std::shared_ptr<TorConnector> connector, EndCallback on_end, AcceptFunction accept) {
    auto state = std::make_shared<State>();
    state->connector = std::move(connector);
    state->on_end = std::move(on_end);
    state->accept = std::move(accept);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    *state->listen_fd.lock() = fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, which getsockname() then writes back into `address`.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because closing the listener may change errno.
        int error = errno;
        close_listener(*state);
        return std::unexpected(os_error(error));
    }
    state->address = SocketAddress(IpAddress::loopback_v4(), ntohs(address.sin_port));

    // The argument is a hint to Asio about how many threads will run it, matching the two workers
    // below.
    state->io = std::make_unique<asio::io_context>(2);
    state->work.emplace(state->io->get_executor());
    try {
        // Named from here as well, so that they carry the name once start() has returned.
        for (int i = 0; i < 2; ++i) {
            state->workers.emplace_back(worker_body, state->io.get());
            pthread_setname_np(state->workers.back().native_handle(), "tor");
        }
        state->acceptor = std::thread(accept_thread_body, state);
        pthread_setname_np(state->acceptor.native_handle(), "tor");
    } catch (const std::system_error& e) {
        // Reached when a thread cannot be created. Workers that did start are joined here, since
        // destroying a joinable std::thread would terminate the process.
        close_listener(*state);
        end_run_time(*state);
        return std::unexpected(Error(e.code().message()));
    }
    return std::unique_ptr<TorSocksFrontEnd>(new TorSocksFrontEnd(std::move(state)));
}

// Normally returns after on_end has run, since the acceptor thread makes that call after a stop()
// too.
TorSocksFrontEnd::~TorSocksFrontEnd() {
    stop();
    if (!state_->acceptor.joinable()) return;
    // True when on_end destroys the front end: a thread cannot join itself, so it is let go and
    // finishes on its own.
    if (state_->acceptor.get_id() == std::this_thread::get_id()) {
        state_->acceptor.detach();
    } else {
        state_->acceptor.join();
    }
}

SocketAddress TorSocksFrontEnd::address() const { return state_->address; }

// To be called only while the run time lives, since end_run_time() resets `io`.
asio::any_io_executor TorSocksFrontEnd::executor() const { return state_->io->get_executor(); }

void TorSocksFrontEnd::stop() {
    auto fd = state_->listen_fd.lock();
    // Wakes the blocked accept but leaves the closing to the acceptor thread, which may still be
    // using the number. Does not wait for the end, and does nothing once the listener is closed.
    if (*fd >= 0) ::shutdown(*fd, SHUT_RDWR);
}

}  // namespace vorlen
