// LAN discovery: a 19-byte UDP broadcast once a minute on the network's discovery port, and a
// dial to a node heard on the local network while there is room for a local peer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "net/socket.hpp"
#include "p2p/peer_layer.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/network.hpp"

namespace vorlen::p2p {

inline constexpr std::size_t kLanAnnouncementSize = 19;
inline constexpr std::chrono::seconds kLanAnnounceEvery{60};
inline constexpr std::chrono::seconds kLanAttemptMemory{60};
inline constexpr std::size_t kLanAddressesTriedLimit = 64;
// Outbound LAN peers plus discovery's own attempts of the last minute.
inline constexpr std::size_t kLanPeerTarget = 2;

// "VRLLAN01", the network byte, the TCP listen port and the discovery nonce, both big-endian.
struct LanAnnouncement {
    std::uint8_t network = 0;
    std::uint16_t port = 0;
    std::uint64_t nonce = 0;

    std::array<std::uint8_t, kLanAnnouncementSize> encode() const;
    // Exactly 19 bytes with the magic; the fields are not judged.
    static std::optional<LanAnnouncement> decode(ByteSpan datagram);
};

// The network's peer-to-peer port (p2p_port).
std::uint16_t lan_discovery_port(Network network);

// Bound to 0.0.0.0 at the discovery port (or, when that is taken, a port the system picks),
// broadcast on, 1 s read time-out; none when any of it fails.
std::optional<UdpSocket> open_lan_socket(Network network);

// The candidate a datagram names: right size, magic, network and a port, not our own nonce, and
// a sender on the local network (its IP with the announced port). None otherwise.
std::optional<SocketAddress> lan_candidate(ByteSpan datagram, const SocketAddress& sender,
                                           Network network, std::uint64_t own_nonce);

using LanAddressesTried = std::map<SocketAddress, Clock::Instant>;
// Forgets entries a minute old; false when 64 remain or the candidate is among them, else
// remembers it.
bool lan_connect_allowed(LanAddressesTried& tried, const SocketAddress& candidate,
                         Clock::Instant now);

// Drops the stalled LAN peers recorded 600 s ago or earlier and returns the IPs that remain.
std::set<IpAddress> prune_stalled_peer_ips(PeerLayer& node);

// The discovery thread's own state.
struct LanDiscovery {
    Network network = Network::Main;
    std::uint64_t nonce = 0;
    std::array<std::uint8_t, kLanAnnouncementSize> announcement{};
    std::optional<Clock::Instant> last_sent;
    std::map<IpAddress, Clock::Instant> lan_attempts;
    LanAddressesTried lan_addresses_tried;
};

LanDiscovery new_lan_discovery(PeerLayer& node);
// One received datagram: the candidate dialled, or none when it was ignored.
std::optional<SocketAddress> lan_consider(PeerLayer& node, LanDiscovery& state, ByteSpan datagram,
                                          const SocketAddress& sender);

// Announces and listens until the layer stops.
void lan_discovery_loop(PeerLayer& node, UdpSocket& socket);
void lan_discovery_thread(PeerLayer& node, UdpSocket socket);
// Starts lan_discovery_thread on "p2p-lan"; false when the layer is stopping.
bool start_lan_discovery(PeerLayer& node, UdpSocket socket);

}  // namespace vorlen::p2p
