/*
 * Carries mining from the switch to the found block. start_mining sets mining_on and spawns a
 * thread, mining_thread wraps mining_loop so that an exception still leaves a reason behind, and a
 * pass of the loop gathers the ids to leave out, makes a job under the chain lock, has it searched
 * and gives a hit to log_found_block. Two shared atomics steer the passes: mining_on ends the
 * loop, while a move of change_counter ends just the current search and brings a new template.
 */
#include "node/mining.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "chain/miner.hpp"
#include "chain/pow.hpp"
#include "node/admission.hpp"
#include "node/block_accept.hpp"
#include "node/status.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"
#include "wallet/amount.hpp"

namespace vorlen {
namespace {

void log_found_block(Node& node, Block block, std::uint64_t height) {
    // Read before the block is moved into accept_block. A block without transactions, or whose
    // first one has no coinbase, counts as 0.
    const std::uint64_t reward =
        !block.txs.empty() && block.txs[0].coinbase ? block.txs[0].coinbase->amount : 0;
    lock_order::check_none_held("accepting a mined block");
    auto added = accept_block(node, std::move(block), false, 0, true);
    if (!added) {
        // fetch_add gives the value before the addition, hence the + 1: a first refusal after
        // three accepted blocks prints (3/1).
        const std::uint64_t rejected = node.mined_rejected.fetch_add(1) + 1;
        const std::uint64_t accepted = node.mined_accepted.load();
        node.log_colored(LogTopic::Miner,
                         colored_red(fmt::format("rejected ({}/{})", accepted, rejected)) + ": " +
                             added.error().full_text());
        return;
    }
    const std::uint64_t accepted = node.mined_accepted.fetch_add(1) + 1;
    node.mined_reward.fetch_add(reward);
    const std::uint64_t rejected = node.mined_rejected.load();
    node.log_colored(LogTopic::Miner,
                     colored_green("BLOCK FOUND") + " block " + colored_number(height) +
                         ", reward " + colored_cyan(format_amount(reward)) + " VRL, " +
                         colored_green(fmt::format("accepted ({}/{})", accepted, rejected)));
}

// Mining ends by itself: the switch goes off and the reason stays for the window.
void mining_stopped(Node& node, const Error& why) {
    *node.mining_stop_reason.lock() = why.full_text();
    // Goes off after the reason is stored, so code that sees this switch-off can already read why.
    node.mining_on.store(false);
    node.log_colored(LogTopic::Miner, colored_red("mining stopped") + ": " + why.full_text());
}

}  // namespace

Result<void> start_mining(const std::shared_ptr<Node>& node, const WalletAddress& payout,
                          std::uint64_t threads) {
    const std::uint64_t workers = std::max<std::uint64_t>(threads, 1);
    if (auto refused = mining_threads_error(workers)) {
        *node->mining_stop_reason.lock() = refused->full_text();
        return std::unexpected(std::move(*refused));
    }
    // The exchange lets one of several simultaneous callers go on to spawn; the others get
    // success, but their payout and thread count are not used. The old reason is cleared after
    // this point, so a call that changes nothing leaves it alone.
    if (node->mining_on.exchange(true)) return {};
    node->mining_stop_reason.lock()->reset();
    // Unnamed, like the workers it starts; a failure to make the thread is reported by spawn.
    const bool started = node->threads.spawn("", [node, payout, workers](std::stop_token stop) {
        mining_thread(node, payout, workers, std::move(stop));
    });
    // Only a stopping node refuses: the switch must not claim a loop that never ran.
    if (!started) node->mining_on.store(false);
    return {};
}

// Does not wait for the thread: a search under way ends once its stop test sees the switch off.
bool stop_mining(Node& node) { return node.mining_on.exchange(false); }

void mining_thread(std::shared_ptr<Node> node, WalletAddress payout, std::uint64_t threads,
                   std::stop_token stop) {
    // Both handlers switch mining off before they rethrow; otherwise mining_on would stay set with
    // no loop behind it.
    try {
        mining_loop(node, payout, threads, std::move(stop));
    } catch (const std::exception& e) {
        mining_stopped(*node, Error(fmt::format("a mining thread stopped: {}", e.what())));
        throw;
    } catch (...) {
        mining_stopped(*node, Error("a mining thread stopped"));
        throw;
    }
}

void mining_loop(const std::shared_ptr<Node>& shared, const WalletAddress& payout,
                 std::uint64_t threads, std::stop_token stop) {
    Node& node = *shared;
    MinerState state;
    state.hashes = node.miner_stats;
    state.threads = std::max<std::uint64_t>(threads, 1);
    state.engine = node.mining_engine;
    if (auto refused = mining_threads_error(state.threads)) {
        mining_stopped(node, *refused);
        return;
    }
    node.log_colored(LogTopic::Miner,
                     ConsoleText("started with ") + colored_number(state.threads) + " threads");

    std::optional<std::uint64_t> announced_height;
    while (node.mining_on.load() && !stop.stop_requested()) {
        // Taken before the excluded ids and the job are read, so a change that lands while they
        // are gathered already differs from c0 and ends the search early. Read after them, it
        // would hide that change, and a stale template would be searched until the next change or
        // the deadline.
        const std::uint64_t c0 = node.change_counter.load();
        const IdSet excluded = template_transactions(node);
        MiningJob job;
        {
            auto chain = lock_chain(node);
            job = make_mining_job(*chain, payout, excluded);
        }
        // Empty at first, so the first job is announced; later templates for the same height stay
        // silent.
        if (announced_height != job.height) {
            announced_height = job.height;
            // The count leaves out the coinbase: a template of 4 transactions prints 3.
            node.log_colored(
                LogTopic::Miner,
                ConsoleText("new job: block ") + colored_number(job.height) + ", difficulty " +
                    colored_cyan(format_si(static_cast<double>(job.difficulty))) + ", " +
                    colored_number(job.block_template.txs.size() - 1) + " transactions");
        }

        const Clock::Instant deadline = node.clock.now() + kTemplateLifetime;
        const MiningStopTest stop_test = [&node, c0, deadline, stop] {
            return !node.mining_on.load(std::memory_order_relaxed) ||
                   node.change_counter.load(std::memory_order_relaxed) != c0 ||
                   node.clock.now() > deadline || stop.stop_requested();
        };
        lock_order::check_none_held("mining");
        auto mined = mine_template(state, job.block_template, job.difficulty, job.seed, stop_test);
        if (!mined) {
            node.log_colored(LogTopic::Miner,
                             colored_red("mining failed") + ": " + mined.error().full_text());
            // A failed search does not switch mining off: after the pause the loop tests its
            // conditions again and builds a fresh job.
            node.clock.sleep_for(kMiningErrorPause, stop);
            continue;
        }
        // An empty result means no block to hand over, and the next pass starts with a new
        // template.
        if (*mined) log_found_block(node, std::move(**mined), job.height);
    }
}

IdSet template_transactions(Node& node) {
    // Alone, this node is the only one that could mine its own payments; it still must not be
    // the one to reveal the foreign transactions it is stem-relaying.
    const bool stem_only = node.solo_first_connection && !node.has_connected.load();
    auto relay = node.relay.lock();
    return relay_state_ids(*relay, stem_only);
}

// The caller holds the chain lock across the whole call, so that template, seed and difficulty all
// belong to the same tip.
MiningJob make_mining_job(const Chain& chain, const WalletAddress& payout, const IdSet& excluded) {
    MiningJob job;
    job.block_template = chain.block_template(payout, excluded);
    job.height = job.block_template.header.height;
    job.seed = chain.block_ids[static_cast<std::size_t>(pow_seed_height(job.height))];
    job.difficulty = Chain::required_difficulty(chain.network, chain.timestamps, chain.difficulties);
    return job;
}

// Divides by 1000 until the value drops below it: 1234567 becomes 1234.567, then 1.234567, and
// prints "1.23 M"; 950 prints "950.0".
std::string format_si(double x) {
    if (x < 1000) return fmt::format("{:.1f}", x);
    static constexpr std::array<const char*, 3> kSuffixes = {" k", " M", " G"};
    for (const char* suffix : kSuffixes) {
        x /= 1000;
        if (x < 1000) return fmt::format("{:.2f}{}", x, suffix);
    }
    // x has been divided three times here, so 2.5e12 stands at 2500 and prints "2.50 T". There is
    // no larger unit: 5e15 prints "5000.00 T".
    return fmt::format("{:.2f} T", x / 1000);
}

}  // namespace vorlen
