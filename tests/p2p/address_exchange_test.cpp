/*
 * Plays the far end of address exchanges and listen-address probes against a real node object. A
 * collector dials an onion address through the SOCKS proxy, greets, pauses a second, asks with
 * GetPeers and puts the answer into learned_book. A probe dials an address that a peer claims to
 * listen on and enters it in main_book as tried if the expected greeting comes back. The FakePeer
 * is scripted step by step, so its reads and sends must follow the order of the exchange.
 */
#include "p2p/address_exchange.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/proxy.hpp"
#include "p2p/peer.hpp"
#include "support/addresses.hpp"
#include "support/loopback.hpp"
#include "support/manual_clock.hpp"
#include "support/peer_node.hpp"
#include "support/scripted_socks_server.hpp"

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;
using test_support::FakePeer;
using test_support::FakePeerServer;
using test_support::ManualClock;
using test_support::TestPeerNode;
using test_support::wait_until;

using test_support::sa;

// Takes one frame off the connection, so the frame is used up even when it holds another type. A
// timeout or a closed connection gives false as well.
template <class T>
bool next_is(FakePeer& peer) {
    auto frame = peer.read(10s);
    return frame && std::holds_alternative<T>(frame->message.value);
}

// A public address in a /16 of its own for each index below 1000.
SocketAddress spread(std::size_t i) {
    return SocketAddress(IpAddress::v4(static_cast<std::uint8_t>(11 + i / 200),
                                       static_cast<std::uint8_t>(i % 200), 0, 1),
                         34080);
}

TEST(AddressCollection, APlainAddressIsNeverCollectedDirectly) {
    auto node = TestPeerNode::make();
    auto done = connect_outbound(*node, "1.2.3.4:5");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().full_text(), "1.2.3.4:5 is no Tor or I2P address");
}

// The relay stands in for Tor: it takes any host name and pipes to a FakePeer.
struct Relayed {
    // Must stay above relay: members are built in the order of their declaration, and the relay is
    // given the address of far.
    FakePeerServer far;
    test_support::ScriptedSocksServer relay{test_support::RelayTo{far.address()}};
    Relayed() { set_tor_socks_address(relay.address()); }
};

// Sets the Tor slot: ctest runs it in a process of its own.
TEST(AddressCollection, ThroughSocksRelay) {
    Relayed route;
    auto clock = std::make_shared<ManualClock>();
    auto node = TestPeerNode::make({.clock = clock});
    const std::string text = "collectabcdefghi.onion:34080";
    ASSERT_TRUE(start_address_collector(*node, text, Network::Regtest));

    auto remote = route.far.accept();
    ASSERT_TRUE(remote);
    auto frame = remote->read();
    ASSERT_TRUE(frame);
    const Hello* hello = std::get_if<Hello>(&frame->message.value);
    ASSERT_NE(hello, nullptr);
    // The other fields stay at their defaults, so the comparison fails if the collector tells the
    // far end more about this node. The nonce is copied from the greeting because the test cannot
    // know it beforehand.
    Hello expected;
    expected.version = kProtocolVersion;
    expected.genesis = node->chain_facts().genesis;
    expected.nonce = hello->nonce;
    EXPECT_EQ(*hello, expected);  // only version, genesis and the one-time nonce
    EXPECT_NE(hello->nonce, node->own_nonce);

    ASSERT_TRUE(remote->send(Message{FakePeer::hello_for(*node)}));
    ASSERT_TRUE(next_is<GetPeers>(*remote));
    // Of the 1000 addresses sent, the first 100 are taken. Index 3 is the node's own address,
    // which is dropped without a later one taking its place, so 99 remain.
    Peers answer;
    for (std::size_t i = 0; i < 1000; ++i) answer.addresses.push_back(spread(i));
    answer.addresses[3] = node->listen_address;
    ASSERT_TRUE(remote->send(Message{answer}));
    EXPECT_TRUE(remote->closed_by_far_end());
    node->stop_peer_layer();

    EXPECT_TRUE(node->main_book.lock()->entries().empty());
    auto book = node->learned_book.lock();
    EXPECT_EQ(book->entries().size(), 99u);
    for (std::size_t i = 0; i < 1000; ++i) {
        // The node's own address replaced spread(3) in the answer, so that one is missing although
        // 3 is below 100.
        if (i == 3) continue;
        EXPECT_EQ(book->get(spread(i)).has_value(), i < 100) << i;
    }
    EXPECT_FALSE(book->get(node->listen_address));

    // The relay received the host as a name, so nothing on this side tried to resolve it.
    const auto requests = route.relay.relay_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].host, "collectabcdefghi.onion");
    ASSERT_TRUE(requests[0].login);
    EXPECT_EQ(requests[0].login->size(), 16u);
    EXPECT_TRUE(std::all_of(requests[0].login->begin(), requests[0].login->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    EXPECT_EQ(clock->sleeps(), (std::vector<Clock::Duration>{1s}));
    EXPECT_FALSE(node->nonces.contains(hello->nonce, true));  // released
}

// Sets the Tor slot: ctest runs it in a process of its own.
TEST(AddressCollection, ARemoteThatIsThisNodeIsRemembered) {
    Relayed route;
    auto node = TestPeerNode::make();
    auto other = node->nonces.register_nonce(0x1234567890, true);  // another live connection's
    // Both nonces belong to this node, so a remote that greets with either of them is the node
    // itself, reached through the proxy. The exchange then ends as a success, not an error, and
    // the address text goes into self_route_texts.
    for (const std::uint64_t nonce : {node->own_nonce, std::uint64_t{0x1234567890}}) {
        const std::string text = fmt::format("self{:x}.onion:34080", nonce);
        // Declared before the thread that writes it: if an ASSERT leaves the loop early, the
        // jthread is joined while done and text still exist. Otherwise done is read after the
        // join.
        std::optional<Result<void>> done;
        std::jthread exchange([&] { done = connect_outbound(*node, text); });
        auto remote = route.far.accept();
        ASSERT_TRUE(remote);
        ASSERT_TRUE(next_is<Hello>(*remote));
        ASSERT_TRUE(remote->send(Message{FakePeer::hello_for(*node, 1, nonce)}));
        EXPECT_TRUE(remote->closed_by_far_end());  // no GetPeers, just the end
        exchange.join();
        ASSERT_TRUE(done && *done) << text;
        EXPECT_TRUE(node->self_route_texts.lock()->contains(text));
    }
}

// Sets the Tor slot: ctest runs it in a process of its own.
TEST(AddressCollection, RequestsOfTheRemoteAreAnsweredEmptyUntilTheDeadline) {
    Relayed route;
    PeerTimings timings;
    // The remote never answers GetPeers with addresses, so this deadline is what ends the
    // exchange.
    timings.collection = 1500ms;
    auto node = TestPeerNode::make({.timings = timings});
    const std::string text = "floodabcdefghijk.onion:34080";
    ASSERT_TRUE(start_address_collector(*node, text, Network::Regtest));
    auto remote = route.far.accept();
    ASSERT_TRUE(remote);
    ASSERT_TRUE(next_is<Hello>(*remote));
    ASSERT_TRUE(remote->send(Message{FakePeer::hello_for(*node)}));
    ASSERT_TRUE(next_is<GetPeers>(*remote));
    // While it waits for its answer the collector still replies to requests, but with empty
    // messages, so the far end gets neither blocks nor addresses from it.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(remote->send(Message{GetBlocks{}}));
        auto blocks = remote->read();
        ASSERT_TRUE(blocks);
        EXPECT_EQ(blocks->message, Message{Blocks{}});
        ASSERT_TRUE(remote->send(Message{GetPeers{}}));
        auto peers = remote->read();
        ASSERT_TRUE(peers);
        EXPECT_EQ(peers->message, Message{Peers{}});
    }
    ASSERT_TRUE(node->wait_for_line(
        fmt::format("could not ask {} for other nodes: Connection timed out", text)));
    EXPECT_TRUE(remote->closed_by_far_end());
}

