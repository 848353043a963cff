// The peer layer's share of the node object: the peer map and the bookkeeping of connections,
// books and bans, with the hooks through which the node answers for its chain and messages.
// The node derives from it, so node code reads these fields as its own (`node.peers`).
//
// Lock order (ranks of util/guarded.hpp): `peers` is the peer table; under it only
// `seen_nonces`, `redundant_route_peers` or one peer's own lock may be taken, one at a time.
// Every other lock here is a leaf: nothing is taken while it is held. No network operation runs
// under any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/random_source.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "p2p/address_exchange.hpp"
#include "p2p/addrman.hpp"
#include "p2p/ban.hpp"
#include "p2p/p2p_wire.hpp"
#include "p2p/peer.hpp"
#include "p2p/peer_identity.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"
#include "util/network.hpp"
#include "util/thread.hpp"

namespace vorlen::p2p {

// The chain as the peer layer needs it, copied under the chain lock.
struct ChainFacts {
    Bytes32 genesis{};
    std::uint64_t length = 0;  // number of blocks
    unsigned __int128 cumulative_difficulty = 0;
    std::uint64_t pruned_below = 0;
    Network network = Network::Main;
};

// One outbound attempt in progress.
struct ConnectingEntry {
    Clock::Instant started{};
    bool route = false;      // through a SOCKS proxy as a route for own transactions
    bool automatic = false;  // chosen by the maintenance loop
    bool greeted = false;    // the greeting passed; set by the connection, not when it ends
};

// Socket time-outs; tests shorten them.
struct PeerTimings {
    Clock::Duration greeting = std::chrono::seconds(30);
    Clock::Duration idle_read = std::chrono::seconds(300);
    Clock::Duration write = std::chrono::seconds(30);
    Clock::Duration direct_connect = std::chrono::seconds(5);
    Clock::Duration proxy_connect = std::chrono::seconds(60);
    Clock::Duration collection = std::chrono::seconds(90);
    Clock::Duration probe = std::chrono::seconds(5);
    // One frame of an established connection may take this long plus its length at the rate.
    FramePace frame{};
};

using PeerMap = std::map<std::uint64_t, std::shared_ptr<Peer>>;

struct PeerLayerOptions {
    std::uint64_t own_nonce = 0;
    SocketAddress listen_address{};
    std::uint16_t wallet_port = 0;
    bool log_enabled = true;
    std::filesystem::path bans_path{};
    Network network = Network::Main;
    // None: the system clock and the operating system's randomness.
    std::shared_ptr<Clock> clock{};
    std::shared_ptr<RandomSource> random{};
    PeerTimings timings{};
    // Where enabled log lines go; none prints them with log_line_colored.
    LogSink printer{};
    // Lower-case onion or I2P hosts of this node itself, never dialled.
    std::set<std::string> seed_hidden_hosts{};
    // Name resolution for direct connections; none: system_resolve.
    Resolver resolve{};
};

inline constexpr std::size_t kSeenNoncesLimit = 4096;

class PeerLayer : public std::enable_shared_from_this<PeerLayer> {
  public:
    explicit PeerLayer(PeerLayerOptions options);
    PeerLayer(const PeerLayer&) = delete;
    PeerLayer& operator=(const PeerLayer&) = delete;
    virtual ~PeerLayer();

    // ---- Hooks the node implements
    virtual ChainFacts chain_facts() = 0;
    virtual Result<void> handle_message(const std::shared_ptr<Peer>& peer,
                                        const Message& message) = 0;
    virtual Result<void> sync_from_peer(const std::shared_ptr<Peer>& peer) = 0;

    // ---- Log lines, printed only while log_enabled
    void log(LogTopic topic, std::string_view text);
    void log_colored(LogTopic topic, const ConsoleText& text);

    std::size_t peer_count();

