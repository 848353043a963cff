/*
 * Tests how the node dials out: from configured texts, from socket addresses, from names, directly
 * and through proxies. A dial runs on threads of the node and leaves traces that the tests read:
 * an entry in pending_outbound or dialling_texts while it lasts, a record in an address book, a
 * log line, and finally a listed peer. Refusals show as the absence of these traces, usually next
 * to a similar request that is carried out. Before an address is dialled again, the earlier
 * attempt must have ended, because a second request for it is dropped until then.
 */
#include "p2p/outbound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/proxy.hpp"
#include "p2p/address_exchange.hpp"
#include "support/addresses.hpp"
#include "support/loopback.hpp"
#include "support/microsocks.hpp"
#include "support/netns.hpp"
#include "support/peer_expect.hpp"
#include "support/peer_node.hpp"
#include "support/scripted_socks_server.hpp"

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;
using test_support::FakePeer;
using test_support::FakePeerServer;
using test_support::TestPeerNode;
using test_support::their_hello;
using test_support::wait_until;

using test_support::sa;

bool no_attempts_left(TestPeerNode& node) {
    return wait_until([&] {
        // One lock at a time: both are leaves.
        if (!node.pending_outbound.lock()->empty()) return false;
        return node.dialling_texts.lock()->empty();
    });
}

TEST(OutboundConnections, TwoLayersDialAndGreet) {
    auto a = TestPeerNode::make({.real_listener = true});
    auto b = TestPeerNode::make({.real_listener = true});
    const SocketAddress b_address = b->address();
    connect_to_addresses(*a, {b_address.to_string()});
    ASSERT_TRUE(a->wait_for_peers(1));
    ASSERT_TRUE(b->wait_for_peers(1));
    EXPECT_TRUE(a->peer_list().at(0)->outbound);
    EXPECT_FALSE(b->peer_list().at(0)->outbound);
    // The book marks the address once the greeting is through, just after the peer is listed.
    ASSERT_TRUE(wait_until([&] {
        auto marked = a->main_book.lock()->get(b_address);
        return marked && marked->tried;
    }));
    auto entry = a->main_book.lock()->get(b_address);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->tried);
    EXPECT_EQ(entry->failures, 0u);

    b.reset();  // stops b: its listener and its connections end
    // Both the peer and the attempt have to be gone before the address is asked for again;
    // otherwise the new request could be dropped as a repeat and nothing would be logged.
    ASSERT_TRUE(a->wait_for_peers(0));
    ASSERT_TRUE(no_attempts_left(*a));
    connect_to_addresses(*a, {b_address.to_string()});
    ASSERT_TRUE(a->wait_for_line(fmt::format("cannot connect to {}: ", b_address)));
    // The failure is read from the book only after the attempt has ended, so that its record is
    // complete. The counter goes from 0 after the good greeting to 1.
    ASSERT_TRUE(no_attempts_left(*a));
    entry = a->main_book.lock()->get(b_address);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->failures, 1u);
    EXPECT_NE(entry->last_attempt, 0u);
}

TEST(OutboundConnections, RefusedAddressesStartNothing) {
    auto node = TestPeerNode::make();
    // Not the listening address, but one entered as belonging to this node, as an address that
    // turned out to lead back to it would be.
    const SocketAddress own_elsewhere = sa("127.0.0.1:9");
    node->self_addresses.lock()->insert(own_elsewhere);
    node->ban_list.lock()->add_points(*IpAddress::parse("127.0.0.7"), 100, node->clock.unix_now());
    const std::size_t threads_before = node->threads.running();
    // The node's own listener, another address known as its own, and one banned IP with two ports,
    // since a ban covers the IP whatever the port.
    for (const SocketAddress& address :
         {node->address(), own_elsewhere, sa("127.0.0.7:1"), sa("127.0.0.7:34080")}) {
        connect_to_address(*node, address, std::nullopt, false);
        // Checked right after the call without waiting: the refusal is made in the call itself,
        // before a record or a thread exists.
        EXPECT_TRUE(node->pending_outbound.lock()->empty()) << address.to_string();
        EXPECT_FALSE(node->main_book.lock()->get(address)) << address.to_string();
    }
    EXPECT_EQ(node->threads.running(), threads_before);
    node->stop_peer_layer();
    // Read after the stop, when no thread is left that could still add a line.
    EXPECT_TRUE(node->lines().empty());
}

