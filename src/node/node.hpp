// The running node: the peer layer's connections and books plus the chain, the relay state of
// transactions and the user's own payments, the clock check and the counters the window reads.
// Node start builds it once; every node thread and the window share it through shared_ptr, and
// node code reaches the peer layer's fields as its own (`node.peers`).
//
// Lock order, outer first (ranks of util/guarded.hpp):
//   outside < saved_unsent < chain < peers < relay < a peer's own locks < leaf
// so these pairs may nest, in this order only: saved_unsent then relay, chain then relay, peers
// then relay, peers then a peer's lock. Every other node lock (clock_check, held_warning_at,
// announce_times, sender_wake and the sets) is a leaf: nothing is taken while one is held.
// Nothing is sent to a peer while a node lock is held, apart from the peer's own write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/chain.hpp"
#include "crypto/hash.hpp"
#include "ledger/ids.hpp"
#include "net/socket.hpp"
#include "node/relay_state.hpp"
#include "p2p/p2p_wire.hpp"
#include "p2p/peer.hpp"
#include "p2p/peer_identity.hpp"
#include "p2p/peer_layer.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace vorlen {

// An accepted block's time stamp and when it arrived here.
struct ClockSample {
    std::uint64_t timestamp = 0;
    Clock::Instant arrived{};
};

// A block refused as too far in the future, sent by an outbound peer.
struct FutureReport {
    std::uint64_t peer_id = 0;
    Clock::Instant arrived{};
};

// What the node keeps to judge whether this computer's clock is wrong.
struct ClockCheck {
    static constexpr std::size_t kMaxSamples = 9;
    std::deque<ClockSample> samples;  // oldest first
    std::optional<Clock::Instant> last_warning;
    std::map<Hash32, FutureReport> future_reports;  // by block id
};

enum class ClockVerdict : std::uint8_t {
    Behind = 0,  // this computer's clock is behind the network
    Ahead = 1,
    None = 2,
};

// A wake-up for one waiting thread. A notify that comes before the wait is kept, so it is never
// lost; a wait also ends when its stop token is triggered. Its lock is a node leaf lock.
class WakeSignal {
  public:
    void notify();
    // True when a notify ended the wait (it is consumed); false after the time-out or a stop.
    bool wait_for(Clock::Duration timeout, std::stop_token stop);

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool pending_ = false;  // guarded by mutex_
};

// Turns at the chain lock. A mutex goes to whichever thread runs first when it is let go, which
// is mostly the thread that let it go: block acceptance, taking it once per block, would keep it
// from a status query for as long as a sync runs. Every waiter says so here, and a thread that
// takes the lock again and again lets the waiters in first.
class ChainTurns {
  public:
    // Around the wait for the lock.
    void waiting();
    void entered();
    // Returns once no thread waits for the chain lock, or after `limit`.
    void let_waiters_in(Clock::Duration limit);

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t waiting_ = 0;  // guarded by mutex_
};

// The longest a block waits for the threads queued at the chain lock.
inline constexpr std::chrono::milliseconds kChainTurnLimit{100};

// Everything node start works out before the node exists.
struct NodeInit {
    Chain chain;
    std::filesystem::path peers_path{};
    std::filesystem::path unsent_path{};
    std::vector<std::string> seed_texts{};
    std::vector<std::string> configured_texts{};
    std::vector<UnsentEntry> saved_unsent{};
    IdSet unsent{};
    IdSet left{};
    std::vector<Hash32> returned_ids{};  // announced again early: their times start at 0
    bool solo_first_connection = false;
    bool unsent_kept_as_found = false;
};

// What a peer gave this node that it took: stamped on the peer, so that useful peers keep
// their inbound slots.
enum class UsefulKind : std::uint8_t { Block, Transaction };

class Node final : public p2p::PeerLayer {
  public:
    Node(p2p::PeerLayerOptions layer, NodeInit init);
    ~Node() override;

    // ---- Hooks of the peer layer
    p2p::ChainFacts chain_facts() override;
    Result<void> handle_message(const std::shared_ptr<p2p::Peer>& peer,
                                const p2p::Message& message) override;
    Result<void> sync_from_peer(const std::shared_ptr<p2p::Peer>& peer) override;

