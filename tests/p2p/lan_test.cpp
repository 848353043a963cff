/*
 * Checks LAN discovery in layers: the datagram's wire format, the pure filter lan_candidate, the
 * bookkeeping of recent attempts and stalled IPs, the discovery socket, and lan_consider, which
 * takes one datagram through those rules and starts a dial. The last test lets two complete nodes
 * meet over a pair of network namespaces. Time limits are tested with instants or a ManualClock
 * moved by hand, so minutes pass without waiting. Tests that open the discovery port or dial LAN
 * addresses run in a namespace and are skipped where none can be made.
 */
#include "p2p/lan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/addresses.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "support/peer_node.hpp"

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;
using test_support::ManualClock;
using test_support::NamespacePair;
using test_support::OwnNetworkNamespace;
using test_support::TestPeerNode;
using test_support::wait_until;

using test_support::sa;

Bytes announcement(std::uint8_t network, std::uint16_t port, std::uint64_t nonce) {
    const auto bytes = LanAnnouncement{network, port, nonce}.encode();
    return Bytes(bytes.begin(), bytes.end());
}

TEST(LanDiscovery, TheAnnouncementIsNineteenBytesBigEndian) {
    const Bytes bytes = announcement(2, 0x1234, 0x0102030405060708);
    // Eight magic bytes, one for the network, two for the port and eight for the nonce make 19.
    // Each byte of the port and nonce differs from its neighbours, so swapped byte order would
    // show.
    EXPECT_EQ(bytes, (Bytes{'V', 'R', 'L', 'L', 'A', 'N', '0', '1', 2, 0x12, 0x34, 1, 2, 3, 4, 5,
                            6, 7, 8}));
    const auto back = LanAnnouncement::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->port, 0x1234);
    EXPECT_EQ(back->nonce, 0x0102030405060708u);
    EXPECT_EQ(lan_discovery_port(Network::Main), 24080);
    EXPECT_EQ(lan_discovery_port(Network::Test), 44080);
    EXPECT_EQ(lan_discovery_port(Network::Regtest), 34080);
}

TEST(LanDiscovery, WhichDatagramsNameACandidate) {
    const std::uint64_t own = 99;
    const Bytes good = announcement(2, 34080, 7);
    // Dropping the last byte gives 18 and appending one gives 20: the length must match exactly,
    // with neither truncated nor trailing data accepted.
    Bytes short_one(good.begin(), good.end() - 1);
    Bytes long_one = good;
    long_one.push_back(0);
    Bytes bad_magic = good;
    bad_magic[7] = '2';
    struct Case {
        const char* name;
        Bytes datagram;
        const char* sender;
        // Empty when the datagram must be ignored, otherwise the address that should be dialled.
        std::optional<const char*> candidate;
    };
    const std::vector<Case> cases = {
        {"18 bytes", short_one, "10.0.0.5:34080", std::nullopt},
        {"20 bytes", long_one, "10.0.0.5:34080", std::nullopt},
        {"wrong magic", bad_magic, "10.0.0.5:34080", std::nullopt},
        {"other network", announcement(1, 34080, 7), "10.0.0.5:34080", std::nullopt},
        {"port 0", announcement(2, 0, 7), "10.0.0.5:34080", std::nullopt},
        {"own nonce", announcement(2, 34080, own), "10.0.0.5:34080", std::nullopt},
        {"loopback sender", good, "127.0.0.1:34080", std::nullopt},
        {"public sender", good, "8.8.8.8:34080", std::nullopt},
        {"link-local IPv4", announcement(2, 5555, 7), "169.254.10.20:34080",
         "169.254.10.20:5555"},
        {"link-local IPv6", announcement(2, 5555, 7), "[fe80::1%3]:34080", "[fe80::1]:5555"},
        {"private IPv4", good, "192.168.1.7:40000", "192.168.1.7:34080"},
    };
    for (const auto& c : cases) {
        const auto got = lan_candidate(c.datagram, sa(c.sender), Network::Regtest, own);
        // Fatal on a mismatch, because the comparison below dereferences the expected candidate
        // whenever a result was returned.
        ASSERT_EQ(got.has_value(), c.candidate.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(*got, sa(*c.candidate)) << c.name;
        }
    }
}