TEST(OutboundConnections, OneAttemptPerAddressAtATime) {
    auto node = TestPeerNode::make();
    FakePeerServer far;
    connect_to_address(*node, far.address(), std::nullopt, false);
    // Dropped because the first request still holds the entry for this address, which keeps the
    // size at one.
    connect_to_address(*node, far.address(), std::nullopt, false);
    EXPECT_EQ(node->pending_outbound.lock()->size(), 1u);
    auto first = far.accept();
    ASSERT_TRUE(first);
    (void)their_hello(*first);
    // Closing without answering the greeting ends the first attempt, after which the same address
    // may be dialled again.
    first->close();
    ASSERT_TRUE(no_attempts_left(*node));
    connect_to_address(*node, far.address(), std::nullopt, false);
    auto second = far.accept();
    ASSERT_TRUE(second);
    (void)their_hello(*second);
    node->stop_peer_layer();
    // No waiting is needed: the layer has stopped, so a third connection would already be in the
    // queue.
    EXPECT_FALSE(far.accept(0ms));  // the duplicate request never dialled
}

TEST(OutboundConnections, AnAddressAPeerAnnouncedIsNotDialledAgain) {
    auto node = TestPeerNode::make();
    test_support::ClosedPort closed;
    const std::uint16_t port = closed.port();
    // An inbound peer that announced 127.0.0.1:port in its greeting.
    auto inbound = FakePeer::dial(node->address());
    ASSERT_TRUE(inbound);
    Hello hello = FakePeer::hello_for(*node);
    // The connection comes from some other source port, so only this field links the inbound peer
    // with the address asked for below.
    hello.listen_port = port;
    ASSERT_TRUE(inbound->send(Message{hello}));
    ASSERT_TRUE(node->wait_for_peers(1));

    connect_to_address(*node, SocketAddress(IpAddress::loopback_v4(), port), std::nullopt, false);
    EXPECT_FALSE(node->main_book.lock()->get(SocketAddress(IpAddress::loopback_v4(), port)));
    const SocketAddress next(IpAddress::loopback_v4(), static_cast<std::uint16_t>(port + 1));
    connect_to_address(*node, next, std::nullopt, false);
    // The same IP with the next port is accepted, so the match is on address and port together,
    // not on the IP.
    EXPECT_TRUE(node->main_book.lock()->get(next));
}

TEST(OutboundConnections, AskingForAnAddressAPeerAnnouncedMakesThatPeerOneWeChose) {
    // A node that dialled us first, then asked for by the user or the configured peers: no second
    // connection, but own payments may leave through it as through one we dialled.
    auto node = TestPeerNode::make();
    test_support::ClosedPort closed;
    const SocketAddress announced(IpAddress::loopback_v4(), closed.port());
    auto inbound = FakePeer::dial(node->address());
    ASSERT_TRUE(inbound);
    Hello hello = FakePeer::hello_for(*node);
    hello.listen_port = announced.port();
    ASSERT_TRUE(inbound->send(Message{hello}));
    ASSERT_TRUE(node->wait_for_peers(1));
    const std::shared_ptr<Peer> peer = node->peer_list().at(0);

    // The last argument marks an automatic attempt. It finds the peer already connected and must
    // not turn it into a chosen one.
    connect_to_address(*node, announced, std::nullopt, true);
    EXPECT_FALSE(peer->chosen_by_us()) << "the maintenance loop chose nothing";
    connect_user_address(*node, announced);
    EXPECT_TRUE(peer->chosen_by_us());
    // Being chosen is separate from direction: the peer keeps its inbound flag, and no second
    // connection is started.
    EXPECT_FALSE(peer->outbound);
    EXPECT_TRUE(node->pending_outbound.lock()->empty());
    EXPECT_EQ(node->peer_count(), 1u);
}

TEST(OutboundConnections, ANameIsResolvedAndEveryAddressDialled) {
    auto node = TestPeerNode::make();
    FakePeerServer far;
    // A name may resolve to several addresses, for instance ::1 next to 127.0.0.1. The far end
    // listens on only one of them, so it is reached only if that one is dialled too.
    const std::string text = fmt::format("localhost:{}", far.address().port());
    connect_to_addresses(*node, {text});
    auto peer = far.accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(node->configured_socket_addresses.lock()->contains(far.address()));
    ASSERT_TRUE(peer->send(Message{FakePeer::hello_for(*node)}));
    // The log names the socket address that was reached, not the text that was configured.
    ASSERT_TRUE(node->wait_for_line(fmt::format("new peer {} (outbound)", far.address())));
    ASSERT_TRUE(wait_until([&] { return node->dialling_texts.lock()->empty(); }));
}

