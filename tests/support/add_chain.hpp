// A chain grown the way the node grows it: an empty chain over a folder whose "chain.bin" holds
// only the magic record, the genesis block and every later block handed to Chain::add_block. The
// proof of work runs on the test engine and the clock is a field of the fixture. Blocks come from
// a builder whose coinbase pays one of two test wallets through build_coinbase, 30 s after the
// parent, with the transaction root filled in. The folder lies in /dev/shm when there is one, as
// every block costs a few flushes.
//
// Usage:
//     test_support::AddChain test;
//     test.grow(10);                                   // heights 1..9 on the tip
//     Block side = test.block_on(test.chain.block_ids[8], {}, test_support::Payee::Sibling);
//     auto outcome = test.add(side);                   // checks the invariants afterwards
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "chain/chain.hpp"
#include "chain/consensus.hpp"
#include "chain/pow.hpp"
#include "crypto/group.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "ledger/owned_output.hpp"
#include "ledger/tx_builder.hpp"
#include "support/chain_fixture.hpp"
#include "support/test_pow_engine.hpp"
#include "support/wallet_view_fixture.hpp"

namespace vorlen::test_support {

enum class Payee { Miner, Sibling };

// Invariant 6 of the chain, which chain_invariants_hold leaves out: every pool transaction has a
// time.
inline ::testing::AssertionResult pool_times_cover_pool(const Chain& chain) {
    for (const Transaction& tx : chain.pool) {
        if (!chain.pool_times.contains(transaction_id(tx))) {
            return ::testing::AssertionFailure() << "a pool transaction has no pool time";
        }
    }
    return ::testing::AssertionSuccess();
}

class AddChain {
  public:
    explicit AddChain(Network network = Network::Regtest)
        : engine(std::make_shared<TestPowEngine>()), chain(empty_chain(folder_.path(), network)) {
        chain.pow_hasher = PowHasher(engine);
        chain.clock = [this] { return now; };
        auto added = chain.add_block(genesis_block(network));
        if (!added || !std::holds_alternative<AddOutcome::Extended>(added->value)) {
            throw std::runtime_error("the genesis block was not added");
        }
    }
    AddChain(const AddChain&) = delete;
    AddChain& operator=(const AddChain&) = delete;

    const std::filesystem::path& folder() const { return folder_.path(); }

    // The header of a block on the main chain or in side_blocks.
    const BlockHeader& header_of(const Hash32& id) const {
        if (auto main = chain.block_heights.find(id); main != chain.block_heights.end()) {
            return chain.blocks[main->second].header;
        }
        return chain.side_blocks.at(id).block.header;
    }

    // A block on `parent`: coinbase paying the reward plus the fees, 30 s after the parent.
    Block block_on(const Hash32& parent, std::vector<Transaction> extra = {},
                   Payee payee = Payee::Miner) const {
        const BlockHeader& above = header_of(parent);
        std::uint64_t fees = 0;
        for (const Transaction& tx : extra) fees += tx.fee;
        Block block;
        block.header.version = 1;
        block.header.height = above.height + 1;
        block.header.prev = parent;
        block.header.timestamp = above.timestamp + 30;
        block.txs.push_back(
            build_coinbase(block.header.height, kBaseReward + fees,
                           payee == Payee::Miner ? miner.address : sibling.address));
        for (Transaction& tx : extra) block.txs.push_back(std::move(tx));
        block.header.tx_root = transaction_root(block.txs);
        return block;
    }

    Block next_block(std::vector<Transaction> extra = {}, Payee payee = Payee::Miner) const {
        return block_on(chain.block_ids.back(), std::move(extra), payee);
    }

    // Adds the block and checks the chain's invariants afterwards, whatever the outcome.
    Result<AddOutcome> add(Block block) {
        auto outcome = chain.add_block(std::move(block));
        EXPECT_TRUE(chain_invariants_hold(chain));
        EXPECT_TRUE(pool_times_cover_pool(chain));
        return outcome;
    }

    // Adds the block, which must extend the tip or go where `expected` says; gives its id.
    Hash32 add_ok(Block block, AddOutcome expected = AddOutcome::Extended{}) {
        const Hash32 id = block_id(block.header);
        auto outcome = add(std::move(block));
        if (!outcome) throw std::runtime_error("adding failed: " + outcome.error().full_text());
        if (*outcome != expected) {
            throw std::runtime_error("adding gave tag " + std::to_string(outcome->tag()));
        }
        return id;
    }

    // Extends the tip with coinbase-only blocks until the chain has `length` blocks. The
    // invariants, whose check reads the whole "chain.bin", are checked every 100 blocks and at the
    // end, so that deep chains stay cheap.
    void grow(std::uint64_t length) {
        while (chain.blocks.size() < length) {
            auto outcome = chain.add_block(next_block());
            if (!outcome || !std::holds_alternative<AddOutcome::Extended>(outcome->value)) {
                throw std::runtime_error("growing the chain failed");
            }
            if (chain.blocks.size() % 100 == 0 || chain.blocks.size() == length) {
                EXPECT_TRUE(chain_invariants_hold(chain));
                EXPECT_TRUE(pool_times_cover_pool(chain));
            }
        }
    }

    // Changes the nonce until the test engine's hash meets `difficulty` (or, with `meet` false,
    // fails it while still meeting `still_meets`).
    void mine(Block& block, Work difficulty, bool meet = true, Work still_meets = 1) const {
        const Hash32 key = chain.block_ids[pow_seed_height(block.header.height)];
        for (block.header.nonce = 0;; ++block.header.nonce) {
            const Hash32 hash = TestPowEngine::expected_hash(key, block_header_bytes(block.header));
            const bool met = pow_meets_difficulty(hash, difficulty);
            if (meet ? met : (!met && pow_meets_difficulty(hash, still_meets))) return;
        }
    }

    // The wallet's record of the coinbase output of the main-chain block at `height`.
    OwnedOutput coinbase_owned_by_miner(std::uint64_t height) const {
        const Transaction& coinbase = chain.blocks.at(height).txs.front();
        const Point key = *Point::decode(coinbase.outputs[0].key);
        auto k = derive_and_check_output_key(miner.keys.view, miner.address.spend,
                                             *Point::decode(coinbase.tx_public), 0, key);
        if (!k) throw std::runtime_error("the coinbase does not pay the miner");
        OwnedOutput owned;
        for (std::size_t i = 0; i < chain.outputs.size(); ++i) {
            if (chain.outputs[i].key == key) owned.global_index = i;
        }
        owned.amount = coinbase.coinbase->amount;
        owned.mask = Scalar::one();
        owned.one_time_secret = one_time_secret(*k, miner.keys.spend);
        owned.key = key;
        owned.key_image = key_image(owned.one_time_secret, key);
        owned.height = height;
        owned.coinbase = true;
        return owned;
    }

    TestWallet miner = make_test_wallet(1);
    TestWallet sibling = make_test_wallet(2);
    std::uint64_t now = kGenesisTimestamp + 30 * 100000;

  private:
    static Chain empty_chain(const std::filesystem::path& folder, Network network) {
        write_whole_file(folder / "chain.bin", magic_record());
        Chain made(folder, network, FileHandle{}, {});
        made.chain_file_end = 20;
        return made;
    }

    FastTempFolder folder_;  // made before the chain and removed after it

  public:
    std::shared_ptr<TestPowEngine> engine;
    Chain chain;
};

}  // namespace vorlen::test_support
