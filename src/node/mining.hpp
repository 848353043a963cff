// The node's mining loop: while mining is on, one thread builds a template on the tip that pays
// the user, has the RandomX workers of chain/miner search it, and hands every block found to
// block acceptance. A template lives until anything it depends on changes, or 30 s at most.
//
// Locks: a pass takes the relay lock alone, then the chain lock alone for its job; none is held
// while the workers hash or while a found block is accepted, so the node never waits on mining.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "chain/chain.hpp"
#include "ledger/ids.hpp"
#include "ledger/keys.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "util/error.hpp"

namespace vorlen {

inline constexpr std::chrono::seconds kTemplateLifetime{30};
inline constexpr std::chrono::seconds kMiningErrorPause{5};

// Starts the mining thread unless mining is on already, in which case nothing changes. A request
// of 0 threads mines with 1; more than 256 is refused with mining_threads_error, which also
// becomes the node's mining_stopped_reason. The thread is kept in the node's thread set, so that
// node_stop ends it; it is never joined otherwise.
Result<void> start_mining(const std::shared_ptr<Node>& node, const WalletAddress& payout,
                          std::uint64_t threads);
// Switches mining off and says whether it was on. The loop ends at its next look at the switch.
bool stop_mining(Node& node);

// The thread body and the loop it runs until mining is switched off or stop is requested. A
// thread count outside 1 … 256 ends the loop at once; a loop that ends by an error, that one
// included, switches mining off and leaves its reason in the node's mining_stopped_reason (an
// exception then still goes on to the unexpected-error report).
void mining_thread(std::shared_ptr<Node> node, WalletAddress payout, std::uint64_t threads,
                   std::stop_token stop);
void mining_loop(const std::shared_ptr<Node>& node, const WalletAddress& payout,
                 std::uint64_t threads, std::stop_token stop);

// The ids the template must leave out, read under the relay lock. A node that so far runs alone
// leaves out only foreign stem transactions, so its own payments are mined into its own blocks.
IdSet template_transactions(Node& node);

// What one pass mines: made under the chain lock from the template on.
struct MiningJob {
    Block block_template;
    std::uint64_t height = 0;
    Hash32 seed{};
    Work difficulty = 0;
};
MiningJob make_mining_job(const Chain& chain, const WalletAddress& payout, const IdSet& excluded);

// One decimal below 1000, else two decimals with " k", " M", " G" or " T".
std::string format_si(double x);

}  // namespace vorlen