TEST(OutboundConnections, FailuresOfNamesAndOnionTextsAreLogged) {
    // Replaces name resolution, so that names fail in a known way without asking a real resolver.
    // The onion text gets a different error below, which shows that it is not handed to this
    // function.
    auto node = TestPeerNode::make({.resolve = [](std::string_view, std::uint16_t) {
        return Result<std::vector<SocketAddress>>(std::unexpected(Error("no such name")));
    }});
    connect_to_addresses(*node, {"x.example:1", "x.onion:1"});
    ASSERT_TRUE(node->wait_for_line("cannot find peer x.example:1: no such name"));
    ASSERT_TRUE(node->wait_for_line(
        "cannot connect to x.onion:1: x.onion:1 is a Tor address; Tor is off (--no-tor), or "
        "start with --proxy and a running Tor"));
    EXPECT_TRUE(no_attempts_left(*node));
}

TEST(OutboundConnections, OwnAndExcludedTextsAreSkipped) {
    auto node = TestPeerNode::make({.seed_hidden_hosts = {"ownhostabcdefgh.onion"}});
    node->self_route_texts.lock()->insert("back.onion:34080");
    node->redundant_route_texts.lock()->insert("twice.onion:34080");
    // Host names are compared without regard to case.
    EXPECT_TRUE(is_own_address(*node, "OwnHostAbcdefgh.onion:34080"));
    EXPECT_FALSE(is_own_address(*node, "other.onion:34080"));
    connect_to_addresses(*node, {"ownhostabcdefgh.onion:34080"});
    // An own hidden host, a route text that leads back and a redundant one. The first has port 1
    // here, unlike above, as its host is enough to refuse it.
    for (const char* text : {"ownhostabcdefgh.onion:1", "back.onion:34080", "twice.onion:34080"})
        connect_to_address_text(*node, text);
    EXPECT_TRUE(node->dialling_texts.lock()->empty());
    // A text that is dialled, as a contrast: without Tor its failure is logged.
    connect_to_address_text(*node, "other.onion:34080");
    ASSERT_TRUE(node->wait_for_line("cannot connect to other.onion:34080"));
    node->stop_peer_layer();
    // The single line belongs to other.onion, so none of the skipped texts was tried and failed.
    EXPECT_EQ(node->count_lines("cannot connect to"), 1u);
}

TEST(OutboundConnections, ADirectAttemptThatNeverAnswersGivesUpAtTheTimeOut) {
    // A namespace of the test's own where 10.99.1.2 sits behind a link that never answers.
    test_support::OwnNetworkNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << ns.error();
    if (!test_support::run_quietly("ip link add v0 type veth peer name v1") ||
        !test_support::run_quietly("ip addr add 10.99.1.1/24 dev v0") ||
        !test_support::run_quietly("ip link set v0 up"))
        GTEST_SKIP() << "cannot make a veth link in the test's namespace";
    p2p::PeerTimings timings;
    timings.direct_connect = 300ms;
    auto node = TestPeerNode::make({.timings = timings});
    const SocketAddress silent = sa("10.99.1.2:34080");
    const auto started = std::chrono::steady_clock::now();
    connect_to_address(*node, silent, std::nullopt, false);
    ASSERT_TRUE(node->wait_for_line("cannot connect to 10.99.1.2:34080: Connection timed out"));
    // The lower bound shows that the attempt waited out its 300 ms and did not fail at once for
    // some other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_TRUE(no_attempts_left(*node));
    auto entry = node->main_book.lock()->get(silent);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->failures, 1u);
}

TEST(OutboundConnections, AStopEndsEveryConnectAndProbeThatWaits) {
    // Nothing answers: ports whose connects wait, and listeners that take a connection and never
    // say a word, one of them standing in for a route proxy.
    test_support::UnansweredPort direct, named, probed;
    test_support::SilentListener route_proxy, silent_peer;
    for (const auto* port : {&direct, &named, &probed}) ASSERT_TRUE(port->ok()) << port->error();
    ASSERT_TRUE(route_proxy.ok() && silent_peer.ok());
    // Every time-out far beyond the waits of this test: only the stop may end them.
    p2p::PeerTimings timings;
    timings.direct_connect = timings.proxy_connect = timings.probe = 10min;
    auto node = TestPeerNode::make({
        .timings = timings,
        .resolve = [&](std::string_view, std::uint16_t) {
            // Every name leads to the `named` port, so the text dialled below waits in a connect
            // that can be observed separately.
            return Result<std::vector<SocketAddress>>(std::vector{named.address()});
        },
    });
    // Five different waits: a direct connect, a proxy that accepts but never replies, a connect
    // after resolving a name, a probe's connect, and a probe whose connection was taken but not
    // answered.
    connect_to_address(*node, direct.address(), std::nullopt, false);
    connect_to_address(*node, sa("127.0.0.1:34999"), route_proxy.address(), true);
    connect_to_address_text(*node, "peer.example:34080");
    start_listen_probe(*node, probed.address(), 1);
    start_listen_probe(*node, silent_peer.address(), 1);
    // The stop is sent only once all five are seen waiting; an attempt that had not begun would
    // prove nothing.
    const bool waiting = wait_until([&] {
        return direct.connecting() && named.connecting() && probed.connecting() &&
               route_proxy.queued() == 1 && silent_peer.queued() == 1;
    });

    // Runs on another thread so that a stop that hangs shows up as a failed check after 10 s and
    // does not block the test at this line.
    auto stopped = std::async(std::launch::async, [&] { node->stop_peer_layer(); });
    EXPECT_TRUE(waiting) << "not every wait was seen";
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    stopped.get();
    // A stop says nothing about the addresses.
    EXPECT_EQ(node->count_lines("cannot connect"), 0u);
    auto entry = node->main_book.lock()->get(direct.address());
    ASSERT_TRUE(entry);
    // The entry exists because the dial had begun, but an attempt cut off by the stop is not held
    // against the address.
    EXPECT_EQ(entry->failures, 0u);
}

