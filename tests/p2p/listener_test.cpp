/*
 * Tests the inbound side over real TCP sockets: who is greeted, who is closed without a byte, and
 * when a connection slot is free again. Clients are bound to chosen source addresses, since the
 * limits depend on the IP, and first_from_node reduces the node's reaction to one value. A Crowd
 * holds connections that never answer the greeting, while greeted_from completes it so that the
 * peer registers. The node gives slots back on its own threads, so tests wait for the expected
 * total before they dial into a freed slot. Further tests cover running out of descriptors, idling
 * and stopping.
 */
#include "p2p/listener.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/addresses.hpp"
#include "support/netns.hpp"
#include "support/peer_node.hpp"

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;
using test_support::FakePeer;
using test_support::OwnNetworkNamespace;
using test_support::TestPeerNode;
using test_support::wait_until;

using test_support::ip;

// A FakePeer whose socket was bound to `source` before it connected.
std::unique_ptr<FakePeer> dial_from(const IpAddress& source, const SocketAddress& target) {
    sockaddr_storage from;
    // Port 0 leaves the source port to the system, so one IP can open many connections side by
    // side.
    const socklen_t from_size = SocketAddress(source, 0).to_sockaddr(from);
    TcpStream stream(::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!stream.is_open()) return nullptr;
    if (::bind(stream.native_handle(), reinterpret_cast<sockaddr*>(&from), from_size) != 0)
        return nullptr;
    sockaddr_storage to;
    const socklen_t to_size = target.to_sockaddr(to);
    // The kernel completes the handshake for a listening socket before the program accepts.
    // Success here therefore says nothing about the node's decision; that shows only in what can
    // be read afterwards.
    if (::connect(stream.native_handle(), reinterpret_cast<sockaddr*>(&to), to_size) != 0)
        return nullptr;
    return std::make_unique<FakePeer>(std::move(stream));
}

// `other` stands for whatever is neither a greeting nor a close: another message, silence until
// the time-out, or a dial that failed. It satisfies no check for `hello` or `closed`.
enum class First { hello, closed, other };

// What the node does first: greet, or close without a byte.
First first_from_node(FakePeer& peer) {
    auto frame = peer.read(10s);
    if (frame) return std::holds_alternative<Hello>(frame->message.value) ? First::hello
                                                                          : First::other;
    // A time-out means that the connection is still open but silent, which is not a refusal. It is
    // told apart by the system's message text; the remaining read errors count as a close.
    return frame.error().message() == "Connection timed out" ? First::other : First::closed;
}

// Connections that read the node's Hello and then stay silent, so they stay in their greeting.
struct Crowd {
    // Owns the connections: a slot stays taken as long as its peer is in here, and removing the
    // peer ends the connection.
    std::vector<std::unique_ptr<FakePeer>> peers;

    // Dials `count` times from `source`; true when every one was greeted.
    bool add(const IpAddress& source, const SocketAddress& target, std::size_t count) {
        // Peers from earlier calls have already had their Hello read, and a second read would only
        // time out. After a first call with 44, the next one therefore reads from index 44 on.
        const std::size_t first = peers.size();
        // All connections are opened before any greeting is read, so they are in flight together.
        // If a dial fails, those made before it remain in the crowd.
        for (std::size_t i = 0; i < count; ++i) {
            auto peer = dial_from(source, target);
            if (!peer) return false;
            peers.push_back(std::move(peer));
        }
        for (std::size_t i = first; i < peers.size(); ++i)
            if (first_from_node(*peers[i]) != First::hello) return false;
        return true;
    }
};

First one_more_from(const IpAddress& source, const SocketAddress& target) {
    // The connection ends when this function returns, and the node frees its slot some time after
    // that. Callers that depend on the free slot have to wait with slots_in_use.
    auto peer = dial_from(source, target);
    if (!peer) return First::other;
    return first_from_node(*peer);
}

bool slots_in_use(PeerLayer& node, std::size_t total) {
    // Polls for the exact total, since a slot is released only after the node has noticed the
    // closed connection.
    return wait_until([&] { return node.connection_limiter->total() == total; });
}

// A FakePeer that greets fully, so that it registers.
std::unique_ptr<FakePeer> greeted_from(TestPeerNode& node, const IpAddress& source,
                                       const SocketAddress& target) {
    auto peer = dial_from(source, target);
    if (!peer || first_from_node(*peer) != First::hello) return nullptr;
    // Returning does not mean that the node has registered the peer yet; callers wait for that
    // with wait_for_peers. They must also keep the returned object, or the connection ends.
    if (!peer->send(Message{FakePeer::hello_for(node)})) return nullptr;
    return peer;
}

