/*
 * Exercises the address types, the TCP stream and listener, and the UDP socket against kernel
 * sockets on the loopback interface. The address tests run tables: a text is parsed, printed again
 * and, for socket addresses, carried through a sockaddr and back. The stream tests connect to a
 * helper whose handler decides what the far end does, then compare bytes, counts or exact error
 * texts. Where a call is meant to block, it runs on another thread or task, and the test releases
 * it by a shutdown or a stop request. Helpers that a server handler refers to have to outlive that
 * server.
 */
#include "net/socket.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <csignal>
#include <latch>
#include <cstdlib>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::ClosedPort;
using test_support::EchoServer;
using test_support::LoopbackServer;

// Default constructed, so it is the empty optional, which the time-out getters answer for a socket
// that waits without limit.
constexpr std::optional<std::chrono::milliseconds> kNoTimeout;

TEST(IpAddress, ParsesLiteralsAndPrintsRfc5952) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> printed;  // none: not a literal
    };
    for (const auto& [text, printed] : std::initializer_list<Case>{
             {"1.2.3.4", "1.2.3.4"},
             {"255.255.255.255", "255.255.255.255"},
             {"::", "::"},
             {"::1", "::1"},
             {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
             {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero word stays
             {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
             {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
             {"1:0:0:0:0:0:0:0", "1::"},
             {"0:0:0:0:0:0:0:7", "::7"},
             {"0001:0abc::00ff", "1:abc::ff"},
             {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
             {"::1.2.3.4", "::102:304"},
             {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
             {"", std::nullopt},
             {"1.2.3", std::nullopt},
             {"256.1.1.1", std::nullopt},
             {"1.2.3.4 ", std::nullopt},
             {"[::1]", std::nullopt},
             {"fe80::1%1", std::nullopt},
             {"example.org", std::nullopt},
             {std::string_view("1.2.3.4\0x", 9), std::nullopt},
         }) {
        auto ip = IpAddress::parse(text);
        // Once both sides agree on having a value, printed can be dereferenced whenever ip is set.
        // A mismatch returns from the whole test, so the cases after it do not run.
        ASSERT_EQ(ip.has_value(), printed.has_value()) << "case \"" << text << "\"";
        if (ip) {
            EXPECT_EQ(ip->to_string(), *printed) << text;
        }
    }
}

TEST(IpAddress, MappedAddressCountsAsItsIpv4) {
    auto mapped = IpAddress::parse("::ffff:10.1.2.3");
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->is_v4_mapped());
    EXPECT_EQ(mapped->canonical(), IpAddress::v4(10, 1, 2, 3));
    auto plain = IpAddress::parse("::10.1.2.3");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->is_v4_mapped());
    EXPECT_EQ(plain->canonical(), *plain);
    // Both wildcard addresses consist of zero bits, so equality has to take the address family
    // into account and not just the bytes.
    EXPECT_NE(IpAddress::parse("0.0.0.0"), IpAddress::parse("::"));
}

// The port is a plain decimal number from 0 to 65535: leading zeros are dropped, so 00080 prints
// as 80, while a sign or an empty port is refused. IPv6 needs brackets, since ::1:80 is by itself
// a valid IPv6 address, and IPv4 must not have them. The two cases with an explicit length hide a
// NUL inside the text; a lookup by C string would stop there and see a valid address or the
// interface lo.
TEST(SocketAddress, ParsesLiteralsAndPrintsThemBack) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> printed;
    };
    for (const auto& [text, printed] : std::initializer_list<Case>{
             {"127.0.0.1:9050", "127.0.0.1:9050"},
             {"10.0.0.1:0", "10.0.0.1:0"},
             {"1.2.3.4:00080", "1.2.3.4:80"},
             {"[::1]:8080", "[::1]:8080"},
             {"[2001:DB8::5]:65535", "[2001:db8::5]:65535"},
             {"[fe80::1%3]:24080", "[fe80::1%3]:24080"},
             {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
             {"1.2.3.4", std::nullopt},
             {"1.2.3.4:", std::nullopt},
             {"1.2.3.4:65536", std::nullopt},
             {"1.2.3.4:+80", std::nullopt},
             {"1.2.3.4:-1", std::nullopt},
             {"::1:80", std::nullopt},
             {"[1.2.3.4]:80", std::nullopt},
             {"[::1]", std::nullopt},
             {"[::1%]:1", std::nullopt},
             {"[fe80::1%no-such-interface]:1", std::nullopt},
             {"example.org:80", std::nullopt},
             {std::string_view("1.2.3.4\0x:80", 12), std::nullopt},
             {std::string_view("[fe80::1%lo\0x]:1", 16), std::nullopt},
         }) {
        auto address = SocketAddress::parse(text);
        ASSERT_EQ(address.has_value(), printed.has_value()) << "case \"" << text << "\"";
        if (!address) continue;
        EXPECT_EQ(address->to_string(), *printed) << text;
        EXPECT_EQ(fmt::format("{}", *address), *printed) << text;

        sockaddr_storage storage;
        // The storage is not initialised, so the returned size tells from_sockaddr how many of its
        // bytes count. The trip has to keep the scope too, or [fe80::1%3] would come back unequal.
        const socklen_t size = address->to_sockaddr(storage);
        EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), size),
                  address)
            << text;
    }
}

