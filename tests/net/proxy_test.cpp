/*
 * Checks the decisions made before any proxy handshake: splitting host and port, recognising onion
 * and I2P names, judging addresses, and choosing a route from the settings. These are tables of
 * inputs and expected results. The DirectRoute tests then open real connections on loopback, with
 * fake resolvers where the answer has to be controlled. The process-wide proxy slots keep the
 * first value stored in them, so the test that fills them runs in a child process and the others
 * rely on them being empty.
 */
#include "net/proxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::BoundSocket;
using test_support::ClosedPort;

// Returns a value, so it cannot use ASSERT, which needs a void function. A bad text is recorded as
// a failure and a default address is returned, so the test goes on.
SocketAddress addr(std::string_view text) {
    auto parsed = SocketAddress::parse(text);
    if (!parsed) ADD_FAILURE() << "not a socket address: " << text;
    return parsed.value_or(SocketAddress());
}

// The lowest free descriptor number: unchanged across a call means the call left none open.
int next_free_fd() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// Fixes what is accepted, including unusual forms: the text is cut at its last colon and
// surrounding brackets are then taken off the host.
TEST(SplitHostPort, SplitsAtTheLastColon) {
    struct Case {
        std::string_view text;
        std::string_view host;
        std::uint16_t port;
    };
    // An IPv6 address without brackets loses its last group to the port: "::1" becomes host ":"
    // and port 1. Brackets go only where they open or close the host, so "]a[" stays as it is,
    // while "[[x]]" loses both pairs. The port may have a plus sign and leading zeros, 0 is
    // allowed, and so is an empty host.
    for (const auto& [text, host, port] : std::initializer_list<Case>{
             {"[::1]:8080", "::1", 8080},
             {"[2001:db8::1]:24080", "2001:db8::1", 24080},
             {"::1", ":", 1},
             {"]a[:1", "]a[", 1},
             {"[[x]]:2", "x", 2},
             {"h:+80", "h", 80},
             {"h:0", "h", 0},
             {"h:00080", "h", 80},
             {"h:65535", "h", 65535},
             {":5", "", 5},
         }) {
        auto got = split_host_port(text);
        ASSERT_TRUE(got) << "case \"" << text << "\": " << got.error().full_text();
        EXPECT_EQ(got->host, host) << text;
        EXPECT_EQ(got->port, port) << text;
    }
}

// There are two kinds of failure: no colon at all, or something after the last colon that is not a
// port. Both quote the input in full, brackets included.
TEST(SplitHostPort, NamesTheWholeTextWhenThePortIsMissingOrBad) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // 65536 is one more than a 16-bit port can hold. A sign without digits, a minus sign, a space
    // inside and trailing characters are all rejected, so the whole rest of the text has to be a
    // number.
    for (const auto& [text, error] : std::initializer_list<Case>{
             {"h", "h has no port"},
             {"", " has no port"},
             {"h:", "bad port in h:"},
             {"h:+", "bad port in h:+"},
             {"h:-1", "bad port in h:-1"},
             {"h:1-", "bad port in h:1-"},
             {"h:65536", "bad port in h:65536"},
             {"h:8 0", "bad port in h:8 0"},
             {"[::1]:x", "bad port in [::1]:x"},
         }) {
        auto got = split_host_port(text);
        ASSERT_FALSE(got) << "case \"" << text << "\"";
        EXPECT_EQ(got.error().full_text(), error) << text;
        // The text stands alone: the reason of the number reader stays out of it.
        EXPECT_EQ(got.error().cause(), nullptr) << text;
    }
}

// The text must first split into host and port; only then is the end of the host compared, without
// regard to case.
TEST(AddressText, OnionAndI2pNamesNeedAPortAndIgnoreCase) {
    struct Case {
        std::string_view text;
        bool onion_or_i2p;
    };
    // The dot belongs to the suffix, so "onion:1" does not match while ".onion:1" does, although
    // nothing stands before the dot. The suffix has to end the host, which rules out x.onion.com.
    // Brackets are off by the time of the comparison, so [x.onion] matches.
    for (const auto& [text, expected] : std::initializer_list<Case>{
             {".onion:1", true},
             {"onion:1", false},
             {".i2p:1", true},
             {"x.I2p:1", true},
             {"ABC.ONION:24080", true},
             {"x.onion", false},
             {"x.onion:bad", false},
             {"x.onion.com:1", false},
             {"[x.onion]:1", true},
             {"example.org:1", false},
             {"i2p:1", false},
         }) {
        EXPECT_EQ(is_onion_or_i2p(text), expected) << "case \"" << text << "\"";
    }
}