// Sets the general proxy slot: ctest runs it in a process of its own.
TEST(OutboundConnections, ThroughTheGeneralProxy) {
    test_support::MicrosocksRunner socks;
    ASSERT_TRUE(socks.ok()) << socks.error();
    // Applies to the whole process and not to this node alone, so other tests in the same process
    // would dial through it as well.
    set_configured_proxy(socks.address());
    auto node = TestPeerNode::make({.length = 3, .wallet_port = 7});
    FakePeerServer far;
    connect_to_address(*node, far.address(), std::nullopt, false);
    auto peer = far.accept();
    ASSERT_TRUE(peer);
    const Hello hello = their_hello(*peer);
    // Through the general proxy the greeting still gives the true chain height, but both ports are
    // sent as 0 although wallet_port was set to 7.
    EXPECT_EQ(hello.height, 3u);
    EXPECT_EQ(hello.genesis, node->chain_facts().genesis);
    EXPECT_EQ(hello.listen_port, 0u);
    EXPECT_EQ(hello.wallet_port, 0u);
    ASSERT_TRUE(peer->send(Message{FakePeer::hello_for(*node)}));
    ASSERT_TRUE(node->wait_for_peers(1));
    EXPECT_TRUE(node->peer_list().at(0)->anonymous);
    // A peer behind the general proxy counts as anonymous, but not as a route for the node's own
    // transactions.
    EXPECT_FALSE(node->peer_list().at(0)->own_tx_route);
}

TEST(OutboundConnections, ARouteProxyUsesTheRouteBook) {
    FakePeerServer far;
    // Whatever target it is asked for, the relay connects to `far`, so the node can dial an
    // address where nothing has to listen.
    test_support::ScriptedSocksServer relay(test_support::RelayTo{far.address()});
    ASSERT_TRUE(relay.ok()) << relay.error();
    auto node = TestPeerNode::make({.length = 3, .wallet_port = 7});
    const SocketAddress target = sa("127.0.0.1:34999");
    node->learned_book.lock()->add_address(target, node->clock.unix_now());
    connect_to_address(*node, target, relay.address(), true);
    {
        // The block releases this lock before the address books are locked and before the wait in
        // accept. The entry is still there because the far end has not answered yet.
        auto pending = node->pending_outbound.lock();
        ASSERT_TRUE(pending->contains(target));
        EXPECT_TRUE(pending->at(target).route);
        EXPECT_TRUE(pending->at(target).automatic);
    }
    // The attempt is stamped in the learned book, where the target was entered before, and the
    // main book learns nothing of it.
    EXPECT_NE(node->learned_book.lock()->get(target)->last_attempt, 0u);
    EXPECT_FALSE(node->main_book.lock()->get(target));
    auto peer = far.accept();
    ASSERT_TRUE(peer);
    const Hello hello = their_hello(*peer);
    // The chain has length 3, yet height and difficulty are sent as 0 along with both ports, so a
    // greeting over a route proxy does not reveal the node's state.
    EXPECT_EQ(hello.height, 0u);
    EXPECT_EQ(hello.cumulative_difficulty, 0u);
    EXPECT_EQ(hello.listen_port, 0u);
    EXPECT_EQ(hello.wallet_port, 0u);
    const auto requests = relay.relay_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The proxy is given the target that was asked for and no login.
    EXPECT_EQ(requests[0].host, "127.0.0.1");
    EXPECT_EQ(requests[0].port, 34999);
    EXPECT_FALSE(requests[0].login);
}

}  // namespace
}  // namespace vorlen::p2p
