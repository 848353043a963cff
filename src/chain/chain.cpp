#include "chain/chain.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "chain/pool.hpp"

namespace vorlen {

std::uint64_t system_clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

Chain::Chain(std::filesystem::path folder_path, Network network_byte, FileHandle lock,
             std::vector<Checkpoint> checkpoint_list)
    : lock_file(std::move(lock)),
      folder(std::move(folder_path)),
      network(network_byte),
      checkpoints(std::move(checkpoint_list)) {
    // Any kind of entry counts, a dangling link included.
    std::error_code error;
    const auto status = std::filesystem::symlink_status(folder / "pruned", error);
    pruned = !error && std::filesystem::exists(status);
}

Block Chain::tip() const {
    // The open adds the genesis block before anyone can ask for the tip.
    if (blocks.empty()) throw std::logic_error("genesis exists");
    return blocks.back();
}

namespace {

// The coinbase amount less the fees of the other transactions, floored at 0. The fee sum is taken
// in 128 bits so that no block, checked or not, can make it wrap.
std::uint64_t minted_amount(const Block& block) {
    if (block.txs.empty() || !block.txs.front().coinbase) return 0;
    unsigned __int128 fees = 0;
    for (std::size_t i = 1; i < block.txs.size(); ++i) fees += block.txs[i].fee;
    const std::uint64_t amount = block.txs.front().coinbase->amount;
    return fees < amount ? static_cast<std::uint64_t>(amount - fees) : 0;
}

std::size_t output_count(const Block& block) {
    std::size_t count = 0;
    for (const auto& tx : block.txs) count += tx.outputs.size();
    return count;
}

}  // namespace

std::optional<std::vector<RingMember>> block_ring_members(const Block& block) {
    std::vector<RingMember> members;
    members.reserve(output_count(block));
    for (const auto& tx : block.txs) {
        for (const auto& output : tx.outputs) {
            auto key = Point::decode(output.key);
            auto commitment = Point::decode(output.commitment);
            if (!key || !commitment) return std::nullopt;
            members.push_back({*key, *commitment, block.header.height, tx.coinbase.has_value()});
        }
    }
    return members;
}

void Chain::apply_block(Block block, std::vector<RingMember> members, Work difficulty,
                        std::uint64_t size) {
    const std::uint64_t height = block.header.height;
    if (height != blocks.size()) throw std::logic_error("applied block fits on the tip");
    const Hash32 id = block_id(block.header);

    outputs.insert(outputs.end(), std::make_move_iterator(members.begin()),
                   std::make_move_iterator(members.end()));
    IdSet block_key_images;
    for (const auto& tx : block.txs) {
        for (const auto& output : tx.outputs) output_keys.insert(output.key);
        for (const auto& input : tx.inputs) {
            spent_key_images.insert(input.key_image);
            block_key_images.insert(input.key_image);
        }
    }
    emitted += minted_amount(block);
    total_work += difficulty;
    cumulative_work.push_back(total_work);
    difficulties.push_back(difficulty);
    timestamps.push_back(block.header.timestamp);
    sizes.push_back(size);
    const std::uint64_t median = long_term_median(height);
    effective_sizes.push_back(std::min(size, median + 2 * median / 5));
    block_ids.push_back(id);
    block_heights[id] = height;
    retain_pool_txs_without_conflicts(pool, pool_times, block_key_images, output_keys);
    blocks.push_back(std::move(block));

    if (height >= keep_prunable) {
        // Older blocks keep only what the chain file holds; their prunable parts are read back
        // from the segment files when asked for.
        for (auto& tx : blocks[height - keep_prunable].txs) {
            Bytes().swap(tx.range_proof);
            std::vector<RingSignature>().swap(tx.signatures);
        }
        stripped_below = std::max(stripped_below, height - keep_prunable + 1);
    }
}

UndoneBlock Chain::undo_tip() {
    if (blocks.size() < 2) throw std::logic_error("undo leaves the genesis block");
    UndoneBlock undone{std::move(blocks.back()), difficulties.back()};
    blocks.pop_back();
    const Block& block = undone.block;

    outputs.erase(outputs.end() - static_cast<std::ptrdiff_t>(output_count(block)),
                  outputs.end());
    // Validation lets each key and key image onto the main chain once, so erasing them cannot
    // remove one that an earlier block still holds.
    for (const auto& tx : block.txs) {
        for (const auto& output : tx.outputs) output_keys.erase(output.key);
        for (const auto& input : tx.inputs) spent_key_images.erase(input.key_image);
    }
    emitted -= minted_amount(block);
    total_work -= undone.difficulty;
    difficulties.pop_back();
    cumulative_work.pop_back();
    timestamps.pop_back();
    sizes.pop_back();
    effective_sizes.pop_back();
    block_heights.erase(block_ids.back());
    block_ids.pop_back();
    return undone;
}

}  // namespace vorlen
