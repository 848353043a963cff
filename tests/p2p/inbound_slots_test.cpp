#include "p2p/inbound_slots.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/proxy.hpp"
#include "support/addresses.hpp"

namespace vorlen::p2p {
namespace {

using test_support::ip;

// A peer map built by hand. Each peer's writer is one end of a socketpair; the test keeps the
// other, where an eviction shows as the end of the stream.
class SyntheticPeers {
  public:
    std::shared_ptr<Peer> add(std::uint64_t id, std::optional<IpAddress> address,
                              bool outbound = false) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        auto peer = std::make_shared<Peer>();
        peer->id = id;
        peer->outbound = outbound;
        peer->connection_ip = address;
        *peer->writer.lock() = TcpStream(ends[0]);
        far_.emplace(id, TcpStream(ends[1]));
        map.emplace(id, peer);
        return peer;
    }

    // The ids whose far end sees the end of the stream.
    std::set<std::uint64_t> evicted() {
        std::set<std::uint64_t> ids;
        for (auto& [id, far] : far_) {
            std::uint8_t byte = 0;
            if (::recv(far.native_handle(), &byte, 1, MSG_DONTWAIT) == 0) ids.insert(id);
        }
        return ids;
    }

    // What the connection does: the victim is out of the map, and is shut down after it.
    bool admit(const IpAddress& newcomer) {
        InboundAdmission admission = admit_inbound(map, newcomer);
        if (admission.evicted) {
            EXPECT_FALSE(map.contains(admission.evicted->id));
            admission.evicted->shut_down();
        }
        return admission.admitted;
    }

    // What the evicted peer's own thread would do.
    void remove(std::uint64_t id) {
        map.erase(id);
        far_.erase(id);
    }

    PeerMap map;