// The two addresses differ in the fourth constructor argument alone, so a difference in equality
// or hash can come from nothing else. Building the flowing address a second time shows that equal
// values still hash alike.
TEST(SocketAddress, FlowInformationCountsInEqualityAndHashAndSurvivesSockaddr) {
    const auto ip = *IpAddress::parse("2001:db8::1");
    const SocketAddress plain(ip, 24080, 7);
    const SocketAddress flowing(ip, 24080, 7, 5);
    EXPECT_EQ(flowing.flowinfo(), 5u);
    EXPECT_NE(plain, flowing);
    EXPECT_NE(std::hash<SocketAddress>{}(plain), std::hash<SocketAddress>{}(flowing));
    EXPECT_EQ(std::hash<SocketAddress>{}(flowing),
              std::hash<SocketAddress>{}(SocketAddress(ip, 24080, 7, 5)));
    // An IPv4 sockaddr has no place for flow information, so the 5 passed here is dropped and
    // reads back as 0. Keeping it would make two addresses unequal that the kernel cannot tell
    // apart.
    EXPECT_EQ(SocketAddress(IpAddress::v4(1, 2, 3, 4), 1, 7, 5).flowinfo(), 0u);

    sockaddr_storage storage;
    const socklen_t size = flowing.to_sockaddr(storage);
    EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), size), flowing);
}

TEST(TcpStream, RoundTripsBytesAndKnowsBothEnds) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok()) << echo.error();
    auto stream = TcpStream::connect(echo.address(), 2s);
    ASSERT_TRUE(stream) << stream.error().full_text();

    EXPECT_EQ(stream->peer_address(), echo.address());
    auto local = stream->local_address();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->ip(), IpAddress::loopback_v4());
    // The client did not bind, so the kernel picked its port during connect; 0 would mean that the
    // address was not read from the connected socket.
    EXPECT_NE(local->port(), 0);

    ASSERT_TRUE(stream->write_all(as_bytes("hello, echo")));
    // The buffer has to match the 11 bytes sent: read_exact gathers pieces until it is full, so a
    // longer one would wait for bytes that the echo does not send.
    Bytes back(11);
    ASSERT_TRUE(stream->read_exact(back));
    EXPECT_EQ(as_string(back), "hello, echo");

    // No time-outs unless asked for.
    EXPECT_EQ(stream->read_timeout().value(), kNoTimeout);
    EXPECT_EQ(stream->write_timeout().value(), kNoTimeout);
}

