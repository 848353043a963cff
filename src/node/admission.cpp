/*
 * Takes a transaction from outside into the pool and gives it its first hop, either a private stem
 * to one peer or an open broadcast. The costly verification runs with no chain lock held, between
 * a cheap precheck and the final acceptance, which each take the lock anew. The stem entry is made
 * before the pool sees the transaction, so that relay_state_ids already covers the id when it
 * becomes visible, and it is removed again if the pool refuses or the send fails.
 */
#include "node/admission.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "chain/refusal.hpp"
#include "node/relay.hpp"
#include "node/status.hpp"
#include "p2p/p2p_wire.hpp"

namespace vorlen {
namespace {

constexpr const char* kNotConnectedText =
    "this node is not connected to another node yet; try again in a minute";

// A public submission is routed like a transaction relayed from the largest peer id.
constexpr std::uint64_t kForeignSender = std::numeric_limits<std::uint64_t>::max();

enum class StemCase : std::uint8_t { AlreadyStemming, Stemmed, NotStemmed };

// No peer, or only connections that carry own payments.
bool without_ordinary_peer(Node& node) {
    // all_of is true for an empty map, so having no peers at all also counts.
    auto peers = node.peers.lock();
    return std::ranges::all_of(*peers, [](const auto& entry) { return entry.second->own_tx_route; });
}

}  // namespace

Result<RingCheck> preverify_transaction(Node& node, const Transaction& tx) {
    return verify_transaction_unlocked(node.chain, tx);
}

Result<void> submit_foreign_transaction(Node& node, Transaction tx) {
    const bool alone = without_ordinary_peer(node);
    if (alone) {
        // A mining node of a test chain may be the whole network.
        const bool takes_alone =
            node.mining_on.load() && lock_chain(node)->network != Network::Main;
        if (!takes_alone) return fail(kNotConnectedText);
    }
    {
        auto chain = lock_chain(node);
        // These checks come first so that a transaction bound to be refused does not cost a full
        // verification.
        if (chain->key_image_conflict(tx))
            return refuse(TxRefusal::Conflict, "{}", kSpentByPendingText);
        if (auto prechecked = chain->precheck_pool_tx(tx); !prechecked) return prechecked;
    }
    auto check = preverify_transaction(node, tx);
    if (!check) return std::unexpected(std::move(check.error()));
    const Hash32 id = transaction_id(tx);
    const std::shared_ptr<p2p::Peer> next = pick_stem_peer(node, kForeignSender);

    StemCase stem = StemCase::NotStemmed;
    {
        auto relay = node.relay.lock();
        // A repeated submission keeps the first entry and its deadline, and is not sent a second
        // time.
        if (relay->stem_pool.contains(id)) {
            stem = StemCase::AlreadyStemming;
        } else if (next && relay->stem_pool.size() < kStemPoolLimit) {
            const Clock::Instant deadline = node.clock.now() + stem_delay(node.random);
            relay->stem_pool.emplace(id, StemEntry{tx, deadline});
            stem = StemCase::Stemmed;
        }
    }
    {
        auto chain = lock_chain(node);
        // The chain may have changed during verification, so this can still refuse. The relay lock
        // is taken inside the chain lock on that path; taking the two in the opposite order
        // elsewhere could deadlock. Only an entry made by this call is erased.
        if (auto accepted = chain->accept_preverified_pool_tx(tx, *check, id); !accepted) {
            // Nothing of a refused transaction stays behind.
            if (stem == StemCase::Stemmed) node.relay.lock()->stem_pool.erase(id);
            return accepted;
        }
    }
    node.change_counter.fetch_add(1);

    if (stem == StemCase::AlreadyStemming) return {};
    if (stem == StemCase::Stemmed) {
        if (next->send_message(p2p::Message{p2p::StemTx{tx}})) return {};
        // The peer could not be reached, so the transaction stops being private and falls through
        // to the broadcast.
        node.relay.lock()->stem_pool.erase(id);
        node.change_counter.fetch_add(1);
    }
    (void)fluff_to_peers(node, tx, id, std::nullopt);
    return {};
}

IdSet relay_state_ids(const RelayState& relay, bool stem_only) {
    IdSet ids;
    // Take a stem pool of A, B and C, own payments B (reached) and D (not reached), and E unsent.
    // With `stem_only` the result is A and C; without it A, C, D and E, plus any confirmed own
    // payments.
    if (stem_only) {
        for (const auto& [id, entry] : relay.stem_pool)
            if (!relay.own_payments.contains(id) && !relay.unsent.contains(id)) ids.insert(id);
        return ids;
    }
    for (const auto& [id, entry] : relay.stem_pool) {
        const auto own = relay.own_payments.find(id);
        if (own == relay.own_payments.end() || !own->second.reached) ids.insert(id);
    }
    for (const auto& [id, payment] : relay.own_payments)
        if (!payment.reached) ids.insert(id);
    ids.insert(relay.unsent.begin(), relay.unsent.end());
    for (const auto& [id, confirmed] : relay.confirmed_own) ids.insert(id);
    return ids;
}

IdSet pool_transactions(Node& node) {
    auto relay = node.relay.lock();
    return relay_state_ids(*relay, false);
}

}  // namespace vorlen
