/*
 * Exercises broadcasting, penalties and the shared tables of a peer layer over real loopback TCP
 * connections. Peers go straight into the node's map through add_peer, which keeps one end of a
 * connection as the peer's writer and hands the other end to the test. After acting on the node, a
 * test looks either at the far end, where frames_until_closed collects what was sent, or at the
 * near end, where shut_both_ways probes for a shutdown. Frames are read until the stream ends, so
 * the peer has to be shut down first. Guards are kept short, because calls on the node take locks
 * of their own.
 */
#include "p2p/peer_layer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "net/proxy.hpp"
#include "p2p/broadcast.hpp"
#include "p2p/penalty.hpp"
#include "support/addresses.hpp"
#include "support/loopback.hpp"
#include "support/manual_clock.hpp"
#include "support/peer_node.hpp"

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;
using test_support::TestPeerNode;

// Both ends of one loopback TCP connection.
struct StreamPair {
    TcpStream near;
    TcpStream far;
};

// One thread can play both sides: the kernel completes the handshake for a listening socket, so
// connect returns before accept4 has been called.
StreamPair loopback_pair() {
    test_support::BoundSocket listener(IpAddress::loopback_v4(), true);
    EXPECT_TRUE(listener.ok()) << listener.error();
    auto near = TcpStream::connect(listener.address(), 2s);
    EXPECT_TRUE(near) << near.error().full_text();
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    return {std::move(*near), TcpStream(fd)};
}

struct TestPeer {
    std::shared_ptr<Peer> peer;
    TcpStream far;
};

// A registered peer whose writer is one end of a loopback pair; `far` is the other end.
TestPeer add_peer(PeerLayer& node, std::optional<IpAddress> ip, bool own_tx_route = false) {
    auto pair = loopback_pair();
    auto peer = std::make_shared<Peer>();
    // Ids grow in the order of the add_peer calls, and the id is also the key in the node's map.
    peer->id = node.next_peer_id.fetch_add(1);
    peer->connection_ip = ip;
    peer->own_tx_route = own_tx_route;
    // One flag makes the peer outbound and anonymous as well, so peers added without it count as
    // inbound in the map queries.
    peer->outbound = own_tx_route;
    peer->anonymous = own_tx_route;
    peer->label = PeerLabel::text(ip ? ip->to_string() : "hidden.onion:1");
    *peer->writer.lock() = std::move(pair.near);
    // The map and the returned TestPeer share the same Peer, so a test can still inspect it
    // whatever the node does with its map entry.
    node.peers.lock()->emplace(peer->id, peer);
    return {peer, std::move(pair.far)};
}

// What the far end reads before the end of the stream: the frames, then the closing error.
std::vector<Message> frames_until_closed(TcpStream& far) {
    std::vector<Message> frames;
    // If a test forgets to shut the peer down, the read fails after ten seconds and the message
    // check below reports it, instead of the test hanging.
    EXPECT_TRUE(far.set_read_timeout(10s));
    StreamReader reader(far);
    for (;;) {
        auto frame = read_frame(reader, kReaderLoopFrameLimit);
        if (!frame) {
            EXPECT_EQ(frame.error().message(), "the connection was closed");
            return frames;
        }
        frames.push_back(frame->message);
    }
}

// Whether the node's end was shut down for reading too: a read returns the end at once.
bool shut_both_ways(Peer& peer) {
    auto writer = peer.writer.lock();
    std::uint8_t byte = 0;
    // MSG_DONTWAIT turns an open but silent connection into -1, so 0 can only mean the end of the
    // stream. A far end that was closed would give 0 too, which is why tests keep `far` open while
    // they probe.
    return ::recv(writer->native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
}

using test_support::ip;

TEST(Broadcast, ReachesOrdinaryPeersExceptTheExcludedOne) {
    auto node = TestPeerNode::make();
    auto one = add_peer(*node, ip("127.0.0.1"));
    auto route = add_peer(*node, std::nullopt, true);
    auto three = add_peer(*node, ip("127.0.0.1"));

    // Of the three peers only `one` is left: `route` is an own transaction route and `three` is
    // the excluded id.
    const auto targets = collect_broadcast_targets(*node->peers.lock(), three.peer->id);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], one.peer);

    ASSERT_TRUE(broadcast_message(*node, Message{GetPeers{}}, three.peer->id));
    // TCP delivers what was queued before the end of the stream, so after this shutdown an empty
    // list proves that nothing was sent, not merely that nothing has arrived yet.
    for (auto* p : {&one, &route, &three}) p->peer->shut_down();
    EXPECT_EQ(frames_until_closed(one.far), std::vector<Message>{Message{GetPeers{}}});
    EXPECT_TRUE(frames_until_closed(route.far).empty());
    EXPECT_TRUE(frames_until_closed(three.far).empty());
}