// Gives one spelling to addresses that differ only in the case of an onion or I2P host. Other
// names keep their case, and so does any text that does not split into host and port.
TEST(AddressText, CanonicalFormLowersOnlyOnionAndI2pHosts) {
    struct Case {
        std::string_view text;
        std::string_view canonical;
    };
    // The port is copied as written, not parsed and printed again: "+0080" survives in the last
    // case.
    for (const auto& [text, canonical] : std::initializer_list<Case>{
             {"AbC.OnIoN:24080", "abc.onion:24080"},
             {"P.I2P:1", "p.i2p:1"},
             {"Example.ORG:24080", "Example.ORG:24080"},
             {"AbC.onion:x", "AbC.onion:x"},
             {"AbC.onion", "AbC.onion"},
             {"X.ONION:+0080", "x.onion:+0080"},
         }) {
        EXPECT_EQ(canonical_address_text(text), canonical) << "case \"" << text << "\"";
    }
}

// Tells addresses that can be reached across the internet from private, local, multicast, reserved
// and documentation ones.
TEST(AddressJudgement, PublicAddresses) {
    struct Case {
        std::string_view ip;
        bool is_public;
    };
    for (const auto& [ip, expected] : std::initializer_list<Case>{
             {"11.22.33.44", true},
             {"100.63.255.255", true},
             {"100.128.0.1", true},
             {"172.15.0.1", true},
             {"172.32.0.1", true},
             {"169.255.0.1", true},
             {"2001:db9::1", true},
             {"192.0.0.1", true},
             {"198.18.0.1", true},
             {"::1.2.3.4", true},
             {"fec0::1", true},
             {"64:ff9b::1", true},
             {"2002::1", true},
             {"::ffff:8.8.8.8", true},
             {"100.64.0.1", false},
             {"100.127.255.255", false},
             {"172.31.0.1", false},
             {"172.16.0.1", false},
             {"::ffff:10.1.2.3", false},
             {"2001:db8::1", false},
             {"fe80::1", false},
             {"febf::1", false},
             {"fc00::1", false},
             {"fdff::1", false},
             {"ff02::1", false},
             {"255.255.255.255", false},
             {"240.0.0.1", false},
             {"224.0.0.1", false},
             {"0.0.0.0", false},
             {"0.1.2.3", false},
             {"10.200.1.1", false},
             {"127.0.0.1", false},
             {"169.254.1.1", false},
             {"192.0.2.1", false},
             {"192.168.7.7", false},
             {"198.51.100.9", false},
             {"203.0.113.7", false},
             {"::", false},
             {"::1", false},
         }) {
        auto parsed = IpAddress::parse(ip);
        ASSERT_TRUE(parsed) << ip;
        // The port is a fixed non-zero number here, so the address alone decides the result.
        EXPECT_EQ(is_public_address(SocketAddress(*parsed, 24080)), expected) << "case " << ip;
    }
    // With port 0 even a public address does not count, since nobody can connect to it.
    EXPECT_FALSE(is_public_address(addr("11.22.33.44:0")));
    EXPECT_TRUE(is_public_address(addr("11.22.33.44:24080")));
}

// A group is one byte for the family, 04 or 06, followed by the first 16 bits of an IPv4 address
// or the first 32 bits of an IPv6 address.
TEST(AddressJudgement, GroupIsThe16OrThe32) {
    struct Case {
        std::string_view ip;
        std::string_view group_hex;
    };
    for (const auto& [ip, group_hex] : std::initializer_list<Case>{
             {"203.0.113.7", "04cb00"},
             {"::ffff:1.2.3.4", "040102"},
             {"1.2.99.99", "040102"},
             {"2a01:4f8:10:20::1", "062a0104f8"},
             {"::1.2.3.4", "0600000000"},
         }) {
        auto parsed = IpAddress::parse(ip);
        ASSERT_TRUE(parsed) << ip;
        EXPECT_EQ(hex_encode(address_group(*parsed)), group_hex) << "case " << ip;
    }
}

