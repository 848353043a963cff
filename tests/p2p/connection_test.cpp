/*
 * Runs real connections over local sockets between test nodes, or between a node and a scripted
 * peer, and checks what the node logs, registers and sends. A connection goes through the
 * greeting, then the admission rules, then the reader loop with its rate limits, and the tests
 * follow that order up to shutdown. The node works in threads of its own, so tests wait for a log
 * line, a peer count or a message count before they read its state. Remote addresses and the clock
 * can be replaced, which lets loopback sockets stand for LAN or internet peers and lets time jump.
 */
#include "p2p/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/proxy.hpp"
#include "p2p/broadcast.hpp"
#include "p2p/penalty.hpp"
#include "support/addresses.hpp"
#include "support/manual_clock.hpp"
#include "support/peer_expect.hpp"
#include "support/peer_node.hpp"

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;
using test_support::DialOptions;
using test_support::FakePeer;
using test_support::FakePeerServer;
using test_support::ManualClock;
using test_support::TestPeerNode;
using test_support::their_hello;
using test_support::wait_until;

using test_support::sa;

// Arguments for received_count(), which counts messages by kind. They have to follow the numbering
// used there, or a test would wait for the wrong kind.
constexpr std::size_t kHelloIndex = 0, kGetBlocksIndex = 1, kBlocksIndex = 2, kNewBlockIndex = 3,
                      kFluffIndex = 4, kGetPeersIndex = 5, kPeersIndex = 6, kStemIndex = 7;

// A FakePeer that dialled the node and exchanged greetings.
std::unique_ptr<FakePeer> greeted_inbound(TestPeerNode& node, Hello hello) {
    auto peer = FakePeer::dial(node.address());
    if (!peer) return nullptr;
    if (!peer->send(Message{hello})) return nullptr;
    // Reading the node's Hello here means the caller's next read starts with whatever follows it.
    // Success does not mean the peer was admitted: the node greets before it checks, so callers
    // also wait for the peer count or a log line.
    auto theirs = peer->read();
    if (!theirs || !std::holds_alternative<Hello>(theirs->message.value)) return nullptr;
    return peer;
}

// Waits until every connection thread of the node has finished.
bool connections_done(TestPeerNode& node) {
    // Tests call this before asserting that a line is absent, because a connection still running
    // could yet write it.
    return wait_until([&] { return node.live_connections() == 0; });
}

TEST(PeerConnection, BothEndsGreetAtOnceAndRegister) {
    auto a = TestPeerNode::make();
    auto b = TestPeerNode::make();
    a->connect(b->address());
    ASSERT_TRUE(a->wait_for_line("new peer"));
    ASSERT_TRUE(b->wait_for_line("new peer"));
    EXPECT_EQ(a->count_lines(fmt::format("new peer {} (outbound), 1 peers", b->address())), 1u);
    EXPECT_EQ(b->count_lines("(inbound), 1 peers"), 1u);
    EXPECT_TRUE(a->has_connected.load());
    EXPECT_TRUE(b->has_connected.load());
    // Each end knows the other by the nonce in its greeting, which over a direct connection is the
    // node's own.
    EXPECT_EQ(a->peer_list().at(0)->nonce, b->own_nonce);
}

TEST(PeerConnection, TwoLayersGreetRelayAndBan) {
    auto a = TestPeerNode::make();
    auto b = TestPeerNode::make();
    a->connect(b->address());
    ASSERT_TRUE(a->wait_for_peers(1));
    ASSERT_TRUE(b->wait_for_peers(1));
    // Each asks the other for addresses and is answered with an empty Peers.
    ASSERT_TRUE(wait_until([&] { return a->received_count(kPeersIndex) == 1; }));
    ASSERT_TRUE(wait_until([&] { return b->received_count(kPeersIndex) == 1; }));
    // Read without a wait, because the Peers already received on the other side was the answer to
    // this request.
    EXPECT_EQ(a->received_count(kGetPeersIndex), 1u);
    EXPECT_EQ(b->received_count(kGetPeersIndex), 1u);

    ASSERT_TRUE(
        broadcast_message(*a, Message{NewBlock{genesis_block(Network::Regtest)}}, std::nullopt));
    ASSERT_TRUE(wait_until([&] { return b->received_count(kNewBlockIndex) == 1; }));

    // b's peer is a, reached from 127.0.0.1 with no proxy slot set: scored, and banned at 100.
    auto a_at_b = b->peer_list().at(0);
    // Four times 25 makes the 100 points that ban. The ban also has to end the connection that is
    // already open, which both nodes then notice.
    for (int i = 0; i < 4; ++i) penalize_peer(*b, a_at_b, 25, "bad block");
    EXPECT_TRUE(b->wait_for_line("banned"));
    EXPECT_TRUE(b->wait_for_peers(0));
    EXPECT_TRUE(a->wait_for_line("disconnected"));
    EXPECT_TRUE(a->wait_for_peers(0));
}

struct BadGreeting {
    std::string name;
    Bytes frame;
    std::string text;
    bool inbound_line;  // whether an inbound end logs "disconnected"
};

// Builds four frames that each break one rule of the greeting, starting from a Hello the node
// would accept. The first two decode as a Hello and are refused for their content; an inbound end
// logs only those two.
std::vector<BadGreeting> bad_greetings(TestPeerNode& node) {
    Hello v2 = FakePeer::hello_for(node);
    v2.version = 2;
    Hello elsewhere = FakePeer::hello_for(node);
    // Flipping one bit is enough to make the genesis differ.
    elsewhere.genesis[0] ^= 1;
    Bytes big = {0x01, 0x04, 0, 0};  // a length of 1025
    // The body is really sent, 1029 bytes with the length field, so the refusal is due to the size
    // and not to a connection that breaks off early.
    big.resize(4 + 1025, 0);
    return {
        {"version 2", *encode_frame(Message{v2}), "unsupported protocol version 2", true},
        {"other genesis", *encode_frame(Message{elsewhere}), "peer is on a different network",
         true},
        {"GetPeers first", *encode_frame(Message{GetPeers{}}), "expected a greeting", false},
        {"1025-byte frame", big, "message too large", false},
    };
}

