/*
 * Checks the SOCKS5 client and the local Tor probe by talking to servers that run beside the tests
 * on loopback. In most tests a ScriptedSocksServer plays a fixed list of reads and sends while
 * socks5_connect runs against it; the test then compares the bytes the server received and the
 * full error text with a table. The session record is filled on the server's side, so a test waits
 * for the session before it reads the record. Later tests send real data through a relay and
 * through microsocks to an echo server, and the last group covers the probe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/proxy.hpp"
#include "support/loopback.hpp"
#include "support/microsocks.hpp"
#include "support/scripted_socks_server.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::ClosedPort;
using test_support::EchoServer;
using test_support::MicrosocksRunner;
using test_support::ScriptedSocksServer;
using test_support::Step;

// Joins the parts into one buffer that owns its bytes. The spans may point at temporaries in the
// call, since those live until the full expression ends and the copy is done by then.
Bytes cat(std::initializer_list<ByteSpan> parts) {
    Bytes out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Version 5, one method on offer, and that method is 00, no authentication.
const Bytes kGreeting = {0x05, 0x01, 0x00};
// Two methods on offer: 02, user name and password, comes before 00, so a server without logins
// can still pick 00.
const Bytes kGreetingWithLogin = {0x05, 0x02, 0x02, 0x00};
// CONNECT to 10.0.0.1:80, and a successful reply with an IPv4 bound address.
const Bytes kConnect10 = {0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x00, 0x50};
const Bytes kReplyOk = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// Builds the user name and password message: version 1, the name with its length in front, then a
// password of length 1 that is the byte x. For "iso" that is 01 03 69 73 6f 01 78, seven bytes.
// The length field is one byte, so the name must not be longer than 255 bytes.
Bytes login_request(std::string_view name) {
    return cat(
        {Bytes{0x01, static_cast<std::uint8_t>(name.size())}, as_bytes(name), Bytes{0x01, 'x'}});
}

std::string proxy_text(const ScriptedSocksServer& server) {
    return fmt::format("127.0.0.1:{}", server.port());
}

// dup returns the lowest free descriptor number, so the same result before and after a call means
// that no lower descriptor was left open in between.
int next_free_fd() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// Sends a line through the stream and expects it back.
void expect_echo(TcpStream& stream, std::string_view label) {
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(stream.write_all(as_bytes("through the proxy"))) << label;
    // The line is 17 bytes long, and read_exact has to fill the whole buffer, so an echo that
    // arrives in pieces still compares as one text.
    Bytes back(17);
    auto got = stream.read_exact(back);
    ASSERT_TRUE(got) << label << ": " << got.error().full_text();
    EXPECT_EQ(as_string(back), "through the proxy") << label;
}

// Pins the exact bytes of a successful handshake for each of the three ways the method choice can
// go: nothing offered but no login, a login that is taken, and a login that the server does not
// ask for.
TEST(Socks5, GreetingAndLoginOnTheWire) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> login;
        std::vector<Step> script;
        // Everything the client sends in the session, joined in order without the server's
        // answers.
        Bytes wire;
    };
    // The read sizes follow from the messages. The greeting is 3 bytes, or 4 with a login; the
    // login "vorlen-ton" takes 1 + 1 + 10 + 1 + 1 = 14; the IPv4 request takes 4 + 4 + 2 = 10. In
    // the last case the server picks 00, so no login message may appear on the wire.
    const std::vector<Case> cases = {
        {"no login",
         std::nullopt,
         {Step::read(3), Step::send({0x05, 0x00}), Step::read(10), Step::send(kReplyOk)},
         cat({kGreeting, kConnect10})},
        {"login vorlen-ton",
         "vorlen-ton",
         {Step::read(4), Step::send({0x05, 0x02}), Step::read(14), Step::send({0x01, 0x00}),
          Step::read(10), Step::send(kReplyOk)},
         cat({kGreetingWithLogin, Bytes{0x01, 0x0a}, as_bytes("vorlen-ton"), Bytes{0x01, 0x78},
              kConnect10})},
        {"login offered, server picks no login",
         "vorlen-ton",
         {Step::read(4), Step::send({0x05, 0x00}), Step::read(10), Step::send(kReplyOk)},
         cat({kGreetingWithLogin, kConnect10})},
    };
    for (const auto& c : cases) {
        ScriptedSocksServer server(c.script);
        ASSERT_TRUE(server.ok()) << server.error();
        {
            // The stream lives in an inner block so that it is closed before the session is
            // examined; peer_closed could not be expected while the client still held the
            // connection.
            auto stream = socks5_connect(server.address(), "10.0.0.1:80", 5s, c.login);
            ASSERT_TRUE(stream) << c.name << ": " << stream.error().full_text();
            // Handed over without time-outs: the caller sets its own.
            EXPECT_EQ(stream->read_timeout().value(), std::nullopt) << c.name;
            EXPECT_EQ(stream->write_timeout().value(), std::nullopt) << c.name;
        }
        ASSERT_TRUE(server.wait_for_sessions(1)) << c.name;
        const auto session = server.sessions().at(0);
        EXPECT_EQ(session.received, c.wire) << c.name;
        EXPECT_TRUE(session.peer_closed) << c.name;
    }
}

// Covers the answers that end the handshake before a CONNECT request. A method that was not
// offered, a wrong version byte and FF all give the same text, while a login that was sent and
// turned down gets its own.
TEST(Socks5, RefusedMethodChoiceAndLogin) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> login;
        // The two bytes the server sends after the greeting: its version and the method it picked.
        Bytes answer;
        std::string_view error;  // {} is the proxy address
    };
    constexpr std::string_view kNoLogin =
        "the proxy at {} does not accept connections without a login";
    const std::vector<Case> cases = {
        {"05 FF", std::nullopt, {0x05, 0xff}, kNoLogin},
        {"05 FF with login", "n", {0x05, 0xff}, kNoLogin},
        {"05 02 without login", std::nullopt, {0x05, 0x02}, kNoLogin},
        {"04 00", std::nullopt, {0x04, 0x00}, kNoLogin},
        {"04 02 with login", "n", {0x04, 0x02}, kNoLogin},
        {"login status 01", "vorlen-ton", {0x05, 0x02}, "the proxy at {} refused the login"},
    };
    for (const auto& c : cases) {
        std::vector<Step> script = {Step::read(c.login ? 4 : 3), Step::send(c.answer)};
        // Only 05 02 after an offered login leads to the login exchange. The script then reads
        // that message and answers with status 1, where 0 would mean success.
        if (c.answer == Bytes{0x05, 0x02} && c.login) {
            script.push_back(Step::read(login_request(*c.login).size()));
            script.push_back(Step::send({0x01, 0x01}));
        }
        ScriptedSocksServer server(script);
        ASSERT_TRUE(server.ok()) << server.error();
        auto stream = socks5_connect(server.address(), "10.0.0.1:80", 5s, c.login);
        ASSERT_FALSE(stream) << c.name;
        // The expected text comes from the table at run time, so fmt::runtime is needed to use it
        // as a format string; the proxy address fills its {}.
        EXPECT_EQ(stream.error().full_text(),
                  fmt::format(fmt::runtime(c.error), proxy_text(server)))
            << c.name;
        // Nothing more was sent, and the client closed the connection.
        ASSERT_TRUE(server.wait_for_sessions(1)) << c.name;
        const auto session = server.sessions().at(0);
        const Bytes greeting = c.login ? kGreetingWithLogin : kGreeting;
        // With 04 02 the method byte matches the offered login but the version does not, so only
        // the greeting is expected and the login name must not have been sent.
        const Bytes expected = c.answer == Bytes{0x05, 0x02} && c.login
                                   ? cat({greeting, login_request(*c.login)})
                                   : greeting;
        EXPECT_EQ(session.received, expected) << c.name;
        EXPECT_TRUE(session.peer_closed) << c.name;
    }
}

// Shows how the target text becomes the address part of the CONNECT request: type 1 for IPv4, 4
// for IPv6, and 3 with a length byte for names.
TEST(Socks5, TargetAddressTypes) {
    struct Case {
        std::string_view target;
        Bytes request;
    };
    const std::vector<Case> cases = {
        {"ABC.onion:80",
         cat({Bytes{0x05, 0x01, 0x00, 0x03, 9}, as_bytes("abc.onion"), Bytes{0, 80}})},
        {"x.I2P:80", cat({Bytes{0x05, 0x01, 0x00, 0x03, 5}, as_bytes("x.i2p"), Bytes{0, 80}})},
        {"Example.COM:443",
         cat({Bytes{0x05, 0x01, 0x00, 0x03, 11}, as_bytes("Example.COM"), Bytes{0x01, 0xbb}})},
        {"[2001:db8::5]:80", Bytes{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0,    0, 0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0x05, 0, 80}},
        {"10.0.0.1:80", kConnect10},
        {"[10.0.0.1]:65535", Bytes{0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        // The request length differs per target, so the script waits for exactly the expected
        // number of bytes before it sends the success reply.
        ScriptedSocksServer server({Step::read(3), Step::send({0x05, 0x00}),
                                    Step::read(c.request.size()), Step::send(kReplyOk)});
        ASSERT_TRUE(server.ok()) << server.error();
        {
            auto stream = socks5_connect(server.address(), c.target, 5s);
            ASSERT_TRUE(stream) << c.target << ": " << stream.error().full_text();
        }
        ASSERT_TRUE(server.wait_for_sessions(1)) << c.target;
        EXPECT_EQ(server.sessions().at(0).received, cat({kGreeting, c.request})) << c.target;
    }
}

// A host name must fit a length of one byte, so 255 is the limit and 256 the first length to fail.
// The table also fixes when each check happens: a bad login fails after connecting but before the
// greeting, a bad host after the greeting and any login exchange.
TEST(Socks5, BadNamesAndLoginsFailBeforeTheyAreSent) {
    const std::string long_host(256, 'a');
    struct Case {
        std::string_view name;
        // Target, login and error are owning strings here because some are built at run time from
        // the long host or name.
        std::string target;
        std::optional<std::string> login;
        std::vector<Step> script;
        Bytes wire;
        std::string error;
    };
    // An empty script goes with the bad logins because no byte is expected from the client. The
    // brackets in "[]:80" are removed and leave an empty host, whose error text ends right after
    // the space.
    const std::vector<Case> cases = {
        {"256-byte host",
         long_host + ":80",
         std::nullopt,
         {Step::read(3), Step::send({0x05, 0x00})},
         kGreeting,
         "bad host name " + long_host},
        {"256-byte host after login",
         long_host + ":80",
         std::string("iso"),
         {Step::read(4), Step::send({0x05, 0x02}), Step::read(7), Step::send({0x01, 0x00})},
         cat({kGreetingWithLogin, login_request("iso")}),
         "bad host name " + long_host},
        {"empty host",
         "[]:80",
         std::nullopt,
         {Step::read(3), Step::send({0x05, 0x00})},
         kGreeting,
         "bad host name "},
        {"empty login", "10.0.0.1:80", std::string(), {}, {}, "bad SOCKS5 login name"},
        {"256-byte login", "10.0.0.1:80", std::string(256, 'n'), {}, {}, "bad SOCKS5 login name"},
    };
    for (const auto& c : cases) {
        ScriptedSocksServer server(c.script);
        ASSERT_TRUE(server.ok()) << server.error();
        std::optional<std::string_view> login;
        // The view points into the string held by the case, which outlives the call.
        if (c.login) login = *c.login;
        auto stream = socks5_connect(server.address(), c.target, 5s, login);
        ASSERT_FALSE(stream) << c.name;
        EXPECT_EQ(stream.error().full_text(), c.error) << c.name;
        // Even a login that fails at once leaves one session behind, since the connection to the
        // proxy is opened before the login name is checked.
        ASSERT_TRUE(server.wait_for_sessions(1)) << c.name << ": no connection was made";
        EXPECT_EQ(server.sessions().at(0).received, c.wire) << c.name;
        EXPECT_TRUE(server.sessions().at(0).peer_closed) << c.name;
    }
}

// Feeds the client failing and malformed replies to its CONNECT request and checks which text each
// one gives.
TEST(Socks5, ReplyCodesAndBadReplies) {
    struct Case {
        std::string_view name;
        // Most replies stop after version, reply code, reserved byte and address type, and then
        // the server closes. The expected errors can only appear if the client judges these four
        // bytes before it reads on for a bound address.
        Bytes reply;
        std::string error;  // {} is the proxy address
    };
    // A reply code is an answer about the target, so these errors name the target. A wrong version
    // is a fault of the proxy and names the proxy instead.
    const std::string through = "cannot connect to 10.0.0.1:80 through the proxy: ";
    // The version is checked before the reply code: 04 with code 5 reports the protocol, not a
    // refused connection. Codes 7, 9 and 255 share the plain word "refused". The last case claims
    // an IPv4 address but sends two of its four bytes, so the close is what gets reported.
    const std::vector<Case> cases = {
        {"REP 1", {0x05, 1, 0, 1}, through + "general failure"},
        {"REP 2", {0x05, 2, 0, 1}, through + "not allowed"},
        {"REP 3", {0x05, 3, 0, 1}, through + "network unreachable"},
        {"REP 4", {0x05, 4, 0, 1}, through + "host unreachable"},
        {"REP 5", {0x05, 5, 0, 1}, through + "connection refused"},
        {"REP 6", {0x05, 6, 0, 1}, through + "timed out"},
        {"REP 7", {0x05, 7, 0, 1}, through + "refused"},
        {"REP 9", {0x05, 9, 0, 1}, through + "refused"},
        {"REP 255", {0x05, 255, 0, 1}, through + "refused"},
        {"VER 4", {0x04, 0, 0, 1}, "the proxy at {} does not speak SOCKS5"},
        {"VER 4 and REP 5", {0x04, 5, 0, 1}, "the proxy at {} does not speak SOCKS5"},
        {"ATYP 2", {0x05, 0, 0, 2}, "bad answer from the proxy"},
        {"ATYP 0", {0x05, 0, 0, 0}, "bad answer from the proxy"},
        {"cut short in the bound address", {0x05, 0, 0, 1, 0, 0}, "the connection was closed"},
    };
    for (const auto& c : cases) {
        ScriptedSocksServer server({Step::read(3), Step::send({0x05, 0x00}), Step::read(10),
                                    Step::send(c.reply), Step::close()});
        ASSERT_TRUE(server.ok()) << server.error();
        auto stream = socks5_connect(server.address(), "10.0.0.1:80", 5s);
        ASSERT_FALSE(stream) << c.name;
        // Texts without {} pass through the formatting unchanged, so one check serves both kinds.
        EXPECT_EQ(stream.error().full_text(),
                  fmt::format(fmt::runtime(c.error), proxy_text(server)))
            << c.name;
    }
}

// The length of the bound address depends on its type, and the client has to consume exactly that
// much. One byte too few puts part of the port in front of the data; one too many swallows the h
// of "hello".
TEST(Socks5, StreamStartsRightAfterTheBoundAddress) {
    struct Case {
        std::string_view name;
        Bytes reply_and_data;
    };
    // Type 3 carries its own length byte: with 0 the port follows directly, and with 3 the reply
    // is 4 + 1 + 3 + 2 = 10 bytes. Type 4 makes it 4 + 16 + 2 = 22. In each case "hello" begins at
    // the next byte.
    const std::vector<Case> cases = {
        {"ATYP 3 length 0",
         cat({Bytes{0x05, 0x00, 0x00, 0x03, 0x00, 0x12, 0x34}, as_bytes("hello")})},
        {"ATYP 3 length 3",
         cat({Bytes{0x05, 0x00, 0x00, 0x03, 0x03, 'a', 'b', 'c', 0x12, 0x34}, as_bytes("hello")})},
        {"ATYP 1", cat({Bytes{0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0x12, 0x34}, as_bytes("hello")})},
        {"ATYP 4", cat({Bytes{0x05, 0x00, 0x00, 0x04}, Bytes(16, 0x01), Bytes{0x12, 0x34},
                        as_bytes("hello")})},
    };
    for (const auto& c : cases) {
        // The reply and the first data arrive in one segment.
        ScriptedSocksServer server({Step::read(3), Step::send({0x05, 0x00}), Step::read(10),
                                    Step::send(c.reply_and_data)});
        ASSERT_TRUE(server.ok()) << server.error();
        auto stream = socks5_connect(server.address(), "10.0.0.1:80", 5s);
        ASSERT_TRUE(stream) << c.name << ": " << stream.error().full_text();
        Bytes data(5);
        ASSERT_TRUE(stream->read_exact(data)) << c.name;
        EXPECT_EQ(as_string(data), "hello") << c.name;
        // Zero bytes read means the end of the stream, so nothing is left over after the five
        // bytes of data.
        Bytes more(1);
        EXPECT_EQ(stream->read_some(more), std::size_t{0}) << c.name;
    }
}

TEST(Socks5, ProxyThatClosesAfterTheGreetingLeavesNoSocketOpen) {
    ScriptedSocksServer server({Step::read(3), Step::close()});
    ASSERT_TRUE(server.ok()) << server.error();
    // Taken after the server is set up, so that the descriptors the server already holds do not
    // count as a leak.
    const int free_fd = next_free_fd();
    auto stream = socks5_connect(server.address(), "10.0.0.1:80", 5s);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().full_text(), "the connection was closed");
    // The server's end of the session is in this process too; it is gone once its thread is done
    // with it, which may come a moment after the client saw the close.
    ASSERT_TRUE(server.wait_for_sessions(1));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls until the number is back to its old value, for at most five seconds. A descriptor the
    // client had leaked would keep it from coming back, and the check below would fail.
    while (next_free_fd() != free_fd && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(next_free_fd(), free_fd);
}

TEST(Socks5, NothingIsConnectedForABadTargetAndAClosedProxyIsNamed) {
    // The script reads a single byte, which is all the marker connection sends.
    ScriptedSocksServer server({Step::read(1)});
    ASSERT_TRUE(server.ok()) << server.error();
    // The target is checked before the proxy is contacted, so a text without a port must not cause
    // a connection.
    auto stream = socks5_connect(server.address(), "nohost", 5s);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().full_text(), "nohost has no port");
    // Connections are accepted in order: if this marker comes first, nothing came before it.
    {
        auto marker = TcpStream::connect(server.address(), 2s);
        ASSERT_TRUE(marker);
        ASSERT_TRUE(marker->write_all(as_bytes("M")));
    }
    ASSERT_TRUE(server.wait_for_sessions(1));
    // Exactly one accepted connection, carrying the byte M, shows that the call with the bad
    // target never reached the server.
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_EQ(as_string(server.sessions().at(0).received), "M");

    ClosedPort closed;
    ASSERT_TRUE(closed.ok());
    auto unreachable = socks5_connect(closed.address(), "10.0.0.1:80", 5s);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(
        unreachable.error().full_text(),
        fmt::format("cannot reach the proxy at 127.0.0.1:{}: Connection refused", closed.port()));
}

// The write time-out equals the given one, while the read time-out never drops below 30 seconds in
// these cases: 10 s gives reads 30 s and writes 10 s, and 60 s gives 60 s for both.
TEST(Socks5, HandshakeTimeOuts) {
    struct Case {
        std::chrono::milliseconds timeout, read, write;
    };
    for (const auto& [timeout, read, write] : std::initializer_list<Case>{
             {10s, 30s, 10s},
             {60s, 60s, 60s},
             {30s, 30s, 30s},
             {500ms, 30s, 500ms},
         }) {
        const auto got = socks5_handshake_timeouts(timeout);
        EXPECT_EQ(got.read, read) << "time-out " << timeout.count() << " ms";
        EXPECT_EQ(got.write, write) << "time-out " << timeout.count() << " ms";
    }
}

// Checks that a stop request ends each kind of wait long before its time-out of 60 seconds, and
// that the error shows which stage was cut off.
TEST(Socks5, AStopEndsTheConnectAndTheHandshakeOfEveryRoute) {
    // Nothing ever answers here: a port whose connects wait, and proxies that take the
    // connection and never say a word.
    test_support::UnansweredPort unanswered;
    test_support::SilentListener silent_proxy, silent_route_proxy;
    ASSERT_TRUE(unanswered.ok()) << unanswered.error();
    ASSERT_TRUE(silent_proxy.ok() && silent_route_proxy.ok());
    // Any host resolves to the port that never answers, so the direct route gets stuck in its
    // connect without a real lookup.
    const Resolver to_unanswered = [&](std::string_view, std::uint16_t) {
        return Result<std::vector<SocketAddress>>(std::vector{unanswered.address()});
    };
    ProxySettings through_proxy;
    through_proxy.proxy = silent_route_proxy.address();
    using Connect = std::function<Result<TcpStream>(std::stop_token)>;
    struct Case {
        const char* name;
        Connect connect;
        // Tells whether the call has reached the wait under test: a connect still pending, or a
        // connection sitting in the listener's queue.
        std::function<bool()> under_way;
        std::string error;
    };
    const std::string unanswered_text = unanswered.address().to_string();
    // A stop during a connect is reported with what was being connected to, the proxy or the peer.
    // Once the proxy has been reached, a stop in the handshake gives just "stopped".
    const std::vector<Case> cases{
        {"connect to the proxy",
         [&](std::stop_token stop) {
             return socks5_connect(unanswered.address(), "peer.onion:24080", 60s, std::nullopt,
                                   std::nullopt, stop);
         },
         [&] { return unanswered.connecting(); },
         "cannot reach the proxy at " + unanswered_text + ": stopped"},
        {"the proxy's handshake",
         [&](std::stop_token stop) {
             return socks5_connect(silent_proxy.address(), "peer.onion:24080", 60s, "login",
                                   std::nullopt, stop);
         },
         [&] { return silent_proxy.queued() >= 1; }, "stopped"},
        {"a route through the proxy",
         [&](std::stop_token stop) {
             // This route differs from the direct one below only in its settings. If the proxy
             // were passed over, the call would wait on the unanswered port and silent_route_proxy
             // would see no connection.
             return connect_via_route("peer.example:24080", 60s, through_proxy, to_unanswered,
                                      stop);
         },
         [&] { return silent_route_proxy.queued() >= 1; }, "stopped"},
        {"a direct route",
         [&](std::stop_token stop) {
             return connect_via_route("peer.example:24080", 60s, ProxySettings{}, to_unanswered,
                                      stop);
         },
         [&] { return unanswered.connecting(); }, "cannot connect to peer.example:24080: stopped"},
    };
    for (const auto& [name, connect, under_way, error] : cases) {
        std::stop_source stop;
        // The future returned by std::async waits for its task when it is destroyed, so the
        // references captured here stay valid even if an assertion leaves the loop early.
        auto connected = std::async(std::launch::async, [&] { return connect(stop.get_token()); });
        const bool waiting = test_support::wait_until(under_way);
        // The stop is requested even when the wait was not seen. Otherwise the task could run for
        // its full 60 seconds and hold up the end of the test.
        stop.request_stop();
        EXPECT_TRUE(waiting) << name << ": the wait was not seen";
        // Ten seconds is far below the 60-second time-out, so a result by then comes from the
        // stop.
        ASSERT_EQ(connected.wait_for(10s), std::future_status::ready) << name;
        const auto stream = connected.get();
        ASSERT_FALSE(stream) << name;
        EXPECT_EQ(stream.error().full_text(), error) << name;
    }
}

// Runs connect_via_route end to end for plain, onion, I2P and IPv6 targets, and checks what the
// proxy was asked for.
TEST(Socks5, RoutesGoThroughTheChosenProxyWithoutLocalLookups) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok()) << echo.error();
    ScriptedSocksServer relay(test_support::RelayTo{echo.address()});
    ASSERT_TRUE(relay.ok()) << relay.error();
    // Fails the test as soon as it is called: the proxy must receive the name itself, and a local
    // lookup would reveal it to the resolver.
    const Resolver no_lookups = [](std::string_view host, std::uint16_t) {
        ADD_FAILURE() << "resolved " << host << " locally";
        return Result<std::vector<SocketAddress>>(fail("no"));
    };
    // The last three fields are what the relay should see in the request: address type, host and
    // port.
    struct Case {
        std::string_view target;
        ProxySettings settings;
        std::uint8_t atyp;
        std::string_view host;
        std::uint16_t port;
    };
    const auto none = std::optional<SocketAddress>();
    // The settings hold the general proxy, the I2P proxy, the Tor address and the flag for a
    // failed Tor, in that order. Each case fills just the slot its target needs. Peer.Onion
    // reaches the relay in lower case, and [::1] as address type 4 instead of a name.
    const std::vector<Case> cases = {
        {"example.org:24080", {relay.address(), none, none, false}, 3, "example.org", 24080},
        {"Peer.Onion:1", {none, none, relay.address(), false}, 3, "peer.onion", 1},
        {"x.i2p:2", {none, relay.address(), none, false}, 3, "x.i2p", 2},
        {"[::1]:3", {relay.address(), none, none, false}, 4, "::1", 3},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto stream = connect_via_route(c.target, 5s, c.settings, no_lookups);
        ASSERT_TRUE(stream) << c.target << ": " << stream.error().full_text();
        expect_echo(*stream, c.target);
        const auto requests = relay.relay_requests();
        // The relay is shared by all cases and its list keeps growing, so after case i it holds i
        // + 1 requests and the newest is at index i.
        ASSERT_EQ(requests.size(), i + 1) << c.target;
        EXPECT_EQ(requests[i].atyp, c.atyp) << c.target;
        EXPECT_EQ(requests[i].host, c.host) << c.target;
        EXPECT_EQ(requests[i].port, c.port) << c.target;
        // Routes offer no login, so the proxy sees only the method without one.
        EXPECT_EQ(requests[i].login, std::nullopt) << c.target;
    }
}

// ---- Against a real microsocks, to a local echo server.

TEST(Socks5Microsocks, WithoutAuthentication) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok()) << echo.error();
    MicrosocksRunner socks;
    ASSERT_TRUE(socks.ok()) << socks.error();
    struct Case {
        std::string target;
        std::optional<std::string_view> login;
    };
    // For localhost the name goes to microsocks, which looks it up itself. The last case offers a
    // login to a server that needs none, and the connection has to work all the same.
    for (const auto& [target, login] : std::vector<Case>{
             {fmt::format("127.0.0.1:{}", echo.port()), std::nullopt},
             {fmt::format("localhost:{}", echo.port()), std::nullopt},
             {fmt::format("127.0.0.1:{}", echo.port()), "vorlen-ton"},
         }) {
        const auto label = target + (login ? " with a login" : "");
        auto stream = socks5_connect(socks.address(), target, 5s, login);
        ASSERT_TRUE(stream) << label << ": " << stream.error().full_text();
        expect_echo(*stream, label);
    }

    // A real refusal behind the proxy has to come back as reply code 5, which the client turns
    // into "connection refused".
    ClosedPort closed;
    ASSERT_TRUE(closed.ok());
    const auto target = fmt::format("127.0.0.1:{}", closed.port());
    auto refused = socks5_connect(socks.address(), target, 5s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(),
              fmt::format("cannot connect to {} through the proxy: connection refused", target));
}

TEST(Socks5Microsocks, WithAUserNameAndThePasswordByte) {
    EchoServer echo;
    ASSERT_TRUE(echo.ok()) << echo.error();
    // The password is the single byte x because that is what the client sends with every login
    // name.
    MicrosocksRunner socks(MicrosocksRunner::Login{"vorlen-ton", "x"});
    ASSERT_TRUE(socks.ok()) << socks.error();
    const auto target = fmt::format("127.0.0.1:{}", echo.port());
    const auto proxy = socks.address().to_string();

    auto good = socks5_connect(socks.address(), target, 5s, "vorlen-ton");
    ASSERT_TRUE(good) << good.error().full_text();
    expect_echo(*good, "login vorlen-ton");

    struct Case {
        std::optional<std::string_view> login;
        std::string error;
    };
    // A wrong name gets as far as the login exchange and is refused there; without a login the
    // server already turns down the greeting. The two stages have different texts.
    for (const auto& [login, error] : std::vector<Case>{
             {"other", fmt::format("the proxy at {} refused the login", proxy)},
             {std::nullopt,
              fmt::format("the proxy at {} does not accept connections without a login", proxy)},
         }) {
        auto stream = socks5_connect(socks.address(), target, 5s, login);
        ASSERT_FALSE(stream) << login.value_or("no login");
        EXPECT_EQ(stream.error().full_text(), error) << login.value_or("no login");
    }
}

// ---- The local Tor probe

TEST(LocalTorProbe, TakesOnlyAServerThatAnswersWithoutLogin) {
    // Both scripts read the three-byte greeting and differ only in the method they pick: 00 needs
    // no login, 02 asks for one.
    const std::vector<Step> answers_00 = {Step::read(3), Step::send({0x05, 0x00})};
    const std::vector<Step> answers_02 = {Step::read(3), Step::send({0x05, 0x02})};
    ClosedPort closed;
    ASSERT_TRUE(closed.ok());

    {
        ScriptedSocksServer tor(answers_00);
        ASSERT_TRUE(tor.ok()) << tor.error();
        // The closed port comes first, so the probe must move on after a refused connection to
        // find the server behind it.
        const std::vector<std::uint16_t> ports = {closed.port(), tor.port()};
        EXPECT_EQ(probe_local_tor(ports), tor.address()) << "[closed, 05 00]";
        ASSERT_TRUE(tor.wait_for_sessions(1));
        // The probe sends the greeting and closes; no CONNECT request follows, so nothing is
        // opened through the server it finds.
        EXPECT_EQ(tor.sessions().at(0).received, kGreeting);
        EXPECT_TRUE(tor.sessions().at(0).peer_closed);
    }
    {
        ScriptedSocksServer wants_login(answers_02);
        ASSERT_TRUE(wants_login.ok()) << wants_login.error();
        const std::vector<std::uint16_t> ports = {wants_login.port(), closed.port()};
        // An answer of 02 speaks SOCKS5 but wants a login, so it does not count as a find, and the
        // closed port after it leaves nothing to return.
        EXPECT_EQ(probe_local_tor(ports), std::nullopt) << "[05 02, closed]";
        ASSERT_TRUE(wants_login.wait_for_sessions(1));
        EXPECT_EQ(wants_login.sessions().at(0).received, kGreeting);
        EXPECT_TRUE(wants_login.sessions().at(0).peer_closed);
    }
}

// A server that accepts and then says nothing may only delay the probe, not end it: the next port
// still has to be found.
TEST(LocalTorProbe, SilentServerCostsHalfASecond) {
    ScriptedSocksServer silent({Step::read(3), Step::stall()});
    ScriptedSocksServer tor({Step::read(3), Step::send({0x05, 0x00})});
    ASSERT_TRUE(silent.ok() && tor.ok());
    // The silent port is first in the list so that its wait is part of the measured time.
    const std::vector<std::uint16_t> ports = {silent.port(), tor.port()};

    const auto start = std::chrono::steady_clock::now();
    const auto found = probe_local_tor(ports);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(found, tor.address());
    // The lower bound shows that the probe gave the silent server time to answer. The upper one
    // lies well above half a second to allow for a slow machine, yet still catches a wait of
    // several seconds.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 2500ms);

    // The stalled script is let go before the wait below, so that its session can come to an end
    // and be counted.
    silent.release();
    for (auto* server : {&silent, &tor}) {
        ASSERT_TRUE(server->wait_for_sessions(1));
        EXPECT_EQ(server->sessions().at(0).received, kGreeting);
        EXPECT_TRUE(server->sessions().at(0).peer_closed);
    }
}

// Depends on the machine it runs on: if anything accepts a connection on either port, the test is
// skipped, because find_local_tor might then rightly return an address.
TEST(LocalTorProbe, NoTorOnTheUsualPorts) {
    for (std::uint16_t port : {9050, 9150}) {
        if (TcpStream::connect(SocketAddress(IpAddress::loopback_v4(), port), 200ms))
            GTEST_SKIP() << "something listens on 127.0.0.1:" << port;
    }
    EXPECT_EQ(find_local_tor(), std::nullopt);
}

}  // namespace
}  // namespace vorlen