// Sets the Tor slot: ctest runs it in a process of its own.
TEST(AddressCollection, ABadFirstFrameEndsTheExchange) {
    Relayed route;
    auto node = TestPeerNode::make();
    // The length is four bytes, lowest first: 0x01 + 0x04 * 256 = 1025.
    Bytes big = {0x01, 0x04, 0, 0};  // a length of 1025
    // The body is there in full, 1029 bytes with the length, so the refusal is about the size and
    // not about a frame cut short.
    big.resize(4 + 1025, 0);
    struct Case {
        std::string text;
        Bytes first;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"bigabcdefghijklm.onion:1", big, "message too large"},
        {"otherabcdefghijk.onion:1", *encode_frame(Message{GetPeers{}}), "expected a greeting"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(start_address_collector(*node, c.text, Network::Regtest));
        auto remote = route.far.accept();
        ASSERT_TRUE(remote);
        ASSERT_TRUE(next_is<Hello>(*remote));
        ASSERT_TRUE(remote->send_raw(c.first));
        EXPECT_TRUE(node->wait_for_line(
            fmt::format("could not ask {} for other nodes: {}", c.text, c.error)))
            << c.text;
    }
}

// Here the collector works on a peer that is already connected instead of dialling one. It runs on
// the test's own thread, so once it returns the flag is set and the frame waits in the socket
// pair.
TEST(AddressCollection, APeerJobWritesGetPeersAfterOneSecondOnThePrivateChain) {
    auto clock = std::make_shared<ManualClock>();
    auto node = TestPeerNode::make({.clock = clock});
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto peer = std::make_shared<Peer>();
    *peer->writer.lock() = TcpStream(ends[0]);
    FakePeer far{TcpStream(ends[1])};
    address_collector_thread(peer, *node, Network::Regtest);
    EXPECT_TRUE(peer->addresses_requested.load());
    EXPECT_TRUE(next_is<GetPeers>(far));
    EXPECT_EQ(clock->sleeps(), (std::vector<Clock::Duration>{1s}));
}

// ---- Listen-address probes

