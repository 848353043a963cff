/*
 * Wraps the system's socket calls for TCP streams, TCP listeners and UDP sockets, and converts
 * addresses between text, IpAddress/SocketAddress and sockaddr form. A SocketAddress goes through
 * to_sockaddr() on its way to the system, and what the system reports comes back through
 * from_sockaddr(). A failed system call leaves as an Error built by errno_error() from errno, so
 * errno has to be read before another call can change it. The socket classes own one descriptor
 * each, with -1 for none, and close it on destruction, which is why the factories can return early
 * without cleaning up.
 */
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/decimal.hpp"

namespace vorlen {

namespace {

// The first 12 bytes of an address of the form ::ffff:a.b.c.d; the four IPv4 bytes follow at
// positions 12 to 15.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The upper bound makes the narrowing cast lossless: "65535" passes, while "65536" and an empty
// text give none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // A socket address literal takes plain digits only; the leading '+' of address texts is not
    // part of this form.
    if (text.empty() || text.front() == '+') return std::nullopt;
    auto port = parse_unsigned_decimal(text, 65535);
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

// A first digit decides the form: "2" is taken as an index, while "eth0" is looked up among the
// interfaces of this machine. A text such as "2x" is therefore never tried as an interface name.
std::optional<std::uint32_t> parse_zone(std::string_view zone) {
    if (zone.empty()) return std::nullopt;
    if (zone.front() >= '0' && zone.front() <= '9') {
        auto index = parse_unsigned_decimal(zone, UINT32_MAX);
        if (!index) return std::nullopt;
        return static_cast<std::uint32_t>(*index);
    }
    // c_str() would end at an embedded NUL, so a different, shorter name would be looked up.
    if (zone.find('\0') != zone.npos) return std::nullopt;
    const unsigned index = if_nametoindex(std::string(zone).c_str());
    // if_nametoindex returns 0 when no interface has that name; real indexes start at 1.
    if (index == 0) return std::nullopt;
    return index;
}

// Expects 16 bytes in network order. The words 2001, db8, 0, 0, 1, 0, 0, 1 hold two zero runs of
// length 2, at positions 2 and 5; the first one wins and the text is "2001:db8::1:0:0:1".
std::string format_v6(std::span<const std::uint8_t> bytes) {
    std::array<unsigned, 8> words{};
    // The bytes are joined by shifting, so the result does not depend on the byte order of the
    // machine.
    for (std::size_t i = 0; i < 8; ++i) words[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];

    // The longest run of two or more zero words is written "::"; on a tie the first run wins.
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && words[j] == 0) ++j;
        // The strict comparison keeps the earlier run when a later one is equally long.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        // Jumps past the whole run, so that its tail is not measured again as a shorter run.
        i = j;
    }
    // A single zero word is written as "0". Position 8 is never reached by the loop below, so it
    // stands for "no run to shorten".
    if (best_len < 2) best_start = 8;

    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            // Skips the rest of the run; the loop's own ++i accounts for the last word of it.
            i += best_len - 1;
            continue;
        }
        // No separator goes at the start or straight after "::", which already ends in a colon.
        if (!text.empty() && text.back() != ':') text += ':';
        text += fmt::format("{:x}", words[i]);
    }
    return text;
}

// Serves both directions, with SO_RCVTIMEO or SO_SNDTIMEO as `option`. No value leaves the timeval
// at zero, which the system reads as waiting without limit. 1500 ms becomes 1 s and 500000 us.
Result<void> set_timeout_option(int fd, int option,
                                std::optional<std::chrono::milliseconds> value) {
    timeval tv{};
    if (value) {
        // Zero and negative values are raised to 1 ms, because a zero timeval would switch the
        // time-out off instead of making it short.
        const auto ms = std::max<std::chrono::milliseconds::rep>(value->count(), 1);
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        return std::unexpected(errno_error(errno));
    return {};
}

Result<std::optional<std::chrono::milliseconds>> get_timeout_option(int fd, int option) {
    timeval tv{};
    socklen_t size = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &size) != 0)
        return std::unexpected(errno_error(errno));
    // A zero timeval is how the system says that no time-out is set.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) return std::optional<std::chrono::milliseconds>{};
    // Rounds up to whole milliseconds, so a short time-out never reads as 0: 2 s and 500 us gives
    // 2001 ms.
    return std::optional(std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000));
}

