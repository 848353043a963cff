/*
 * Moves transactions along the stem and fluff paths. A relayed one enters through stem_relay,
 * which asks pick_stem_peer for the next node and turns to fluff_transaction when there is none or
 * the write fails. Fluffing ends in fluff_broadcast, which puts one shared frame into the peers'
 * queues and wakes the delayed sender. The stem epoch in the relay state (destinations, start and
 * fluff flag) steers the choice and is redrawn as a whole inside pick_stem_peer.
 */
#include "node/relay.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "ledger/ids.hpp"
#include "node/admission.hpp"
#include "node/messages.hpp"
#include "node/status.hpp"
#include "p2p/p2p_wire.hpp"

namespace vorlen {
namespace {

bool qualifies_as_stem_peer(const p2p::Peer& peer) {
    return peer.chosen_by_us() && !peer.own_tx_route;
}

bool epoch_needs_redraw(const RelayState& relay, const p2p::PeerMap& peers, Clock::Instant now) {
    if (!relay.stem_epoch_started || now - *relay.stem_epoch_started > kStemEpochLength)
        return true;
    // With no destinations, the running epoch ends early only if a peer now qualifies; otherwise a
    // new draw would come out just as empty.
    if (relay.stem_destinations.empty()) {
        return std::ranges::any_of(
            peers, [](const auto& entry) { return qualifies_as_stem_peer(*entry.second); });
    }
    if (peers.empty()) return true;
    // One lost destination is enough to redraw both, and the fluff flag with them.
    return std::ranges::any_of(relay.stem_destinations,
                               [&](std::uint64_t id) { return !peers.contains(id); });
}

void redraw_epoch(RelayState& relay, const p2p::PeerMap& peers, RandomSource& random,
                  Clock::Instant now) {
    std::vector<std::uint64_t> candidates;
    for (const auto& [id, peer] : peers)
        if (qualifies_as_stem_peer(*peer)) candidates.push_back(id);
    // A partial Fisher-Yates shuffle: the first picks, in the order they were drawn.
    const std::size_t picks = std::min(candidates.size(), kStemDestinations);
    // With five candidates and two picks, the first index comes from 0 to 4 and the second from 1
    // to 4, so no peer is picked twice. Without candidates the loop does not run, and size() - 1
    // is never taken of zero.
    for (std::size_t i = 0; i < picks; ++i) {
        std::uniform_int_distribution<std::size_t> index(i, candidates.size() - 1);
        std::swap(candidates[i], candidates[index(random)]);
    }
    candidates.resize(picks);
    relay.stem_destinations = std::move(candidates);
    relay.fluff_epoch = uniform_unit(random) < kFluffEpochProbability;
    relay.stem_epoch_started = now;
}

}  // namespace

double uniform_unit(RandomSource& random) {
    // A double holds 53 significant bits, so the conversion is exact and the largest result stays
    // below 1. Keeping all 64 bits could round up to 1.
    return static_cast<double>(random() >> 11) * 0x1p-53;
}

std::chrono::seconds stem_delay(RandomSource& random) {
    // Both ends of the distribution are included: 0 to 60 extra seconds on top of 20.
    std::uniform_int_distribution<std::uint64_t> extra(0, kStemDelayMaxSeconds - kStemDelayMinSeconds);
    return std::chrono::seconds(kStemDelayMinSeconds + extra(random));
}

Clock::Duration flush_delay_for(double w, bool outbound) {
    const double mean =
        std::chrono::duration<double>(outbound ? kOutboundFluffMean : kInboundFluffMean).count();
    // Inverse of the exponential distribution: w = 0 gives no delay, and w = 0.5 for an outbound
    // peer gives 0.693 × 2.5 s, about 1.73 s. The cut lies at 25 s outbound and 50 s inbound.
    const double seconds = std::min(-std::log1p(-w) * mean, kFluffDelayCapMeans * mean);
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

Clock::Duration flush_delay(RandomSource& random, bool outbound) {
    return flush_delay_for(uniform_unit(random), outbound);
}

// Both locks are held across the check, the redraw and the lookup, so the destinations match the
// peer table they were drawn from. Take them in this order, peers before relay, wherever both are
// needed.
std::shared_ptr<p2p::Peer> pick_stem_peer(Node& node, std::optional<std::uint64_t> sender) {
    auto peers = node.peers.lock();
    auto relay = node.relay.lock();
    const Clock::Instant now = node.clock.now();
    // An epoch without destinations is kept, without a draw, until a peer qualifies.
    if (epoch_needs_redraw(*relay, *peers, now)) redraw_epoch(*relay, *peers, node.random, now);
    if (relay->stem_destinations.empty()) return nullptr;
    // Without a sender the flag is ignored: an own payment still gets a stem peer in a fluff
    // epoch, and it is the first destination.
    if (sender && relay->fluff_epoch) return nullptr;
    std::size_t index = 0;
    if (sender) {
        // On 128 bits: the largest id plus one wraps to nothing.
        const unsigned __int128 next = static_cast<unsigned __int128>(*sender) + 1;
        // The same sender keeps the same destination while the epoch lasts. With two destinations,
        // sender 7 gives 8 % 2 = 0 and sender 8 gives 9 % 2 = 1.
        index = static_cast<std::size_t>(next % relay->stem_destinations.size());
    }
    const auto found = peers->find(relay->stem_destinations[index]);
    if (found == peers->end()) return nullptr;
    return found->second;
}

void stem_relay(Node& node, Transaction tx, std::uint64_t sender) {
    const std::shared_ptr<p2p::Peer> next = pick_stem_peer(node, sender);
    if (!next) {
        fluff_transaction(node, std::move(tx), sender, false);
        return;
    }
    const std::chrono::seconds delay = stem_delay(node.random);
    const Hash32 id = transaction_id(tx);
    {
        auto relay = node.relay.lock();
        if (relay->stem_pool.size() >= kStemPoolLimit) return;
        // Stored before the write, so the deadline is already running when the next node gets the
        // transaction. An entry already there for this id keeps its earlier deadline, since
        // emplace does not replace it.
        relay->stem_pool.emplace(id, StemEntry{tx, node.clock.now() + delay});
    }
    auto frame = p2p::encode_frame(p2p::Message{p2p::StemTx{tx}});
    if (frame && next->send_bytes(*frame)) return;
    // The entry goes before fluffing, because the transaction goes public now and no longer needs
    // a deadline.
    node.relay.lock()->stem_pool.erase(id);
    fluff_transaction(node, std::move(tx), sender, false);
}

void fluff_transaction(Node& node, Transaction tx, std::optional<std::uint64_t> sender,
                       bool already_pooled) {
    if (already_pooled) {
        // The pool step is skipped on this path, so the change is counted here.
        node.change_counter.fetch_add(1);
        (void)fluff_to_peers(node, tx, sender);
        return;
    }
    auto check = preverify_transaction(node, tx);
    if (!check) return;
    // A refusal of the pool is dropped as silently as one of the check.
    (void)pool_and_relay(node, tx, transaction_id(tx), *check, sender.has_value(),
                         sender.value_or(0));
}

std::vector<std::uint64_t> fluff_to_peers(Node& node, const Transaction& tx,
                                          std::optional<std::uint64_t> sender) {
    return fluff_to_peers(node, tx, transaction_id(tx), sender);
}

std::vector<std::uint64_t> fluff_to_peers(Node& node, const Transaction& tx, const Hash32& id,
                                          std::optional<std::uint64_t> sender) {
    std::vector<std::shared_ptr<p2p::Peer>> targets;
    {
        // The shared pointers are copied out so that the peers stay alive after the table is
        // unlocked.
        auto peers = node.peers.lock();
        for (const auto& [peer_id, peer] : *peers)
            if (!peer->own_tx_route && (!sender || peer_id != *sender)) targets.push_back(peer);
    }
    return fluff_broadcast(node, tx, id, targets);
}

std::vector<std::uint64_t> fluff_broadcast(Node& node, const Transaction& tx,
                                           const std::vector<std::shared_ptr<p2p::Peer>>& peers) {
    return fluff_broadcast(node, tx, transaction_id(tx), peers);
}

std::vector<std::uint64_t> fluff_broadcast(Node& node, const Transaction& tx, const Hash32& id,
                                           const std::vector<std::shared_ptr<p2p::Peer>>& peers) {
    auto encoded = p2p::encode_frame(p2p::Message{p2p::FluffTx{tx}});
    if (!encoded) return {};
    // One frame for every queue; it is freed with the last entry that holds it.
    const auto frame = std::make_shared<const Bytes>(std::move(*encoded));
    const Clock::Instant now = node.clock.now();
    std::vector<std::uint64_t> listed;
    listed.reserve(peers.size());
    for (const auto& peer : peers) {
        // Listed before the duplicate test, so the caller also learns of peers where the
        // transaction is already waiting.
        listed.push_back(peer->id);
        auto fluff = peer->fluff.lock();
        if (!fluff->queued_ids.insert(id).second) continue;
        // The first entry of an empty queue sets the flush time and later ones join that batch. A
        // new draw for each entry could keep pushing the flush back.
        if (fluff->queue.empty()) {
            Clock::Instant flush = now + flush_delay(node.random, peer->outbound);
            // A drawn delay may not undercut the peer's not_before: with a draw of 2 s and
            // not_before 5 s ahead, the queue flushes after 5 s.
            if (fluff->not_before && *fluff->not_before > flush) flush = *fluff->not_before;
            fluff->flush_at = flush;
        }
        fluff->queue.emplace_back(id, frame);
    }
    if (!peers.empty()) node.sender_wake.notify();
    return listed;
}

}  // namespace vorlen
