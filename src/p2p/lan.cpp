/*
 * Finds other nodes on the local network by broadcasting a small announcement and listening for
 * theirs. One thread runs lan_discovery_loop, which alternates between sending when a minute has
 * passed and waiting briefly for a datagram. Each datagram goes to lan_consider, which decodes it,
 * checks it against bans, current peers and recent attempts, and hands a survivor to
 * connect_to_address. LanDiscovery belongs to that thread and needs no lock, while the peer table
 * and the stalled IPs are shared and locked for each use.
 */
#include "p2p/lan.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "p2p/ban.hpp"
#include "p2p/connection.hpp"
#include "p2p/listener.hpp"
#include "p2p/outbound.hpp"
#include "p2p/peer_identity.hpp"
#include "net/proxy.hpp"

namespace vorlen::p2p {
namespace {

constexpr std::array<std::uint8_t, 8> kLanMagic = {'V', 'R', 'L', 'L', 'A', 'N', '0', '1'};
// Larger than an announcement on purpose: a datagram cut off at 64 bytes still differs from 19, so
// decode refuses it instead of reading its first 19 bytes as valid.
constexpr std::size_t kLanReceiveBuffer = 64;

}  // namespace

std::array<std::uint8_t, kLanAnnouncementSize> LanAnnouncement::encode() const {
    std::array<std::uint8_t, kLanAnnouncementSize> bytes{};
    std::copy(kLanMagic.begin(), kLanMagic.end(), bytes.begin());
    bytes[8] = network;
    // High byte first: port 8080 is 0x1F90 and is written as 0x1F, 0x90.
    bytes[9] = static_cast<std::uint8_t>(port >> 8);
    bytes[10] = static_cast<std::uint8_t>(port);
    // The shift runs from 56 down to 0, so the nonce fills bytes 11 to 18, the last of the 19.
    for (int i = 0; i < 8; ++i) bytes[11 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    return bytes;
}

std::optional<LanAnnouncement> LanAnnouncement::decode(ByteSpan datagram) {
    // The size check has to come first, since the comparison and the indexing below read up to
    // byte 18 without further tests.
    if (datagram.size() != kLanAnnouncementSize) return std::nullopt;
    if (!std::equal(kLanMagic.begin(), kLanMagic.end(), datagram.begin())) return std::nullopt;
    LanAnnouncement announcement;
    announcement.network = datagram[8];
    announcement.port = static_cast<std::uint16_t>((datagram[9] << 8) | datagram[10]);
    for (int i = 0; i < 8; ++i) announcement.nonce = (announcement.nonce << 8) | datagram[11 + i];
    return announcement;
}

std::uint16_t lan_discovery_port(Network network) { return p2p_port(network); }

std::optional<UdpSocket> open_lan_socket(Network network) {
    // Announcements are sent to the discovery port, so only a socket bound there hears them. On
    // the fallback port the node can still announce itself to others.
    auto socket = UdpSocket::bind(SocketAddress(IpAddress(), lan_discovery_port(network)));
    if (!socket) socket = UdpSocket::bind(SocketAddress(IpAddress(), 0));
    if (!socket) return std::nullopt;
    if (!socket->set_broadcast(true)) return std::nullopt;
    // The time-out bounds each wait in lan_discovery_loop, which can then notice a stop or a due
    // announcement even when the network is silent.
    if (!socket->set_read_timeout(std::chrono::seconds(1))) return std::nullopt;
    return std::move(*socket);
}

std::optional<SocketAddress> lan_candidate(ByteSpan datagram, const SocketAddress& sender,
                                           Network network, std::uint64_t own_nonce) {
    const auto announcement = LanAnnouncement::decode(datagram);
    if (!announcement) return std::nullopt;
    if (announcement->network != static_cast<std::uint8_t>(network)) return std::nullopt;
    // A broadcast can come back to its sender, and the nonce is how a node recognises its own.
    // Port 0 cannot be dialled.
    if (announcement->port == 0 || announcement->nonce == own_nonce) return std::nullopt;
    if (!is_lan_ip(sender.ip())) return std::nullopt;
    // The IP comes from the datagram's sender and only the port from its content, so an
    // announcement cannot point this node at another host.
    return SocketAddress(sender.ip(), announcement->port);
}

bool lan_connect_allowed(LanAddressesTried& tried, const SocketAddress& candidate,
                         Clock::Instant now) {
    // Old entries go before the limit is checked, so a full table opens up again as its entries
    // turn 60 s old. A refused candidate is not recorded, and its repeats do not prolong its own
    // wait.
    std::erase_if(tried, [&](const auto& item) { return now - item.second >= kLanAttemptMemory; });
    if (tried.size() >= kLanAddressesTriedLimit || tried.contains(candidate)) return false;
    tried.emplace(candidate, now);
    return true;
}

std::set<IpAddress> prune_stalled_peer_ips(PeerLayer& node) {
    const Clock::Instant now = node.clock.now();
    std::set<IpAddress> left;
    auto stalled = node.stalled_peer_ips.lock();
    std::erase_if(*stalled,
                  [&](const auto& item) { return now - item.second >= kStalledEntryLifetime; });
    // The IPs are copied out so that the caller can search them after the lock is released.
    for (const auto& [ip, at] : *stalled) left.insert(ip);
    return left;
}

LanDiscovery new_lan_discovery(PeerLayer& node) {
    LanDiscovery state;
    state.network = node.chain_facts().network;
    state.nonce = node.random();
    // Nonce, port and network stay the same for the life of the thread, so the datagram is encoded
    // once and sent again unchanged.
    state.announcement =
        LanAnnouncement{static_cast<std::uint8_t>(state.network), node.listen_address.port(),
                        state.nonce}
            .encode();
    return state;
}

std::optional<SocketAddress> lan_consider(PeerLayer& node, LanDiscovery& state, ByteSpan datagram,
                                          const SocketAddress& sender) {
    const auto candidate = lan_candidate(datagram, sender, state.network, state.nonce);
    if (!candidate) return std::nullopt;
    const IpAddress& ip = sender.ip();
    if (is_banned(node.ban_list, ip, node.clock.unix_now(), proxy_settings())) return std::nullopt;

    bool connected = false;
    std::size_t lan_peers = 0;
    {
        // One lock covers the search and the count, so both see the same table. It is released
        // before connect_to_address, which locks the table itself.
        auto peers = node.peers.lock();
        for (const auto& [id, peer] : *peers)
            if (peer->announced_address == *candidate || peer->connection_ip == ip)
                connected = true;
        lan_peers = count_outbound_lan_peers(*peers);
    }
    const Clock::Instant now = node.clock.now();
    std::erase_if(state.lan_attempts,
                  [&](const auto& item) { return now - item.second >= kLanAttemptMemory; });
    if (prune_stalled_peer_ips(node).contains(ip) || connected) return std::nullopt;
    // One LAN peer and one recent attempt already make 2 and end it here. A dial that succeeded
    // counts both as a peer and as an attempt until the attempt is 60 s old, so the next dial
    // waits that long.
    if (state.lan_attempts.contains(ip) ||
        lan_peers + state.lan_attempts.size() >= kLanPeerTarget)
        return std::nullopt;
    // This check records the candidate when it passes, so it comes last: a datagram refused for
    // another reason uses up none of the 64 entries.
    if (!lan_connect_allowed(state.lan_addresses_tried, *candidate, now)) return std::nullopt;
    state.lan_attempts.emplace(ip, now);

    node.has_connected.store(true);
    node.change_counter.fetch_add(1);
    node.log(LogTopic::Net, fmt::format("found {} on the local network", *candidate));
    // The dial runs on a thread of its own, so a slow connect does not hold up listening.
    connect_to_address(node, *candidate, std::nullopt, false);
    return candidate;
}

void lan_discovery_loop(PeerLayer& node, UdpSocket& socket) {
    const std::stop_token stop = node.stop_source.get_token();
    LanDiscovery state = new_lan_discovery(node);
    const SocketAddress broadcast(IpAddress::v4(255, 255, 255, 255),
                                  lan_discovery_port(state.network));
    std::array<std::uint8_t, kLanReceiveBuffer> buffer{};
    while (!stop.stop_requested()) {
        const Clock::Instant now = node.clock.now();
        // An unset last_sent makes the first pass announce at once.
        if (!state.last_sent || now - *state.last_sent >= kLanAnnounceEvery) {
            (void)socket.send_to(state.announcement, broadcast);
            // Set whether or not the send worked, so a failing network is tried once a minute and
            // not on every pass.
            state.last_sent = now;
        }
        auto received = socket.receive_from(buffer);
        if (!received || !received->sender) continue;
        (void)lan_consider(node, state, ByteSpan(buffer.data(), received->size), *received->sender);
    }
}

void lan_discovery_thread(PeerLayer& node, UdpSocket socket) { lan_discovery_loop(node, socket); }

bool start_lan_discovery(PeerLayer& node, UdpSocket socket) {
    // The socket is boxed in a shared pointer so that the thread's closure stays copyable; the
    // thread then moves the socket out of the box.
    auto owned = std::make_shared<UdpSocket>(std::move(socket));
    return node.threads.spawn("p2p-lan", [&node, owned](std::stop_token) {
        lan_discovery_thread(node, std::move(*owned));
    });
}

}  // namespace vorlen::p2p