// Reads the flags first and changes O_NONBLOCK alone, so the other status flags of the descriptor
// survive. The second call is skipped when the mode is already right.
Result<void> set_blocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(errno_error(errno));
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0)
        return std::unexpected(errno_error(errno));
    return {};
}

// The one place that builds the stop failure, so that a stop seen before the connect and one seen
// during the wait carry the same text.
std::unexpected<Error> stopped() { return std::unexpected(Error(std::string(kStoppedText))); }

// An event descriptor that a stop makes readable, so that a poll can wait for the stop too.
class StopEvent {
  public:
    StopEvent() = default;
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;
    ~StopEvent() {
        // The callback goes first: it may still be writing to the descriptor.
        callback_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    // False when the descriptor cannot be made.
    bool watch(const std::stop_token& stop) {
        // Non-blocking, so that the write in the callback can't hold up the thread that requests
        // the stop.
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0) return false;
        // If the stop was requested already, the callback runs right here, so the descriptor is
        // readable at once and the stop is not missed. The descriptor has to exist before this
        // line.
        callback_.emplace(stop, Signal{fd_});
        return true;
    }
    int fd() const { return fd_; }

  private:
    // Holds a copy of the descriptor number, not a pointer to the StopEvent. Its result is dropped
    // because a stop callback has nobody to report to.
    struct Signal {
        int fd;
        void operator()() const noexcept { (void)::eventfd_write(fd, 1); }
    };
    int fd_ = -1;
    std::optional<std::stop_callback<Signal>> callback_;
};

// Waits for a connect in progress to finish, within `timeout` unless it is zero, or until a stop
// comes through `stop`.
Result<void> finish_connect(int fd, std::chrono::milliseconds timeout,
                            const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeout.count() > 0;
    // A fixed end point rather than a duration, so that going round the loop after a signal
    // doesn't start the time-out afresh.
    const auto deadline = Clock::now() + timeout;
    StopEvent stop_event;
    // A token that can never be stopped needs no event descriptor, and the poll below then watches
    // the socket alone.
    if (stop.stop_possible() && !stop_event.watch(stop)) return std::unexpected(errno_error(errno));
    for (;;) {
        if (stop.stop_requested()) return stopped();
        // -1 makes poll wait without limit, which is what a zero time-out asks for.
        int wait_ms = -1;
        if (limited) {
            // Rounded up: with 0.3 ms left, rounding down would give 0 and report a time-out
            // before the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::unexpected(errno_error(ETIMEDOUT));
            wait_ms = static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
        }
        pollfd pfds[2] = {{fd, POLLOUT, 0}, {stop_event.fd(), POLLIN, 0}};
        // The second entry counts only when a stop event exists; otherwise its descriptor is -1.
        const int ready = poll(pfds, stop_event.fd() >= 0 ? 2 : 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        // Tested before the results of the poll, so a stop wins even when the connect finished or
        // the time ran out at the same moment.
        if (stop.stop_requested()) return stopped();
        if (ready == 0) return std::unexpected(errno_error(ETIMEDOUT));
        if (pfds[0].revents != 0) break;
    }
    // A ready socket says only that the attempt is over, not that it worked. SO_ERROR holds the
    // outcome: 0 for a connection, otherwise the errno value of the failure, such as ECONNREFUSED.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return std::unexpected(errno_error(errno));
    if (error != 0) return std::unexpected(errno_error(error));
    return {};
}

// The address of either end of a socket, from getsockname or getpeername.
Result<SocketAddress> socket_name(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (query(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0)
        return std::unexpected(errno_error(errno));
    auto address = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), size);
    if (!address) return std::unexpected(errno_error(EAFNOSUPPORT));
    return *address;
}

}  // namespace

