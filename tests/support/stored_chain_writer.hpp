// Blocks written straight into a chain folder, without validation and without flushes: "chain.bin"
// in the older form (records from offset 0) or in the current one (the magic record first), and
// the segment files under "prunable". The blocks start at the network's genesis block; each pays
// the reward plus its fees, comes 30 s after the one before and, on the test network, is mined
// against the test proof-of-work engine for the difficulty its height asks.
//
// Usage:
//     test_support::StoredChainWriter writer(Network::Test);
//     writer.add_blocks(449);
//     writer.add(test_support::StoredBlockSpec::unmined());  // fails its proof of work
//     writer.write(dir.path(), test_support::FileForm::Older);
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_files.hpp"
#include "chain/consensus.hpp"
#include "chain/pow.hpp"
#include "crypto/group.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx.hpp"
#include "support/chain_fixture.hpp"
#include "support/test_pow_engine.hpp"

namespace vorlen::test_support {

enum class FileForm { Older, Current };

// What the next block holds.
struct StoredBlockSpec {
    bool mined = true;  // test network: false leaves a hash that fails the difficulty
    std::vector<Transaction> extra;
    std::optional<std::uint64_t> coinbase_amount;  // the reward plus the fees by default
    bool wrong_root = false;

    static StoredBlockSpec unmined() {
        StoredBlockSpec spec;
        spec.mined = false;
        return spec;
    }
    static StoredBlockSpec paying(std::uint64_t amount) {
        StoredBlockSpec spec;
        spec.coinbase_amount = amount;
        return spec;
    }
    static StoredBlockSpec with(Transaction tx) {
        StoredBlockSpec spec;
        spec.extra.push_back(std::move(tx));
        return spec;
    }
};

class StoredChainWriter {
  public:
    explicit StoredChainWriter(Network network) : network_(network) {
        key_ = mul_base(Scalar::random());
        const Block& genesis = genesis_block(network);
        push(genesis, 0);
        emitted_ = genesis.txs.front().coinbase->amount;
    }

    const Block& add(const StoredBlockSpec& spec = {}) {
        const std::uint64_t height = blocks.size();
        std::uint64_t fees = 0;
        for (const auto& tx : spec.extra) fees += tx.fee;
        const std::uint64_t amount =
            spec.coinbase_amount.value_or(block_reward(height, emitted_) + fees);

        key_ += Point::base();  // consecutive multiples of one point: distinct and cheap
        Transaction coinbase;
        coinbase.version = 1;
        coinbase.coinbase = Coinbase{height, amount};
        coinbase.outputs.push_back({key_.encode(), commitment_of(amount), amount_bytes(amount)});
        coinbase.tx_public = commitment_of(kBaseReward);
        Block block;
        block.header = {1, height, ids.back(), timestamps.back() + 30, {}, 0};
        block.txs.push_back(std::move(coinbase));
        block.txs.insert(block.txs.end(), spec.extra.begin(), spec.extra.end());
        block.header.tx_root = transaction_root(block.txs);
        if (spec.wrong_root) block.header.tx_root[0] ^= 1;

        const Work difficulty = Chain::required_difficulty(network_, timestamps, difficulties);
        if (network_ == Network::Test) mine(block.header, difficulty, spec.mined);
        emitted_ += amount > fees ? amount - fees : 0;
        push(block, difficulty);
        return blocks.back();
    }

    void add_blocks(std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i) add();
    }

    // Writes "chain.bin" and the segment files, replacing what is there.
    void write(const std::filesystem::path& folder, FileForm form) const {
        Bytes chain_file = form == FileForm::Current ? magic_record() : Bytes{};
        std::map<std::uint64_t, Bytes> segments;
        for (const Block& block : blocks) {
            Block stripped{block.header, {}};
            std::vector<Prunable> parts;
            for (const auto& tx : block.txs) {
                Transaction copy = tx;
                copy.range_proof.clear();
                copy.signatures.clear();
                stripped.txs.push_back(std::move(copy));
                parts.push_back({tx.range_proof, tx.signatures});
            }
            Bytes& segment = segments[block.header.height / Chain::segment_blocks];
            const Bytes list = prunable_list_to_bytes(parts);
            const StoredBlock stored{std::move(stripped), block_size(block), segment.size(),
                                     static_cast<std::uint32_t>(list.size())};
            append_bytes(segment, list);
            const Bytes body = stored_block_to_bytes(stored);
            append_u32(chain_file, static_cast<std::uint32_t>(body.size()));
            append_bytes(chain_file, body);
        }
        write_whole_file(folder / "chain.bin", chain_file);
        std::filesystem::create_directories(folder / "prunable");
        for (const auto& [number, bytes] : segments) {
            write_whole_file(prunable_segment_path(folder, number), bytes);
        }
    }

    // Where each height's record starts in the older form; the current form adds 20.
    std::vector<std::uint64_t> older_offsets() const {
        std::vector<std::uint64_t> offsets;
        std::uint64_t at = 0;
        for (const Block& block : blocks) {
            offsets.push_back(at);
            Block stripped{block.header, {}};
            for (auto tx : block.txs) {
                tx.range_proof.clear();
                tx.signatures.clear();
                stripped.txs.push_back(std::move(tx));
            }
            at += 4 + stored_block_to_bytes({std::move(stripped), 0, 0, 0}).size();
        }
        return offsets;
    }

    std::vector<Checkpoint> checkpoints_at(std::initializer_list<std::uint64_t> heights) const {
        std::vector<Checkpoint> list;
        for (std::uint64_t h : heights) list.push_back({h, ids.at(h)});
        return list;
    }

    std::vector<Block> blocks;
    std::vector<Hash32> ids;
    std::vector<std::uint64_t> timestamps;
    std::vector<Work> difficulties;

  private:
    void push(const Block& block, Work difficulty) {
        blocks.push_back(block);
        ids.push_back(block_id(block.header));
        timestamps.push_back(block.header.timestamp);
        difficulties.push_back(difficulty);
    }

    // Tries nonces until the test engine's hash meets the difficulty, or, for a block that must
    // fail, until it does not.
    void mine(BlockHeader& header, Work difficulty, bool meet) const {
        const Hash32& key = ids.at(pow_seed_height(header.height));
        for (header.nonce = 0;; ++header.nonce) {
            const auto bytes = block_header_bytes(header);
            const Hash32 hash = TestPowEngine::expected_hash(key, bytes);
            if (pow_meets_difficulty(hash, difficulty) == meet) return;
        }
    }

    Bytes32 commitment_of(std::uint64_t amount) {
        auto found = commitments_.find(amount);
        if (found == commitments_.end()) {
            found = commitments_.emplace(amount, amount_commitment(amount, Scalar::one()).encode())
                        .first;
        }
        return found->second;
    }

    static Bytes8 amount_bytes(std::uint64_t amount) {
        Bytes8 bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(amount >> (8 * i));
        }
        return bytes;
    }

    Network network_;
    Point key_;
    std::uint64_t emitted_ = 0;
    std::map<std::uint64_t, Bytes32> commitments_;
};

}  // namespace vorlen::test_support
