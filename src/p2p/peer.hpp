// One registered connection to another node: its greeting data, flags, sync state, rate limits
// and the write handle through which every thread sends to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "net/socket.hpp"
#include "p2p/p2p_wire.hpp"
#include "p2p/peer_identity.hpp"
#include "p2p/rate_limits.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace vorlen::p2p {

// What the peer claimed about its chain, and the state of our block requests to it.
struct PeerSync {
    std::optional<Clock::Instant> requested_at;  // oldest unanswered block request
    unsigned __int128 cumulative_difficulty = 0;
    std::uint64_t height = 0;  // number of blocks
    // An outbound connection to a LAN address; never cleared.
    bool lan = false;
    // An outbound direct LAN peer whose blocks have not yet proven its claim; block handling
    // clears it.
    bool unproven = false;

    // A LAN peer that claimed more work than `work` and left a block request unanswered for
    // longer than `timeout`.
    bool is_stalled(unsigned __int128 work, Clock::Instant now, Clock::Duration timeout) const {
        return lan && cumulative_difficulty > work && requested_at.has_value() &&
               now - *requested_at > timeout;
    }
};

// The public broadcast of transactions to this peer, oldest first; kept by the relay.
struct FluffQueue {
    std::deque<std::pair<Bytes32, std::shared_ptr<const Bytes>>> queue;
    std::set<Bytes32> queued_ids;  // the ids in `queue`
    std::optional<Clock::Instant> flush_at;
    std::optional<Clock::Instant> not_before;
    // A writer thread is sending a batch; the next one waits in `queue` until it is done.
    bool writing = false;
};

// The NewBlock frames this node sends the peer, paced so that they never exceed the peer's own
// budget for them.
struct Announcements {
    // Full at first.
    TokenBucket budget{kAnnouncementBurst, kAnnouncementRate, kAnnouncementBurst, {}};
    // The newest block announced while the budget was spent; it goes once the budget allows,
    // and the peer fetches the blocks before it by block sync.
    std::shared_ptr<const Bytes> held;
};

// Node code elsewhere names four of these fields differently; they are the same fields:
//   own_route            -> anonymous
//   dedicated_route      -> own_tx_route
//   greeting_nonce       -> nonce
//   outstanding_requests -> outstanding_block_requests
//
// Built by the connection's thread before anybody else sees it; the plain fields never change
// afterwards. Lock order: each of the Guarded members has the peer rank, so none nests in another
// and none is taken while another peer's is held.
struct Peer {
    std::uint64_t id = 0;
    bool outbound = false;
    // Through a SOCKS5 proxy, or inbound from loopback while a general or I2P proxy is set.
    bool anonymous = false;
    // Outbound, anonymous and no general proxy: a Tor or I2P route that may carry our own
    // transactions. It never receives broadcasts.
    bool own_tx_route = false;
    std::uint64_t nonce = 0;  // from the peer's Hello
    Clock::Instant connected_at{};
    std::optional<IpAddress> connection_ip;
    std::optional<SocketAddress> announced_address;
    PeerLabel label = PeerLabel::text("");
    std::uint16_t wallet_port = 0;
    std::uint64_t pruned_below = 0;
    // The time one whole frame may take to write; a frame not written by then ends the
    // connection. Zero: no bound (only for peers built by hand).
    Clock::Duration frame_deadline = std::chrono::seconds(30);
    // Whatever must live as long as the socket, such as the listener's slot of an inbound
    // connection: it goes with the last holder of the peer, which closes the last descriptor.
    std::shared_ptr<const void> keep_alive;

    // An inbound connection from a node that this node dialled too (an ordinary dial, not a
    // route): the crossing rule kept this connection in place of ours, or our dial found it
    // already here. Own payments leave through it as through one we dialled.
    std::atomic<bool> we_dialled{false};

    std::atomic<std::uint32_t> outstanding_block_requests{0};
    std::atomic<bool> addresses_requested{false};
    // Unix seconds of the last block and transaction accepted from this peer, 0 before any.
    std::atomic<std::uint64_t> last_block_at{0};
    std::atomic<std::uint64_t> last_tx_at{0};

    Guarded<PeerSync> sync{"peer sync", LockRank::peer};
    Guarded<RateLimits> rate_limits{"peer rate limits", LockRank::peer};
    Guarded<TcpStream> writer{"peer writer", LockRank::peer};
    // The relay's "send_queue" lock.
    Guarded<FluffQueue> fluff{"peer fluff queue", LockRank::peer};
    Guarded<Announcements> announcements{"peer announcements", LockRank::peer};

    // Dialled by this node, or by the far end while this node dialled it too.
    bool chosen_by_us() const { return outbound || we_dialled.load(); }

    // Writes the whole frame under the write lock, within `frame_deadline`. A frame that fails or
    // runs out of time shuts the socket down: the rest of it can never follow.
    Result<void> send_bytes(ByteSpan frame);
    Result<void> send_message(const Message& message);
    // Asks for the blocks after `locator`. The request is counted first, whatever happens to the
    // send; when the peer claims more work than `local_work`, the wait for it starts at `now`
    // unless one is running.
    Result<void> request_blocks(std::vector<Bytes32> locator, unsigned __int128 local_work,
                                Clock::Instant now);
    // Installs the write handle; from then on shut_down() reaches the socket.
    void set_writer(TcpStream stream);
    // Shuts the socket down in both directions; the connection's reader then fails and its thread
    // removes the peer, and a write in progress fails at once. It waits for no lock, so a slow
    // writer cannot hold it up. Errors are ignored: the socket may be shut down already.
    void shut_down();

  private:
    // The descriptor set_writer() installed, which stays open as long as the peer lives; -1 for
    // a handle put into `writer` directly.
    std::atomic<int> socket_fd_{-1};
};

}  // namespace vorlen::p2p