TEST(LanDiscovery, ConnectAllowedOncePerAddressAndSixtyFourAtMost) {
    const Clock::Instant start = Clock::Instant{} + std::chrono::hours(1000);
    LanAddressesTried tried;
    // Stamps alternate by port: the 32 even ports are recorded at `start`, the 32 odd ones a
    // second later. This lets exactly half of them expire at 60 s.
    for (std::uint16_t port = 1; port <= 64; ++port)
        ASSERT_TRUE(lan_connect_allowed(tried, SocketAddress(IpAddress::v4(10, 0, 0, 1), port),
                                        start + std::chrono::seconds(port % 2)));
    EXPECT_FALSE(lan_connect_allowed(tried, sa("10.0.0.9:1"), start + 2s));    // 64 entries
    EXPECT_FALSE(lan_connect_allowed(tried, sa("10.0.0.1:1"), start + 2s));    // repeated
    // At 60 s the entries stamped at `start` go (the even ports), and with them the limit.
    EXPECT_TRUE(lan_connect_allowed(tried, sa("10.0.0.1:2"), start + 60s));
    // 64 entries less the 32 expired ones, plus the attempt just allowed, leaves 33.
    EXPECT_EQ(tried.size(), 33u);
    // Port 3 was stamped at start + 1 s and is 59 s old here. With 33 entries the table has room,
    // so it is the repeat that refuses it.
    EXPECT_FALSE(lan_connect_allowed(tried, sa("10.0.0.1:3"), start + 60s));  // odd, still there
}

TEST(LanDiscovery, PruningStalledPeersForgetsAfterTenMinutes) {
    auto clock = std::make_shared<ManualClock>();
    auto node = TestPeerNode::make({.clock = clock});
    node->stalled_peer_ips.lock()->emplace(*IpAddress::parse("10.0.0.5"), clock->now());
    clock->advance(300s);
    node->stalled_peer_ips.lock()->emplace(*IpAddress::parse("10.0.0.6"), clock->now());
    clock->advance(299s);
    // At 599 s the first entry is one second short of the limit and the second is 299 s old, so
    // both stay.
    EXPECT_EQ(prune_stalled_peer_ips(*node).size(), 2u);
    clock->advance(1s);
    // The limit is inclusive: an entry exactly 600 s old goes. The call returns the IPs that
    // remain and also erases the old one from the node's own map, which the next check reads.
    EXPECT_EQ(prune_stalled_peer_ips(*node), std::set<IpAddress>{*IpAddress::parse("10.0.0.6")});
    EXPECT_EQ(node->stalled_peer_ips.lock()->size(), 1u);
}

TEST(LanDiscovery, ATakenDiscoveryPortFallsBackToOneTheSystemPicks) {
    OwnNetworkNamespace ns;  // so that no parallel test holds the port
    if (!ns.ok()) GTEST_SKIP() << ns.error();
    // `first` has to stay open until the end of the test, as it is what keeps the port taken for
    // the second call.
    auto first = open_lan_socket(Network::Regtest);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->local_address()->port(), 34080);
    auto second = open_lan_socket(Network::Regtest);
    ASSERT_TRUE(second);
    EXPECT_NE(second->local_address()->port(), 34080);
    EXPECT_NE(second->local_address()->port(), 0);
}

// An outbound peer at a LAN address, registered by hand.
void add_outbound_lan_peer(PeerLayer& node, const IpAddress& ip) {
    // No socket or thread stands behind this peer. Only the fields set here and its entry in the
    // node's map exist, which is enough for the checks that look through registered peers.
    auto peer = std::make_shared<Peer>();
    peer->id = node.next_peer_id.fetch_add(1);
    peer->outbound = true;
    peer->connection_ip = ip;
    node.peers.lock()->emplace(peer->id, peer);
}

TEST(LanDiscovery, AttemptsStopAtTwoLocalPeersAndOncePerIpAMinute) {
    // The attempts dial 10.99.0.x: inside a namespace of the test's own, where nothing routes
    // there, they fail at once without leaving the machine.
    OwnNetworkNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << ns.error();
    auto clock = std::make_shared<ManualClock>();
    auto node = TestPeerNode::make({.clock = clock});
    add_outbound_lan_peer(*node, *IpAddress::parse("10.99.0.3"));
    LanDiscovery state = new_lan_discovery(*node);
    // Any nonce other than the node's own will do; with its own, the datagram would be dropped as
    // an echo of itself.
    const Bytes heard = announcement(2, 34080, state.nonce + 1);

    // One local peer is registered, so there is room for one more and the address is returned as
    // dialled. has_connected is already true afterwards, although the dial cannot succeed here.
    EXPECT_EQ(lan_consider(*node, state, heard, sa("10.99.0.5:34080")), sa("10.99.0.5:34080"));
    EXPECT_TRUE(node->has_connected.load());
    // This IP was never tried. The registered peer and the attempt at .5 together make two, which
    // is the limit.
    EXPECT_EQ(lan_consider(*node, state, heard, sa("10.99.0.7:34080")), std::nullopt);
    clock->advance(30s);
    // A new port and a new nonce do not make .5 a new sender: after 30 s its earlier attempt still
    // counts.
    EXPECT_EQ(lan_consider(*node, state, announcement(2, 34081, 1), sa("10.99.0.5:34080")),
              std::nullopt);
    EXPECT_TRUE(node->wait_for_line("found 10.99.0.5:34080 on the local network"));
    // The refused datagrams left no line of their own, and below no entry in the book either.
    EXPECT_EQ(node->count_lines("on the local network"), 1u);
    EXPECT_TRUE(node->main_book.lock()->get(sa("10.99.0.5:34080")));
    EXPECT_FALSE(node->main_book.lock()->get(sa("10.99.0.7:34080")));

    // A minute later the first attempt is forgotten and .7 may be tried.
    clock->advance(30s);
    EXPECT_EQ(lan_consider(*node, state, heard, sa("10.99.0.7:34080")), sa("10.99.0.7:34080"));
}