TEST(TcpStream, NoDelayIsSetOnTheSocket) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok()) << echo.error();
    auto stream = TcpStream::connect(echo.address(), 2s);
    ASSERT_TRUE(stream) << stream.error().full_text();
    // A new TCP socket starts with the option off, so turning it on first shows a change in both
    // directions.
    for (bool on : {true, false}) {
        ASSERT_TRUE(stream->set_no_delay(on));
        // The option is read from the kernel through the raw handle. Starting at -1, which counts
        // as on, makes the off case fail if getsockopt leaves the value alone.
        int value = -1;
        socklen_t size = sizeof value;
        ASSERT_EQ(
            ::getsockopt(stream->native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
        EXPECT_EQ(value != 0, on);
    }
}

TEST(TcpStream, DuplicateSharesOptionsAndShutdownWithTheOriginal) {
    // The server holds its end open until the test is done, so only our shutdown ends the read.
    std::latch done(1);
    // The latch is declared before the server and so destroyed after it, because the handler waits
    // on it by reference.
    LoopbackServer server([&](TcpStream&, std::size_t) { done.wait(); });
    ASSERT_TRUE(server.ok()) << server.error();
    auto stream = TcpStream::connect(server.address(), 2s);
    ASSERT_TRUE(stream) << stream.error().full_text();
    auto copy = stream->duplicate();
    ASSERT_TRUE(copy) << copy.error().full_text();
    // The copy has its own descriptor number but refers to the same kernel socket. That is why a
    // time-out set through one handle is read through the other, and why a shutdown on the copy
    // ends a read on the original.
    EXPECT_NE(copy->native_handle(), stream->native_handle());

    ASSERT_TRUE(copy->set_write_timeout(30s));
    EXPECT_EQ(stream->write_timeout().value(), std::optional(30000ms));

    std::thread reader([&] {
        std::uint8_t byte = 0;
        auto got = stream->read_some(std::span(&byte, 1));
        // The end of the stream is a success with a count of 0, not an error. The read may start
        // before or after the shutdown, and both orders have to give this result.
        EXPECT_TRUE(got.has_value() && *got == 0);
    });
    ASSERT_TRUE(copy->shutdown(Shutdown::Both));
    reader.join();
    done.count_down();
    // The copy stays usable as a handle after the original goes.
    stream->close();
    EXPECT_TRUE(copy->local_address().has_value());
}

TEST(TcpStream, WorksOverIpv6Loopback) {
    if (!test_support::ipv6_loopback_available()) GTEST_SKIP() << "::1 cannot be bound here";
    EchoServer echo(IpAddress::loopback_v6());
    ASSERT_TRUE(echo.ok()) << echo.error();
    auto stream = TcpStream::connect(echo.address(), 2s);
    ASSERT_TRUE(stream) << stream.error().full_text();
    EXPECT_EQ(stream->peer_address()->to_string(), fmt::format("[::1]:{}", echo.port()));
    ASSERT_TRUE(stream->write_all(as_bytes("six")));
    Bytes back(3);
    ASSERT_TRUE(stream->read_exact(back));
    EXPECT_EQ(as_string(back), "six");
}

TEST(TcpStream, ConnectToAClosedPortIsRefused) {
    ClosedPort closed;
    ASSERT_TRUE(closed.ok()) << closed.error();
    // Zero asks for no time limit and 2000ms for a bounded wait; a refused connect has to report
    // the same text in both.
    for (auto timeout : {0ms, 2000ms}) {
        auto stream = TcpStream::connect(closed.address(), timeout);
        ASSERT_FALSE(stream) << "time-out " << timeout.count();
        EXPECT_EQ(stream.error().full_text(), "Connection refused") << timeout.count();
    }
}

TEST(TcpStream, ConnectThatRunsOutOfTimeReportsConnectionTimedOut) {
    // A listener that never accepts and has a full queue leaves further connects unanswered.
    test_support::BoundSocket full(IpAddress::loopback_v4(), true, 0);
    ASSERT_TRUE(full.ok()) << full.error();
    std::vector<TcpStream> queued;
    // Even with a backlog of 0 the kernel may complete a few connects, so the loop goes on until
    // one fails. The streams that did connect are kept in the vector, since closing them could
    // free their places in the queue. The first failure has to be the time-out and ends the test;
    // 16 successes skip it.
    for (int i = 0; i < 16; ++i) {
        auto stream = TcpStream::connect(full.address(), 200ms);
        if (stream) {
            queued.push_back(std::move(*stream));
            continue;
        }
        EXPECT_EQ(stream.error().full_text(), "Connection timed out");
        return;
    }
    GTEST_SKIP() << "this system queues every connect";
}

TEST(TcpStream, AStopEndsAConnectThatIsNeverAnswered) {
    test_support::UnansweredPort unanswered;
    ASSERT_TRUE(unanswered.ok()) << unanswered.error();
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
        bool stop_first;
    };
    for (const auto& [name, timeout, stop_first] : std::initializer_list<Case>{
             {"without a time-out, stopped while it waits", 0ms, false},
             {"with a minute's time-out, stopped while it waits", 60s, false},
             {"stopped before the call", 60s, true},
         }) {
        std::stop_source stop;
        if (stop_first) stop.request_stop();
        auto connected = std::async(std::launch::async, [&, timeout] {
            return TcpStream::connect(unanswered.address(), timeout, stop.get_token());
        });
        // A stop sent before the connect is under way would merely repeat the last case, so the
        // other two wait until one is seen pending. The last case skips this wait, as a call that
        // is already stopped need not show a pending connect.
        const bool waiting =
            stop_first || test_support::wait_until([&] { return unanswered.connecting(); });
        // This comes before the check of waiting, so the task is released even when no connect was
        // seen. On a source that is already stopped it has no effect.
        stop.request_stop();
        EXPECT_TRUE(waiting) << name << ": no connect was seen waiting";
        // The 10 s limit lies below the 60 s time-outs, so a connect that ended by its own
        // time-out would not pass for one that was stopped.
        ASSERT_EQ(connected.wait_for(10s), std::future_status::ready) << name;
        const auto stream = connected.get();
        ASSERT_FALSE(stream) << name;
        EXPECT_EQ(stream.error().full_text(), "stopped") << name;
    }
}