  private:
    std::map<std::uint64_t, TcpStream> far_;
};

// A public address in a /16 of its own for every id below 400.
IpAddress spread(std::uint64_t id) {
    return IpAddress::v4(static_cast<std::uint8_t>(30 + id / 200),
                         static_cast<std::uint8_t>(id % 200), 1, 1);
}

TEST(InboundSlots, SixtyThreePeersLeaveRoomSixtyFourMakeRoom) {
    SyntheticPeers peers;
    for (std::uint64_t id = 1; id <= 63; ++id) peers.add(id, spread(id));
    EXPECT_TRUE(peers.admit(ip("198.51.100.200")));
    EXPECT_TRUE(peers.evicted().empty());

    peers.add(64, spread(64));
    EXPECT_TRUE(peers.admit(ip("198.51.100.200")));
    const auto evicted = peers.evicted();
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_GT(*evicted.begin(), 8u);  // the eight oldest are protected
}

TEST(InboundSlots, AGroupWithEightInboundPeersTakesNoNinth) {
    SyntheticPeers peers;
    for (std::uint64_t id = 1; id <= 8; ++id)
        peers.add(id, IpAddress::v4(203, 0, 113, static_cast<std::uint8_t>(id)));
    EXPECT_FALSE(peers.admit(ip("203.0.200.50")));
    EXPECT_FALSE(peers.admit(ip("::ffff:203.0.200.50")));
    EXPECT_TRUE(peers.admit(ip("203.1.200.50")));
    EXPECT_TRUE(peers.evicted().empty());
}

TEST(InboundSlots, TheNewestMemberOfTheLargerGroupGoesBetweenEqualSizes) {
    // Ids 1-58 each in a group of their own (1-8 protected by age); A = 20.1/16 holds 60, 65, 70
    // and B = 20.2/16 holds 71, 73, 75.
    SyntheticPeers peers;
    for (std::uint64_t id = 1; id <= 58; ++id) peers.add(id, spread(id));
    for (std::uint64_t id : {60, 65, 70})
        peers.add(id, IpAddress::v4(20, 1, 0, static_cast<std::uint8_t>(id)));
    for (std::uint64_t id : {71, 73, 75})
        peers.add(id, IpAddress::v4(20, 2, 0, static_cast<std::uint8_t>(id)));
    ASSERT_EQ(peers.map.size(), 64u);
    EXPECT_TRUE(peers.admit(ip("198.51.100.200")));
    EXPECT_EQ(peers.evicted(), std::set<std::uint64_t>{75});
}

TEST(InboundSlots, EachClassFillsAndEvictsOnlyItsOwnSlots) {
    SyntheticPeers peers;
    std::set<std::uint64_t> loopback_ids;
    for (std::uint64_t id = 1; id <= 24; ++id) {
        peers.add(id, id % 2 ? ip("127.0.0.1") : ip("::1"));
        loopback_ids.insert(id);
    }
    for (std::uint64_t id = 25; id <= 88; ++id) peers.add(id, spread(id));

    EXPECT_TRUE(peers.admit(ip("127.0.0.9")));
    auto evicted = peers.evicted();
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_TRUE(loopback_ids.contains(*evicted.begin()));
    peers.remove(*evicted.begin());
    peers.add(100, ip("127.0.0.9"));

    EXPECT_TRUE(peers.admit(ip("198.51.100.200")));
    evicted = peers.evicted();
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_FALSE(loopback_ids.contains(*evicted.begin()));
    EXPECT_NE(*evicted.begin(), 100u);
}

TEST(InboundSlots, AMappedLoopbackNewcomerBelongsToTheOtherClass) {
    SyntheticPeers peers;
    for (std::uint64_t id = 1; id <= 24; ++id) peers.add(id, ip("127.0.0.1"));
    EXPECT_TRUE(peers.admit(ip("::ffff:127.0.0.1")));
    EXPECT_TRUE(peers.evicted().empty());
    // The literal forms are loopback: the slots of that class are full.
    EXPECT_TRUE(peers.admit(ip("::1")));
    EXPECT_EQ(peers.evicted().size(), 1u);
}

TEST(InboundSlots, OutboundPeersAndPeersWithoutAnAddressNeverCount) {
    SyntheticPeers peers;
    std::uint64_t id = 1;
    for (; id <= 40; ++id) peers.add(id, spread(id), true);
    for (; id <= 80; ++id) peers.add(id, std::nullopt);
    for (; id <= 100; ++id) peers.add(id, ip("198.51.0.1"), true);  // one group, outbound
    for (; id <= 162; ++id) peers.add(id, spread(id));               // 62 inbound
    EXPECT_TRUE(peers.admit(ip("198.51.100.200")));
    EXPECT_TRUE(peers.evicted().empty());
    peers.add(id++, spread(163));
    peers.add(id++, spread(164));
    EXPECT_TRUE(peers.admit(ip("198.51.100.200")));
    const auto evicted = peers.evicted();
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_GT(*evicted.begin(), 100u);
}

TEST(InboundSlots, WhenEveryCandidateIsProtectedTheNewcomerIsRefused) {
    // Fewer candidates than protections can only happen to a shrunken list; the selection alone
    // shows it.
    std::vector<EvictionCandidate> candidates;
    for (std::uint64_t id = 1; id <= 8; ++id) candidates.push_back({Bytes{4, 1, 2}, id, 0, 0});
    EXPECT_EQ(eviction_victim(candidates), std::nullopt);
    candidates.push_back({Bytes{4, 1, 3}, 9, 0, 0});
    EXPECT_EQ(eviction_victim(candidates), 9u);
}

TEST(InboundSlots, EvictionOrder) {
    // 64 inbound peers, each in its own group, so that without protection the newest goes first.
    // Ids 59-64 took blocks at 10 … 60, ids 56-58 transactions.
    SyntheticPeers peers;
    for (std::uint64_t id = 1; id <= 64; ++id) {
        auto peer = peers.add(id, spread(id));
        if (id >= 59) peer->last_block_at = (id - 58) * 10;
        if (id >= 56 && id <= 58) peer->last_tx_at = 1000 + id;
    }
    ASSERT_TRUE(peers.admit(ip("198.51.100.200")));
    EXPECT_EQ(peers.evicted(), std::set<std::uint64_t>{60});  // last_block_at 20 is not protected

    // The order of the rest (60 is out of the map already): stamps 60, 50, 40, 30 (ids 64-61),
    // the three transaction peers and the eight oldest are never chosen; everybody else goes
    // newest first.
    auto candidates = eviction_candidates(inbound_peers_of_class(peers.map, false), false);
    std::vector<std::uint64_t> order;
    while (auto victim = eviction_victim(candidates)) {
        order.push_back(*victim);
        std::erase_if(candidates, [&](const auto& c) { return c.peer_id == *victim; });
    }
    std::vector<std::uint64_t> expected = {59};
    for (std::uint64_t id = 55; id >= 9; --id) expected.push_back(id);
    EXPECT_EQ(order, expected);
    std::set<std::uint64_t> left;
    for (const auto& c : candidates) left.insert(c.peer_id);
    EXPECT_EQ(left, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 56, 57, 58, 61, 62, 63, 64}));

    // A block stamp that moves later protects its peer from then on.
    peers.map.at(59)->last_block_at = 70;
    candidates = eviction_candidates(inbound_peers_of_class(peers.map, false), false);
    EXPECT_EQ(eviction_victim(candidates), 61u);  // 61 (30) lost its place to 59 (70)
    // The group rule comes after the protections: two peers of one group lose the newer one.
    candidates.push_back({address_group(ip("198.51.7.7")), 200, 0, 0});
    candidates.push_back({address_group(ip("198.51.7.8")), 150, 0, 0});
    EXPECT_EQ(eviction_victim(candidates), 200u);
}

}  // namespace
}  // namespace vorlen::p2p