// Both the code and the text change for a time-out, so callers meet ETIMEDOUT whether a connect
// ran out of time or a blocking read or write did.
Error errno_error(int errno_value) {
    if (errno_value == EAGAIN || errno_value == EWOULDBLOCK) errno_value = ETIMEDOUT;
    return Error::os(errno_value, std::generic_category().message(errno_value));
}

// ---- IpAddress ----

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
    IpAddress address;
    std::copy(bytes.begin(), bytes.end(), address.bytes_.begin());
    return address;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
    IpAddress address;
    address.v6_ = true;
    address.bytes_ = bytes;
    return address;
}

IpAddress IpAddress::loopback_v6() {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = 1;
    return v6(bytes);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton would stop at a NUL byte and take the text before it.
    if (text.size() > INET6_ADDRSTRLEN || text.find('\0') != text.npos) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view doesn't promise.
    const std::string terminated(text);
    std::array<std::uint8_t, 4> v4_bytes{};
    if (inet_pton(AF_INET, terminated.c_str(), v4_bytes.data()) == 1) return v4(v4_bytes);
    std::array<std::uint8_t, 16> v6_bytes{};
    if (inet_pton(AF_INET6, terminated.c_str(), v6_bytes.data()) == 1) return v6(v6_bytes);
    return std::nullopt;
}

bool IpAddress::is_v4_mapped() const {
    return v6_ && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

IpAddress IpAddress::canonical() const {
    if (!is_v4_mapped()) return *this;
    return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IpAddress::to_string() const {
    if (!v6_) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    // Has to come before format_v6(), which would write the last four bytes as two hexadecimal
    // words.
    if (is_v4_mapped())
        return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    return format_v6(bytes_);
}

// ---- SocketAddress ----

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);

    // The length test keeps a lone bracket from underflowing the `size() - 2` below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        std::uint32_t scope = 0;
        // For "fe80::1%2" the zone gives scope 2 and the host shrinks to "fe80::1", because
        // IpAddress::parse() takes no zone. A '%' with nothing after it fails the whole parse.
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            const auto zone = parse_zone(host.substr(percent + 1));
            if (!zone) return std::nullopt;
            scope = *zone;
            host = host.substr(0, percent);
        }
        const auto ip = IpAddress::parse(host);
        if (!ip || !ip->is_v6()) return std::nullopt;
        return SocketAddress(*ip, *port, scope);
    }
    const auto ip = IpAddress::parse(host);
    if (!ip || !ip->is_v4()) return std::nullopt;
    return SocketAddress(*ip, *port);
}

// The size must cover the full structure of the family named; a shorter one, or another family,
// gives none.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t size) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        // Copied out rather than read through a cast pointer, so the alignment and real type of
        // the caller's storage don't matter.
        std::memcpy(&in, address, sizeof in);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &in.sin_addr, 4);
        return SocketAddress(IpAddress::v4(bytes), ntohs(in.sin_port));
    }
    if (address->sa_family == AF_INET6 && size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return SocketAddress(IpAddress::v6(bytes), ntohs(in6.sin6_port), in6.sin6_scope_id,
                             in6.sin6_flowinfo);
    }
    return std::nullopt;
}

std::string SocketAddress::to_string() const {
    if (ip_.is_v4()) return fmt::format("{}:{}", ip_.to_string(), port_);
    // The scope is written as a number, so no interface lookup is needed and parse() can read it
    // back even if the interface is gone.
    if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", ip_.to_string(), scope_id_, port_);
    return fmt::format("[{}]:{}", ip_.to_string(), port_);
}

