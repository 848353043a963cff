/*
 * Builds the node from its loaded parts, forwards the peer layer's calls to the message and sync
 * code, and implements two small thread signals. WakeSignal keeps one pending flag, set by notify
 * and used up by a wait; ChainTurns counts threads between waiting and entered, so that
 * let_waiters_in can pause until none is left or a limit passes.
 */
#include "node/node.hpp"

#include <utility>

#include "node/block_sync.hpp"
#include "node/messages.hpp"
#include "node/status.hpp"

namespace vorlen {
namespace {

constexpr const char* kSenderWakeName = "sender_wake";

// Holds the wake signal's mutex as a ranked leaf lock, so test builds check its place in the
// order like every other node lock.
class RankedHold {
  public:
    explicit RankedHold(std::mutex& mutex) : id_(&mutex) {
        // Checked before the mutex is taken, so a wrong order shows up before it can block.
        lock_order::check(kSenderWakeName, LockRank::leaf);
        lock_ = std::unique_lock(mutex);
        lock_order::push(id_, kSenderWakeName, LockRank::leaf);
    }
    ~RankedHold() {
        lock_.unlock();
        lock_order::pop(id_);
    }
    RankedHold(const RankedHold&) = delete;
    RankedHold& operator=(const RankedHold&) = delete;

    std::unique_lock<std::mutex>& lock() { return lock_; }

  private:
    const void* id_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace

void WakeSignal::notify() {
    {
        RankedHold hold(mutex_);
        pending_ = true;
    }
    wake_.notify_all();
}

// A notify that came before the call is remembered and returns true at once; several of them
// collapse into one wake. Timeout or stop gives false unless the flag is set.
bool WakeSignal::wait_for(Clock::Duration timeout, std::stop_token stop) {
    RankedHold hold(mutex_);
    wake_.wait_for(hold.lock(), stop, timeout, [this] { return pending_; });
    if (!pending_) return false;
    pending_ = false;
    return true;
}

void ChainTurns::waiting() {
    std::lock_guard hold(mutex_);
    ++waiting_;
}

// Must follow a waiting() of the same thread, or the count no longer reaches 0 at the right time.
void ChainTurns::entered() {
    {
        std::lock_guard hold(mutex_);
        --waiting_;
    }
    wake_.notify_all();
}

// A caller still holding what the waiters want would just sit out the limit.
void ChainTurns::let_waiters_in(Clock::Duration limit) {
    std::unique_lock hold(mutex_);
    wake_.wait_for(hold, limit, [this] { return waiting_ == 0; });
}

// network is read from init.chain, which chain then takes by move, so it has to be declared, and
// thereby initialised, before chain.
Node::Node(p2p::PeerLayerOptions layer, NodeInit init)
    : PeerLayer(std::move(layer)),
      network(init.chain.network),
      peers_path(std::move(init.peers_path)),
      unsent_path(std::move(init.unsent_path)),
      seed_texts(std::move(init.seed_texts)),
      configured_texts(std::move(init.configured_texts)),
      chain("chain", LockRank::chain, std::move(init.chain)),
      saved_unsent("saved_unsent", LockRank::saved_unsent, std::move(init.saved_unsent)),
      solo_first_connection(init.solo_first_connection),
      unsent_kept_as_found(init.unsent_kept_as_found),
      own_nonce_guard_(nonces.register_nonce(own_nonce, false)) {
    // Pool times and the future-block check follow the node's clock, so tests can move both.
    lock_chain(*this)->clock = [this] { return clock.unix_now(); };
    {
        auto held = relay.lock();
        held->unsent = std::move(init.unsent);
        held->left = std::move(init.left);
    }
    auto times = announce_times.lock();
    for (const Hash32& id : init.returned_ids) (*times)[id] = 0;
}

Node::~Node() = default;

// One hold covers all the facts, so they describe the same tip. front() needs a chain with at
// least one block id.
p2p::ChainFacts Node::chain_facts() {
    auto held = lock_chain(*this);
    return p2p::ChainFacts{held->block_ids.front(), held->blocks.size(), held->total_work,
                           held->pruned_below, held->network};
}

Result<void> Node::handle_message(const std::shared_ptr<p2p::Peer>& peer,
                                  const p2p::Message& message) {
    // Qualified because the member of the same name hides the free function; sync_from_peer below
    // does the same.
    return vorlen::handle_message(*this, peer, message);
}

Result<void> Node::sync_from_peer(const std::shared_ptr<p2p::Peer>& peer) {
    return vorlen::sync_from_peer(*this, peer);
}

}  // namespace vorlen
