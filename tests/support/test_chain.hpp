// A chain in a temporary folder for the chain tests: it starts at the network's genesis block and
// grows by blocks whose coinbase pays the reward plus the fees, with optional extra transactions,
// timestamps 30 s after the tip and chosen difficulties. Every block is written with
// Chain::append_record and applied with Chain::apply_block, so the files and the memory agree and
// chain_invariants_hold passes after every step.
//
// Usage:
//     test_support::TestChain test(Network::Test);
//     test.add_blocks(3);
//     test_support::NextBlock next;
//     next.extra.push_back(test_support::hand_built_transfer(100));
//     test.add(next);
//     EXPECT_TRUE(test_support::chain_invariants_hold(test.chain));
//
// Later tests pay a wallet of their own by handing in a coinbase maker (build_coinbase).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "chain/chain.hpp"
#include "chain/consensus.hpp"
#include "crypto/group.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "support/chain_fixture.hpp"

namespace vorlen::test_support {

// The first transaction of the block at `height`, paying `amount`.
using CoinbaseMaker = std::function<Transaction(std::uint64_t height, std::uint64_t amount)>;

inline Bytes32 random_point_bytes() { return mul_base(Scalar::random()).encode(); }

inline Bytes32 random_bytes32() { return Scalar::random().encode(); }

inline Bytes8 amount_bytes(std::uint64_t amount) {
    Bytes8 bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(amount >> (8 * i));
    }
    return bytes;
}

// An output with a random one-time key and the commitment amount·H + G.
inline TxOutput hand_built_output(std::uint64_t amount) {
    return {random_point_bytes(), amount_commitment(amount, Scalar::one()).encode(),
            amount_bytes(amount)};
}

// A coinbase whose points all decode, owned by nobody in particular.
inline Transaction hand_built_coinbase(std::uint64_t height, std::uint64_t amount) {
    Transaction tx;
    tx.version = 1;
    tx.coinbase = Coinbase{height, amount};
    tx.outputs.push_back(hand_built_output(amount));
    tx.tx_public = random_point_bytes();
    return tx;
}

// A transfer of the given shape with random key images, decodable output points, a range proof
// and one signature per input: enough for applying, not for a transfer check.
inline Transaction hand_built_transfer(std::uint64_t fee, std::size_t inputs = 1,
                                       std::size_t outputs = 2) {
    Transaction tx;
    tx.version = 1;
    for (std::size_t i = 0; i < inputs; ++i) {
        TxInput input;
        for (std::uint64_t r = 0; r < 16; ++r) input.ring.push_back(r);
        input.key_image = random_point_bytes();
        input.pseudo_out = random_point_bytes();
        tx.inputs.push_back(std::move(input));
        RingSignature signature{random_bytes32(), std::vector<Bytes32>(16), random_bytes32()};
        tx.signatures.push_back(std::move(signature));
    }
    for (std::size_t i = 0; i < outputs; ++i) tx.outputs.push_back(hand_built_output(1000 + i));
    tx.tx_public = random_point_bytes();
    tx.fee = fee;
    tx.range_proof.assign(64, 0x5a);
    return tx;
}

// What the next block holds and how it is applied.
struct NextBlock {
    std::vector<Transaction> extra;  // after the coinbase, in this order
    Work difficulty = 1;
    std::optional<std::uint64_t> size;             // the recorded size; block_size by default
    std::optional<std::uint64_t> coinbase_amount;  // the reward plus the fees by default
};

class TestChain {
  public:
    explicit TestChain(Network network = Network::Regtest,
                       CoinbaseMaker coinbase = hand_built_coinbase)
        : chain(magic_only_chain_on(folder_.path(), network)), coinbase_(std::move(coinbase)) {
        const Block& genesis = genesis_block(network);
        apply(genesis, 0, block_size(genesis));
    }
    TestChain(const TestChain&) = delete;
    TestChain& operator=(const TestChain&) = delete;