TEST(PeerConnection, BadGreetingsOfAnOutboundEnd) {
    auto node = TestPeerNode::make();
    FakePeerServer far;
    for (const auto& c : bad_greetings(*node)) {
        node->connect(far.address());
        auto peer = far.accept();
        ASSERT_TRUE(peer) << c.name;
        ASSERT_TRUE(peer->send_raw(c.frame)) << c.name;
        // An outbound end logs the reason for all four frames, including the two that an inbound
        // end passes over in silence.
        EXPECT_TRUE(node->wait_for_line(
            fmt::format("peer {} disconnected ({}), 0 peers", far.address(), c.text)))
            << c.name;
    }
}

TEST(PeerConnection, BadGreetingsOfAnInboundEnd) {
    auto node = TestPeerNode::make();
    for (const auto& c : bad_greetings(*node)) {
        auto peer = FakePeer::dial(node->address());
        ASSERT_TRUE(peer) << c.name;
        ASSERT_TRUE(peer->send_raw(c.frame)) << c.name;
        (void)their_hello(*peer);
        EXPECT_TRUE(peer->closed_by_far_end()) << c.name;
        // count_lines does not wait, so the connection must have finished before an expected count
        // of zero means anything.
        ASSERT_TRUE(connections_done(*node)) << c.name;
        EXPECT_EQ(node->count_lines(c.text), c.inbound_line ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(node->peer_count(), 0u);
}

TEST(PeerConnection, DiallingItsOwnListenerIsConnectedToOurselves) {
    auto node = TestPeerNode::make();
    // Puts the node's own address in the book so that its removal can be seen below.
    node->main_book.lock()->insert_if_absent(node->address(), node->clock.unix_now());
    node->connect(node->address());
    // Two lines are expected because both ends of this connection belong to the same node and each
    // finds its own nonce.
    ASSERT_TRUE(node->wait_for_line("connected to ourselves", 2));
    EXPECT_TRUE(node->self_addresses.lock()->contains(node->address()));
    EXPECT_FALSE(node->main_book.lock()->get(node->address()));
    EXPECT_EQ(node->peer_count(), 0u);
}

TEST(PeerConnection, ABannedAddressIsRefusedAfterBothGreetings) {
    auto node = TestPeerNode::make();
    node->ban_list.lock()->bans[*IpAddress::parse("127.0.0.2")] = node->clock.unix_now() + 3600;
    // Has the node take inbound connections as coming from this address, although the socket
    // really comes from loopback.
    node->set_inbound_remote(sa("127.0.0.2:5555"));
    auto peer = FakePeer::dial(node->address());
    ASSERT_TRUE(peer);
    EXPECT_EQ(their_hello(*peer).version, kProtocolVersion);  // written before any check
    ASSERT_TRUE(peer->send(Message{FakePeer::hello_for(*node)}));
    EXPECT_TRUE(node->wait_for_line("peer 127.0.0.2:5555 disconnected (banned), 0 peers"));
}

TEST(PeerConnection, TheSameNodeTwiceOverTheSameKindOfPath) {
    auto node = TestPeerNode::make();
    const Hello hello = FakePeer::hello_for(*node);
    auto first = greeted_inbound(*node, hello);
    ASSERT_TRUE(first);
    ASSERT_TRUE(node->wait_for_peers(1));
    // The greeting itself succeeds even though the connection is refused, as the node sends its
    // Hello before it compares nonces.
    auto second = greeted_inbound(*node, hello);
    ASSERT_TRUE(second);
    EXPECT_TRUE(node->wait_for_line("disconnected (already connected to this node)"));

    // The same node through a proxy is another path: admitted.
    FakePeerServer far;
    // Carries the same Hello, and so the same nonce, as the first connection. The path is the only
    // difference, and it is enough for admission.
    node->connect(far.address(), {.via_proxy = true});
    auto proxied = far.accept();
    ASSERT_TRUE(proxied);
    ASSERT_TRUE(proxied->send(Message{hello}));
    EXPECT_TRUE(node->wait_for_peers(2));
}

// Two connections to the same node, one each way, as when two nodes dial each other at once.
struct Crossing {
    explicit Crossing(std::shared_ptr<TestPeerNode> made) : node(std::move(made)) {}

    std::shared_ptr<TestPeerNode> node;
    FakePeerServer far;
    std::unique_ptr<FakePeer> inbound, outbound;

    void dial_in(const Hello& hello) { inbound = greeted_inbound(*node, hello); }
    // Makes the node dial, then answers with the given Hello. A failed send resets the pointer, so
    // a test need only check outbound before going on.
    void dial_out(const Hello& hello) {
        node->connect(far.address());
        outbound = far.accept();
        if (outbound && !outbound->send(Message{hello})) outbound.reset();
    }
};

TEST(PeerConnection, CrossingConnectionsKeepTheOneDialledByTheSmallerNonce) {
    // Each end decides alone, from the two nonces, and both ends decide alike: the node whose
    // nonce is smaller keeps the connection it dialled, and so does the other end.
    constexpr std::uint64_t kOwn = 1ull << 40;
    struct Case {
        bool inbound_first;
        std::uint64_t theirs;
        bool outbound_stays;
    };
    // A smaller nonce on their side keeps the connection they dialled, which is inbound here; a
    // larger one keeps ours. Both orders of arrival are tried because the outcome must depend on
    // the nonces alone: the two ends may see the connections in opposite orders.
    for (const Case c : {Case{true, kOwn - 5, false}, Case{true, kOwn + 5, true},
                         Case{false, kOwn - 5, false}, Case{false, kOwn + 5, true}}) {
        SCOPED_TRACE(fmt::format("inbound first {}, their nonce {}", c.inbound_first,
                                 c.theirs < kOwn ? "smaller" : "larger"));
        Crossing x(TestPeerNode::make({.own_nonce = kOwn}));
        const Hello hello = FakePeer::hello_for(*x.node, 1, c.theirs);
        if (c.inbound_first) {
            x.dial_in(hello);
            // The first connection must be registered before the second begins, or the order being
            // tested would be left to chance.
            ASSERT_TRUE(x.inbound && x.node->wait_for_peers(1));
            x.dial_out(hello);
            ASSERT_TRUE(x.outbound);
        } else {
            x.dial_out(hello);
            ASSERT_TRUE(x.outbound && x.node->wait_for_peers(1));
            x.dial_in(hello);
            ASSERT_TRUE(x.inbound);
        }
        // The connection that must lose. When inbound_first equals outbound_stays the second
        // arrival won and replaced the first; otherwise the second was refused, and the log shows
        // it.
        FakePeer& closed = c.outbound_stays ? *x.inbound : *x.outbound;
        EXPECT_TRUE(closed.closed_by_far_end());
        const auto peers = x.node->peer_list();
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(peers[0]->outbound, c.outbound_stays);
        EXPECT_EQ(peers[0]->nonce, c.theirs);
        // A refusal is written to the log once its socket is closed; a replacement writes none.
        if (c.inbound_first == c.outbound_stays)
            EXPECT_EQ(x.node->count_lines("(already connected to this node)"), 0u);
        else
            EXPECT_TRUE(x.node->wait_for_line("disconnected (already connected to this node)"));
    }
}

TEST(PeerConnection, AnOldOrFarConnectionIsNotReplacedByACrossingOne) {
    // Anybody may greet with a nonce it has seen: only a young connection from the same address
    // gives way, never one that has run a while or came from elsewhere.
    constexpr std::uint64_t kOwn = 1ull << 40;
    // The larger nonce used below would normally let the node's own outbound connection win. The
    // inbound one staying in both rounds therefore shows that age, or a different address,
    // overrides the nonce rule.
    for (const bool aged : {true, false}) {
        SCOPED_TRACE(aged ? "older than the greeting deadline" : "from another address");
        auto clock = std::make_shared<ManualClock>();
        Crossing x(TestPeerNode::make({.clock = clock, .own_nonce = kOwn}));
        if (!aged) x.node->set_inbound_remote(sa("127.0.0.9:40000"));
        const Hello hello = FakePeer::hello_for(*x.node, 1, kOwn + 5);
        x.dial_in(hello);
        ASSERT_TRUE(x.inbound && x.node->wait_for_peers(1));
        // Advanced only after the inbound peer is registered, so the time counts towards its age.
        // Exactly the greeting deadline is already too old to be replaced.
        if (aged) clock->advance(x.node->timings.greeting);
        x.dial_out(hello);
        ASSERT_TRUE(x.outbound);
        EXPECT_TRUE(x.outbound->closed_by_far_end());
        EXPECT_TRUE(x.node->wait_for_line("disconnected (already connected to this node)"));
        const auto peers = x.node->peer_list();
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_FALSE(peers[0]->outbound);
    }
}

TEST(PeerConnection, TheConnectionKeptForANodeWeDialledCountsAsOneWeChose) {
    // Whichever connection the crossing rule keeps, a node this node dialled is one it chose;
    // not so a node at another address that merely greets with the same nonce.
    constexpr std::uint64_t kOwn = 1ull << 40;
    struct Case {
        const char* name;
        bool inbound_first;
        std::uint64_t theirs;
        bool aged;
        bool elsewhere;
        bool chosen;
    };
    // In the first case the nonce rule swaps our connection for theirs. In the second ours is
    // refused because theirs is old. In both the node was dialled at the same address, so the kept
    // connection counts as chosen. In the third the kept peer sits at another address and shares
    // only the nonce, which proves nothing about what we dialled.
    for (const Case c :
         {Case{"their crossing connection kept", false, kOwn - 5, false, false, true},
          Case{"their older connection kept", true, kOwn + 5, true, false, true},
          Case{"a connection from another address kept", true, kOwn + 5, false, true, false}}) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        Crossing x(TestPeerNode::make({.clock = clock, .own_nonce = kOwn}));
        if (c.elsewhere) x.node->set_inbound_remote(sa("127.0.0.9:40000"));
        // The dialled address needs a book entry so that its failure count can be read at the end.
        x.node->main_book.lock()->insert_if_absent(x.far.address(), clock->unix_now());
        const Hello hello = FakePeer::hello_for(*x.node, 1, c.theirs);
        if (c.inbound_first) {
            x.dial_in(hello);
            ASSERT_TRUE(x.inbound && x.node->wait_for_peers(1));
            if (c.aged) clock->advance(x.node->timings.greeting);
            x.dial_out(hello);
            ASSERT_TRUE(x.outbound);
            EXPECT_TRUE(x.outbound->closed_by_far_end());
        } else {
            x.dial_out(hello);
            ASSERT_TRUE(x.outbound && x.node->wait_for_peers(1));
            x.dial_in(hello);
            ASSERT_TRUE(x.inbound);
            EXPECT_TRUE(x.outbound->closed_by_far_end());
        }
        const auto peers = x.node->peer_list();
        ASSERT_EQ(peers.size(), 1u);
        // The kept connection is inbound in all three cases, so chosen_by_us() cannot simply
        // repeat the outbound flag.
        EXPECT_FALSE(peers[0]->outbound);
        EXPECT_EQ(peers[0]->chosen_by_us(), c.chosen);
        // The address we dialled reached a node already connected: no failure of the address.
        ASSERT_TRUE(wait_until([&] { return x.node->live_connections() == 1; }));
        EXPECT_EQ(x.node->main_book.lock()->get(x.far.address())->failures, 0u);
    }
}

TEST(PeerConnection, TwoNodesDiallingEachOtherEndWithOneConnection) {
    auto a = TestPeerNode::make();
    auto b = TestPeerNode::make();
    a->connect(b->address());
    b->connect(a->address());
    // Both crossing connections may be greeted at both ends before either end sees the other.
    // Once each end has written the end of one of them to its log and runs the other alone, that
    // one is the same connection at both ends: outbound at one, inbound at the other.
    const auto settled = [](TestPeerNode& node) {
        // The three conditions belong together. A peer count of 1 alone is also true early on,
        // before the second connection has been greeted.
        return node.count_lines("disconnected (") >= 1 && node.live_connections() == 1 &&
               node.peer_count() == 1;
    };
    ASSERT_TRUE(wait_until([&] { return settled(*a) && settled(*b); }));
    EXPECT_NE(a->peer_list().at(0)->outbound, b->peer_list().at(0)->outbound);
    // The nonces are not fixed here, so the winner is worked out from them: the node with the
    // smaller nonce must see its connection as outbound, and the other node sees the same one as
    // inbound.
    const bool a_dialled = a->own_nonce < b->own_nonce;
    EXPECT_EQ(a->peer_list().at(0)->outbound, a_dialled);
}

TEST(PeerConnection, AFifthInboundFromOneAddressIsRefusedExceptOnLoopback) {
    auto node = TestPeerNode::make();
    std::vector<std::unique_ptr<FakePeer>> loopback;
    for (int i = 0; i < 5; ++i) {
        // Each peer gets a Hello of its own. Sending one Hello twice would have the second
        // connection refused as already connected, before the rule under test could show.
        loopback.push_back(greeted_inbound(*node, FakePeer::hello_for(*node)));
        ASSERT_TRUE(loopback.back());
    }
    ASSERT_TRUE(node->wait_for_peers(5));

    // From here on new connections seem to come from one public address. The five loopback peers
    // stay registered, which is why the refusal below reports 5 + 4 = 9 peers.
    node->set_inbound_remote(sa("198.51.100.9:4000"));
    std::vector<std::unique_ptr<FakePeer>> remote;
    for (int i = 0; i < 4; ++i) {
        remote.push_back(greeted_inbound(*node, FakePeer::hello_for(*node)));
        ASSERT_TRUE(remote.back());
    }
    ASSERT_TRUE(node->wait_for_peers(9));
    auto fifth = greeted_inbound(*node, FakePeer::hello_for(*node));
    ASSERT_TRUE(fifth);
    EXPECT_TRUE(node->wait_for_line(
        "peer from the internet disconnected (too many connections from one address), 9 peers"));
}

TEST(PeerConnection, AMappedLoopbackAddressIsExemptFromThePerAddressRule) {
    auto node = TestPeerNode::make();
    // The exemption has to look at the IPv4 address inside the mapped form; compared as plain IPv6
    // this would not be loopback, and the fifth peer would be refused.
    node->set_inbound_remote(sa("[::ffff:127.0.0.1]:4000"));
    std::vector<std::unique_ptr<FakePeer>> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(greeted_inbound(*node, FakePeer::hello_for(*node)));
        ASSERT_TRUE(peers.back());
    }
    EXPECT_TRUE(node->wait_for_peers(5));
    EXPECT_EQ(node->count_lines("too many connections"), 0u);
}