    // ---- Status queries; each takes the locks it needs one after another and copies
    // The ordinary peers own payments may leave through: those this node chose.
    std::size_t count_outbound_peers();
    std::size_t count_ordinary_peers();
    std::size_t count_route_peers();
    std::size_t count_synced_peers();
    std::uint64_t blocks_behind();
    // The peers, inbound ones too, that announce a longer chain with more work than this one's.
    std::size_t count_peers_ahead();
    ClockVerdict clock_warning();
    bool own_tx_waiting(const Hash32& id);
    bool own_tx_waits_for_route(const Hash32& id);
    bool own_tx_given_up(const Hash32& id);
    // The longest wait of a payment held back for a route / of one that needs no route.
    std::optional<Clock::Duration> own_payment_wait();
    std::optional<Clock::Duration> no_tor_payment_wait();
    // The unsent list's path while it cannot be saved and own payments therefore stay here.
    std::optional<std::filesystem::path> unsent_list_path_if_unsaved();
    std::pair<std::uint64_t, std::uint64_t> mining_counts();
    bool is_mining();
    // Why mining last stopped by itself (a refused thread count, a mining thread that ended by an
    // error); none once mining starts again.
    std::optional<std::string> mining_stopped_reason();
    std::uint64_t route_candidate_count();
    std::vector<SocketAddress> peer_wallet_interfaces();
    // Number of main-chain blocks. (The miner statistics are the public `miner_stats`.)
    std::uint64_t chain_length();

    // ---- Block and transaction handling
    // Stamps the peer, when it is still connected, with the current Unix time.
    void mark_peer_useful(std::uint64_t peer_id, UsefulKind kind);
    // 25 points, or nothing when the error says nothing about the sender.
    void penalize_bad_block(const std::shared_ptr<p2p::Peer>& peer, const Error& error);
    // 10 points, or nothing when only the pool was full.
    void penalize_bad_transaction(const std::shared_ptr<p2p::Peer>& peer, const Error& error);

    // ---- Fields
    const Network network;
    const std::filesystem::path peers_path;
    const std::filesystem::path unsent_path;
    const std::vector<std::string> seed_texts;
    const std::vector<std::string> configured_texts;
    Guarded<Chain> chain;
    // Taken through lock_chain and lock_chain_after_waiters only.
    ChainTurns chain_turns;
    Guarded<std::vector<UnsentEntry>> saved_unsent;
    // The mining workers' hash counter.
    const std::shared_ptr<std::atomic<std::uint64_t>> miner_stats =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // How many route candidates the maintenance loop last picked; route_candidate_count() reads
    // it (a field cannot share the query's name).
    std::atomic<std::uint64_t> route_candidates{0};
    Guarded<RelayState> relay{"relay", LockRank::relay};
    // Set once, by the maintenance loop's first tick.
    Guarded<std::optional<Clock::Instant>> route_reference_time{"route_reference_time",
                                                                LockRank::leaf};
    std::atomic<std::uint64_t> mined_accepted{0};
    std::atomic<std::uint64_t> mined_rejected{0};
    std::atomic<std::uint64_t> mined_reward{0};
    Guarded<ClockCheck> clock_check{"clock_check", LockRank::leaf};
    Guarded<std::optional<Clock::Instant>> held_warning_at{"held_warning_at", LockRank::leaf};
    WakeSignal sender_wake;
    // Unix seconds of each transaction's last public announcement.
    Guarded<TxIdMap<std::uint64_t>> announce_times{"announce_times", LockRank::leaf};
    const bool solo_first_connection;
    // A damaged unsent list that could not be moved aside: it is never overwritten this run, so
    // every write of the list fails and own payments stay here.
    const bool unsent_kept_as_found;
    std::atomic<bool> unsent_unsaved{false};
    std::atomic<bool> mining_on{false};
    Guarded<std::optional<std::string>> mining_stop_reason{"mining_stop_reason", LockRank::leaf};
    // Makes the mining loop's RandomX caches and machines; node start may put a stand-in here
    // before any thread runs.
    std::shared_ptr<const PowEngine> mining_engine = default_pow_engine();

  private:
    // The own nonce stays registered for the node's life.
    p2p::NonceRegistry::Guard own_nonce_guard_;
};

}  // namespace vorlen