std::vector<std::unique_ptr<test_support::ClosedPort>> closed_ports(std::size_t count) {
    std::vector<std::unique_ptr<test_support::ClosedPort>> ports;
    for (std::size_t i = 0; i < count; ++i)
        ports.push_back(std::make_unique<test_support::ClosedPort>());
    return ports;
}

// Of 11 addresses learned at the same moment, ten get a probe and the last is dropped. An entry
// keeps the time of its latest probe: learning the address again after 599 seconds changes
// nothing, after 600 seconds it moves the time to now.
TEST(ListenProbes, TenAtOnceThenOneAddressOncePerTenMinutes) {
    auto clock = std::make_shared<ManualClock>();
    auto node = TestPeerNode::make({.clock = clock});
    const auto ports = closed_ports(11);
    for (const auto& port : ports) learn_listen_address(*node, port->address(), 5);
    EXPECT_EQ(node->address_probes.lock()->probes.size(), 10u);
    EXPECT_FALSE(node->address_probes.lock()->probes.contains(ports[10]->address()));

    const SocketAddress first = ports[0]->address();
    clock->advance(599s);
    learn_listen_address(*node, first, 5);
    EXPECT_EQ(node->address_probes.lock()->probes.at(first), clock->now() - 599s);
    clock->advance(1s);
    learn_listen_address(*node, first, 5);
    EXPECT_EQ(node->address_probes.lock()->probes.at(first), clock->now());
}

TEST(ListenProbes, NoProbeForPortZeroPrivateOnTheMainNetworkOrATriedAddress) {
    auto clock = std::make_shared<ManualClock>();
    auto node = TestPeerNode::make({.clock = clock});
    // Port 0 in the greeting: nothing to learn.
    auto inbound = FakePeer::dial(node->address());
    ASSERT_TRUE(inbound);
    ASSERT_TRUE(inbound->send(Message{FakePeer::hello_for(*node)}));
    // Waits until the greeting has been handled; otherwise finding no probe below would prove
    // nothing about it.
    ASSERT_TRUE(node->wait_for_peers(1));

    // A tried address only refreshes its last_seen.
    const SocketAddress tried = sa("198.51.100.7:34080");
    node->main_book.lock()->mark_probe_good(tried, 100);
    learn_listen_address(*node, tried, 5);
    EXPECT_EQ(node->main_book.lock()->get(tried)->last_seen, clock->unix_now() - 3600);
    EXPECT_TRUE(node->address_probes.lock()->probes.empty());

    // A book that takes public addresses only, as on the main network.
    *node->main_book.lock() = AddrMan(false);
    // Both addresses have a usable port and are absent from the new book, so their private or
    // loopback range is what rules out a probe.
    learn_listen_address(*node, sa("192.168.1.5:24080"), 5);
    learn_listen_address(*node, sa("127.0.0.1:24080"), 5);
    EXPECT_TRUE(node->address_probes.lock()->probes.empty());
}

// Sets the general proxy slot: ctest runs it in a process of its own.
TEST(ListenProbes, NoProbeUnderAGeneralProxy) {
    set_configured_proxy(sa("127.0.0.1:9"));
    auto node = TestPeerNode::make();
    learn_listen_address(*node, sa("198.51.100.7:34080"), 5);
    EXPECT_TRUE(node->address_probes.lock()->probes.empty());
}

TEST(ListenProbes, OnlyTheExpectedGreetingMakesTheAddressTried) {
    auto node = TestPeerNode::make();
    FakePeerServer far;
    Hello right = FakePeer::hello_for(*node, 1, 77);
    Hello other_nonce = right, other_genesis = right, version_2 = right;
    other_nonce.nonce = 78;
    other_genesis.genesis[0] ^= 1;
    version_2.version = 2;
    // The right greeting has to come last: all four share one address and one book, and once the
    // address is entered the checks for a missing entry would fail.
    for (const Hello& hello : {other_nonce, other_genesis, version_2, right}) {
        std::jthread remote([&] {
            auto peer = far.accept();
            if (peer) (void)peer->send(Message{hello});
            if (peer) (void)peer->closed_by_far_end();
        });
        listen_probe_thread(*node, far.address(), 77);
        remote.join();
        auto entry = node->main_book.lock()->get(far.address());
        EXPECT_EQ(entry.has_value(), hello == right);
        if (entry) {
            EXPECT_TRUE(entry->tried);
        }
    }
}

// Having been seen is no connection record by itself. Each of the other five fields tested counts
// alone, a failure as much as a success.
TEST(AddrManRecords, HasConnectionRecord) {
    EXPECT_FALSE(has_connection_record(AddrEntry{}));
    EXPECT_FALSE(has_connection_record(AddrEntry{.last_seen = 5}));
    EXPECT_TRUE(has_connection_record(AddrEntry{.last_success = 5}));
    EXPECT_TRUE(has_connection_record(AddrEntry{.last_attempt = 5}));
    EXPECT_TRUE(has_connection_record(AddrEntry{.last_probe_success = 5}));
    EXPECT_TRUE(has_connection_record(AddrEntry{.failures = 1}));
    EXPECT_TRUE(has_connection_record(AddrEntry{.tried = true}));
}

}  // namespace
}  // namespace vorlen::p2p