// Sets the general proxy slot: ctest runs it in a process of its own.
TEST(PeerConnection, InboundLoopbackUnderAProxyIsTakenAsTorOrI2p) {
    set_configured_proxy(sa("127.0.0.1:9"));
    // A wallet port is set so that the zero in the greeting below shows it being held back, not
    // merely unset.
    auto node = TestPeerNode::make({.wallet_port = 7});
    node->set_inbound_remote(sa("[::ffff:127.0.0.1]:4000"));
    auto peer = FakePeer::dial(node->address());
    ASSERT_TRUE(peer);
    Hello hello = FakePeer::hello_for(*node);
    // The peer offers a listening port. Joined to a loopback address it would name a place on this
    // machine, so no announced address may come of it.
    hello.listen_port = 24080;
    ASSERT_TRUE(peer->send(Message{hello}));
    const Hello theirs = their_hello(*peer);
    // With a proxy in use, an inbound loopback peer may be anyone arriving through Tor or I2P. The
    // usual nonce would let them link this node to its direct address, so another one is sent.
    EXPECT_NE(theirs.nonce, node->own_nonce);
    EXPECT_EQ(theirs.listen_port, 0u);
    EXPECT_EQ(theirs.wallet_port, 0u);
    ASSERT_TRUE(node->wait_for_peers(1));
    auto registered = node->peer_list().at(0);
    EXPECT_TRUE(registered->anonymous);
    EXPECT_FALSE(registered->own_tx_route);
    EXPECT_FALSE(registered->announced_address.has_value());
}