TEST(LanDiscovery, StalledAndConnectedSendersAreIgnored) {
    OwnNetworkNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << ns.error();
    auto clock = std::make_shared<ManualClock>();
    auto node = TestPeerNode::make({.clock = clock});
    LanDiscovery state = new_lan_discovery(*node);
    const Bytes heard = announcement(2, 34080, state.nonce + 1);
    // One second short of the ten minutes after which a stalled IP is forgotten, so it still
    // blocks the sender.
    node->stalled_peer_ips.lock()->emplace(*IpAddress::parse("10.99.0.5"), clock->now() - 599s);
    EXPECT_EQ(lan_consider(*node, state, heard, sa("10.99.0.5:34080")), std::nullopt);
    add_outbound_lan_peer(*node, *IpAddress::parse("10.99.0.6"));
    // The connected peer is matched by IP alone; the sender's port plays no part.
    EXPECT_EQ(lan_consider(*node, state, heard, sa("10.99.0.6:40000")), std::nullopt);
    node->ban_list.lock()->add_points(*IpAddress::parse("10.99.0.8"), 100, clock->unix_now());
    EXPECT_EQ(lan_consider(*node, state, heard, sa("10.99.0.8:34080")), std::nullopt);
    // The contrast: with one local peer registered there is room for one attempt. Had any of the
    // refusals above been counted as an attempt, this sender would be refused as well.
    EXPECT_EQ(lan_consider(*node, state, heard, sa("10.99.0.9:34080")), sa("10.99.0.9:34080"));
}

TEST(LanDiscovery, NamespacesFindEachOther) {
    NamespacePair pair;
    if (!pair.ok()) GTEST_SKIP() << pair.error();
    std::shared_ptr<TestPeerNode> a, b;
    const auto start_side = [&](int side, std::shared_ptr<TestPeerNode>& node) {
        // A socket belongs to the namespace of the thread that creates it, so both the node's
        // listener and the discovery socket must be opened inside run_in.
        return pair.run_in(side, [&] {
            node = TestPeerNode::make(
                {.real_listener = true, .listen_on = *SocketAddress::parse("0.0.0.0:0")});
            auto socket = open_lan_socket(Network::Regtest);
            if (socket) start_lan_discovery(*node, std::move(*socket));
        });
    };
    // B listens before A's first announcement goes out; A hears B only a minute later. The wait is
    // for that first announcement, with room for a machine busy with other tests.
    ASSERT_TRUE(start_side(1, b));
    ASSERT_TRUE(start_side(0, a));
    ASSERT_TRUE(a && b);
    // The listener was bound to port 0, so the port that A announces is known only after it has
    // started.
    const std::string found = fmt::format("found 10.99.0.1:{} on the local network",
                                          a->address().port());
    EXPECT_TRUE(b->wait_for_line(found, 1, 30s));
    // On a busy machine B's first announcement may go out after A listens, and then both dial:
    // the two ends keep one of the crossing connections, the same one.
    const auto one_peer_at = [](TestPeerNode& node, const char* ip) {
        const auto peers = node.peer_list();
        return peers.size() == 1 && peers[0]->connection_ip == *IpAddress::parse(ip);
    };
    EXPECT_TRUE(wait_until([&] {
        // One connection seen from its two ends is outbound on one side and inbound on the other.
        // Equal flags would mean that each node had kept a different connection.
        return one_peer_at(*a, "10.99.0.2") && one_peer_at(*b, "10.99.0.1") &&
               a->peer_list().at(0)->outbound != b->peer_list().at(0)->outbound;
    }));
    EXPECT_TRUE(b->has_connected.load());
    // The logs of both nodes are added to the report only when something has already failed.
    if (::testing::Test::HasFailure()) {
        for (const auto& line : a->lines()) ADD_FAILURE() << "A: " << line;
        for (const auto& line : b->lines()) ADD_FAILURE() << "B: " << line;
    }
    a->stop_peer_layer();
    b->stop_peer_layer();
}

}  // namespace
}  // namespace vorlen::p2p
