// Peers that read slowly or stop reading, over real sockets on 127.0.0.1: a frame has one deadline,
// nobody waits for such a peer while holding the peer table, and a connection that ended takes
// no more bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "p2p/broadcast.hpp"
#include "p2p/peer.hpp"
#include "p2p/rate_limits.hpp"
#include "support/peer_node.hpp"

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;
using test_support::FakePeer;
using test_support::TestPeerNode;
using test_support::wait_until;

// Far more than the two socket buffers hold, so that only the reader moves it along.
constexpr std::size_t kBigFrame = 16 * 1024 * 1024;

// A peer with a small receive buffer, set before it connects, that reads 1 KiB every 20 ms
// until the connection ends. (What the node's socket had queued still trickles in after the node
// shut it down, so its end is no event to wait for.)
class SlowReader {
  public:
    explicit SlowReader(const SocketAddress& target) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        const int small = 4096;
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_storage storage;
        const socklen_t size = target.to_sockaddr(storage);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&storage), size), 0);
        stream_ = TcpStream(fd);
    }
    ~SlowReader() {
        (void)stream_.shutdown(Shutdown::Both);
        if (reader_.joinable()) reader_.join();
    }

    void greet(const Hello& hello) {
        auto frame = encode_frame(Message{hello});
        ASSERT_TRUE(frame);
        ASSERT_TRUE(stream_.write_all(*frame));
        reader_ = std::thread([this] {
            std::uint8_t buffer[1024];
            for (;;) {
                const ssize_t got = ::recv(stream_.native_handle(), buffer, sizeof buffer, 0);
                if (got <= 0) break;
                std::this_thread::sleep_for(20ms);
            }
        });
    }
  private:
    TcpStream stream_;
    std::thread reader_;
};

// The peer registered last.
std::shared_ptr<Peer> newest_peer(TestPeerNode& node) {
    auto list = node.peer_list();
    return list.empty() ? nullptr : list.back();
}

// Starts a big write to `peer` and returns once it holds the peer's write lock.
std::future<Result<void>> start_big_write(const std::shared_ptr<Peer>& peer) {
    auto written = std::async(std::launch::async, [peer] {
        const Bytes big(kBigFrame, 0x5a);
        return peer->send_bytes(big);
    });
    EXPECT_TRUE(wait_until([&] { return !peer->writer.try_lock().has_value(); }));
    return written;
}

bool has_peers_message(FakePeer& peer) {
    for (const auto& arrival : peer.arrivals())
        if (std::holds_alternative<Peers>(arrival.message.value)) return true;
    return false;
}

TEST(SlowPeers, AFrameEndsAtItsDeadlineWithTheConnectionAndHoldsUpNoBroadcast) {
    auto node = TestPeerNode::make({.timings = {.write = 1s}});
    SlowReader slow(node->address());
    slow.greet(FakePeer::hello_for(*node));
    ASSERT_TRUE(node->wait_for_peers(1));
    const std::shared_ptr<Peer> slow_peer = newest_peer(*node);
    auto fast = FakePeer::dial(node->address());
    ASSERT_TRUE(fast);
    ASSERT_TRUE(fast->go_silent(FakePeer::hello_for(*node)));
    ASSERT_TRUE(node->wait_for_peers(2));
    // The slow peer has the smaller id, so every broadcast comes to it first.
    ASSERT_EQ(node->peer_list().front(), slow_peer);

    auto written = start_big_write(slow_peer);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(broadcast_message(*node, Message{Peers{}}, std::nullopt));
    const auto took = std::chrono::steady_clock::now() - start;
    // The big frame would need minutes at the slow peer's pace; the broadcast waited for its
    // deadline of one second at most, with room for a loaded machine.
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(wait_until([&] { return has_peers_message(*fast); }));

    ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
    const auto result = written.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Connection timed out");
    EXPECT_TRUE(node->wait_for_peers(1));
    EXPECT_TRUE(node->wait_for_line("disconnected"));
}