TEST(PeerConnection, TheNinthAutomaticOutboundClosesQuietlyYetCounts) {
    auto node = TestPeerNode::make();
    FakePeerServer far;
    std::vector<std::unique_ptr<FakePeer>> peers;
    // Gives each dial a different remote address, while the sockets all lead to the same scripted
    // server.
    const auto remote = [](int i) { return SocketAddress(IpAddress::loopback_v4(), 30000 + i); };
    const auto dial = [&](int i) {
        node->connect(far.address(), {.remote = remote(i), .automatic = true});
        peers.push_back(far.accept());
        return peers.back() && peers.back()->send(Message{FakePeer::hello_for(*node)});
    };
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(dial(i));
        ASSERT_TRUE(node->wait_for_peers(static_cast<std::size_t>(i) + 1));
    }
    // A connection counts its change after it joins the peers and before its "new peer" line.
    ASSERT_TRUE(node->wait_for_line("new peer", 8));
    // Taken only after eight "new peer" lines, when the first eight connections have finished
    // counting their changes. The ninth alone can then account for the difference.
    const std::uint64_t before = node->change_counter.load();
    ASSERT_TRUE(dial(8));
    (void)their_hello(*peers.back());
    EXPECT_TRUE(peers.back()->closed_by_far_end());
    // The ninth connection has to finish its bookkeeping before the counter and the book are read.
    ASSERT_TRUE(wait_until([&] { return node->live_connections() == 8; }));
    EXPECT_EQ(node->peer_count(), 8u);
    EXPECT_EQ(node->count_lines("new peer"), 8u);
    EXPECT_EQ(node->count_lines("disconnected"), 0u);
    EXPECT_EQ(node->change_counter.load(), before + 1);
    auto entry = node->main_book.lock()->get(remote(8));
    ASSERT_TRUE(entry);
    // The ninth was greeted properly and closed only for want of a slot, so its address is still
    // recorded as tried and greeted.
    EXPECT_TRUE(entry->tried);
    EXPECT_TRUE(node->pending_outbound.lock()->at(remote(8)).greeted);
}

TEST(PeerConnection, AProxiedRouteGreetingHidesTheChainAndThePorts) {
    auto node = TestPeerNode::make({.length = 3, .wallet_port = 7});
    FakePeerServer far;
    node->connect(far.address(), {.via_proxy = true});
    auto peer = far.accept();
    ASSERT_TRUE(peer);
    const Hello hello = their_hello(*peer);
    // The chain has three blocks, so a height of 0 is a withheld value. Height, ports and nonce
    // together would let the far side match this route to the node's direct address.
    EXPECT_EQ(hello.height, 0u);
    EXPECT_EQ(hello.cumulative_difficulty, 0u);
    EXPECT_EQ(hello.pruned_below, 0u);
    EXPECT_EQ(hello.listen_port, 0u);
    EXPECT_EQ(hello.wallet_port, 0u);
    EXPECT_NE(hello.nonce, node->own_nonce);
}

