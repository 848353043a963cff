// Chain folders written straight to disk for the tests of opening them: the blocks go into
// "chain.bin" and the segment files as the chain store lays them out, with no validation and no
// flush, so that any chain (or any damage, by editing bytes afterwards) costs little to make.
//
// Usage:
//     test_support::FolderChain blocks(Network::Test);  // mined for the test engine
//     blocks.grow(100);
//     blocks.write(dir.path());
//     test_support::flip_byte(dir.path() / "chain.bin", blocks.record_offsets[9] + 13);
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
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

inline void flip_byte(const std::filesystem::path& path, std::uint64_t offset) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(static_cast<std::streamoff>(offset));
    const int byte = file.get();
    if (byte < 0) throw std::runtime_error("flip_byte past the end of " + path.string());
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(byte ^ 0x01));
}

inline void write_bytes_at(const std::filesystem::path& path, std::uint64_t offset,
                           ByteSpan bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A main chain from the network's genesis block, built in memory and then written out.
class FolderChain {
  public:
    // On the main and the test network every block is mined for the test engine's hash
    // (SHA3-256 of key ‖ header); add() can leave one unmined.
    explicit FolderChain(Network network) : network_(network), key_(mul_base(Scalar::random())) {
        const Block& genesis = genesis_block(network);
        blocks.push_back(genesis);
        ids.push_back(block_id(genesis.header));
        timestamps.push_back(genesis.header.timestamp);
        difficulties.push_back(0);
    }

    // Continues a private test chain made elsewhere (blocks from genesis on, difficulty 1).
    explicit FolderChain(const std::vector<Block>& chain) : FolderChain(Network::Regtest) {
        for (std::size_t h = 1; h < chain.size(); ++h) {
            blocks.push_back(chain[h]);
            ids.push_back(block_id(chain[h].header));
            timestamps.push_back(chain[h].header.timestamp);
            difficulties.push_back(1);
        }
    }

    // Adds one block with a cheap coinbase and `extra` after it; `edit` may change the block
    // before its root is computed and it is mined.
    const Block& add(std::vector<Transaction> extra = {}, bool mined = true,
                     const std::function<void(Block&)>& edit = {}) {
        const std::uint64_t height = blocks.size();
        key_ += Point::base();  // consecutive multiples: distinct and cheap
        Transaction coinbase;
        coinbase.version = 1;
        coinbase.coinbase = Coinbase{height, kBaseReward};
        coinbase.outputs.push_back({key_.encode(), commitment_, {}});
        coinbase.tx_public = commitment_;
        Block block;
        block.header = {1, height, ids.back(), timestamps.back() + 30, {}, 0};
        block.txs.push_back(std::move(coinbase));
        for (auto& tx : extra) block.txs.push_back(std::move(tx));
        if (edit) edit(block);
        block.header.tx_root = transaction_root(block.txs);
        const Work difficulty = Chain::required_difficulty(network_, timestamps, difficulties);
        if (network_ != Network::Regtest) mine(block, difficulty, mined);
        ids.push_back(block_id(block.header));
        timestamps.push_back(block.header.timestamp);
        difficulties.push_back(difficulty);
        blocks.push_back(std::move(block));
        return blocks.back();
    }

    // Coinbase-only blocks up to `length`.
    void grow(std::uint64_t length) {
        while (blocks.size() < length) add();
    }

    // "chain.bin" (after the magic record unless `older`) and the segment files under "prunable".
    void write(const std::filesystem::path& folder, bool older = false) {
        record_offsets.clear();
        locations.clear();
        std::filesystem::create_directories(folder / "prunable");
        Bytes chain = older ? Bytes{} : magic_record();
        std::vector<Bytes> segments;
        for (std::uint64_t h = 0; h < blocks.size(); ++h) {
            const Block& block = blocks[h];
            std::vector<Prunable> parts;
            StoredBlock stored{{block.header, {}}, block_size(block), 0, 0};
            for (const Transaction& tx : block.txs) {
                parts.push_back({tx.range_proof, tx.signatures});
                Transaction copy = clone_transaction(tx);
                copy.range_proof.clear();
                copy.signatures.clear();
                stored.block.txs.push_back(std::move(copy));
            }
            const std::uint64_t segment = h / Chain::segment_blocks;
            if (segments.size() <= segment) segments.resize(segment + 1);
            const Bytes list = prunable_list_to_bytes(parts);
            stored.prunable_offset = segments[segment].size();
            stored.prunable_len = static_cast<std::uint32_t>(list.size());
            append_bytes(segments[segment], list);
            locations.push_back({stored.prunable_offset, stored.prunable_len});
            const Bytes body = stored_block_to_bytes(stored);
            record_offsets.push_back(chain.size());
            append_u32(chain, static_cast<std::uint32_t>(body.size()));
            append_bytes(chain, body);
        }
        chain_end = chain.size();
        write_whole_file(folder / "chain.bin", chain);
        for (std::uint64_t s = 0; s < segments.size(); ++s) {
            write_whole_file(prunable_segment_path(folder, s), segments[s]);
        }
    }

    // Where the first byte of the range proof of transaction `tx` of height `h` lies in its
    // segment file, after write(); that transaction must have one.
    std::uint64_t range_proof_offset(std::uint64_t h, std::size_t tx) const {
        std::uint64_t at = locations[h].offset + 8;
        for (std::size_t i = 0; i < tx; ++i) {
            at += prunable_to_bytes({blocks[h].txs[i].range_proof, blocks[h].txs[i].signatures})
                      .size();
        }
        return at + 8;
    }

    std::vector<Block> blocks;
    std::vector<Hash32> ids;
    std::vector<std::uint64_t> timestamps;
    std::vector<Work> difficulties;
    // Filled by write().
    std::vector<std::uint64_t> record_offsets;
    std::vector<PrunableLocation> locations;
    std::uint64_t chain_end = 0;

  private:
    void mine(Block& block, Work difficulty, bool mined) {
        const Hash32& key = ids[pow_seed_height(block.header.height)];
        for (;;) {
            const auto bytes = block_header_bytes(block.header);
            const bool meets =
                pow_meets_difficulty(TestPowEngine::expected_hash(key, bytes), difficulty);
            if (meets == mined) return;
            ++block.header.nonce;
        }
    }

    Network network_;
    Point key_;
    Bytes32 commitment_ = amount_commitment(kBaseReward, Scalar::one()).encode();
};

}  // namespace vorlen::test_support