TEST(Broadcast, ABrokenTargetIsShutDownAndTheOthersStillReceive) {
    auto node = TestPeerNode::make();
    auto broken = add_peer(*node, ip("127.0.0.1"));
    auto fine = add_peer(*node, ip("127.0.0.1"));
    // A socket shut for writing fails every send at once.
    ASSERT_TRUE(broken.peer->writer.lock()->shutdown(Shutdown::Write));

    // One failing target does not turn the result of the whole broadcast into a failure.
    EXPECT_TRUE(broadcast_message(*node, Message{GetPeers{}}, std::nullopt));
    // The test itself shut only the writing side, so an end seen by a read must come from the
    // broadcast shutting the peer down.
    EXPECT_TRUE(shut_both_ways(*broken.peer));
    EXPECT_FALSE(shut_both_ways(*fine.peer));
    fine.peer->shut_down();
    EXPECT_EQ(frames_until_closed(fine.far), std::vector<Message>{Message{GetPeers{}}});
}

// Penalties add up per address, not per connection: `first` takes them all, yet `second` at the
// same address is shut with it. `route` shares the address as an own transaction route and `other`
// has a different one, so both stay connected.
TEST(Penalty, FourQuarterPenaltiesBanTheAddressAndShutItsPeers) {
    auto node = TestPeerNode::make();
    auto first = add_peer(*node, ip("127.0.0.2"));
    auto second = add_peer(*node, ip("127.0.0.2"));
    auto route = add_peer(*node, ip("127.0.0.2"), true);
    auto other = add_peer(*node, ip("127.0.0.3"));
    {
        // The inner scope releases the book before the penalties start, since a ban removes
        // entries from this same book.
        auto book = node->main_book.lock();
        for (auto text : {"127.0.0.2:24080", "127.0.0.2:1", "127.0.0.3:24080"})
            book->insert_if_absent(*SocketAddress::parse(text), node->clock.unix_now());
    }

    // Three times 25 makes 75, which is stored as a score but bans nobody.
    for (int i = 0; i < 3; ++i) penalize_peer(*node, first.peer, 25, "bad block");
    EXPECT_EQ(node->count_lines("banned"), 0u);
    EXPECT_EQ(node->ban_list.lock()->scores.at(ip("127.0.0.2")).score, 75u);
    EXPECT_FALSE(shut_both_ways(*second.peer));

    // The fourth penalty brings the score to 100, and that is enough for the ban.
    penalize_peer(*node, first.peer, 25, "bad block");
    EXPECT_EQ(node->count_lines("banned 127.0.0.2 for a day: bad block"), 1u);
    EXPECT_TRUE(node->ban_list.lock()->is_banned(ip("127.0.0.2"), node->clock.unix_now()));
    // The ban is already in the file when penalize_peer returns; nothing here waits for a later
    // save.
    std::ifstream file(node->bans_path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.starts_with("127.0.0.2 ")) << text;

    EXPECT_TRUE(shut_both_ways(*first.peer));
    EXPECT_TRUE(shut_both_ways(*second.peer));
    EXPECT_FALSE(shut_both_ways(*route.peer));
    EXPECT_FALSE(shut_both_ways(*other.peer));
    auto book = node->main_book.lock();
    // Both ports of the banned address are gone, so removal goes by IP address and not by the full
    // socket address.
    EXPECT_FALSE(book->get(*SocketAddress::parse("127.0.0.2:24080")));
    EXPECT_FALSE(book->get(*SocketAddress::parse("127.0.0.2:1")));
    EXPECT_TRUE(book->get(*SocketAddress::parse("127.0.0.3:24080")));
}