// Sets the general proxy slot: ctest runs it in a process of its own.
TEST(PeerConnection, AProxiedGreetingUnderAGeneralProxyShowsTheChainButNoPorts) {
    set_configured_proxy(sa("127.0.0.1:9"));
    auto node = TestPeerNode::make({.length = 3, .wallet_port = 7});
    FakePeerServer far;
    node->connect(far.address(), {.via_proxy = true});
    auto peer = far.accept();
    ASSERT_TRUE(peer);
    const Hello hello = their_hello(*peer);
    // The one difference from the test above is the configured general proxy: the chain facts are
    // shown again, while the ports stay at zero.
    EXPECT_EQ(hello.height, 3u);
    EXPECT_EQ(hello.cumulative_difficulty, node->chain_facts().cumulative_difficulty);
    EXPECT_EQ(hello.listen_port, 0u);
    EXPECT_EQ(hello.wallet_port, 0u);
}

TEST(PeerConnection, AFiveBlockChainGreetsWithHeightFive) {
    auto node = TestPeerNode::make({.length = 5, .wallet_port = 7});
    FakePeerServer far;
    node->connect(far.address());
    auto peer = far.accept();
    ASSERT_TRUE(peer);
    const Hello hello = their_hello(*peer);
    // The counterpart of the proxied greetings: over a direct connection the height, both ports
    // and the node's own nonce are sent as they are.
    EXPECT_EQ(hello.height, 5u);
    EXPECT_EQ(hello.listen_port, node->address().port());
    EXPECT_EQ(hello.wallet_port, 7u);
    EXPECT_EQ(hello.nonce, node->own_nonce);
}

TEST(PeerConnection, ARouteThatLeadsBackStaysOpenUnregistered) {
    auto node = TestPeerNode::make();
    FakePeerServer far;
    node->connect(far.address(),
                  {.remote = std::nullopt, .name = "back.onion:24080", .via_proxy = true});
    auto peer = far.accept();
    ASSERT_TRUE(peer);
    // Answers with the node's own nonce, as the node itself would appear at the far end of a route
    // that loops back.
    ASSERT_TRUE(peer->send(Message{FakePeer::hello_for(*node, 1, node->own_nonce)}));
    ASSERT_TRUE(node->wait_for_line(
        " the route through Tor or I2P to back.onion:24080 leads back to this node: not used for "
        "our own transactions"));
    EXPECT_TRUE(node->self_route_texts.lock()->contains("back.onion:24080"));
    EXPECT_EQ(node->peer_count(), 0u);
    EXPECT_EQ(node->count_lines("new peer"), 0u);
    // The message is still counted, which proves the connection is being read even though it never
    // became a peer.
    ASSERT_TRUE(peer->send(Message{Peers{}}));
    EXPECT_TRUE(wait_until([&] { return node->received_count(kPeersIndex) == 1; }));
}

TEST(PeerConnection, ADirectPeerBehindARouteMakesTheRouteRedundant) {
    auto node = TestPeerNode::make();
    FakePeerServer far;
    const std::uint64_t nonce = 0x1234567;
    node->connect(far.address(),
                  {.remote = std::nullopt, .name = "route.onion:1", .via_proxy = true});
    auto route = far.accept();
    ASSERT_TRUE(route);
    ASSERT_TRUE(route->send(Message{FakePeer::hello_for(*node, 1, nonce)}));
    ASSERT_TRUE(node->wait_for_peers(1));
    // Kept because the peer can no longer be looked up once its connection has closed.
    const std::uint64_t route_id = node->peer_list().at(0)->id;

    node->connect(far.address());
    auto direct = far.accept();
    ASSERT_TRUE(direct);
    // The same nonce arriving over a direct connection is what shows that both paths end at one
    // node. Both connections stay open; only the use of the route changes.
    ASSERT_TRUE(direct->send(Message{FakePeer::hello_for(*node, 1, nonce)}));
    ASSERT_TRUE(node->wait_for_line(
        " the route through Tor or I2P to route.onion:1 reaches a node this node also reaches "
        "directly: not used for our own transactions"));
    EXPECT_TRUE(node->redundant_route_peers.lock()->contains(route_id));
    EXPECT_TRUE(node->seen_nonces.lock()->contains(nonce));

    // While the route is connected the mark is held by peer id. When it closes, the id loses its
    // meaning and the mark moves to the route's text, so a later connection by that name can be
    // recognised.
    route->close();
    ASSERT_TRUE(node->wait_for_peers(1));
    EXPECT_TRUE(
        wait_until([&] { return node->redundant_route_texts.lock()->contains("route.onion:1"); }));
    EXPECT_FALSE(node->redundant_route_peers.lock()->contains(route_id));
}

TEST(PeerConnection, ASilentInboundIsDroppedAtTheGreetingDeadlineWithoutALine) {
    auto node = TestPeerNode::make({.timings = {.greeting = 300ms}});
    auto peer = FakePeer::dial(node->address());
    ASSERT_TRUE(peer);
    (void)their_hello(*peer);
    // The peer never greets, so the node has to end the connection itself at the 300 ms deadline.
    EXPECT_TRUE(peer->closed_by_far_end());
    ASSERT_TRUE(connections_done(*node));
    EXPECT_TRUE(node->lines().empty());
}

TEST(PeerConnection, APeerSilentAfterTheGreetingTimesOut) {
    auto node = TestPeerNode::make({.timings = {.idle_read = 500ms}});
    auto peer = FakePeer::dial(node->address());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->go_silent(FakePeer::hello_for(*node)));
    // Unlike a peer that never greeted, this one was registered, so its timeout is logged along
    // with the new peer count.
    EXPECT_TRUE(node->wait_for_line("disconnected (Connection timed out), 0 peers"));
    EXPECT_TRUE(peer->wait_closed());
}

