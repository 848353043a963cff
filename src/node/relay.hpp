// Stem and fluff relay. A stem transaction goes from node to node, one next node at a time, held
// in each node's stem pool for 20 to 80 s; a fluffed one is queued to every ordinary peer, each
// queue flushed by the delayed sender after a random delay of its own.
//
// Locks: pick_stem_peer holds the peer table and then the relay lock together; everything else
// takes one node lock at a time, and no node lock is held while a peer is written to.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/random_source.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "p2p/peer.hpp"
#include "util/clock.hpp"

namespace vorlen {

inline constexpr std::chrono::seconds kStemEpochLength{600};
inline constexpr std::size_t kStemDestinations = 2;
inline constexpr double kFluffEpochProbability = 0.1;
inline constexpr std::uint64_t kStemDelayMinSeconds = 20;
inline constexpr std::uint64_t kStemDelayMaxSeconds = 80;
inline constexpr std::size_t kStemPoolLimit = 1000;
// Mean flush delays of a peer's fluff queue; each draw is cut at ten means.
inline constexpr std::chrono::milliseconds kOutboundFluffMean{2500};
inline constexpr std::chrono::milliseconds kInboundFluffMean{5000};
inline constexpr int kFluffDelayCapMeans = 10;

// A uniform double in [0, 1): 53 random bits × 2^-53.
double uniform_unit(RandomSource& random);
// Whole seconds, uniform from 20 to 80.
std::chrono::seconds stem_delay(RandomSource& random);
// Exponential with the peer's mean, cut at ten means; `w` in [0, 1).
Clock::Duration flush_delay_for(double w, bool outbound);
Clock::Duration flush_delay(RandomSource& random, bool outbound);

// The next stem node for a transaction relayed from `sender`, or for one of this node's own
// without a sender; none when no outbound ordinary peer exists or, for a relayed one, in a fluff
// epoch. Redraws the epoch when it is over, a destination left, or the first peer qualifies.
std::shared_ptr<p2p::Peer> pick_stem_peer(Node& node, std::optional<std::uint64_t> sender);

// The stem step for a StemTx that passed its check: to the next stem node, or fluffed when
// there is none or the write fails. Dropped when the stem pool is full.
void stem_relay(Node& node, Transaction tx, std::uint64_t sender);

// Admits the transaction to the pool unless `already_pooled`, then broadcasts it. A transaction
// the check or the pool refuses is dropped silently.
void fluff_transaction(Node& node, Transaction tx, std::optional<std::uint64_t> sender,
                       bool already_pooled);

// Queues a FluffTx to every ordinary peer but the sender; the ids of the peers listed. `id` is
// the transaction's; the overload without it hashes it.
std::vector<std::uint64_t> fluff_to_peers(Node& node, const Transaction& tx, const Hash32& id,
                                          std::optional<std::uint64_t> sender);
std::vector<std::uint64_t> fluff_to_peers(Node& node, const Transaction& tx,
                                          std::optional<std::uint64_t> sender);

// Queues one shared FluffTx frame to each of `peers` (once per peer while it waits there) and
// wakes the delayed sender. Lists every peer given, queued to now or already waiting; empty when
// the frame cannot be encoded.
std::vector<std::uint64_t> fluff_broadcast(Node& node, const Transaction& tx, const Hash32& id,
                                           const std::vector<std::shared_ptr<p2p::Peer>>& peers);
std::vector<std::uint64_t> fluff_broadcast(Node& node, const Transaction& tx,
                                           const std::vector<std::shared_ptr<p2p::Peer>>& peers);

}  // namespace vorlen
