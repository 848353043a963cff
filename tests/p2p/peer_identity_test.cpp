/*
 * Tests how a node recognises connections to itself and how it classifies and describes its peers.
 * Both registries hand out guards: a registration lasts until its guard is released or destroyed,
 * and a moved-from guard has nothing left to release. NonceRegistry counts registrations per nonce
 * and anonymity flag, while AddressPairRegistry looks for an entry with the local and remote
 * address swapped. The other tests are mostly tables of inputs and expected results for labels,
 * redaction, address ranges, host keys and Unix time.
 */
#include "p2p/peer_identity.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/addresses.hpp"
#include "support/loopback.hpp"

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kOwn = 0x1234'5678'9abc'def0;

using test_support::ip;

// ADD_FAILURE records the failure and goes on, since a fatal ASSERT cannot be used in a function
// that returns a value. A bad literal therefore yields a default address and the calling test
// continues.
SocketAddress addr(std::string_view text) {
    auto parsed = SocketAddress::parse(text);
    if (!parsed) ADD_FAILURE() << "not a socket address: " << text;
    return parsed.value_or(SocketAddress());
}

TEST(NonceRegistry, OneTimeNonceStaysWhileAnyGreetingLives) {
    NonceRegistry registry(kOwn);
    // The count goes 1, 2, then 1 after the first release and 0 after the last, when the key
    // disappears. Releasing `first` twice must not count twice, or the key would go while `second`
    // still holds it.
    auto first = registry.register_nonce(77, true);
    auto second = registry.register_nonce(77, true);
    EXPECT_TRUE(registry.contains(77, true));
    EXPECT_FALSE(registry.contains(77, false));
    registry.release(first);
    EXPECT_TRUE(registry.contains(77, true));
    registry.release(first);  // already released: the other greeting still counts
    EXPECT_TRUE(registry.contains(77, true));
    registry.release(second);
    EXPECT_FALSE(registry.contains(77, true));
}

TEST(NonceRegistry, OwnNonceIsKeptAtCountZero) {
    NonceRegistry registry(kOwn);
    // Constructing the registry is not enough: the own nonce is reported only once it has been
    // registered.
    EXPECT_FALSE(registry.contains(kOwn, false));
    {
        // The guard's destructor brings the count to zero, but unlike a one-time nonce the entry
        // stays, so the nonce is still recognised after the greeting that used it has ended.
        auto guard = registry.register_nonce(kOwn, false);
        EXPECT_TRUE(registry.contains(kOwn, false));
    }
    EXPECT_TRUE(registry.contains(kOwn, false));
    // And it counts up again from zero.
    auto again = registry.register_nonce(kOwn, false);
    registry.release(again);
    EXPECT_TRUE(registry.contains(kOwn, false));
}

TEST(NonceRegistry, OwnNonceOnAnAnonymousConnectionIsAnotherKey) {
    NonceRegistry registry(kOwn);
    {
        // With the flag set, the same number is an ordinary one-time key: it vanishes with its
        // guard and never creates the lasting (kOwn, false) entry.
        auto anonymous = registry.register_nonce(kOwn, true);
        EXPECT_TRUE(registry.contains(kOwn, true));
        EXPECT_FALSE(registry.contains(kOwn, false));
    }
    EXPECT_FALSE(registry.contains(kOwn, true));
    EXPECT_FALSE(registry.contains(kOwn, false));
}

TEST(NonceRegistry, MovedGuardReleasesExactlyOnce) {
    NonceRegistry registry(kOwn);
    // `kept` and moved_from bring the count to 2. Ownership passes to moved_to and then to
    // assigned, which gives back one at the end of the block and leaves 1. If an emptied guard
    // released as well, the key would vanish while `kept` lives.
    auto kept = registry.register_nonce(5, false);
    {
        auto moved_from = registry.register_nonce(5, false);
        NonceRegistry::Guard moved_to = std::move(moved_from);
        EXPECT_FALSE(moved_from.active());
        EXPECT_TRUE(moved_to.active());
        NonceRegistry::Guard assigned;
        assigned = std::move(moved_to);
        registry.release(moved_from);  // nothing to undo
        EXPECT_TRUE(registry.contains(5, false));
    }
    EXPECT_TRUE(registry.contains(5, false));  // `kept` is still live
    registry.release(kept);
    EXPECT_FALSE(registry.contains(5, false));
}