TEST(PeerConnection, AStalledLanPeerIsRememberedAndAnInternetPeerIsNot) {
    for (const auto& [remote, recorded] : std::initializer_list<std::pair<const char*, bool>>{
             {"10.0.0.5:24080", true}, {"203.0.113.7:24080", false}}) {
        auto clock = std::make_shared<ManualClock>();
        auto node = TestPeerNode::make({.clock = clock});
        FakePeerServer far;
        node->connect(far.address(), {.remote = sa(remote)});
        auto peer = far.accept();
        ASSERT_TRUE(peer) << remote;
        ASSERT_TRUE(peer->send(Message{FakePeer::hello_for(*node, 100)})) << remote;
        ASSERT_TRUE(node->wait_for_peers(1)) << remote;
        // Sets the request time by hand, so the peer looks as if it owed a sync answer. The jump
        // of 121 s then makes that answer overdue when the connection closes.
        node->peer_list().at(0)->sync.lock()->requested_at = clock->now();
        clock->advance(121s);
        peer->close();
        ASSERT_TRUE(node->wait_for_peers(0)) << remote;
        // The peer leaves the list before its thread ends, so the set of stalled addresses is read
        // only once the thread is done.
        ASSERT_TRUE(connections_done(*node)) << remote;
        EXPECT_EQ(node->stalled_peer_ips.lock()->contains(sa(remote).ip()), recorded) << remote;
    }
}

TEST(PeerConnection, LanAndUnprovenFlags) {
    struct Case {
        const char* name;
        std::optional<SocketAddress> remote;
        bool via_proxy;
        bool lan;
        bool unproven;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"direct 10.0.0.5", sa("10.0.0.5:24080"), false, true, true},
             {"direct 127.0.0.1", std::nullopt, false, false, false},
             {"via proxy at 10.0.0.5", sa("10.0.0.5:24080"), true, true, false}}) {
        auto node = TestPeerNode::make();
        FakePeerServer far;
        node->connect(far.address(), {.remote = c.remote, .via_proxy = c.via_proxy});
        auto peer = far.accept();
        ASSERT_TRUE(peer) << c.name;
        ASSERT_TRUE(peer->send(Message{FakePeer::hello_for(*node)})) << c.name;
        ASSERT_TRUE(node->wait_for_peers(1)) << c.name;
        // Declared last, so the lock is released before peer, far and node are destroyed at the
        // end of the round.
        auto sync = node->peer_list().at(0)->sync.lock();
        EXPECT_EQ(sync->lan, c.lan) << c.name;
        EXPECT_EQ(sync->unproven, c.unproven) << c.name;
    }
}

// ---- Reader loop

struct LoopRig {
    // Must stay above node, whose initialiser uses it; members are initialised in the order they
    // are declared.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<TestPeerNode> node = TestPeerNode::make({.clock = clock});
    std::unique_ptr<FakePeer> peer;

    LoopRig() {
        peer = greeted_inbound(*node, FakePeer::hello_for(*node));
        if (!peer || !node->wait_for_peers(1)) return;
        // Takes the GetPeers that the node sends to a new peer. If something else arrives, peer is
        // reset, and the test stops at its check of rig.peer.
        auto first = peer->read();  // the node's GetPeers
        if (!first || !std::holds_alternative<GetPeers>(first->message.value)) peer.reset();
    }
    // Sends the frames, then a Peers that no rule holds back, and waits until it was handled.
    bool send_and_settle(const std::vector<Message>& messages) {
        const std::size_t settled = node->received_count(kPeersIndex) + 1;
        // The frames go out in one write, so they reach the reader as a burst.
        Bytes all;
        for (const auto& m : messages) {
            auto frame = encode_frame(m);
            all.insert(all.end(), frame->begin(), frame->end());
        }
        // The reader takes frames in order, so once this last one has been counted those before it
        // were handled or dropped. That allows exact counts afterwards without a fixed wait.
        auto sentinel = encode_frame(Message{Peers{}});
        all.insert(all.end(), sentinel->begin(), sentinel->end());
        if (!peer->send_raw(all)) return false;
        return wait_until([&] { return node->received_count(kPeersIndex) >= settled; });
    }
};

TEST(PeerReaderLoop, ElevenGetBlocksSleepOnceBeforeTheLast) {
    LoopRig rig;
    ASSERT_TRUE(rig.peer);
    ASSERT_TRUE(rig.send_and_settle(std::vector<Message>(11, Message{GetBlocks{}})));
    EXPECT_EQ(rig.node->received_count(kGetBlocksIndex), 11u);
    // The bucket starts with 10 requests and refills at two a second. The eleventh finds it empty
    // and waits 500 ms for one token; the manual clock records the sleep.
    EXPECT_EQ(rig.clock->sleeps(), (std::vector<Clock::Duration>{500ms}));
}

TEST(PeerReaderLoop, SurplusGetPeersAreDroppedWithoutPoints) {
    LoopRig rig;
    ASSERT_TRUE(rig.peer);
    ASSERT_TRUE(rig.send_and_settle(std::vector<Message>(5, Message{GetPeers{}})));
    // The bucket holds 2 address requests; the other 3 of the 5 are ignored. Too many block
    // requests cost a wait, these cost neither a wait nor points.
    EXPECT_EQ(rig.node->received_count(kGetPeersIndex), 2u);
    EXPECT_TRUE(rig.node->ban_list.lock()->scores.empty());
    EXPECT_TRUE(rig.clock->sleeps().empty());
}

TEST(PeerReaderLoop, SurplusTransactionsAndBlocksCostFivePoints) {
    std::vector<Message> txs;
    // Stem and fluff transactions draw on one bucket of 200. There are 101 of one and 100 of the
    // other, so two separate buckets would let all 201 through.
    for (int i = 0; i < 201; ++i) txs.push_back(i % 2 ? Message{FluffTx{}} : Message{StemTx{}});
    const Message block{NewBlock{genesis_block(Network::Regtest)}};
    struct Case {
        const char* name;
        std::vector<Message> burst;
        std::size_t handled;
    };
    for (const auto& c : std::vector<Case>{{"201 transactions", txs, 200},
                                           {"21 NewBlock", std::vector<Message>(21, block), 20}}) {
        LoopRig rig;
        ASSERT_TRUE(rig.peer) << c.name;
        ASSERT_TRUE(rig.send_and_settle(c.burst)) << c.name;
        // Only the kinds sent in this case add to the sum, so one expression serves both cases.
        const std::size_t handled = rig.node->received_count(kFluffIndex) +
                                    rig.node->received_count(kStemIndex) +
                                    rig.node->received_count(kNewBlockIndex);
        EXPECT_EQ(handled, c.handled) << c.name;
        EXPECT_EQ(rig.node->ban_list.lock()->scores.at(IpAddress::loopback_v4()).score, 5u)
            << c.name;
    }
}

