/*
 * Gathers answers about a running node into plain structs that the caller owns. Chain figures are
 * read directly under the chain lock, payment standings under the relay lock, and the rest comes
 * from the node's own queries, which lock for themselves. Since a lock is let go before the next
 * one is taken, parts of one result can belong to slightly different moments.
 */
#include "node/node_snapshot.hpp"

#include <algorithm>
#include <utility>

#include "chain/local_chain_view.hpp"
#include "node/status.hpp"

namespace vorlen {

OwnPaymentWaits own_payment_waits(Node& node) {
    OwnPaymentWaits waits;
    waits.for_route = node.own_payment_wait();
    waits.without_route = node.no_tor_payment_wait();
    waits.unsent_list_unsaved = node.unsent_list_path_if_unsaved();
    return waits;
}

NodeSnapshot node_snapshot(Node& node) {
    NodeSnapshot snapshot;
    snapshot.hashes = node.miner_stats->load();
    {
        // This scope makes the three chain figures belong to one moment, and ends before the
        // queries below, which take the locks they need themselves.
        auto chain = lock_chain(node);
        snapshot.blocks = chain->blocks.size();
        // Not Chain::tip(), which copies the whole block.
        snapshot.tip_time = chain->timestamps.empty() ? 0 : chain->timestamps.back();
        snapshot.pool_size = chain->pool.size();
    }
    snapshot.blocks_behind = node.blocks_behind();
    snapshot.peers_ahead = node.count_peers_ahead();
    snapshot.synced_peers = node.count_synced_peers();
    snapshot.peers = node.peer_count();
    snapshot.outbound_peers = node.count_outbound_peers();
    snapshot.route_peers = node.count_route_peers();
    snapshot.route_candidates = node.route_candidate_count();
    snapshot.waits = own_payment_waits(node);
    snapshot.clock = node.clock_warning();
    snapshot.mining = node.is_mining();
    snapshot.mining_stopped_reason = node.mining_stopped_reason();
    std::tie(snapshot.mined_accepted, snapshot.mined_rejected) = node.mining_counts();
    return snapshot;
}

NodeChainView node_chain_view(Node& node, const ChainViewPtr& earlier) {
    LocalChainUpdate update;
    {
        auto chain = lock_chain(node);
        update = local_chain_update(*chain, earlier.get());
    }
    // The counts the view is built from were read under the same lock.
    NodeChainView built{nullptr, update.chain_blocks, update.pool_size};
    // The update is moved from here, so its counts had to be copied into `built` first.
    built.view = chain_view_after_update(earlier.get(), std::move(update));
    return built;
}

std::vector<std::string> chain_open_report(Node& node) { return lock_chain(node)->open_report; }

OwnTxStanding own_tx_standing(Node& node, const Hash32& id) {
    auto relay = node.relay.lock();
    OwnTxStanding standing;
    standing.waits_for_route = relay->waits_for_route(id);
    // An id left in `waiting` without its transaction in the stem pool does not count as waiting.
    standing.waiting = relay->waiting.contains(id) && relay->stem_pool.contains(id);
    standing.given_up = relay->given_up.contains(id);
    standing.kept = relay->own_payments.contains(id);
    return standing;
}

OwnPoolPicture own_pool_picture(Node& node, const IdSet& key_images) {
    OwnPoolPicture picture;
    {
        auto chain = lock_chain(node);
        picture.pool_ids.reserve(chain->pool.size());
        for (const Transaction& tx : chain->pool) {
            picture.pool_ids.push_back(transaction_id(tx));
            // One matching input is enough, so a transaction with two matching inputs is still
            // copied once.
            const bool spends = std::any_of(tx.inputs.begin(), tx.inputs.end(), [&](const TxInput& in) {
                return key_images.contains(in.key_image);
            });
            if (spends) picture.spending.push_back(tx);
        }
    }
    // Read only after the chain lock is let go: `saved_unsent` ranks outside `chain`, so taking it
    // inside the block above would break the lock order.
    for (const UnsentEntry& entry : *node.saved_unsent.lock()) picture.unsent_ids.push_back(entry.id);
    return picture;
}

}  // namespace vorlen
