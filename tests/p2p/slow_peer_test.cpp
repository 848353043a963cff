// Peers that read slowly or stop reading, over real sockets on 127.0.0.1: a frame has one deadline,
// nobody waits for such a peer while holding the peer table, and a connection that ended takes
// no more bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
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
#include "support/hoarding_peer.hpp"
#include "support/peer_node.hpp"

namespace vorlen::p2p {
namespace {

using namespace std::chrono_literals;
using test_support::FakePeer;
using test_support::HoardingPeer;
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
    const auto far = std::chrono::steady_clock::now() + 60s;
    {
        // Full: the reader waits until its connection stops.
        FrameMemory memory(kLimit);
        auto holder = std::make_unique<FrameMemory::Claim>(memory, [] {});
        ASSERT_TRUE(holder->take(kLimit, far, {}));
        std::stop_source stop;
        auto read = std::async(std::launch::async, [&] {
            MemoryReader reader(bytes);
            return read_frame(reader, kReaderLoopFrameLimit,
                              FrameRules{memory, {}, {}, stop.get_token()});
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
        auto holder = std::make_unique<FrameMemory::Claim>(memory, [] {});
        ASSERT_TRUE(holder->take(kLimit - 1000, far, {}));
        auto read = std::async(std::launch::async, [&] {
            MemoryReader reader(bytes);
            return read_frame(reader, kReaderLoopFrameLimit, FrameRules{memory, {}, {}, {}});
        });
        holder.reset();
        const auto frame = read.get();
        ASSERT_FALSE(frame);  // the bytes are no message
        EXPECT_NE(frame.error().message(), "too many large messages are being read at once");
        EXPECT_EQ(memory.held(), 0u);
    }
}

TEST(FrameMemory, WhenRoomIsShortTheHolderSlowestForWhatItHoldsGivesWay) {
    // Two frames hold most of the room: one trickles a byte a second, the other comes fast.
    constexpr std::uint64_t kKiB = 1024;
    FrameMemory memory(1024 * kKiB);
    std::atomic<bool> slow_asked{false}, fast_asked{false};
    auto slow = std::make_unique<FrameMemory::Claim>(memory, [&] { slow_asked = true; });
    FrameMemory::Claim fast(memory, [&] { fast_asked = true; });
    const auto far = std::chrono::steady_clock::now() + 60s;
    ASSERT_TRUE(slow->take(600 * kKiB, far, {}));
    ASSERT_TRUE(fast.take(300 * kKiB, far, {}));
    // Their paces are measured over seconds of arrivals.
    for (int tick = 0; tick < 50; ++tick) {
        fast.arrived(64 * kKiB);
        if (tick % 20 == 0) slow->arrived(1);
        std::this_thread::sleep_for(50ms);
    }

    FrameMemory::Claim asking(memory, {});
    auto taken = std::async(std::launch::async, [&] { return asking.take(200 * kKiB, far, {}); });
    ASSERT_TRUE(wait_until([&] { return slow_asked.load(); }));
    EXPECT_TRUE(slow->gave_way());
    // Its reader ends the frame, and the room goes to the one that asked.
    slow.reset();
    EXPECT_TRUE(taken.get());
    EXPECT_FALSE(fast_asked.load());
    EXPECT_FALSE(fast.gave_way());
    EXPECT_EQ(memory.held(), 500 * kKiB);
}

// The largest frame a peer may send, half of it sent at once: the probe that held every byte of a
// node's frame memory with four connections, the most one address other than loopback may have.
constexpr std::uint32_t kHoardedFrame = kReaderLoopFrameLimit;
constexpr std::size_t kHoardedAtOnce = kReaderLoopFrameLimit / 2;
constexpr std::size_t kHoarders = 4;
constexpr std::uint64_t kHoarded = kHoarders * (kHoardedFrame - kFreeFrameRoom);

// Four hoarders from 127.0.0.1, registered, each with its frame's start sent and held.
std::vector<std::unique_ptr<HoardingPeer>> hoard(TestPeerNode& node) {
    const std::size_t before = node.peer_count();
    auto burst = std::make_shared<const Bytes>(kHoardedAtOnce, 0xee);
    std::vector<std::unique_ptr<HoardingPeer>> hoarders;
    for (std::size_t i = 0; i < kHoarders; ++i)
        hoarders.push_back(std::make_unique<HoardingPeer>(
            node.address(), FakePeer::hello_for(node),
            test_support::HoardingOptions{kHoardedFrame, kHoardedAtOnce}));
    EXPECT_TRUE(node.wait_for_peers(before + kHoarders));
    for (auto& hoarder : hoarders) hoarder->start(burst);
    EXPECT_TRUE(wait_until([&] { return node.frame_memory.held() == kHoarded; }, 60s))
        << node.frame_memory.held();
    return hoarders;
}

std::size_t count_closed(std::vector<std::unique_ptr<HoardingPeer>>& hoarders) {
    return static_cast<std::size_t>(std::count_if(hoarders.begin(), hoarders.end(),
                                                  [](auto& hoarder) { return hoarder->closed(); }));
}

// A peer that greets, answers the node's request for addresses and asks for addresses itself.
class HonestPeer {
  public:
    explicit HonestPeer(TestPeerNode& node) : peer_(FakePeer::dial(node.address())) {
        if (!peer_) throw std::runtime_error("the honest peer cannot dial");
        if (!peer_->send(Message{FakePeer::hello_for(node)}))
            throw std::runtime_error("the honest peer cannot greet");
    }
    FakePeer& peer() { return *peer_; }

    // The time from a GetPeers to the node's Peers, or none within `bound`.
    std::optional<std::chrono::steady_clock::duration> ask_for_peers(
        std::chrono::milliseconds bound) {
        const auto start = std::chrono::steady_clock::now();
        if (!peer_->send(Message{GetPeers{}})) return std::nullopt;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                start + bound - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto frame = peer_->read(left);
            if (!frame) return std::nullopt;
            if (std::holds_alternative<Peers>(frame->message.value))
                return std::chrono::steady_clock::now() - start;
            if (std::holds_alternative<GetPeers>(frame->message.value) &&
                !peer_->send(Message{Peers{}}))
                return std::nullopt;
        }
    }

  private:
    std::unique_ptr<FakePeer> peer_;
};

TEST(FrameMemory, FourHoardersOfOneAddressEndAtTheirDeadlineWhileHonestPeersAreAnswered) {
    // A frame may take 4 s here plus its length at 4 MiB a second: 20 s for a hoarded one.
    const FramePace pace{4s, 4u << 20};
    const Clock::Duration deadline = pace.deadline_for(kHoardedFrame);
    auto node = TestPeerNode::make({.timings = {.frame = pace}});
    HonestPeer early(*node);
    ASSERT_TRUE(node->wait_for_peers(1));
    auto hoarders = hoard(*node);
    // One honest peer greets while the hoarders hold all the room, the other came before.
    HonestPeer late(*node);
    ASSERT_TRUE(node->wait_for_peers(2 + kHoarders));

    const auto asked = [&](HonestPeer& honest, const char* who) {
        const auto took = honest.ask_for_peers(10s);
        ASSERT_TRUE(took) << who << " got no answer";
        EXPECT_LE(*took, 1s) << who;
    };
    asked(early, "the early peer");
    asked(late, "the late peer");
    // Once more when the hoarders have held the room for half their frames' time.
    std::this_thread::sleep_for(deadline / 2);
    ASSERT_EQ(count_closed(hoarders), 0u) << "a hoarder ended before its deadline";
    asked(early, "the early peer");
    asked(late, "the late peer");

    Clock::Duration longest{};
    for (auto& hoarder : hoarders) {
        ASSERT_TRUE(
            hoarder->wait_closed(std::chrono::ceil<std::chrono::milliseconds>(deadline) + 60s));
        const auto lifetime = *hoarder->lifetime();
        EXPECT_GE(lifetime, deadline);
        // With room for a loaded machine.
        EXPECT_LE(lifetime, deadline + 10s);
        longest = std::max<Clock::Duration>(longest, lifetime);
    }
    const auto in_ms = [](Clock::Duration d) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    RecordProperty("frame_deadline_ms", in_ms(deadline));
    RecordProperty("longest_hoarder_lifetime_ms", in_ms(longest));
    EXPECT_TRUE(node->wait_for_line("disconnected (message arrived too slowly)", kHoarders));
    EXPECT_TRUE(wait_until([&] { return node->frame_memory.held() == 0; }));
    EXPECT_TRUE(node->wait_for_peers(2));
}

TEST(FrameMemory, AHoarderGivesWayToTheLargeFrameOfAnHonestPeer) {
    // The hoarders' frames could take 17 minutes at the node's own pace.
    auto node = TestPeerNode::make();
    auto hoarders = hoard(*node);
    HonestPeer honest(*node);
    ASSERT_TRUE(node->wait_for_peers(1 + kHoarders));

    // A locator of 64 Ki ids: 2 MiB, far more than the room the hoarders left.
    GetBlocks request;
    request.ids.assign(65536, Bytes32{});
    ASSERT_TRUE(honest.peer().send(Message{request}));
    constexpr std::size_t kGetBlocksIndex = 1;
    EXPECT_TRUE(wait_until([&] { return node->received_count(kGetBlocksIndex) == 1; }, 20s));
    EXPECT_TRUE(wait_until([&] { return count_closed(hoarders) == 1; }));
    EXPECT_TRUE(
        node->wait_for_line("disconnected (too many large messages are being read at once)"));
    EXPECT_EQ(node->peer_count(), kHoarders);
    EXPECT_EQ(count_closed(hoarders), 1u);
    // The honest frame's room came back; the three left keep theirs until their deadline.
    EXPECT_TRUE(wait_until([&] { return node->frame_memory.held() == kHoarded / kHoarders * 3; }));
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
