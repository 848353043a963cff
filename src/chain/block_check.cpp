#include "chain/block_check.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "chain/chain.hpp"
#include "chain/consensus.hpp"
#include "chain/pow.hpp"
#include "chain/refusal.hpp"
#include "chain/transfer_batch.hpp"
#include "ledger/ids.hpp"
#include "ledger/transfer_check.hpp"

namespace vorlen {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

bool is_genesis_block(const Block& block, Network network) {
    const Block& genesis = genesis_block(network);
    const BlockHeader& a = block.header;
    const BlockHeader& b = genesis.header;
    if (a.version != b.version || a.height != b.height || a.prev != b.prev ||
        a.timestamp != b.timestamp || a.tx_root != b.tx_root || a.nonce != b.nonce) {
        return false;
    }
    if (block.txs.size() != genesis.txs.size()) return false;
    return std::equal(block.txs.begin(), block.txs.end(), genesis.txs.begin(),
                      [](const Transaction& x, const Transaction& y) {
                          return transactions_equal(x, y);
                      });
}

std::size_t input_count(const Block& block) {
    std::size_t count = 0;
    for (const auto& tx : block.txs) count += tx.inputs.size();
    return count;
}

std::size_t output_count(const Block& block) {
    std::size_t count = 0;
    for (const auto& tx : block.txs) count += tx.outputs.size();
    return count;
}

}  // namespace

// The order of the checks is part of consensus: peers match some of the texts, and the cheap
// header rules run before the proof of work, which runs before any transaction is looked at.
Result<Work> Chain::validate_block(const Block& block, std::uint64_t size,
                                   const BlockCheckOptions& options) {
    const BlockHeader& header = block.header;
    const std::uint64_t height = header.height;
    const std::uint64_t length = blocks.size();

    if (header.version != 1) return fail("unknown block version");
    if (height != length) {
        return fail("block height {} does not extend the chain at {}", height, length);
    }
    if (size > max_block_size(height)) return fail("block too large");
    if (block.txs.empty()) return fail("block has no coinbase");
    WorkerPool& pool = workers != nullptr ? *workers : shared_worker_pool();
    if (options.full && transaction_root(block.txs, pool) != header.tx_root) {
        return fail("transaction root mismatch");
    }
    if (height == 0) {
        if (!is_genesis_block(block, network)) return fail("wrong genesis block");
        return Work{0};
    }

    if (header.prev != block_ids[length - 1]) return fail("block does not build on the tip");
    const auto checkpoint =
        std::find_if(checkpoints.begin(), checkpoints.end(),
                     [&](const Checkpoint& entry) { return entry.height == height; });
    if (checkpoint != checkpoints.end() && block_id(header) != checkpoint->id) {
        return refuse(BlockRefusal::Checkpoint, "block contradicts checkpoint at height {}",
                      height);
    }
    if (header.timestamp <= median_time_past(timestamps)) return fail("timestamp too old");
    if (options.check_clock) {
        const std::uint64_t now = clock();
        // Written as a difference so that a clock near the top of the range cannot wrap.
        if (header.timestamp > now && header.timestamp - now > kFutureLimitSeconds) {
            return refuse(BlockRefusal::FutureTimestamp, "{}", kFutureTimestampText);
        }
    }

    const Work difficulty = required_difficulty(network, timestamps, difficulties);
    std::optional<Hash32> hash;
    if (const auto* given = std::get_if<PowCheck::Given>(&options.pow.kind)) {
        hash = given->hash;
    } else if (!std::holds_alternative<PowCheck::SkipIfTrivial>(options.pow.kind) ||
               difficulty >= 2) {
        auto computed = pow_hash(header);
        if (!computed) return std::unexpected(std::move(computed.error()));
        hash = *computed;
    }
    if (hash && !pow_meets_difficulty(*hash, difficulty)) {
        return fail("insufficient proof of work");
    }

    // The checks that must see the earlier transactions of the block walk it first, in order;
    // they are cheap and tell how far the costly checks need to go.
    IdSet seen_key_images;
    seen_key_images.reserve(input_count(block));
    std::uint64_t fees = 0;
    std::optional<std::unexpected<Error>> walk_failure;
    std::size_t walk_end = block.txs.size();  // one past the transaction the walk stopped at
    for (std::size_t i = 1; i < block.txs.size(); ++i) {
        const Transaction& tx = block.txs[i];
        for (const TxInput& input : tx.inputs) {
            if (spent_key_images.contains(input.key_image)) {
                walk_failure = fail("double spend");
                break;
            }
            if (!seen_key_images.insert(input.key_image).second) {
                walk_failure = fail("double spend within block");
                break;
            }
        }
        if (!walk_failure && tx.fee > kMax64 - fees) walk_failure = fail("fee overflow");
        if (walk_failure) {
            walk_end = i + 1;
            break;
        }
        fees += tx.fee;
    }
    // Each transfer's own check comes before those steps for the same transaction and reads
    // nothing the others change, so they all run at once on the pool; the first failure in block
    // order is the one a plain loop would meet.
    if (options.full && walk_end > 1) {
        const std::uint64_t median = long_term_median(height);
        std::vector<const Transaction*> transfers;
        transfers.reserve(walk_end - 1);
        for (std::size_t i = 1; i < walk_end; ++i) transfers.push_back(&block.txs[i]);
        const auto verified = check_transfers(
            transfers,
            [&](std::size_t i, RangeProofStatus range) {
                return verify_transfer(*transfers[i], height, outputs, kBaseReward, median, range);
            },
            pool, TransferCheckScope::UpToFirstFailure);
        for (const std::optional<Result<void>>& result : verified) {
            if (!result) throw std::logic_error("transfer check missing before the first failure");
            if (!*result) return std::unexpected(result->error());
        }
    }
    if (walk_failure) return std::move(*walk_failure);

    IdSet seen_output_keys;
    seen_output_keys.reserve(output_count(block));
    for (const Transaction& tx : block.txs) {
        for (const TxOutput& output : tx.outputs) {
            if (output_keys.contains(output.key) || !seen_output_keys.insert(output.key).second) {
                return fail("output key used twice");
            }
        }
    }

    auto paid = check_coinbase(block.txs.front(), height);
    if (!paid) return std::unexpected(std::move(paid.error()));
    const std::uint64_t reward = block_reward(height, emitted);
    if (fees > kMax64 - reward) return fail("fee overflow");
    std::uint64_t expected = reward + fees;
    const std::uint64_t median_size = penalty_median(height);
    if (size > median_size) expected = penalized_reward(expected, size, median_size);
    if (*paid != expected) return fail("coinbase pays {}, expected {}", *paid, expected);
    return difficulty;
}

}  // namespace vorlen