// Returns the length of the part in use, which differs by family; callers pass it on with the
// storage and use `ss_family` to open a matching socket.
socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
    // Clears the whole storage, so callers may hand in an uninitialised one and no stale bytes
    // reach the system.
    out = {};
    if (ip_.is_v4()) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port_);
        std::memcpy(&in.sin_addr, ip_.bytes().data(), 4);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    in6.sin6_scope_id = scope_id_;
    in6.sin6_flowinfo = flowinfo_;
    std::memcpy(&in6.sin6_addr, ip_.bytes().data(), 16);
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
}

// ---- TcpStream ----

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    // Without this test, assigning a stream to itself would close its own descriptor.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        // The deadline moves along with the descriptor, and the source is left closed and without
        // one.
        deadline_ = std::exchange(other.deadline_, {});
    }
    return *this;
}

void TcpStream::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Marks the stream closed, so that a second close() or the destructor can't close a descriptor
    // number that the system has reused in the meantime.
    fd_ = -1;
}

// With neither a time-out nor a possible stop, a plain blocking connect is enough. Otherwise the
// socket is switched to non-blocking for the connect, finish_connect() waits for the outcome, and
// the socket is switched back.
Result<TcpStream> TcpStream::connect(const SocketAddress& address,
                                     std::chrono::milliseconds timeout, std::stop_token stop) {
    if (stop.stop_requested()) return stopped();
    sockaddr_storage storage;
    const socklen_t size = address.to_sockaddr(storage);
    // Owned from here on: each failure return below closes the descriptor through the destructor,
    // after the error has been built from errno.
    TcpStream stream(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!stream.is_open()) return std::unexpected(errno_error(errno));

    const auto* target = reinterpret_cast<const sockaddr*>(&storage);
    if (timeout.count() <= 0 && !stop.stop_possible()) {
        // An interrupted connect goes on in the background; wait for it to finish.
        if (::connect(stream.fd_, target, size) != 0) {
            if (errno != EINTR) return std::unexpected(errno_error(errno));
            if (auto done = finish_connect(stream.fd_, std::chrono::milliseconds(0), stop); !done)
                return std::unexpected(done.error());
        }
        return stream;
    }

    // Without blocking, so that the wait can end at the time-out or at a stop.
    if (auto nb = set_blocking(stream.fd_, false); !nb) return std::unexpected(nb.error());
    if (::connect(stream.fd_, target, size) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect. Calling connect again after
        // EINTR would not be a clean retry, so both cases go on to wait.
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(errno_error(errno));
        if (auto done = finish_connect(stream.fd_, timeout, stop); !done)
            return std::unexpected(done.error());
    }
    // The reads and writes rely on blocking mode: on a non-blocking socket an empty queue gives
    // EAGAIN, which errno_error() would report as a time-out.
    if (auto b = set_blocking(stream.fd_, true); !b) return std::unexpected(b.error());
    return stream;
}

bool TcpStream::readable_now() const {
    pollfd pfd{fd_, POLLIN, 0};
    // The zero time-out makes poll look without waiting. A failed poll counts as not readable, and
    // so does a closed stream, since poll ignores negative descriptors.
    return ::poll(&pfd, 1, 0) > 0;
}

// Called before each attempt, because the time left shrinks from one call to the next. Without a
// deadline the option keeps the value it has.
bool TcpStream::bound_by_deadline(int option) {
    if (!deadline_) return true;
    const auto left = *deadline_ - std::chrono::steady_clock::now();
    // Caught here because set_timeout_option() would raise zero or less to 1 ms and allow one more
    // wait.
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Rounded up, so a wait never ends a little before the deadline and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    return set_timeout_option(fd_, option, ms).has_value();
}

