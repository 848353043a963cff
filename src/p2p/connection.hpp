// The life of one peer connection, inbound or outbound, on the thread that runs it: the greeting
// exchange and its checks, the registration of the peer, the reader loop with its rate limits,
// and the clean-up and final log line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/socket.hpp"
#include "p2p/p2p_wire.hpp"
#include "p2p/peer.hpp"
#include "p2p/peer_layer.hpp"
#include "util/error.hpp"

namespace vorlen::p2p {

inline constexpr std::size_t kInboundPerIpLimit = 4;
inline constexpr std::size_t kAutomaticOutboundLimit = 8;
inline constexpr std::size_t kAutomaticRouteLimit = 2;
inline constexpr std::chrono::seconds kBlockRequestTimeout{120};
inline constexpr std::chrono::seconds kStalledEntryLifetime{600};

// Before every read the socket's read time-out becomes the time left until the deadline; a zero
// option would mean no time-out at all, so no time left fails at once.
class DeadlineReader final : public ByteReader {
  public:
    DeadlineReader(TcpStream& stream, Clock& clock, Clock::Instant deadline)
        : stream_(stream), clock_(clock), deadline_(deadline) {}

    Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;

  private:
    TcpStream& stream_;
    Clock& clock_;
    Clock::Instant deadline_;
};

// A route's greeting hides the chain (height, work, pruned-below 0); an anonymous one hides both
// ports. The height is the number of blocks.
Hello build_hello(PeerLayer& node, bool anonymous, bool own_tx_route, std::uint64_t nonce);

// Two nodes that dial each other at once each see the other twice, once each way. Both ends keep
// the connection dialled by the node with the smaller nonce, so they keep the same one instead of
// each closing the one the other kept. A newcomer takes the place of the existing connection to
// the same node only when it is that connection, runs the other way, and the existing one is
// younger than `window` and from the same address: a nonce is no secret, and an older
// connection is no crossing dial.
bool newcomer_replaces(const Peer& existing, bool newcomer_outbound, std::uint64_t own_nonce,
                       const std::optional<IpAddress>& newcomer_ip, Clock::Instant now,
                       Clock::Duration window);

// Runs the connection until it is over. `remote` is the address the caller connected to or
// accepted from (it may differ from the socket's own); `name` the address text dialled through a
// proxy; `via_proxy` that the stream runs through SOCKS5; `keep_alive` lives as long as the last
// descriptor of the socket (the registered peer keeps it). A stop of the node's stop source shuts
// the stream down, and so does the end of the connection.
void handle_connection(PeerLayer& node, TcpStream stream, bool outbound,
                       std::optional<SocketAddress> remote, std::optional<std::string> name,
                       bool via_proxy, std::shared_ptr<const void> keep_alive = {});

// Reads and dispatches frames under the peer's rate limits until an error ends it; that error is
// the result. Ordinary peers are first asked for addresses, and synced from when they claim more
// work than our chain.
Error peer_reader_loop(PeerLayer& node, const std::shared_ptr<Peer>& peer, bool own_tx_route,
                       unsigned __int128 announced_work, TcpStream& stream);

}  // namespace vorlen::p2p