TEST(TcpStream, AStopEndsReadsThroughShutdownOnStop) {
    test_support::SilentListener silent;
    ASSERT_TRUE(silent.ok()) << silent.error();
    auto stream = TcpStream::connect(silent.address(), 5s);
    ASSERT_TRUE(stream) << stream.error().full_text();
    std::stop_source stop;
    auto read = std::async(std::launch::async, [&] {
        // The guard ties the stop token to this stream and has to live as long as the read. A stop
        // shuts the connection down, which the read sees as the end of the stream, hence the text
        // about a closed connection and not "stopped".
        const ShutdownOnStop on_stop(*stream, stop.get_token());
        std::array<std::uint8_t, 1> byte{};
        return stream->read_exact(byte);
    });
    // Nothing waits for the read to begin, so the stop may arrive before the guard is built,
    // before the read or during it. The result has to be the same in all three.
    stop.request_stop();
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    const auto result = read.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "the connection was closed");
}

TEST(TcpStream, ReadExactAtTheEndOfTheStreamSaysTheConnectionWasClosed) {
    // The handler sends two bytes and returns, which ends the stream while the client still wants
    // four.
    LoopbackServer server([](TcpStream& s, std::size_t) { (void)s.write_all(as_bytes("ab")); });
    ASSERT_TRUE(server.ok()) << server.error();
    auto stream = TcpStream::connect(server.address(), 2s);
    ASSERT_TRUE(stream);
    Bytes four(4);
    auto got = stream->read_exact(four);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(), "the connection was closed");
    Bytes one(1);
    // The failed read_exact has already consumed "ab", so read_some finds nothing left. It reports
    // the end as a count of 0, where read_exact reports an error, because a full buffer was its
    // promise.
    EXPECT_EQ(stream->read_some(one), std::size_t{0});
}

TEST(TcpStream, ReadTimeOutReportsConnectionTimedOut) {
    // The handler blocks in a read to keep the connection open and quiet. If it returned, the
    // client would see the end of the stream instead of a time-out.
    LoopbackServer silent([](TcpStream& s, std::size_t) {
        Bytes one(1);
        (void)s.read_some(one);  // until the client goes
    });
    ASSERT_TRUE(silent.ok()) << silent.error();
    auto stream = TcpStream::connect(silent.address(), 2s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->set_read_timeout(50ms));
    // The system may round the value up to its clock tick.
    auto read_timeout = stream->read_timeout().value();
    ASSERT_TRUE(read_timeout);
    EXPECT_GE(*read_timeout, 50ms);
    // With a 4ms tick, for example, 50ms is not a whole number of ticks and becomes 13 ticks, or
    // 52ms. The bounds allow rounding up but not down.
    EXPECT_LT(*read_timeout, 100ms);
    Bytes one(1);
    auto got = stream->read_exact(one);
    ASSERT_FALSE(got);
    // On Linux an expired socket time-out comes back from the read as EAGAIN, so the stream has to
    // translate it to this text.
    EXPECT_EQ(got.error().full_text(), "Connection timed out");

    ASSERT_TRUE(stream->clear_read_timeout());
    EXPECT_EQ(stream->read_timeout().value(), kNoTimeout);
}