TEST(Route, ChoiceByHostAndSettings) {
    // The three addresses differ in their ports, so a result shows which setting it was taken
    // from.
    const SocketAddress p = addr("127.0.0.1:1080");
    const SocketAddress i = addr("127.0.0.1:4447");
    const SocketAddress t = addr("127.0.0.1:9050");
    const auto none = std::optional<SocketAddress>();
    struct Case {
        std::string_view name;
        std::string_view text;
        ProxySettings settings;
        std::optional<SocketAddress> route;  // used when error is empty
        std::string_view error;
    };
    // An onion name takes the general proxy first, then Tor, and fails without either; an I2P
    // proxy is no help to it. An I2P name accepts only the I2P proxy, even when a general one is
    // set. Everything else uses the general proxy if there is one and is otherwise connected
    // directly, never through Tor. The port is checked before any of this, so a bad one fails with
    // every slot filled.
    const std::vector<Case> cases = {
        {"onion with T", "abc.onion:24080", {none, none, t, false}, t, ""},
        {"onion with P and T", "abc.onion:24080", {p, none, t, false}, p, ""},
        {"onion with neither",
         "abc.onion:24080",
         {none, i, none, true},
         none,
         "abc.onion:24080 is a Tor address; Tor is off (--no-tor), or start with --proxy and a "
         "running Tor"},
        {"i2p with P only",
         "PEER.I2P:1",
         {p, none, t, false},
         none,
         "PEER.I2P:1 is an I2P address; start with --i2p-proxy and a running i2pd"},
        {"i2p with I and P", "PEER.I2P:1", {p, i, none, false}, i, ""},
        {"lan with P", "192.168.1.5:24080", {p, none, t, false}, p, ""},
        {"lan with T only", "192.168.1.5:24080", {none, none, t, false}, none, ""},
        {"name with P", "example.org:24080", {p, i, none, false}, p, ""},
        {"name with T only", "example.org:24080", {none, i, t, false}, none, ""},
        {"ipv6 with P", "[::1]:80", {p, none, t, false}, p, ""},
        {"no port", "x.onion", {p, i, t, false}, none, "x.onion has no port"},
        {"bad port", "x.i2p:99999", {p, i, t, false}, none, "bad port in x.i2p:99999"},
    };
    for (const auto& c : cases) {
        auto got = proxy_for_address(c.text, c.settings);
        // Success without an address means a direct connection, so an expected failure has to be
        // marked by its text and cannot be told from an empty route.
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().full_text(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().full_text();
        EXPECT_EQ(*got, c.route) << c.name;
    }
}

// Each slot is set twice with different addresses, and the proxy slot gets them in the other order
// than the I2P and Tor slots, so both an overwrite and a mix-up with the proxy would show. Raising
// the flag returns its former state, which lets a caller know whether it was the first.
TEST(ProxySettingsSlots, FirstStoreWinsAndTheFlagOnlyRises) {
    // In a child process, so the slots of this test process stay empty for the other tests.
    EXPECT_EXIT(
        {
            const auto a = *SocketAddress::parse("127.0.0.1:1080");
            const auto b = *SocketAddress::parse("[::1]:1081");
            int failures = 0;
            const auto check = [&](bool ok, const char* what) {
                // Only the exit status gets back to the parent process, so the child counts its
                // failures and prints them instead of using the test macros.
                if (!ok) {
                    fprintf(stderr, "failed: %s\n", what);
                    ++failures;
                }
            };
            check(!configured_proxy() && !configured_i2p_proxy() && !tor_socks_address(),
                  "slots start empty");
            check(!tor_failed_to_start(), "flag starts low");
            set_configured_proxy(a);
            set_configured_proxy(b);
            set_configured_i2p_proxy(b);
            set_configured_i2p_proxy(a);
            set_tor_socks_address(b);
            set_tor_socks_address(a);
            check(configured_proxy() == a, "proxy keeps the first");
            check(configured_i2p_proxy() == b, "i2p proxy keeps the first");
            check(tor_socks_address() == b, "tor keeps the first");
            check(set_tor_failed_to_start() == false, "first raise returns false");
            check(set_tor_failed_to_start() == true, "second raise returns true");
            check(tor_failed_to_start(), "flag stays up");
            const ProxySettings now = proxy_settings();
            check(now.proxy == a && now.i2p_proxy == b && now.tor_socks == b && now.tor_failed,
                  "snapshot");
            auto route = proxy_for_address("abc.onion:1");
            check(route && *route == a, "process-wide route uses the slots");
            std::_Exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DirectRoute, ConnectsToALiteralAndToLocalhostWithoutTimeOuts) {
    const ProxySettings now = proxy_settings();
    // With a slot filled, the calls below would go through that proxy, and the test would no
    // longer check the direct route.
    ASSERT_FALSE(now.proxy || now.i2p_proxy || now.tor_socks) << "a slot is set in this process";
    test_support::EchoServer echo;
    ASSERT_TRUE(echo.ok()) << echo.error();
    // Even for localhost the peer has to be the echo server's own address, whatever else the name
    // resolves to on this machine.
    for (const std::string& text :
         {fmt::format("127.0.0.1:{}", echo.port()), fmt::format("localhost:{}", echo.port())}) {
        auto stream = connect_via_route(text, 2s);
        ASSERT_TRUE(stream) << text << ": " << stream.error().full_text();
        EXPECT_EQ(stream->peer_address(), echo.address()) << text;
        // The two seconds given above apply to connecting only; the caller gets a stream that
        // waits without limit until it sets its own time-outs.
        EXPECT_EQ(stream->read_timeout().value(), std::nullopt) << text;
        EXPECT_EQ(stream->write_timeout().value(), std::nullopt) << text;
        ASSERT_TRUE(stream->write_all(as_bytes("ping"))) << text;
        Bytes back(4);
        ASSERT_TRUE(stream->read_exact(back)) << text;
        EXPECT_EQ(as_string(back), "ping") << text;
    }
}

// A refused first address must not end the attempt: the next one in the list is tried and its
// stream returned.
TEST(DirectRoute, TriesTheAddressesInOrder) {
    ClosedPort closed;
    ASSERT_TRUE(closed.ok()) << closed.error();
    BoundSocket second(IpAddress::v4(127, 0, 0, 2), true);
    if (!second.ok()) GTEST_SKIP() << "127.0.0.2 cannot be bound: " << second.error();

    const std::vector<SocketAddress> list = {closed.address(), second.address()};
    auto stream = connect_to_any("peer.example:24080", list, 2s);
    ASSERT_TRUE(stream) << stream.error().full_text();
    EXPECT_EQ(stream->peer_address(), second.address());
}

TEST(DirectRoute, ReportsTheLastAttemptAndLeavesNoSocketOpen) {
    ClosedPort closed_a, closed_b;
    ASSERT_TRUE(closed_a.ok() && closed_b.ok());
    // Read after the two closed ports are set up, so that descriptors they may hold are not
    // mistaken for a leak.
    const int free_fd = next_free_fd();
    const std::vector<SocketAddress> both = {closed_a.address(), closed_b.address()};
    auto stream = connect_to_any("peer.example:24080", both, 2s);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().full_text(),
              "cannot connect to peer.example:24080: Connection refused");
    // Both attempts failed, so the sockets opened for them must be closed again by the time the
    // error is returned.
    EXPECT_EQ(next_free_fd(), free_fd);
}

TEST(DirectRoute, TheLastAttemptDecidesTheError) {
    // A listener that never accepts and has a full queue makes an attempt time out.
    BoundSocket full(IpAddress::loopback_v4(), true, 0);
    ASSERT_TRUE(full.ok()) << full.error();
    // Keeps the successful connections open, because they have to go on filling the queue while
    // the cases run.
    std::vector<TcpStream> queued;
    bool filled = false;
    // How many connections fit in the queue depends on the system, so it is filled until a connect
    // fails, with at most 16 tries.
    for (int i = 0; i < 16 && !filled; ++i) {
        auto filler = TcpStream::connect(full.address(), 200ms);
        if (filler)
            queued.push_back(std::move(*filler));
        else
            filled = true;
    }
    // Without a full queue no attempt would time out, and the second case could not give the
    // expected error.
    if (!filled) GTEST_SKIP() << "this system queues every connect";
    ClosedPort closed;
    ASSERT_TRUE(closed.ok());

    struct Case {
        std::string_view name;
        std::vector<SocketAddress> list;
        std::string_view error;
    };
    // The same two addresses in both orders. Whichever is tried last supplies the reason, so the
    // earlier failure does not appear in the text.
    const std::vector<Case> cases = {
        {"slow, refused",
         {full.address(), closed.address()},
         "cannot connect to peer.example:24080: Connection refused"},
        {"refused, slow",
         {closed.address(), full.address()},
         "cannot connect to peer.example:24080: Connection timed out"},
    };
    for (const auto& c : cases) {
        auto stream = connect_to_any("peer.example:24080", c.list, 200ms);
        ASSERT_FALSE(stream) << c.name;
        EXPECT_EQ(stream.error().full_text(), c.error) << c.name;
    }
}

// A failed lookup is reported with the full address text, port included, although the resolver is
// given the host and port separately.
TEST(DirectRoute, ResolverFailuresNameTheText) {
    struct Case {
        std::string_view name;
        Result<std::vector<SocketAddress>> answer;
        std::string_view error;
    };
    // A resolver may also succeed with an empty list. That is an error too, but one without a
    // reason to add after the address.
    const std::vector<Case> cases = {
        {"resolver error", fail("Name or service not known"),
         "cannot find nowhere.example:7: Name or service not known"},
        {"no address", std::vector<SocketAddress>{}, "cannot find nowhere.example:7"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        const Resolver fake = [&](std::string_view host, std::uint16_t port) {
            asked.push_back(fmt::format("{} {}", host, port));
            return c.answer;
        };
        // Empty settings are passed in, so the result does not depend on the process-wide slots.
        auto stream = connect_via_route("nowhere.example:7", 1s, ProxySettings{}, fake);
        ASSERT_FALSE(stream) << c.name;
        EXPECT_EQ(stream.error().full_text(), c.error) << c.name;
        // The resolver must be asked exactly once; a retry would add a second entry to the list.
        EXPECT_EQ(asked, std::vector<std::string>{"nowhere.example 7"}) << c.name;
    }
}

TEST(DirectRoute, ResolvedAddressesAreUsed) {
    test_support::EchoServer echo;
    ASSERT_TRUE(echo.ok()) << echo.error();
    ClosedPort closed;
    ASSERT_TRUE(closed.ok());
    // The first address refuses the connection, so the stream can only come from the second one.
    // The name need not exist, since this resolver ignores it.
    const Resolver fake = [&](std::string_view, std::uint16_t) {
        return Result<std::vector<SocketAddress>>(
            std::vector<SocketAddress>{closed.address(), echo.address()});
    };
    auto stream = connect_direct("twice.example:1", 2s, fake);
    ASSERT_TRUE(stream) << stream.error().full_text();
    EXPECT_EQ(stream->peer_address(), echo.address());
}

// Address literals must come back unchanged with the given port, without brackets in the input but
// with them when an IPv6 result is printed.
TEST(DirectRoute, SystemResolverTakesLiteralsAsTheyAre) {
    struct Case {
        std::string_view host;
        std::string_view address;
    };
    for (const auto& [host, address] : std::initializer_list<Case>{
             {"127.0.0.1", "127.0.0.1:8"},
             {"::1", "[::1]:8"},
             {"2001:db8::5", "[2001:db8::5]:8"},
         }) {
        auto got = system_resolve(host, 8);
        ASSERT_TRUE(got) << host << ": " << got.error().full_text();
        // Exactly one entry is expected: a duplicate would make the connect code try the same
        // address twice.
        ASSERT_EQ(got->size(), 1u) << host;
        EXPECT_EQ((*got)[0].to_string(), address) << host;
    }
    auto local = system_resolve("localhost", 9);
    ASSERT_TRUE(local) << local.error().full_text();
    // localhost may also resolve to ::1, and the order differs between systems, so the test only
    // looks for the IPv4 entry somewhere in the list.
    EXPECT_NE(std::find(local->begin(), local->end(), addr("127.0.0.1:9")), local->end());
}

}  // namespace
}  // namespace vorlen