TEST(InboundListener, RealSocketLimits) {
    {
        auto node = TestPeerNode::make({.real_listener = true});
        const SocketAddress target = node->address();
        Crowd crowd;
        // Per loopback IP: 48, judged before any thread starts.
        ASSERT_TRUE(crowd.add(ip("127.0.0.1"), target, 48));
        EXPECT_EQ(one_more_from(ip("127.0.0.1"), target), First::closed);
        EXPECT_EQ(node->connection_limiter->count(ip("127.0.0.1")), 48u);

        // In total: 176, whatever the address.
        for (int i = 0; i < 4; ++i) crowd.peers.pop_back();
        ASSERT_TRUE(slots_in_use(*node, 44));
        ASSERT_TRUE(crowd.add(ip("127.0.0.2"), target, 44));
        ASSERT_TRUE(crowd.add(ip("127.0.0.3"), target, 44));
        ASSERT_TRUE(crowd.add(ip("127.0.0.4"), target, 44));
        EXPECT_EQ(node->connection_limiter->total(), 176u);
        EXPECT_EQ(one_more_from(ip("127.0.0.5"), target), First::closed);
        EXPECT_EQ(node->peer_count(), 0u);  // everybody is still in the greeting
    }
    {
        // A banned IP is closed before anything is read or written; without a proxy slot
        // loopback is scored like any address.
        auto node = TestPeerNode::make({.real_listener = true});
        // 100 points are enough for a ban. The unbanned neighbour below is greeted, which shows
        // that the ban applies to the one IP and not to loopback as a whole.
        node->ban_list.lock()->add_points(ip("127.0.0.2"), 100, node->clock.unix_now());
        EXPECT_EQ(one_more_from(ip("127.0.0.2"), node->address()), First::closed);
        EXPECT_EQ(one_more_from(ip("127.0.0.3"), node->address()), First::hello);
        // Neither the refusal nor the connection dropped in its greeting leaves a line in the log.
        EXPECT_TRUE(node->lines().empty());
    }

    // Address groups need addresses beyond loopback: a namespace of the test's own.
    OwnNetworkNamespace ns({"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4",
                            "198.51.100.5", "198.51.100.6", "198.51.100.7", "198.51.100.8",
                            "198.51.100.9"});
    if (!ns.ok()) GTEST_SKIP() << "address-group part skipped: " << ns.error();
    auto node = TestPeerNode::make(
        {.real_listener = true, .listen_on = *SocketAddress::parse("0.0.0.0:0")});
    // The node listens on the wildcard address, which cannot serve as a target, so clients dial an
    // address of the namespace with the port the system chose.
    const SocketAddress target(ip("198.51.100.1"), node->address().port());
    std::vector<std::unique_ptr<FakePeer>> registered;
    // One registered peer for each IP keeps the limit per address out of play, so that the ninth
    // address meets only the limit of eight for its group.
    for (int last = 1; last <= 8; ++last) {
        auto peer = greeted_from(
            *node, IpAddress::v4(198, 51, 100, static_cast<std::uint8_t>(last)), target);
        ASSERT_TRUE(peer) << last;
        registered.push_back(std::move(peer));
    }
    ASSERT_TRUE(node->wait_for_peers(8));
    EXPECT_EQ(one_more_from(ip("198.51.100.9"), target), First::closed);
    // A refused connection keeps no slot.
    EXPECT_EQ(node->connection_limiter->count(ip("198.51.100.9")), 0u);
    // Loopback is still greeted: the node is not full, only the group is.
    EXPECT_EQ(one_more_from(ip("127.0.0.1"), SocketAddress(ip("127.0.0.1"), target.port())),
              First::hello);
}

TEST(InboundListener, FourPerOtherIpAndTheSlotComesBack) {
    OwnNetworkNamespace ns({"198.51.100.1", "198.51.100.9"});
    if (!ns.ok()) GTEST_SKIP() << ns.error();
    auto node = TestPeerNode::make(
        {.real_listener = true, .listen_on = *SocketAddress::parse("0.0.0.0:0")});
    const SocketAddress target(ip("198.51.100.1"), node->address().port());
    std::vector<std::unique_ptr<FakePeer>> five;
    for (int i = 0; i < 5; ++i) {
        // All five are dialled before any reply is read, so none frees its slot early and the
        // fifth has to meet the limit.
        five.push_back(dial_from(ip("198.51.100.9"), target));
        ASSERT_TRUE(five.back());
    }
    std::size_t greeted = 0, closed = 0;
    // Which of the five is refused is left open, so the loop counts outcomes and remembers one
    // greeted connection. Closing the refused one would free nothing.
    std::optional<std::size_t> a_greeted_one;
    for (std::size_t i = 0; i < five.size(); ++i) {
        const First first = first_from_node(*five[i]);
        greeted += first == First::hello;
        closed += first == First::closed;
        if (first == First::hello) a_greeted_one = i;
    }
    EXPECT_EQ(greeted, 4u);
    EXPECT_EQ(closed, 1u);
    ASSERT_TRUE(a_greeted_one);
    five[*a_greeted_one]->close();
    // Four slots less the closed one leaves three. Without this wait the next dial could arrive
    // while four are still counted and be refused.
    ASSERT_TRUE(slots_in_use(*node, 3));
    EXPECT_EQ(one_more_from(ip("198.51.100.9"), target), First::hello);
}