TEST(TcpStream, WriteTimeOutReportsConnectionTimedOut) {
    // The handler polls for POLLRDHUP and not POLLIN, because the unread data would raise POLLIN
    // at once and end the wait. The 5000ms limit bounds the handler if no shutdown comes.
    LoopbackServer never_reads([](TcpStream& s, std::size_t) {
        // Waits for the shutdown that ends the test without reading anything.
        pollfd pfd{s.native_handle(), POLLRDHUP, 0};
        (void)::poll(&pfd, 1, 5000);
    });
    ASSERT_TRUE(never_reads.ok()) << never_reads.error();
    auto stream = TcpStream::connect(never_reads.address(), 2s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->set_write_timeout(50ms));
    auto write_timeout = stream->write_timeout().value();
    ASSERT_TRUE(write_timeout);
    EXPECT_GE(*write_timeout, 50ms);
    EXPECT_LT(*write_timeout, 100ms);
    const Bytes chunk(1 << 20, 0x55);
    Result<void> wrote;
    // A write blocks only once the send buffer here and the receive buffer at the far end are
    // full, and their sizes vary by system. So 1 MiB chunks go out until one fails, up to 512 of
    // them. A default Result<void> counts as success, which lets the loop start.
    for (int i = 0; i < 512 && wrote; ++i) wrote = stream->write_all(chunk);
    ASSERT_FALSE(wrote) << "the kernel took 512 MiB without a reader";
    EXPECT_EQ(wrote.error().full_text(), "Connection timed out");
}

TEST(TcpStream, ShutdownOfTheWriteSideStillReadsTheAnswer) {
    // The handler answers only after it has seen the end of the client's data, so a reply proves
    // that the shutdown reached it.
    LoopbackServer server([](TcpStream& s, std::size_t) {
        std::string seen;
        Bytes buffer(64);
        for (;;) {
            auto got = s.read_some(buffer);
            if (!got || *got == 0) break;
            seen.append(as_string(ByteSpan(buffer.data(), *got)));
        }
        (void)s.write_all(as_bytes("got " + seen));
    });
    ASSERT_TRUE(server.ok()) << server.error();
    auto stream = TcpStream::connect(server.address(), 2s);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_all(as_bytes("question")));
    ASSERT_TRUE(stream->shutdown(Shutdown::Write));
    // "got " and "question" make 4 + 8 = 12 bytes, the exact size that read_exact needs. A
    // shutdown that also closed the reading side would lose them.
    Bytes answer(12);
    ASSERT_TRUE(stream->read_exact(answer));
    EXPECT_EQ(as_string(answer), "got question");
}

TEST(TcpStream, ShutdownOfBothSidesEndsReadsAndWrites) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok()) << echo.error();
    auto stream = TcpStream::connect(echo.address(), 2s);
    ASSERT_TRUE(stream);
    auto shut = stream->shutdown(Shutdown::Both);
    ASSERT_TRUE(shut) << shut.error().full_text();
    Bytes one(1);
    // With the reading side shut down, the read returns the end of the stream at once instead of
    // waiting for the echo server, which has nothing to send.
    EXPECT_EQ(stream->read_some(one), std::size_t{0});
    auto wrote = stream->write_all(as_bytes("late"));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().full_text(), "Broken pipe");
}

TEST(TcpStream, MovingHandsOverTheSocket) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok()) << echo.error();
    auto first = TcpStream::connect(echo.address(), 2s);
    ASSERT_TRUE(first);
    TcpStream moved = std::move(*first);
    // The Result still holds a stream object, but that object must have given up its descriptor;
    // otherwise both destructors would close the same number.
    EXPECT_FALSE(first->is_open());
    ASSERT_TRUE(moved.is_open());
    ASSERT_TRUE(moved.write_all(as_bytes("m")));
    Bytes one(1);
    ASSERT_TRUE(moved.read_exact(one));
    EXPECT_EQ(one[0], 'm');
}