TEST(PeerReaderLoop, AnnouncementsThatWaitedWhileASyncAnswerWasTakenCostNothing) {
    // The sync answer keeps the reader busy for 10 s; the peer's announcements of the blocks it
    // found meanwhile wait in the socket and arrive at once when the reader comes back.
    LoopRig rig;
    ASSERT_TRUE(rig.peer);
    // Handling a Blocks message moves the clock by 10 s, which imitates a long sync step without
    // waiting for it.
    rig.node->set_on_message([clock = rig.clock](TestPeerNode&, const std::shared_ptr<Peer>& peer,
                                                 const Message& message) -> Result<void> {
        if (std::holds_alternative<Blocks>(message.value)) clock->advance(10s);
        if (std::holds_alternative<GetPeers>(message.value))
            return peer->send_message(Message{Peers{}});
        return {};
    });
    const Message block{NewBlock{genesis_block(Network::Regtest)}};
    std::vector<Message> burst{Message{Blocks{}}};
    // The bucket's 20, and the 20 its 2 a second would have given over those 10 s; one more.
    burst.insert(burst.end(), 41, block);
    ASSERT_TRUE(rig.send_and_settle(burst));
    EXPECT_EQ(rig.node->received_count(kNewBlockIndex), 40u);
    EXPECT_EQ(rig.node->ban_list.lock()->scores.at(IpAddress::loopback_v4()).score, 5u);

    // From an empty bucket the next 10 s only refill it: nothing is excused past its 20.
    std::vector<Message> refilled{Message{Blocks{}}};
    refilled.insert(refilled.end(), 21, block);
    // The bucket was empty, so 10 s at two a second gives back 20 tokens, and 20 of the 21 blocks
    // pass: 40 + 20 = 60. The last one costs another 5 points.
    ASSERT_TRUE(rig.send_and_settle(refilled));
    EXPECT_EQ(rig.node->received_count(kNewBlockIndex), 60u);
    EXPECT_EQ(rig.node->ban_list.lock()->scores.at(IpAddress::loopback_v4()).score, 10u);

    // With the bucket full again, 10 s excuse 20 past it; 5 of them are used, and once the
    // reader has read all that waited the rest lapses: a burst after that is charged as any.
    rig.clock->advance(10s);
    std::vector<Message> fewer{Message{Blocks{}}};
    fewer.insert(fewer.end(), 25, block);
    ASSERT_TRUE(rig.send_and_settle(fewer));
    EXPECT_EQ(rig.node->received_count(kNewBlockIndex), 85u);
    const std::shared_ptr<Peer> peer = rig.node->peer_list().at(0);
    // The excuse ends only when the reader comes back to an empty socket, some moment after the
    // burst was counted. Without this wait the next block might still be excused.
    EXPECT_TRUE(wait_until([&] { return !has_excuse(*peer->rate_limits.lock()); }));
    ASSERT_TRUE(rig.send_and_settle({block}));
    EXPECT_EQ(rig.node->received_count(kNewBlockIndex), 85u);
    // Three surplus blocks at 5 points each. The clock moved 40 s in all, less than the 60 s in
    // which one point decays, so the sum is exact.
    EXPECT_EQ(rig.node->ban_list.lock()->scores.at(IpAddress::loopback_v4()).score, 15u);
}

// A FluffTx whose payload is exactly `payload` bytes.
Message fluff_of_size(std::size_t payload) {
    FluffTx fluff;
    const std::size_t bare = Message{fluff}.serialized_size();
    // Pads the range proof with what is left after measuring the message with an empty one.
    // payload must be at least that bare size, since the unsigned subtraction would wrap
    // otherwise.
    fluff.tx.range_proof.assign(payload - bare, 0x5a);
    return Message{std::move(fluff)};
}

TEST(PeerReaderLoop, TheLargestFrameIsReadAndOneByteMoreEndsTheConnection) {
    LoopRig rig;
    ASSERT_TRUE(rig.peer);
    const Message largest = fluff_of_size(kReaderLoopFrameLimit);
    // Confirms the padding arithmetic: if the size were off by one, the test would no longer sit
    // on the limit.
    ASSERT_EQ(largest.serialized_size(), kReaderLoopFrameLimit);
    ASSERT_TRUE(rig.send_and_settle({largest}));
    EXPECT_EQ(rig.node->received_count(kFluffIndex), 1u);
    {
        // The inner block ends this lock before more is sent, as the reader needs the same rate
        // limits for the next frame. The clock stands still, so nothing refills, and the tokens
        // are the starting 83886080 less the two frames with their 4-byte lengths.
        auto limits = rig.node->peer_list().at(0)->rate_limits.lock();
        EXPECT_EQ(limits->bytes.tokens,
                  83886080.0 - (kReaderLoopFrameLimit + 4) -
                      static_cast<double>(encode_frame(Message{Peers{}})->size()));
    }
    // The length is little-endian, 0x04000001, one more than the limit. No body follows, so the
    // connection must end on the length alone.
    const std::uint8_t too_long[] = {0x01, 0x00, 0x00, 0x04};  // 67108865
    ASSERT_TRUE(rig.peer->send_raw(too_long));
    EXPECT_TRUE(rig.node->wait_for_line("disconnected (message too large)"));
}

TEST(PeerReaderLoop, ASixtyMebibyteBlocksPaysOnlyTheBytesBucket) {
    LoopRig rig;
    ASSERT_TRUE(rig.peer);
    Block block = genesis_block(Network::Regtest);
    Blocks blocks;
    blocks.blocks.push_back(block);
    const std::size_t bare = Message{blocks}.serialized_size();
    // Replaces the existing range proof, so its old length is added back: 60 MiB less everything
    // else in the message.
    blocks.blocks[0].txs[0].range_proof.assign(
        60 * 1048576 - bare + blocks.blocks[0].txs[0].range_proof.size(), 1);
    const Message message{std::move(blocks)};
    ASSERT_TRUE(rig.send_and_settle({message}));
    EXPECT_EQ(rig.node->received_count(kBlocksIndex), 1u);
    EXPECT_TRUE(rig.clock->sleeps().empty());
    auto limits = rig.node->peer_list().at(0)->rate_limits.lock();
    // The bucket starts at 80 MiB. After 60 MiB of payload, the frame's length field and the
    // closing Peers, slightly less than 20 MiB is left. The other four buckets are still full, so
    // neither message drew on them.
    EXPECT_LT(limits->bytes.tokens, 20.0 * 1048576);
    EXPECT_EQ(limits->block_requests.tokens, 10);
    EXPECT_EQ(limits->address_requests.tokens, 2);
    EXPECT_EQ(limits->transactions.tokens, 200);
    EXPECT_EQ(limits->new_blocks.tokens, 20);
}