// Works from the descriptor number taken when the guard was made; -1, from a stream that was not
// open, is skipped.
void ShutdownOnStop::Shut::operator()() const noexcept {
    if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

Result<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buffer) {
    for (;;) {
        // EAGAIN is what a timed-out recv would set, so a deadline that has already passed gives
        // the caller the same error.
        if (!bound_by_deadline(SO_RCVTIMEO)) return std::unexpected(errno_error(EAGAIN));
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A signal only restarts the loop, and the deadline is applied again with the time then
        // left.
        if (errno != EINTR) return std::unexpected(errno_error(errno));
    }
}

// Loops because a stream may deliver fewer bytes than asked for. On failure the start of the
// buffer may already be overwritten, and the caller doesn't learn how much. An empty buffer
// succeeds without touching the socket.
Result<void> TcpStream::read_exact(std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto got = read_some(buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return fail("the connection was closed");
        buffer = buffer.subspan(*got);
    }
    return {};
}

// send may accept only a part, so the loop carries on with the rest. After a failure some of the
// bytes may already have gone out, so starting over on the same stream could repeat them.
Result<void> TcpStream::write_all(ByteSpan bytes) {
    while (!bytes.empty()) {
        if (!bound_by_deadline(SO_SNDTIMEO)) return std::unexpected(errno_error(EAGAIN));
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<void> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
    return set_timeout_option(fd_, SO_RCVTIMEO, timeout);
}
Result<void> TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
    return set_timeout_option(fd_, SO_SNDTIMEO, timeout);
}
Result<void> TcpStream::clear_read_timeout() {
    return set_timeout_option(fd_, SO_RCVTIMEO, std::nullopt);
}
Result<void> TcpStream::clear_write_timeout() {
    return set_timeout_option(fd_, SO_SNDTIMEO, std::nullopt);
}
Result<std::optional<std::chrono::milliseconds>> TcpStream::read_timeout() const {
    return get_timeout_option(fd_, SO_RCVTIMEO);
}
Result<std::optional<std::chrono::milliseconds>> TcpStream::write_timeout() const {
    return get_timeout_option(fd_, SO_SNDTIMEO);
}

// The option takes an int, not a bool, and its size is passed along.
Result<void> TcpStream::set_no_delay(bool on) {
    const int value = on ? 1 : 0;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0)
        return std::unexpected(errno_error(errno));
    return {};
}

// The copy closes independently of this stream. It starts without a deadline, since only the
// descriptor is duplicated.
Result<TcpStream> TcpStream::duplicate() const {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno_error(errno));
    return TcpStream(copy);
}

// Write closes the sending side alone, so the peer sees the end of the stream while replies can
// still be read.
Result<void> TcpStream::shutdown(Shutdown how) {
    if (::shutdown(fd_, how == Shutdown::Write ? SHUT_WR : SHUT_RDWR) != 0)
        return std::unexpected(errno_error(errno));
    return {};
}

Result<SocketAddress> TcpStream::local_address() const {
    return socket_name(fd_, getsockname);
}

Result<SocketAddress> TcpStream::peer_address() const {
    return socket_name(fd_, getpeername);
}

// ---- TcpListener ----

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void TcpListener::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The order matters: both options have to be set before bind() to take effect on it, and listen()
// needs the bound address.
Result<TcpListener> TcpListener::bind(const SocketAddress& address, int backlog) {
    sockaddr_storage storage;
    const socklen_t size = address.to_sockaddr(storage);
    TcpListener listener(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!listener.is_open()) return std::unexpected(errno_error(errno));
    const int on = 1;
    // Lets a restarted program take the port again while old connections on it are still in
    // TIME_WAIT.
    if (::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return std::unexpected(errno_error(errno));
    if (address.ip().is_v6()) {
        // Dual-stack whatever the system's default is.
        const int off = 0;
        if (::setsockopt(listener.fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
            return std::unexpected(errno_error(errno));
    }
    if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&storage), size) != 0)
        return std::unexpected(errno_error(errno));
    if (::listen(listener.fd_, backlog) != 0) return std::unexpected(errno_error(errno));
    return listener;
}