TEST(InboundListener, AnIpv6ListenerCountsMappedAddressesAsIpv4) {
    OwnNetworkNamespace ns({"198.51.100.1", "198.51.100.9"});
    if (!ns.ok()) GTEST_SKIP() << ns.error();
    auto node =
        TestPeerNode::make({.real_listener = true, .listen_on = *SocketAddress::parse("[::]:0")});
    const std::uint16_t port = node->address().port();
    Crowd crowd;
    // An IPv6 socket on [::] reports IPv4 clients as ::ffff:a.b.c.d. Four of them must fill the
    // limit for one IPv4 address, and the count is then asked for in the mapped form to show that
    // both forms share one entry.
    ASSERT_TRUE(crowd.add(ip("198.51.100.9"), SocketAddress(ip("198.51.100.1"), port), 4));
    EXPECT_EQ(node->connection_limiter->count(ip("::ffff:198.51.100.9")), 4u);
    EXPECT_EQ(one_more_from(ip("198.51.100.9"), SocketAddress(ip("198.51.100.1"), port)),
              First::closed);
    // ::ffff:127.0.0.1 is loopback for this limit.
    ASSERT_TRUE(crowd.add(ip("127.0.0.1"), SocketAddress(ip("127.0.0.1"), port), 48));
    EXPECT_EQ(one_more_from(ip("127.0.0.1"), SocketAddress(ip("127.0.0.1"), port)),
              First::closed);
}

// Sleeps for real and records what it was asked to wait. No allocation and no stop token on
// the way, so that it runs without file descriptors under the sanitizers.
class RecordingClock final : public Clock {
  public:
    // Only the first 64 waits keep their length; later ones are counted but not stored.
    static constexpr std::size_t kKept = 64;

    Instant now() override { return std::chrono::steady_clock::now(); }
    std::uint64_t unix_now() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }
    // The wait itself cannot be interrupted: a stop is looked at just before it and just after.
    // The result is true only if no stop was requested by the end.
    bool sleep_for(Duration duration, std::stop_token stop) override {
        // Taking the index atomically gives each concurrent caller a slot of its own without a
        // lock.
        const std::size_t index = count_.fetch_add(1);
        if (index < kKept) sleeps_[index].store(duration.count());
        if (!stop.stop_requested()) std::this_thread::sleep_for(duration);
        return !stop.stop_requested();
    }
    std::size_t sleep_count() const { return count_.load(); }
    // Allocates, unlike sleep_for, so it is called only once descriptors are available again.
    std::vector<Duration> sleeps() const {
        std::vector<Duration> out;
        for (std::size_t i = 0; i < std::min(count_.load(), kKept); ++i)
            out.push_back(Duration(sleeps_[i].load()));
        return out;
    }

  private:
    std::atomic<std::size_t> count_{0};
    std::array<std::atomic<Duration::rep>, kKept> sleeps_{};
};