TEST(PeerReaderLoop, AddressesAndSyncAreAskedOfOrdinaryPeersWithMoreWork) {
    struct Case {
        const char* name;
        bool route;
        bool more_work;
        bool asked;
        bool synced;
    };
    for (const auto& c :
         std::initializer_list<Case>{{"ordinary, more work", false, true, true, true},
                                     {"ordinary, equal work", false, false, true, false},
                                     {"route, more work", true, true, false, false}}) {
        auto node = TestPeerNode::make();
        FakePeerServer far;
        node->connect(far.address(), {.via_proxy = c.route});
        auto peer = far.accept();
        ASSERT_TRUE(peer) << c.name;
        Hello hello = FakePeer::hello_for(*node);
        hello.cumulative_difficulty =
            node->chain_facts().cumulative_difficulty + (c.more_work ? 1 : 0);
        ASSERT_TRUE(peer->send(Message{hello})) << c.name;
        (void)their_hello(*peer);
        // Once the node has handled this message it is past the steps that follow the greeting, so
        // the request flag and the sync calls can be read as final.
        ASSERT_TRUE(peer->send(Message{Peers{}})) << c.name;
        ASSERT_TRUE(wait_until([&] { return node->received_count(kPeersIndex) == 1; })) << c.name;
        auto registered = node->peer_list().at(0);
        EXPECT_EQ(registered->addresses_requested.load(), c.asked) << c.name;
        EXPECT_EQ(node->sync_calls().size(), c.synced ? 1u : 0u) << c.name;
        // Stopping closes the socket. In the route case no GetPeers was sent, and the read below
        // then ends with nothing instead of waiting for a frame.
        node->stop_peer_layer();
        auto frame = peer->read();
        EXPECT_EQ(frame.has_value(), c.asked) << c.name;
        if (frame) {
            EXPECT_TRUE(std::holds_alternative<GetPeers>(frame->message.value)) << c.name;
        }
    }
}

// ---- Many connections and stopping

TEST(PeerConnection, FiftyConnectionsComeAndGo) {
    auto node = TestPeerNode::make();
    std::vector<std::unique_ptr<FakePeer>> peers;
    // Each from an address group of its own: loopback has only 24 inbound slots.
    for (int i = 0; i < 50; ++i) {
        node->set_inbound_remote(
            SocketAddress(IpAddress::v4(static_cast<std::uint8_t>(30 + i), 1, 1, 1), 4000));
        peers.push_back(FakePeer::dial(node->address()));
        ASSERT_TRUE(peers.back());
        ASSERT_TRUE(peers.back()->send(Message{FakePeer::hello_for(*node)}));
        // Waiting after each dial makes sure the connection was taken under the remote address set
        // for it before the next round changes that address.
        ASSERT_TRUE(node->wait_for_peers(static_cast<std::size_t>(i) + 1));
    }
    for (auto& peer : peers) peer->close();
    ASSERT_TRUE(node->wait_for_peers(0));
    ASSERT_TRUE(connections_done(*node));
    EXPECT_EQ(node->count_lines("disconnected"), 50u);
}

// A system clock that counts the sleeps begun, so a test knows a connection is in one.
class CountingClock final : public Clock {
  public:
    Instant now() override { return system_clock().now(); }
    std::uint64_t unix_now() override { return system_clock().unix_now(); }
    bool sleep_for(Duration duration, std::stop_token stop) override {
        // Counted before the sleep begins and never taken back. A test that sees 1 therefore knows
        // that a connection has reached the sleep, not that it is still in it.
        sleeping_.fetch_add(1);
        // Passes the stop token on, so a request to stop can cut the sleep short. The stop test
        // below relies on this for its time limit.
        return system_clock().sleep_for(duration, stop);
    }
    int sleeping() const { return sleeping_.load(); }

  private:
    std::atomic<int> sleeping_{0};
};

TEST(PeerConnection, StopEndsConnectionsInEveryStateAndClosesTheirSockets) {
    auto clock = std::make_shared<CountingClock>();
    auto node = TestPeerNode::make({.clock = clock});
    auto greeting = FakePeer::dial(node->address());  // never greets
    ASSERT_TRUE(greeting);
    (void)their_hello(*greeting);
    auto reading = greeted_inbound(*node, FakePeer::hello_for(*node));
    ASSERT_TRUE(reading);
    auto sleeping = greeted_inbound(*node, FakePeer::hello_for(*node));
    ASSERT_TRUE(sleeping);
    // Two, not three: the connection that never greeted is alive but not registered.
    ASSERT_TRUE(node->wait_for_peers(2));
    // Thirty block requests at once: the eleventh on waits, up to 5 s each.
    ASSERT_TRUE(sleeping->send_raw([] {
        Bytes all;
        for (int i = 0; i < 30; ++i) {
            auto frame = encode_frame(Message{GetBlocks{}});
            all.insert(all.end(), frame->begin(), frame->end());
        }
        return all;
    }()));
    ASSERT_TRUE(wait_until([&] { return clock->sleeping() >= 1; }));

    const auto started = std::chrono::steady_clock::now();
    node->stop_peer_layer();
    // The 20 requests beyond the first 10 would take about 10 s at two a second, so finishing
    // within 2 s shows that the stop broke into the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(node->live_connections(), 0u);
    EXPECT_EQ(node->peer_count(), 0u);
    // The three connections were waiting for a greeting, waiting for a message and sleeping under
    // a rate limit. Each socket must be closed, not just its thread ended, or the far end would go
    // on waiting.
    EXPECT_TRUE(greeting->closed_by_far_end());
    EXPECT_TRUE(reading->closed_by_far_end());
    EXPECT_TRUE(sleeping->closed_by_far_end());
}

}  // namespace
}  // namespace vorlen::p2p