// An interrupted wait starts over; other errors go to the caller, including the one that ends the
// wait after shutdown().
Result<TcpListener::Accepted> TcpListener::accept() {
    for (;;) {
        sockaddr_storage from{};
        // Set afresh on each round, because accept4 overwrites it with the length of the address.
        socklen_t size = sizeof from;
        // The close-on-exec flag is set in the same step, so a process started by another thread
        // can't inherit the connection.
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        return Accepted{TcpStream(fd),
                        SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), size)};
    }
}

// After binding to port 0 this is how to learn the port that the system picked.
Result<SocketAddress> TcpListener::local_address() const {
    return socket_name(fd_, getsockname);
}

// The descriptor stays open and `fd_` unchanged, so a thread still inside accept() can't end up on
// a reused number; close() releases it later.
void TcpListener::shutdown() noexcept {
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

// ---- UdpSocket ----

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UdpSocket::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Binding to port 0 lets the system choose a port, which local_address() then reports.
Result<UdpSocket> UdpSocket::bind(const SocketAddress& address) {
    sockaddr_storage storage;
    const socklen_t size = address.to_sockaddr(storage);
    UdpSocket socket(::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.is_open()) return std::unexpected(errno_error(errno));
    if (::bind(socket.fd_, reinterpret_cast<const sockaddr*>(&storage), size) != 0)
        return std::unexpected(errno_error(errno));
    return socket;
}

// The system refuses to send to a broadcast address until this is on.
Result<void> UdpSocket::set_broadcast(bool on) {
    const int value = on ? 1 : 0;
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0)
        return std::unexpected(errno_error(errno));
    return {};
}

Result<void> UdpSocket::set_read_timeout(std::chrono::milliseconds timeout) {
    return set_timeout_option(fd_, SO_RCVTIMEO, timeout);
}

// The target must suit the family the socket was bound with, as the address is passed on
// unconverted. A datagram goes out in one call, so there is no loop for a remainder as in
// write_all().
Result<std::size_t> UdpSocket::send_to(ByteSpan datagram, const SocketAddress& target) {
    sockaddr_storage storage;
    const socklen_t size = target.to_sockaddr(storage);
    for (;;) {
        const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&storage), size);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return std::unexpected(errno_error(errno));
    }
}

// A size of 0 is a valid empty datagram here, not the end of anything as it is for a stream. When
// the read time-out runs out, the error is the ETIMEDOUT form from errno_error().
Result<UdpSocket::Received> UdpSocket::receive_from(std::span<std::uint8_t> buffer) {
    for (;;) {
        sockaddr_storage from{};
        socklen_t size = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &size);
        if (got >= 0)
            return Received{static_cast<std::size_t>(got),
                            SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), size)};
        if (errno != EINTR) return std::unexpected(errno_error(errno));
    }
}

Result<SocketAddress> UdpSocket::local_address() const {
    return socket_name(fd_, getsockname);
}

}  // namespace vorlen

std::size_t std::hash<vorlen::IpAddress>::operator()(
    const vorlen::IpAddress& address) const noexcept {
    // The starting value differs by family, so an IPv4 and an IPv6 address start apart even before
    // their bytes are mixed in. A mapped address and its canonical() form are unequal and are
    // hashed as different keys.
    std::size_t h = address.is_v6() ? 0x9e3779b97f4a7c15ull : 0;
    for (std::uint8_t b : address.bytes()) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

std::size_t std::hash<vorlen::SocketAddress>::operator()(
    const vorlen::SocketAddress& address) const noexcept {
    std::size_t h = std::hash<vorlen::IpAddress>{}(address.ip());
    const std::uint32_t fields[] = {address.port(), address.scope_id(), address.flowinfo()};
    // Mixed in one after another, so the same number as a port or as a scope id leads to different
    // steps. Fields added to the equality of SocketAddress can be added here too; a field that
    // equality ignores must not be.
    for (std::uint32_t field : fields) h = (h ^ field) * 0x100000001b3ull;
    return h;
}
