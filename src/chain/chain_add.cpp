#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/chain.hpp"
#include "chain/consensus.hpp"
#include "chain/difficulty.hpp"
#include "chain/pool.hpp"
#include "chain/pow.hpp"
#include "chain/refusal.hpp"
#include "ledger/ids.hpp"

namespace vorlen {

namespace {

using u128 = unsigned __int128;

// A side block may branch off at most this many heights below the tip.
constexpr std::uint64_t kMaxForkDepth = 2880;
// Side blocks below chain length − this can no longer join a branch that may be switched to.
constexpr std::uint64_t kSideBlockDepth = kMaxForkDepth + 1;
// Below this height a side block's context reaches down to the genesis block.
constexpr std::uint64_t kWholeContextBelow = 2113;

BlockCheckOptions acceptance_checks() {
    BlockCheckOptions options;
    options.check_clock = true;
    options.full = true;
    options.pow = PowCheck::Compute{};
    return options;
}

std::unexpected<Error> files_unwritable(Error error) {
    return std::unexpected(std::move(error)
                               .wrap(std::string(kFilesUnwritableText))
                               .with_kind(BlockRefusal::FilesUnwritable));
}

void drop_old_side_blocks(Chain& chain) {
    const std::uint64_t length = chain.blocks.size();
    const std::uint64_t lowest = length > kSideBlockDepth ? length - kSideBlockDepth : 0;
    std::erase_if(chain.side_blocks,
                  [&](const auto& entry) { return entry.second.block.header.height < lowest; });
}

// A block is in the chain once its record is written; a pool that could not be saved is saved
// again later, so the failure is only reported.
void save_pool_after_add(Chain& chain) {
    auto saved = chain.save_mempool();
    if (saved) return;
    chain.pool_dirty = true;
    const std::string line =
        "Cannot save the transaction pool: " + saved.error().full_text() + "\n";
    // One write, so that the line does not interleave with another thread's output.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::vector<RingMember> ring_members_of_checked(const Block& block) {
    auto members = block_ring_members(block);
    // The coinbase and transfer checks decode every output key and commitment.
    if (!members) throw std::logic_error("a checked block has decodable outputs");
    return std::move(*members);
}

// The transactions of the blocks, coinbases left out, in the blocks' order.
std::vector<Transaction> non_coinbase_txs(std::span<const UndoneBlock> undone) {
    std::vector<Transaction> txs;
    for (const UndoneBlock& entry : undone) {
        if (entry.block.txs.size() > 1) {
            txs.insert(txs.end(), entry.block.txs.begin() + 1, entry.block.txs.end());
        }
    }
    return txs;
}

Result<AddOutcome> extend_tip(Chain& chain, Block block) {
    const std::uint64_t size = block_size(block);
    auto difficulty = chain.validate_block(block, size, acceptance_checks());
    if (!difficulty) return std::unexpected(std::move(difficulty.error()));
    if (auto written = chain.append_record(block, size); !written) {
        return files_unwritable(std::move(written.error()));
    }
    auto members = ring_members_of_checked(block);
    chain.apply_block(std::move(block), std::move(members), *difficulty, size);
    drop_old_side_blocks(chain);
    chain.prune_files();
    save_pool_after_add(chain);
    return AddOutcome::Extended{};
}

BranchContext branch_context(const Chain& chain, std::uint64_t fork, std::span<const Hash32> branch,
                             std::uint64_t height) {
    BranchContext context;
    // Deep enough for the seed block, the difficulty window and the last 100 sizes.
    context.base = height < kWholeContextBelow
                       ? 0
                       : std::min({fork, pow_seed_height(height), height - kShortWindow});
    const auto from = static_cast<std::ptrdiff_t>(context.base);
    const auto to = static_cast<std::ptrdiff_t>(fork + 1);
    context.timestamps.assign(chain.timestamps.begin() + from, chain.timestamps.begin() + to);
    context.difficulties.assign(chain.difficulties.begin() + from, chain.difficulties.begin() + to);
    context.sizes.assign(chain.sizes.begin() + from, chain.sizes.begin() + to);
    context.block_ids.assign(chain.block_ids.begin() + from, chain.block_ids.begin() + to);
    for (const Hash32& id : branch) {
        const SideBlock& side = chain.side_blocks.at(id);
        context.timestamps.push_back(side.block.header.timestamp);
        context.difficulties.push_back(side.difficulty);
        context.sizes.push_back(block_size(side.block));
        context.block_ids.push_back(id);
    }
    return context;
}

// The header rules of a block at `height` on its branch and its proof of work; the transactions
// are checked only when the branch is applied. Gives the difficulty the block met.
Result<Work> check_side_block(Chain& chain, const Block& block, const BranchContext& context,
                              std::uint64_t height) {
    const BlockHeader& header = block.header;
    if (header.version != 1) return fail("unknown block version");
    if (header.height != height) return fail("block height does not follow its parent");

    const std::span<const std::uint64_t> sizes(context.sizes);
    const std::uint64_t recent =
        upper_median(sizes.last(std::min<std::size_t>(sizes.size(), kShortWindow))).value_or(0);
    const u128 median = std::min(u128{kPenaltyCeiling} * chain.long_term_median(height),
                                 u128{std::max(kMedianFloor, recent)});
    if (block_size(block) > std::min(2 * median, u128{kMaxBlockSize})) {
        return fail("block too large");
    }
    if (block.txs.empty()) return fail("block has no coinbase");
    if (transaction_root(block.txs) != header.tx_root) return fail("transaction root mismatch");
    if (header.timestamp <= median_time_past(context.timestamps)) return fail("timestamp too old");
    const std::uint64_t now = chain.clock();
    const std::uint64_t latest =
        now > std::numeric_limits<std::uint64_t>::max() - kFutureLimitSeconds
            ? std::numeric_limits<std::uint64_t>::max()
            : now + kFutureLimitSeconds;
    if (header.timestamp > latest)
        return refuse(BlockRefusal::FutureTimestamp, "{}", kFutureTimestampText);

    const Work difficulty = required_difficulty_at(chain.network, height, context.base,
                                                   context.timestamps, context.difficulties);
    const Hash32& key = context.block_ids[pow_seed_height(height) - context.base];
    auto hash = randomx_hash(chain.pow_hasher, key, block_header_bytes(header));
    if (!hash) return std::unexpected(std::move(hash.error()));
    if (!pow_meets_difficulty(*hash, difficulty)) return fail("insufficient proof of work");
    return difficulty;
}

// Takes off every main-chain block above `fork`; gives them in ascending height order.
std::vector<UndoneBlock> undo_above(Chain& chain, std::uint64_t fork) {
    std::vector<UndoneBlock> undone;
    while (chain.blocks.size() > fork + 1) undone.push_back(chain.undo_tip());
    std::reverse(undone.begin(), undone.end());
    return undone;
}

// The pool and its times, kept to be put back.
struct PoolBefore {
    std::vector<Transaction> pool;
    PoolTimes times;
};

// Puts the old main chain above `fork` back in memory and the pool as it was before the switch.
void restore_old_chain(Chain& chain, std::uint64_t fork, std::span<const UndoneBlock> old_blocks,
                       PoolBefore pool_before) {
    undo_above(chain, fork);
    for (const UndoneBlock& old : old_blocks) {
        auto members = ring_members_of_checked(old.block);
        chain.apply_block(old.block, std::move(members), old.difficulty, block_size(old.block));
    }
    chain.pool = std::move(pool_before.pool);
    chain.pool_times = std::move(pool_before.times);
}

Result<AddOutcome> switch_to_branch(Chain& chain, const Hash32& new_id) {
    auto branch = chain.branch_to_main(new_id);
    if (!branch) throw std::logic_error("a stored side block reaches the main chain");
    const std::uint64_t fork = branch->fork_height;
    const std::vector<Hash32> ids = std::move(branch->ids);

    PoolBefore pool_before{chain.pool, chain.pool_times};
    const std::uint64_t cut = fork + 1 < chain.record_offsets.size()
                                  ? chain.record_offsets[fork + 1]
                                  : chain.chain_file_end;
    std::vector<UndoneBlock> old_blocks = undo_above(chain, fork);

    std::optional<Error> invalid;
    std::size_t applied = 0;
    for (; applied < ids.size(); ++applied) {
        Block copy = chain.side_blocks.at(ids[applied]).block;
        const std::uint64_t size = block_size(copy);
        auto difficulty = chain.validate_block(copy, size, acceptance_checks());
        if (!difficulty) {
            invalid = std::move(difficulty.error());
            break;
        }
        auto members = ring_members_of_checked(copy);
        chain.apply_block(std::move(copy), std::move(members), *difficulty, size);
    }
    if (invalid) {
        // The blocks before the bad one may still be part of a good branch later.
        for (std::size_t i = applied; i < ids.size(); ++i) chain.side_blocks.erase(ids[i]);
        restore_old_chain(chain, fork, old_blocks, std::move(pool_before));
        return std::unexpected(std::move(*invalid).wrap("rejected a branch with more work"));
    }

    // A failed rewrite has left the files and their bookkeeping as they were.
    if (auto written = chain.rewrite_records_from(fork, cut); !written) {
        restore_old_chain(chain, fork, old_blocks, std::move(pool_before));
        chain.side_blocks.erase(new_id);
        return files_unwritable(
            std::move(written.error()).wrap("could not store a branch with more work"));
    }

    chain.prune_files();
    std::vector<Transaction> undone_txs = non_coinbase_txs(old_blocks);
    // The old branch stays at hand, so that the chain can switch back to it.
    Work work = chain.cumulative_work[fork];
    for (UndoneBlock& old : old_blocks) {
        work += old.difficulty;
        const Hash32 old_id = block_id(old.block.header);
        chain.side_blocks.insert_or_assign(old_id,
                                           SideBlock{std::move(old.block), old.difficulty, work});
    }
    for (const Hash32& id : ids) chain.side_blocks.erase(id);
    drop_old_side_blocks(chain);

    // The old pool goes through admission again and keeps its times, which stay in pool_times
    // meanwhile; the times of the transactions it no longer takes go with them.
    std::vector<Transaction> previous_pool = std::exchange(chain.pool, {});
    std::vector<Hash32> previous_ids;
    previous_ids.reserve(previous_pool.size());
    for (const Transaction& tx : previous_pool) previous_ids.push_back(transaction_id(tx));
    chain.return_txs_to_pool(std::move(undone_txs));
    const std::vector<Result<void>> readmitted = chain.accept_pool_txs(std::move(previous_pool));
    for (std::size_t i = 0; i < readmitted.size(); ++i) {
        if (!readmitted[i]) chain.pool_times.erase(previous_ids[i]);
    }
    save_pool_after_add(chain);
    return AddOutcome::Switched{old_blocks.size()};
}

Result<AddOutcome> add_side_block(Chain& chain, Block block, const Hash32& id) {
    auto branch = chain.branch_to_main(block.header.prev);
    if (!branch) return fail("block branches off too far back");
    const std::uint64_t fork = branch->fork_height;
    const std::vector<Hash32>& ids = branch->ids;
    const std::uint64_t length = chain.blocks.size();
    if (fork + kSideBlockDepth < length) {
        return refuse(BlockRefusal::TooDeepFork, "block branches off more than {} blocks back",
                      kMaxForkDepth);
    }

    const std::uint64_t own_height = block.header.height;
    const auto own = std::ranges::find(chain.checkpoints, own_height, &Checkpoint::height);
    if (own != chain.checkpoints.end() && own->id != id) {
        return refuse(BlockRefusal::Checkpoint, "block contradicts checkpoint at height {}",
                      own_height);
    }
    for (const Checkpoint& checkpoint : chain.checkpoints) {
        const std::uint64_t c = checkpoint.height;
        if (c > fork && c < length && checkpoint.id == chain.block_ids[c]) {
            return refuse(BlockRefusal::Checkpoint,
                          "block contradicts checkpoint at height {}: the branch would replace it",
                          c);
        }
    }

    const std::uint64_t height = fork + ids.size() + 1;
    const BranchContext context = branch_context(chain, fork, ids, height);
    auto difficulty = check_side_block(chain, block, context, height);
    if (!difficulty) return std::unexpected(std::move(difficulty.error()));

    const Work parent_work = ids.empty() ? chain.cumulative_work[fork]
                                         : chain.side_blocks.at(ids.back()).cumulative_work;
    const Work work = parent_work + *difficulty;
    chain.side_blocks.insert_or_assign(id, SideBlock{std::move(block), *difficulty, work});
    // With equal work the chain keeps the branch it has.
    if (work > chain.total_work) return switch_to_branch(chain, id);
    return AddOutcome::StoredAsSide{};
}

}  // namespace

// Every refusal leaves with a kind: the rules' own texts are Invalid.
Result<AddOutcome> Chain::add_block(Block block) {
    const Hash32 id = block_id(block.header);
    if (block_heights.contains(id) || side_blocks.contains(id)) return AddOutcome::AlreadyKnown{};
    if (blocks.empty() || block.header.prev == block_ids.back()) {
        return as_block_refusal(extend_tip(*this, std::move(block)));
    }
    const Hash32& parent = block.header.prev;
    if (block_heights.contains(parent) || side_blocks.contains(parent)) {
        return as_block_refusal(add_side_block(*this, std::move(block), id));
    }
    return AddOutcome::UnknownParent{};
}

void Chain::return_txs_to_pool(std::vector<Transaction> txs) {
    // A returned transaction starts a new pool time.
    for (const Transaction& tx : txs) pool_times.erase(transaction_id(tx));
    const std::vector<Result<void>> accepted = accept_pool_txs(txs);
    for (std::size_t i = 0; i < txs.size(); ++i) {
        if (accepted[i]) returned_txs.push_back(std::move(txs[i]));
    }
}

std::vector<Transaction> Chain::take_returned_txs() {
    // Asked after every block: without a switch there is nothing to give, and nothing is hashed.
    std::vector<Transaction> taken = std::exchange(returned_txs, {});
    std::erase_if(taken, [&](const Transaction& tx) { return !pool_contains(transaction_id(tx)); });
    return taken;
}

}  // namespace vorlen