TEST(NonceRegistry, ConcurrentRegistrationsBalance) {
    NonceRegistry registry(kOwn);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&registry] {
            // While this thread's guard lives the count is at least 1, whatever the other threads
            // do. A key missing here means a lost increment; a key left after the 80000
            // registrations means a lost decrement.
            for (int i = 0; i < 10'000; ++i) {
                auto guard = registry.register_nonce(42, true);
                if (!registry.contains(42, true)) ADD_FAILURE() << "key missing while held";
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(registry.contains(42, true));
}

TEST(AddressPairRegistry, BothEndsOfALoopToOnesOwnListenerSeeIt) {
    test_support::BoundSocket listener(IpAddress::loopback_v4(), true);
    ASSERT_TRUE(listener.ok()) << listener.error();
    // connect can finish before accept4 is called, because the kernel completes the handshake for
    // a listening socket. That lets one thread play both ends.
    auto outbound = TcpStream::connect(listener.address(), 2s);
    ASSERT_TRUE(outbound) << outbound.error().full_text();
    TcpStream inbound(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(inbound.is_open());

    const auto local_of = [](const TcpStream& s) -> std::optional<SocketAddress> {
        auto a = s.local_address();
        return a ? std::optional(*a) : std::nullopt;
    };
    const auto remote_of = [](const TcpStream& s) -> std::optional<SocketAddress> {
        auto a = s.peer_address();
        return a ? std::optional(*a) : std::nullopt;
    };

    AddressPairRegistry registry;
    // The outbound local address is the inbound remote one and the other way round, so the two
    // entries mirror each other. Both are registered before either guard is asked about.
    auto out_guard = registry.register_pair(local_of(*outbound), remote_of(*outbound));
    auto in_guard = registry.register_pair(local_of(inbound), remote_of(inbound));
    ASSERT_TRUE(out_guard.active());
    ASSERT_TRUE(in_guard.active());
    EXPECT_TRUE(registry.is_self_connection(in_guard));
    EXPECT_TRUE(registry.is_self_connection(out_guard));
    // Either end may ask first.
    AddressPairRegistry other_order;
    auto in_first = other_order.register_pair(local_of(inbound), remote_of(inbound));
    auto out_second = other_order.register_pair(local_of(*outbound), remote_of(*outbound));
    EXPECT_TRUE(other_order.is_self_connection(out_second));
    EXPECT_TRUE(other_order.is_self_connection(in_first));
}

TEST(AddressPairRegistry, UnrelatedConnectionsAndEndedOnesAreNotLoops) {
    AddressPairRegistry registry;
    const SocketAddress a = addr("192.168.1.2:5000");
    const SocketAddress b = addr("192.168.1.9:24080");
    auto one = registry.register_pair(a, b);
    EXPECT_FALSE(registry.is_self_connection(one));
    {
        // The mirrored entry comes and goes without a check while both are live. Registration
        // alone therefore leaves no mark on `one`, and the later check finds no partner.
        auto back = registry.register_pair(b, a);
        registry.release(back);
    }
    EXPECT_FALSE(registry.is_self_connection(one));
}

TEST(AddressPairRegistry, GuardWithoutBothAddressesIsInactive) {
    AddressPairRegistry registry;
    const SocketAddress a = addr("127.0.0.1:5000");
    const SocketAddress b = addr("127.0.0.1:24080");
    auto live = registry.register_pair(b, a);
    // With either address missing there is no entry to match or remove, so the guard never counts
    // as a loop and releasing it changes nothing.
    for (auto [local, remote] :
         std::vector<std::pair<std::optional<SocketAddress>, std::optional<SocketAddress>>>{
             {std::nullopt, b}, {a, std::nullopt}, {std::nullopt, std::nullopt}}) {
        auto guard = registry.register_pair(local, remote);
        EXPECT_FALSE(guard.active());
        EXPECT_FALSE(registry.is_self_connection(guard));
        registry.release(guard);
    }
    // The live entry was never touched: a real partner still finds it.
    auto partner = registry.register_pair(a, b);
    EXPECT_TRUE(registry.is_self_connection(partner));
    EXPECT_TRUE(registry.is_self_connection(live));
}

TEST(AddressPairRegistry, MovedGuardReleasesExactlyOnce) {
    AddressPairRegistry registry;
    const SocketAddress a = addr("127.0.0.1:5000");
    const SocketAddress b = addr("127.0.0.1:24080");
    auto partner = registry.register_pair(a, b);
    {
        auto first = registry.register_pair(b, a);
        AddressPairRegistry::Guard second = std::move(first);
        EXPECT_FALSE(first.active());
        EXPECT_FALSE(registry.is_self_connection(first));
        // A check that succeeds also marks the partner's entry, which is why `partner` still
        // reports a loop after (b, a) is gone.
        EXPECT_TRUE(registry.is_self_connection(second));
    }
    // The entry (b, a) went with `second`; (a, b) is still there and marked.
    EXPECT_TRUE(registry.is_self_connection(partner));
    AddressPairRegistry::Guard later = registry.register_pair(b, a);
    registry.release(partner);
    // The mark belongs to an entry, not to the address pair: `later` is a new (b, a), not checked
    // while `partner` was live, so it has neither mark nor match.
    EXPECT_FALSE(registry.is_self_connection(later));
}

TEST(PeerLabel, NamesPeersWithoutShowingInternetAddresses) {
    const SocketAddress resolved = addr("203.0.113.7:24080");
    const ResolvedLookup lookup = [&](const SocketAddress& a) { return a == resolved; };
    struct Case {
        std::string_view name;
        bool outbound;
        std::optional<std::string> peer_name;
        std::optional<SocketAddress> address;
        std::string display;
        std::string bare;
    };
    for (const auto& c : std::vector<Case>{
             {"inbound internet", false, std::nullopt, addr("203.0.113.7:40000"),
              "a peer from the internet", "from the internet"},
             {"outbound internet", true, std::nullopt, addr("203.0.113.8:24080"),
              "a peer on the internet", "on the internet"},
             {"outbound resolved", true, std::nullopt, resolved, "203.0.113.7:24080",
              "203.0.113.7:24080"},
             {"inbound from a resolved address", false, std::nullopt, resolved,
              "a peer from the internet", "from the internet"},
             {"inbound LAN", false, std::nullopt, addr("192.168.1.20:51000"), "192.168.1.20:51000",
              "192.168.1.20:51000"},
             {"outbound loopback v6", true, std::nullopt, addr("[::1]:24080"), "[::1]:24080",
              "[::1]:24080"},
             {"inbound mapped private", false, std::nullopt, addr("[::ffff:10.0.0.1]:5"),
              "a peer from the internet", "from the internet"},
             {"inbound unique local", false, std::nullopt, addr("[fd12::1]:5"), "[fd12::1]:5",
              "[fd12::1]:5"},
             {"inbound link local", false, std::nullopt, addr("[fe80::1]:5"), "[fe80::1]:5",
              "[fe80::1]:5"},
             {"inbound 172.31", false, std::nullopt, addr("172.31.0.1:5"), "172.31.0.1:5",
              "172.31.0.1:5"},
             {"inbound 172.32", false, std::nullopt, addr("172.32.0.1:5"),
              "a peer from the internet", "from the internet"},
             {"inbound 127.8", false, std::nullopt, addr("127.8.0.1:5"), "127.8.0.1:5",
              "127.8.0.1:5"},
             {"a name", true, "abc.onion:24080", addr("203.0.113.8:24080"), "abc.onion:24080",
              "abc.onion:24080"},
             {"nothing", true, std::nullopt, std::nullopt, "", ""},
         }) {
        const PeerLabel label = peer_label(lookup, c.outbound, c.peer_name, c.address);
        EXPECT_EQ(label.display(), c.display) << c.name;
        EXPECT_EQ(label.bare_text(), c.bare) << c.name;
    }
}

TEST(RedactPeerAddress, InternetPeersAddressesBecomeIt) {
    // The address appears both with its port and alone. Replacing the bare IP first would leave
    // "it:24080", or "[it]:24080" in the IPv6 case below, so the longer form has to go first.
    const Error error = Error("cannot connect to 203.0.113.7:24080 (203.0.113.7)").wrap("reading");
    const SocketAddress public_peer = addr("203.0.113.7:24080");
    EXPECT_EQ(redact_peer_address(error, PeerLabel::internet(true), public_peer),
              "reading: cannot connect to it (it)");

    const Error lan = Error("cannot connect to 10.0.0.2:24080 (10.0.0.2)").wrap("reading");
    const SocketAddress lan_peer = addr("10.0.0.2:24080");
    // The label of a LAN peer shows the address anyway, so the error text stays as it was. No
    // lookup is needed to make that label.
    const PeerLabel lan_label = peer_label(nullptr, true, std::nullopt, lan_peer);
    EXPECT_EQ(redact_peer_address(lan, lan_label, lan_peer),
              "reading: cannot connect to 10.0.0.2:24080 (10.0.0.2)");

    const Error v6 = Error("cannot connect to [2001:db8::5]:24080: refused by 2001:db8::5");
    EXPECT_EQ(redact_peer_address(v6, PeerLabel::internet(false), addr("[2001:db8::5]:24080")),
              "cannot connect to it: refused by it");
}

TEST(IsLanIp, PrivateRangesOnly) {
    struct Case {
        std::string_view text;
        bool lan;
    };
    for (const auto& c : std::vector<Case>{
             {"10.1.1.1", true},
             {"172.31.255.255", true},
             {"172.15.0.1", false},
             {"172.32.0.1", false},
             {"192.168.0.1", true},
             {"192.169.0.1", false},
             {"169.254.1.1", true},
             {"127.0.0.1", false},
             {"8.8.8.8", false},
             {"fd00::1", true},
             {"fc00::1", true},
             {"fe80::1", true},
             {"febf::1", true},
             {"fec0::1", false},
             {"::1", false},
             {"2001:db8::1", false},
             {"::ffff:192.168.1.5", true},
             {"::ffff:8.8.8.8", false},
         }) {
        EXPECT_EQ(is_lan_ip(ip(c.text)), c.lan) << c.text;
    }
}

TEST(IsDirectConnection, OnlyConnectionsWithoutTorOrI2p) {
    struct Case {
        std::string_view name;
        bool outbound;
        bool anonymous;
        std::optional<IpAddress> address;
        bool direct;
    };
    // The anonymous flag decides first, even for a LAN address. Otherwise an outbound connection
    // is direct with or without a known IP, and an inbound one only when it comes from a LAN
    // address, which leaves out loopback.
    for (const auto& c : std::vector<Case>{
             {"anonymous outbound", true, true, ip("10.0.0.1"), false},
             {"anonymous inbound LAN", false, true, ip("10.0.0.1"), false},
             {"outbound", true, false, std::nullopt, true},
             {"outbound public", true, false, ip("203.0.113.7"), true},
             {"inbound LAN", false, false, ip("192.168.1.20"), true},
             {"inbound public", false, false, ip("203.0.113.7"), false},
             {"inbound loopback", false, false, ip("127.0.0.1"), false},
             {"inbound without IP", false, false, std::nullopt, false},
         }) {
        EXPECT_EQ(is_direct_connection(c.outbound, c.anonymous, c.address), c.direct) << c.name;
    }
}

TEST(AddressHostKey, OnlyOnionAndI2pHosts) {
    struct Case {
        std::string_view text;
        std::optional<std::string> key;
    };
    // The port is required but not part of the key, and the host is lowercased, so different
    // spellings share one key. "onion:1" has none because no name and dot precede the suffix.
    for (const auto& c : std::vector<Case>{
             {"ABC.Onion:24080", "abc.onion"},
             {"1.2.3.4:80", std::nullopt},
             {"abc.onion", std::nullopt},
             {"x.I2P:1", "x.i2p"},
             {"example.com:443", std::nullopt},
             {"onion:1", std::nullopt},
             {"[::1]:24080", std::nullopt},
         }) {
        EXPECT_EQ(address_host_key(c.text), c.key) << c.text;
    }
}

TEST(UnixSeconds, WholeSecondsFromTheEpoch) {
    using std::chrono::system_clock;
    struct Case {
        std::string_view name;
        system_clock::time_point time;
        std::uint64_t seconds;
    };
    const system_clock::time_point epoch{};
    // Times before the epoch become 0; converted straight to unsigned, one second before it would
    // turn into 2^64 - 1. Fractions are cut off, so 1.9 s gives 1.
    for (const auto& c : std::vector<Case>{
             {"1969-12-31 23:59:59", epoch - 1s, 0},
             {"long before", epoch - 86400s * 365, 0},
             {"half a second before", epoch - 500ms, 0},
             {"the epoch", epoch, 0},
             {"the epoch + 1.9 s", epoch + 1900ms, 1},
             {"2025-01-02 03:04:05", epoch + 1735787045s, 1735787045},
         }) {
        EXPECT_EQ(unix_seconds(c.time), c.seconds) << c.name;
    }
    const std::uint64_t now = unix_time_now();
    // Only a lower bound, in September 2020: a machine whose clock is set earlier fails here.
    EXPECT_GT(now, 1'600'000'000u);
}

}  // namespace
}  // namespace vorlen::p2p