TEST(InboundListener, AcceptErrorsArePausedAndRetriedQuietly) {
    auto clock = std::make_shared<RecordingClock>();
    auto node = TestPeerNode::make({.clock = clock, .real_listener = true});
    sockaddr_storage to;
    const socklen_t to_size = node->address().to_sockaddr(to);
    // Created while descriptors can still be had. The connect later on needs no new one, so the
    // client can reach the listener during the shortage.
    TcpStream client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    ASSERT_TRUE(client.is_open());

    // The sanitizers check an object's dynamic type once and need descriptors to do it: both
    // paths of the listener go through those checks here, while there are some.
    { const Result<TcpListener::Accepted> warm_up = std::unexpected(errno_error(EMFILE)); }
    (void)static_cast<Clock&>(*clock).now();
    ASSERT_EQ(one_more_from(ip("127.0.0.1"), node->address()), First::hello);
    // Waits until the node is done with the trial connection, since a descriptor given back during
    // the shortage would let an accept succeed.
    ASSERT_TRUE(slots_in_use(*node, 0));
    // No descriptor below the limit is left: every accept fails with EMFILE.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    // open returns the lowest free number, so the fillers plug the gaps from below and the last
    // one has the highest number.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fillers.size() < 64;)
        fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    rlimit lowered = saved;
    // The limit is one above the highest number allowed. If the last filler is 40, numbers 0 to 39
    // remain allowed and all of them are taken, so that closing 40 frees nothing usable.
    lowered.rlim_cur = static_cast<rlim_t>(fillers.back());
    ::close(fillers.back());
    fillers.pop_back();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The kernel completes this connection and queues it even though accept keeps failing. The
    // result is only stored for now, because a failing ASSERT would return with the limit still
    // lowered.
    const bool connected =
        ::connect(client.native_handle(), reinterpret_cast<sockaddr*>(&to), to_size) == 0;
    // Three waits show that the listener goes on retrying after the first pause.
    const bool paused = wait_until([&] { return clock->sleep_count() >= 3; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fillers) ::close(fd);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(paused);

    FakePeer peer(std::move(client));
    // The connection that sat in the queue during the shortage is served once descriptors are
    // back: the errors neither ended the listener nor lost the client.
    EXPECT_EQ(first_from_node(peer), First::hello);
    for (const auto& sleep : clock->sleeps()) EXPECT_EQ(sleep, Clock::Duration(100ms));
    EXPECT_TRUE(node->lines().empty());
}

// utime + stime of a thread of this process, in clock ticks.
std::optional<unsigned long long> thread_cpu_ticks(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the thread's name in parentheses, which may itself contain spaces or a
    // closing parenthesis. Counting fields is reliable only after the last one.
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text after the name starts at field 3, so the index follows the numbering of the stat
    // format, where utime is field 14 and stime field 15.
    for (int index = 3; fields >> field; ++index) {  // field 3 is the state
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            return utime + stime;
        }
    }
    return std::nullopt;
}

std::optional<std::string> thread_named(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        // A thread may end between the listing and this open. The line then stays empty and does
        // not match.
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string line;
        std::getline(comm, line);
        // The search goes on after a match, so with several threads of that name the last one
        // listed is returned.
        if (line == name) found = tid;
    }
    ::closedir(tasks);
    return found;
}

TEST(InboundListener, AnIdleListenerWaitsWithoutProcessorTime) {
    auto node = TestPeerNode::make({.real_listener = true});
    // One connection round trip, so that the listener is surely back in accept.
    EXPECT_EQ(one_more_from(ip("127.0.0.1"), node->address()), First::hello);
    ASSERT_TRUE(slots_in_use(*node, 0));
    const auto tid = thread_named("p2p-listen");
    ASSERT_TRUE(tid);
    const auto before = thread_cpu_ticks(*tid);
    ASSERT_TRUE(before);
    std::this_thread::sleep_for(2s);
    const auto after = thread_cpu_ticks(*tid);
    ASSERT_TRUE(after);
    // Ticks are coarse, commonly 10 ms each. A listener that spun would add about 200 of them in
    // two seconds, whereas one blocked in accept adds none.
    EXPECT_EQ(*after, *before);
}

TEST(InboundListener, StopEndsTheListenerAndItsConnectionsAndReleasesEverySlot) {
    auto node = TestPeerNode::make({.real_listener = true});
    Crowd crowd;
    ASSERT_TRUE(crowd.add(ip("127.0.0.1"), node->address(), 5));
    auto registered = greeted_from(*node, ip("127.0.0.2"), node->address());
    ASSERT_TRUE(registered);
    ASSERT_TRUE(node->wait_for_peers(1));
    // Five connections still in their greeting and one registered peer: the stop has to end both
    // kinds.
    EXPECT_EQ(node->connection_limiter->total(), 6u);

    node->stop_peer_layer();
    EXPECT_EQ(node->threads.running(), 0u);
    EXPECT_EQ(node->connection_limiter->total(), 0u);
    // The entries for the IPs are gone too, rather than left behind with a count of zero.
    EXPECT_EQ(node->connection_limiter->tracked_ips(), 0u);
    for (auto& peer : crowd.peers) EXPECT_TRUE(peer->closed_by_far_end());
    EXPECT_TRUE(registered->closed_by_far_end());
    EXPECT_FALSE(FakePeer::dial(node->address()));  // the listening socket is closed
}

}  // namespace
}  // namespace vorlen::p2p