    // ---- Queries of the peer map, run by callers that hold `peers`
    // The peer greeted with this nonce over this kind of path, or null.
    static std::shared_ptr<Peer> find_peer_with_nonce(const PeerMap& peers, bool anonymous,
                                                      std::uint64_t nonce);
    // IPv4-mapped addresses compare as their IPv4 form.
    static std::size_t count_inbound_at_ip(const PeerMap& peers, const IpAddress& ip);
    static std::size_t count_outbound_kind(const PeerMap& peers, bool own_tx_route);
    static std::vector<std::shared_ptr<Peer>> route_peers_with_nonce(const PeerMap& peers,
                                                                     std::uint64_t nonce);

    // An outbound connection reached this node itself.
    void remember_own_address(const std::optional<SocketAddress>& address,
                              const std::optional<std::string>& text);
    // Stamps a node reached directly; the oldest stamp goes beyond 4096 nodes. Runs with `peers`
    // held by the greeting, which is allowed by the lock order.
    void remember_direct_node(std::uint64_t nonce);
    // The route book for a route, else the main book, locked.
    Guarded<AddrMan>::Lock select_address_book(bool route);

    // Asks every thread of `threads` to stop and returns once all have ended. For tests.
    void stop_peer_layer();

    // A label lookup: whether the address came from the configured peers.
    PeerLabel label_for(bool outbound, const std::optional<std::string>& name,
                        const std::optional<SocketAddress>& address);

    // ---- Fields
    Guarded<PeerMap> peers{"peers", LockRank::peer_table};
    // The frames that every connection's reader is reading.
    FrameMemory frame_memory{kFrameMemoryLimit};
    std::atomic<std::uint64_t> next_peer_id{0};
    std::atomic<std::uint64_t> change_counter{0};
    std::atomic<bool> has_connected{false};
    const std::uint64_t own_nonce;
    NonceRegistry nonces;
    AddressPairRegistry address_pairs;
    Guarded<std::map<std::uint64_t, Clock::Instant>> seen_nonces{"seen_nonces", LockRank::leaf};
    Guarded<std::set<std::uint64_t>> redundant_route_peers{"redundant_route_peers", LockRank::leaf};
    Guarded<std::set<std::string>> redundant_route_texts{"redundant_route_texts", LockRank::leaf};
    Guarded<std::set<std::string>> self_route_texts{"self_route_texts", LockRank::leaf};
    Guarded<std::set<SocketAddress>> self_addresses{"self_addresses", LockRank::leaf};
    Guarded<std::set<SocketAddress>> configured_socket_addresses{"configured_socket_addresses",
                                                                 LockRank::leaf};
    // Configured addresses skipped for a ban and said so, once per start.
    Guarded<std::set<SocketAddress>> reported_banned_addresses{"reported_banned_addresses",
                                                               LockRank::leaf};
    Guarded<std::map<SocketAddress, ConnectingEntry>> pending_outbound{"pending_outbound",
                                                                       LockRank::leaf};
    // Address texts being resolved or dialled through a proxy, until their thread ends.
    Guarded<std::set<std::string>> dialling_texts{"dialling_texts", LockRank::leaf};
    Guarded<ProbeState> address_probes{"address_probes", LockRank::leaf};
    Guarded<std::map<IpAddress, Clock::Instant>> stalled_peer_ips{"stalled_peer_ips",
                                                                  LockRank::leaf};
    Guarded<AddrMan> main_book;
    Guarded<AddrMan> learned_book;
    Guarded<BanList> ban_list{"ban_list", LockRank::leaf};
    // Live inbound connections per IP and in total, shared with every connection it admitted.
    const std::shared_ptr<IpConnectionLimiter> connection_limiter =
        std::make_shared<IpConnectionLimiter>();
    const SocketAddress listen_address;
    const std::uint16_t wallet_port;
    const bool log_enabled;
    const std::filesystem::path bans_path;
    // Fixed at construction and read without a lock.
    const std::set<std::string> seed_hidden_hosts;
    const Resolver resolve;

  private:
    std::shared_ptr<Clock> clock_owner_;
    std::shared_ptr<RandomSource> random_owner_;
    LogSink printer_;

  public:
    Clock& clock;
    RandomSource& random;
    const PeerTimings timings;
    std::stop_source stop_source;
    ThreadSet threads{stop_source};
};

}  // namespace vorlen::p2p
