// What the window asks of this computer's node, each answer read under the node's own locks, one
// after another: the chain's counts and its view under the chain lock, the peers under the peer
// table's, the own payments under the relay lock. No caller ever holds a node lock itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "util/clock.hpp"

namespace vorlen {

// How the node holds the user's own payments back.
struct OwnPaymentWaits {
    // The longest wait of a payment held for a route through Tor or I2P, and of one that needs none.
    std::optional<Clock::Duration> for_route;
    std::optional<Clock::Duration> without_route;
    // The unsent list's path while it cannot be saved, so that own payments stay here.
    std::optional<std::filesystem::path> unsent_list_unsaved;
};
OwnPaymentWaits own_payment_waits(Node& node);

struct NodeSnapshot {
    std::uint64_t blocks = 0;    // main-chain blocks, the genesis block included
    std::uint64_t tip_time = 0;  // the newest block's time stamp; 0 without blocks
    std::uint64_t pool_size = 0;
    std::uint64_t blocks_behind = 0;
    std::size_t peers_ahead = 0;
    std::size_t peers = 0;
    std::size_t outbound_peers = 0;
    std::size_t route_peers = 0;
    std::size_t synced_peers = 0;
    std::uint64_t route_candidates = 0;
    OwnPaymentWaits waits;
    ClockVerdict clock = ClockVerdict::None;
    bool mining = false;
    std::optional<std::string> mining_stopped_reason;
    std::uint64_t mined_accepted = 0;
    std::uint64_t mined_rejected = 0;
    std::uint64_t hashes = 0;  // the mining workers' counter
};
NodeSnapshot node_snapshot(Node& node);

// The wallet's view of the node's chain, pool included, with the counts it was built from.
struct NodeChainView {
    ChainViewPtr view;
    std::uint64_t blocks = 0;
    std::uint64_t pool_size = 0;
};
// `earlier` is a view this gave before, or null: under the chain lock only what the chain gained
// since is read (after a switch of branch, from the fork on), and the rest is copied from
// `earlier` once the lock is let go.
NodeChainView node_chain_view(Node& node, const ChainViewPtr& earlier = nullptr);

// What opening the chain folder found and repaired, as the chain keeps it.
std::vector<std::string> chain_open_report(Node& node);

// How the node holds one own payment, under one look at the relay state.
struct OwnTxStanding {
    bool waits_for_route = false;  // held until a route through Tor or I2P is found
    bool waiting = false;          // held for the node's next direct try
    bool given_up = false;         // kept a day and a half without leaving, then dropped
    bool kept = false;             // still among the node's own payments
};
OwnTxStanding own_tx_standing(Node& node, const Hash32& id);

// The pool and the unsent list as the records are settled against them at open: every pool
// transaction's id, the pool transactions that spend one of `key_images`, and the unsent ids.
struct OwnPoolPicture {
    std::vector<Hash32> pool_ids;
    std::vector<Transaction> spending;
    std::vector<Hash32> unsent_ids;
};
OwnPoolPicture own_pool_picture(Node& node, const IdSet& key_images);

}  // namespace vorlen