TEST(SlowPeers, ASlowVictimOfEvictionHoldsUpNeitherTheNewcomerNorThePeerTable) {
    // A write deadline far beyond the waits of this test: the eviction must not wait for it.
    auto node = TestPeerNode::make({.timings = {.write = 60s}});
    std::vector<std::unique_ptr<FakePeer>> fast;
    for (int i = 0; i < 23; ++i) {
        fast.push_back(FakePeer::dial(node->address()));
        ASSERT_TRUE(fast.back());
        ASSERT_TRUE(fast.back()->go_silent(FakePeer::hello_for(*node)));
        ASSERT_TRUE(node->wait_for_peers(fast.size()));
    }
    // The 24th loopback peer fills the slots; as the newest it is the one evicted next.
    SlowReader slow(node->address());
    slow.greet(FakePeer::hello_for(*node));
    ASSERT_TRUE(node->wait_for_peers(24));
    const std::shared_ptr<Peer> victim = newest_peer(*node);
    auto written = start_big_write(victim);

    auto newcomer = FakePeer::dial(node->address());
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(newcomer->go_silent(FakePeer::hello_for(*node)));
    EXPECT_TRUE(node->wait_for_line("new peer", 25));
    auto counted = std::async(std::launch::async, [&] { return node->peer_count(); });
    ASSERT_EQ(counted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(counted.get(), 24u);

    // The shutdown ends the write in progress too.
    ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(written.get());
    const auto peers = node->peer_list();
    EXPECT_EQ(std::count(peers.begin(), peers.end(), victim), 0);
}

TEST(SlowPeers, AConnectionThatEndedTakesNoMoreBytes) {
    auto node = TestPeerNode::make();
    auto fake = FakePeer::dial(node->address());
    ASSERT_TRUE(fake);
    ASSERT_TRUE(fake->send(Message{FakePeer::hello_for(*node)}));
    ASSERT_TRUE(node->wait_for_peers(1));
    const std::shared_ptr<Peer> held = newest_peer(*node);
    // The node's greeting and its request for addresses.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fake->read());

    // A length beyond the frame limit ends the connection.
    const std::uint8_t too_long[4] = {0xff, 0xff, 0xff, 0xff};
    ASSERT_TRUE(fake->send_raw(too_long));
    ASSERT_TRUE(node->wait_for_line("disconnected"));
    ASSERT_TRUE(node->wait_for_peers(0));

    // Whoever still holds the peer cannot reach the other side any more.
    EXPECT_FALSE(held->send_message(Message{GetPeers{}}));
    auto after = fake->read(5s);
    ASSERT_FALSE(after) << "a frame arrived after the connection ended";
    EXPECT_EQ(after.error().message(), "the connection was closed");
}

TEST(SlowPeers, TheListenerSlotOfAnEndedConnectionGoesWithItsLastDescriptor) {
    auto node = TestPeerNode::make({.real_listener = true});
    const IpAddress loopback = IpAddress::loopback_v4();
    auto fake = FakePeer::dial(node->address());
    ASSERT_TRUE(fake);
    ASSERT_TRUE(fake->send(Message{FakePeer::hello_for(*node)}));
    ASSERT_TRUE(node->wait_for_peers(1));
    std::shared_ptr<Peer> held = newest_peer(*node);
    EXPECT_EQ(node->connection_limiter->count(loopback), 1u);

    const std::uint8_t too_long[4] = {0xff, 0xff, 0xff, 0xff};
    ASSERT_TRUE(fake->send_raw(too_long));
    ASSERT_TRUE(node->wait_for_line("disconnected"));
    ASSERT_TRUE(node->wait_for_peers(0));
    // Whoever still holds the peer holds the socket's write handle, and the slot with it.
    EXPECT_EQ(node->connection_limiter->count(loopback), 1u);
    held.reset();
    EXPECT_TRUE(wait_until([&] { return node->connection_limiter->count(loopback) == 0; }));
}

// A frame header announcing `length` bytes, and that many bytes (not a message).
Bytes raw_frame(std::uint32_t length) {
    Bytes bytes(4 + std::size_t{length}, 0xee);
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return bytes;
}

TEST(FrameMemory, AReaderWaitsForRoomAndGivesItBack) {
    constexpr std::uint64_t kLimit = 256 * 1024;
    const Bytes bytes = raw_frame(200 * 1024);
    {
        // Full: the reader waits until its connection stops.
        FrameMemory memory(kLimit);
        ASSERT_TRUE(memory.take(kLimit, 1s, {}));
        std::stop_source stop;
        auto read = std::async(std::launch::async, [&] {
            MemoryReader reader(bytes);
            return read_frame(reader, kReaderLoopFrameLimit, memory, stop.get_token());
        });
        stop.request_stop();
        const auto frame = read.get();
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().message(), "too many large messages are being read at once");
        EXPECT_EQ(memory.held(), kLimit);
    }
    {
        // Room given back by another reader lets the waiting one go on; all of it comes back.
        FrameMemory memory(kLimit);
        ASSERT_TRUE(memory.take(kLimit - 1000, 1s, {}));
        auto read = std::async(std::launch::async, [&] {
            MemoryReader reader(bytes);
            return read_frame(reader, kReaderLoopFrameLimit, memory, {});
        });
        memory.give_back(kLimit - 1000);
        const auto frame = read.get();
        ASSERT_FALSE(frame);  // the bytes are no message
        EXPECT_NE(frame.error().message(), "too many large messages are being read at once");
        EXPECT_EQ(memory.held(), 0u);
    }
}

TEST(AnnouncementBudget, HalfThePeersBudgetAtOnceThenTheNewestAsTheBudgetAllows) {
    Peer peer;
    const Clock::Instant start{};
    auto frame = [](std::uint8_t n) { return std::make_shared<const Bytes>(Bytes{n}); };
    peer.announcements.lock()->budget = new_announcement_budget(start);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(take_announcement_turn(peer, frame(1), start)) << i;
    EXPECT_FALSE(take_announcement_turn(peer, frame(2), start));
    EXPECT_FALSE(take_announcement_turn(peer, frame(3), start + 500ms));
    EXPECT_EQ(*peer.announcements.lock()->held, Bytes{3});
    // One a second comes back: the next block goes, and nothing older is held any more.
    EXPECT_TRUE(take_announcement_turn(peer, frame(4), start + 1s));
    EXPECT_FALSE(peer.announcements.lock()->held);

    // Whatever the pace, the peer's own budget never runs dry.
    RateLimits receiver = new_peer_rate_limits(start);
    Peer sender;
    sender.announcements.lock()->budget = new_announcement_budget(start);
    for (int ms = 0; ms < 60000; ms += 50) {
        const Clock::Instant now = start + std::chrono::milliseconds(ms);
        if (!take_announcement_turn(sender, frame(5), now)) continue;
        const KindVerdict verdict =
            charge_message_kind(receiver, Message{NewBlock{}}, now + std::chrono::milliseconds(ms % 7));
        EXPECT_EQ(verdict.action, KindVerdict::Action::handle) << ms;
    }
}

}  // namespace
}  // namespace vorlen::p2p