// Runs in a child process because a raised SIGPIPE would end the whole test program. Death by
// signal does not match ExitedWithCode(0). The other codes tell which step failed: 3 the listener,
// 4 the connect, 5 the accept, and 6 that no write reported an error.
TEST(TcpStream, WritingToAClosedPeerFailsWithoutSigpipe) {
    // The child puts SIGPIPE back to its default, which would kill it if a write raised it.
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            test_support::BoundSocket listener(IpAddress::loopback_v4(), true);
            if (!listener.ok()) std::_Exit(3);
            auto stream = TcpStream::connect(listener.address(), 2s);
            if (!stream) std::_Exit(4);
            const int peer = ::accept(listener.fd(), nullptr, nullptr);
            if (peer < 0) std::_Exit(5);
            ::close(peer);
            // The first write after the close draws the peer's reset; a later one fails. Give a
            // slow network stack a few more tries before calling it a fault.
            for (int i = 0; i < 100; ++i) {
                // A failing write is the wanted outcome. The first two tries follow each other
                // directly; from the second on, 10ms pass after each success, so the loop gives up
                // after about one second.
                if (!stream->write_all(as_bytes("write"))) std::_Exit(0);
                if (i >= 1) std::this_thread::sleep_for(10ms);
            }
            std::_Exit(6);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TcpListener, AcceptsWithTheRemoteAddressAndReusesTheAddress) {
    auto listener = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), 0));
    ASSERT_TRUE(listener) << listener.error().full_text();
    // Port 0 leaves the choice to the kernel, so the client has to learn the real port from the
    // bound listener.
    auto local = listener->local_address();
    ASSERT_TRUE(local);
    EXPECT_NE(local->port(), 0);
    int reuse = 0;
    socklen_t size = sizeof reuse;
    ASSERT_EQ(::getsockopt(listener->native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &size), 0);
    EXPECT_NE(reuse, 0);

    // One thread is enough here: the kernel completes the connect and queues it on the listener
    // before accept is called.
    auto client = TcpStream::connect(*local, 2s);
    ASSERT_TRUE(client);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted) << accepted.error().full_text();
    ASSERT_TRUE(accepted->remote);
    // The remote address seen by the listener is the client's own local end, port included.
    EXPECT_EQ(*accepted->remote, *client->local_address());
    ASSERT_TRUE(client->write_all(as_bytes(std::string_view("hi"))));
    std::uint8_t got[2];
    ASSERT_TRUE(accepted->stream.read_exact(got));
    EXPECT_EQ(got[0], 'h');
}

TEST(TcpListener, AnIpv6ListenerTakesIpv4AsMappedAddresses) {
    if (!test_support::ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
    auto listener = TcpListener::bind(*SocketAddress::parse("[::]:0"));
    ASSERT_TRUE(listener) << listener.error().full_text();
    auto client = TcpStream::connect(
        SocketAddress(IpAddress::loopback_v4(), listener->local_address()->port()), 2s);
    ASSERT_TRUE(client) << client.error().full_text();
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted && accepted->remote);
    EXPECT_EQ(accepted->remote->ip(), *IpAddress::parse("::ffff:127.0.0.1"));
}

TEST(TcpListener, ShutdownWakesABlockedAccept) {
    auto listener = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), 0));
    ASSERT_TRUE(listener);
    std::latch started(1);
    // Stays empty until accept returns, which keeps "not returned" apart from "succeeded". It is
    // read after the join, so the two threads do not touch it at once.
    std::optional<bool> accept_failed;
    std::thread acceptor([&] {
        started.count_down();
        accept_failed = !listener->accept().has_value();
    });
    // The latch shows that the thread is running, not that it is already inside accept.
    started.wait();
    // Before or during the accept call: either way it fails and returns.
    listener->shutdown();
    acceptor.join();
    EXPECT_EQ(accept_failed, true);
    // The shutdown is lasting: a later accept fails at once instead of blocking this thread.
    EXPECT_FALSE(listener->accept());
}

TEST(UdpSocket, SendsAndReceivesWithTheSenderAndTimesOut) {
    auto a = UdpSocket::bind(SocketAddress(IpAddress::loopback_v4(), 0));
    auto b = UdpSocket::bind(SocketAddress(IpAddress::loopback_v4(), 0));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->set_broadcast(true));
    ASSERT_TRUE(b->set_read_timeout(50ms));
    const Bytes datagram = {1, 2, 3, 4, 5};
    auto sent = a->send_to(datagram, *b->local_address());
    ASSERT_TRUE(sent) << sent.error().full_text();
    EXPECT_EQ(*sent, 5u);
    std::array<std::uint8_t, 3> small{};
    auto got = b->receive_from(small);  // a longer datagram is cut to the buffer
    ASSERT_TRUE(got) << got.error().full_text();
    // The size counts the bytes delivered into the buffer, 3, and not the 5 that were sent.
    EXPECT_EQ(got->size, 3u);
    ASSERT_TRUE(got->sender);
    EXPECT_EQ(*got->sender, *a->local_address());
    // The two bytes that did not fit went away with their datagram, so this call finds an empty
    // queue and runs into the 50ms time-out instead of returning 4 and 5.
    auto none = b->receive_from(small);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Connection timed out");
}

}  // namespace
}  // namespace vorlen