// A penalty of 100 would ban an ordinary peer at once. For these peers it must end the connection
// and leave no trace in the ban list, not even a partial score.
void expect_only_disconnected(TestPeerNode& node, TestPeer& target) {
    penalize_peer(node, target.peer, 100, "bad block");
    EXPECT_EQ(node.count_lines("disconnected a Tor or I2P peer: bad block"), 1u);
    EXPECT_TRUE(shut_both_ways(*target.peer));
    EXPECT_TRUE(node.ban_list.lock()->scores.empty());
    EXPECT_TRUE(node.ban_list.lock()->bans.empty());
}

TEST(Penalty, APeerWithoutAddressIsOnlyDisconnected) {
    auto node = TestPeerNode::make();
    auto hidden = add_peer(*node, std::nullopt);
    expect_only_disconnected(*node, hidden);
}

TEST(Penalty, AnOwnTransactionRouteIsOnlyDisconnected) {
    auto node = TestPeerNode::make();
    // The peer does have an address here, so it is the route flag alone that keeps the address
    // from being banned.
    auto route = add_peer(*node, ip("203.0.113.7"), true);
    expect_only_disconnected(*node, route);
}

// Sets a process-wide proxy slot: ctest runs it in a process of its own.
TEST(Penalty, LoopbackWithTheTorSlotSetIsOnlyDisconnected) {
    // Connections that a local Tor forwards to the node come from loopback, so with this slot set
    // the address no longer identifies a single peer.
    set_tor_socks_address(*SocketAddress::parse("127.0.0.1:9050"));
    auto node = TestPeerNode::make();
    auto local = add_peer(*node, ip("127.0.0.1"));
    expect_only_disconnected(*node, local);
}