    // The block that would extend the tip, built but not applied.
    Block next_block(const NextBlock& next = {}) const {
        const std::uint64_t height = chain.blocks.size();
        unsigned __int128 fees = 0;
        for (const auto& tx : next.extra) fees += tx.fee;
        const unsigned __int128 paid = block_reward(height, chain.emitted) + fees;
        const std::uint64_t amount = next.coinbase_amount.value_or(
            paid > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(paid));
        Block block;
        block.header.version = 1;
        block.header.height = height;
        block.header.prev = chain.block_ids.back();
        block.header.timestamp = chain.timestamps.back() + 30;
        block.txs.push_back(coinbase_(height, amount));
        block.txs.insert(block.txs.end(), next.extra.begin(), next.extra.end());
        block.header.tx_root = transaction_root(block.txs);
        return block;
    }

    // Builds the next block, writes it and applies it; returns the block now at the tip.
    const Block& add(const NextBlock& next = {}) {
        Block block = next_block(next);
        const std::uint64_t size = next.size.value_or(block_size(block));
        apply(block, next.difficulty, size);
        return chain.blocks.back();
    }

    void add_blocks(std::size_t count, Work difficulty = 1) {
        NextBlock next;
        next.difficulty = difficulty;
        for (std::size_t i = 0; i < count; ++i) add(next);
    }

    // Grows the chain to `length` blocks quickly, for tests of far heights: coinbase-only blocks
    // applied in memory only. Writing each one would cost two flushes to the storage device, so
    // their records stand in by repeating the last written record's place; blocks added after
    // them are written as usual, but the padded heights cannot be read back from the files.
    void pad(std::uint64_t length, Work difficulty = 1) {
        const Bytes32 commitment = amount_commitment(kBaseReward, Scalar::one()).encode();
        Point key = mul_base(Scalar::random());
        while (chain.blocks.size() < length) {
            const std::uint64_t height = chain.blocks.size();
            const std::uint64_t amount = block_reward(height, chain.emitted);
            key += Point::base();  // consecutive multiples of G: distinct, and cheap to make
            Transaction tx;
            tx.version = 1;
            tx.coinbase = Coinbase{height, amount};
            tx.outputs.push_back({key.encode(),
                                  amount == kBaseReward
                                      ? commitment
                                      : amount_commitment(amount, Scalar::one()).encode(),
                                  amount_bytes(amount)});
            tx.tx_public = commitment;
            Block block;
            block.header = {1, height, chain.block_ids.back(), chain.timestamps.back() + 30, {}, 0};
            block.txs.push_back(std::move(tx));
            block.header.tx_root = transaction_root(block.txs);
            auto members = block_ring_members(block);
            const std::uint64_t size = block_size(block);
            chain.record_offsets.push_back(chain.record_offsets.back());
            chain.prunable_locations.push_back(chain.prunable_locations.back());
            chain.apply_block(std::move(block), std::move(*members), difficulty, size);
        }
    }

    // Writes a block that fits on the tip and applies it, as adding a validated block does.
    void apply(const Block& block, Work difficulty, std::uint64_t size) {
        auto members = block_ring_members(block);
        if (!members) throw std::runtime_error("test block has an undecodable point");
        if (auto written = chain.append_record(block, size); !written) {
            throw std::runtime_error("writing the test block failed: " +
                                     written.error().full_text());
        }
        chain.apply_block(block, std::move(*members), difficulty, size);
    }

    // Takes the tip off and forgets its record, as a branch switch does before it writes the
    // new branch; the next append_record cuts "chain.bin" there.
    UndoneBlock undo() {
        UndoneBlock undone = chain.undo_tip();
        const std::uint64_t removed = chain.record_offsets.back();
        chain.record_offsets.pop_back();
        chain.prunable_locations.pop_back();
        // A padded height repeats the previous record's place and ends nothing of its own.
        if (removed != chain.record_offsets.back()) chain.chain_file_end = removed;
        return undone;
    }

  private:
    static Chain magic_only_chain_on(const std::filesystem::path& folder, Network network) {
        write_whole_file(folder / "chain.bin", magic_record());
        Chain made(folder, network, FileHandle{}, {});
        made.chain_file_end = 20;
        return made;
    }

    TempFolder folder_;  // made before the chain and removed after it

  public:
    Chain chain;

  private:
    CoinbaseMaker coinbase_;
};

}  // namespace vorlen::test_support