TEST(PeerLayer, LogLinesFollowTheSwitch) {
    // With the switch off nothing reaches standard output; a pipe in its place shows it.
    struct Layer final : PeerLayer {
        // PeerLayer leaves three methods to its subclass; empty answers are enough, as logging
        // needs none of them.
        explicit Layer(PeerLayerOptions options) : PeerLayer(std::move(options)) {}
        ChainFacts chain_facts() override { return {}; }
        Result<void> handle_message(const std::shared_ptr<Peer>&, const Message&) override {
            return {};
        }
        Result<void> sync_from_peer(const std::shared_ptr<Peer>&) override { return {}; }
    };
    for (bool enabled : {false, true}) {
        auto layer = std::make_shared<Layer>(PeerLayerOptions{.log_enabled = enabled});
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        // Text still buffered from earlier output would otherwise end up in the pipe and spoil the
        // comparison with an empty string.
        std::fflush(stdout);
        // The copy keeps the real standard output alive while descriptor 1 points at the pipe, so
        // that it can be put back afterwards.
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        layer->log(LogTopic::Net, "plain line");
        layer->log_colored(LogTopic::Net, colored_label("coloured line"));
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ::close(pipe_fds[1]);
        std::string out;
        char buffer[512];
        // The loop ends only because both descriptors of the pipe's write end are gone by now:
        // descriptor 1 was restored and pipe_fds[1] closed. With either left open, read would
        // block for good.
        for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(got));
        ::close(pipe_fds[0]);
        if (enabled) {
            // Searching from the topic to the newline leaves the start of the line open but allows
            // no colour codes around the text.
            EXPECT_NE(out.find(" net    plain line\n"), std::string::npos) << out;
            EXPECT_NE(out.find(" net    coloured line\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(PeerLayer, RememberDirectNodeKeeps4096DroppingTheOldestStamp) {
    auto clock = std::make_shared<test_support::ManualClock>();
    auto node = TestPeerNode::make({.clock = clock});
    // The first nonce stamped is refreshed later, so the second is the oldest.
    for (std::uint64_t nonce = 1; nonce <= 4096; ++nonce) {
        // The clock moves 1 ms after each nonce, so no two stamps are equal and the oldest one is
        // unambiguous.
        node->remember_direct_node(nonce);
        clock->advance(1ms);
    }
    node->remember_direct_node(1);
    clock->advance(1ms);
    // This is the 4097th different nonce, so one has to go. Nonce 1 was restamped at 4096 ms,
    // which leaves nonce 2, stamped at 1 ms, as the oldest.
    node->remember_direct_node(5000);
    auto seen = node->seen_nonces.lock();
    EXPECT_EQ(seen->size(), 4096u);
    EXPECT_FALSE(seen->contains(2));
    EXPECT_TRUE(seen->contains(1));
    EXPECT_TRUE(seen->contains(5000));
}

TEST(PeerLayer, RememberOwnAddressLeavesTheMainBook) {
    auto node = TestPeerNode::make();
    const auto self = *SocketAddress::parse("127.0.0.1:24080");
    node->main_book.lock()->insert_if_absent(self, 1);
    // Learning that an address is the node's own also takes it out of the book it was inserted
    // into above.
    node->remember_own_address(self, std::nullopt);
    node->remember_own_address(std::nullopt, std::string("me.onion:24080"));
    EXPECT_TRUE(node->self_addresses.lock()->contains(self));
    EXPECT_FALSE(node->main_book.lock()->get(self));
    EXPECT_TRUE(node->self_route_texts.lock()->contains("me.onion:24080"));
}

TEST(PeerLayer, PeerMapQueries) {
    auto node = TestPeerNode::make();
    auto inbound_v4 = add_peer(*node, ip("198.51.100.9"));
    auto inbound_mapped = add_peer(*node, ip("::ffff:198.51.100.9"));
    auto route = add_peer(*node, ip("198.51.100.9"), true);
    route.peer->nonce = 77;
    // An ordinary peer and a route share the nonce, so the lookups below must tell the two kinds
    // apart.
    inbound_v4.peer->nonce = 77;
    // Taken only after the last add_peer, which locks the same map.
    auto peers = node->peers.lock();
    EXPECT_EQ(PeerLayer::count_inbound_at_ip(*peers, ip("198.51.100.9")), 2u);
    EXPECT_EQ(PeerLayer::count_outbound_kind(*peers, true), 1u);
    EXPECT_EQ(PeerLayer::count_outbound_kind(*peers, false), 0u);
    EXPECT_TRUE(PeerLayer::find_peer_with_nonce(*peers, true, 77));
    EXPECT_TRUE(PeerLayer::find_peer_with_nonce(*peers, false, 77));
    EXPECT_FALSE(PeerLayer::find_peer_with_nonce(*peers, false, 78));
    const auto routes = PeerLayer::route_peers_with_nonce(*peers, 77);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0], route.peer);
}

TEST(PeerLayerDeathTest, LockOrderViolationsNameBothLocks) {
#ifndef VORLEN_TEST_HOOKS
    // GTEST_SKIP returns from the test, so the death checks below run only in builds with the
    // hooks.
    GTEST_SKIP() << "the lock order is checked in builds with VORLEN_TEST_HOOKS";
#endif
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which suits a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto node = TestPeerNode::make();
            auto book = node->main_book.lock();
            auto peers = node->peers.lock();
        },
        "taking peers \\(peer_table\\) while holding main_book \\(leaf\\)");
    // Two locks of the same rank are refused as well, even though they belong to different peers.
    EXPECT_DEATH(
        {
            Peer a;
            Peer b;
            auto first = a.writer.lock();
            auto second = b.writer.lock();
        },
        "taking peer writer \\(peer\\) while holding peer writer \\(peer\\)");
}

TEST(PeerLayer, TheLayersOwnNestingsPass) {
    auto node = TestPeerNode::make();
    auto one = add_peer(*node, ip("127.0.0.1"));
    // The peer table stays locked to the end, while each block below takes one more lock and
    // releases it before the next.
    auto peers = node->peers.lock();
    { auto seen = node->seen_nonces.lock(); }
    { auto excluded = node->redundant_route_peers.lock(); }
    { auto writer = one.peer->writer.lock(); }
    node->remember_direct_node(5);
    // Getting here is the check itself: with the hooks built in, a forbidden nesting would have
    // ended the process.
    SUCCEED();
}

}  // namespace
}  // namespace vorlen::p2p
