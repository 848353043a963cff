// A wallet's view of a synthetic chain: compact blocks at chosen heights holding decoy outputs
// (random valid points) and outputs paid to a test wallet through the stealth derivation, with
// the wallet's owned-output records of the latter. Also seeded and counting random sources.
//
// Usage:
//     test_support::ViewBuilder builder;
//     test_support::TestWallet wallet = test_support::make_test_wallet(1);
//     builder.add_decoys(100, 40);                     // 40 decoys in a block at height 100
//     OwnedOutput owned = builder.pay(wallet, 500000, 120);
//     ChainViewPtr view = builder.build();
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "crypto/random_source.hpp"
#include "crypto/stealth.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/keys.hpp"
#include "ledger/owned_output.hpp"

namespace vorlen::test_support {

// A reproducible source for statistical tests. Never used outside tests.
// Safe to share between threads, as a node's source is.
class SeededRandom final : public RandomSource {
  public:
    explicit SeededRandom(std::uint64_t seed) : engine_(seed) {}
    void fill(std::span<std::uint8_t> out) override {
        std::lock_guard lock(mutex_);
        for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(engine_());
    }

  private:
    std::mutex mutex_;
    std::mt19937_64 engine_;
};

// The operating-system source, counting how often it was drawn from.
class CountingRandom final : public RandomSource {
  public:
    void fill(std::span<std::uint8_t> out) override {
        ++draws;
        os_random().fill(out);
    }
    std::uint64_t draws = 0;
};

struct TestWallet {
    WalletKeys keys;
    WalletAddress address;
};

inline TestWallet make_test_wallet(std::uint8_t seed_byte) {
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(seed_byte);
    TestWallet wallet;
    wallet.keys = keys_from_seed_entropy(entropy);
    wallet.address = public_keys_from_secrets(wallet.keys);
    return wallet;
}

inline CompactOutput random_compact_output() {
    return CompactOutput{mul_base(Scalar::random()).encode(), mul_base(Scalar::random()).encode(),
                         {}};
}

class ViewBuilder {
  public:
    // Outputs of one block go into one transaction; a new height opens a new block.
    void add_decoys(std::uint64_t height, std::size_t count, bool coinbase = false) {
        CompactTx tx;
        tx.tx_public = mul_base(Scalar::random()).encode();
        if (coinbase) tx.coinbase = 1;
        for (std::size_t i = 0; i < count; ++i) tx.outputs.push_back(random_compact_output());
        block_at(height).txs.push_back(std::move(tx));
        next_index_ += count;
    }

    // A transfer output paying `amount` to the wallet, and the wallet's record of it.
    OwnedOutput pay(const TestWallet& wallet, std::uint64_t amount, std::uint64_t height) {
        const Scalar r = Scalar::random();
        const DerivedOutput derived =
            derive_output(r, wallet.address.spend, wallet.address.view, amount, 0);
        CompactTx tx;
        tx.tx_public = mul_base(r).encode();
        tx.outputs.push_back(CompactOutput{derived.key.encode(), derived.commitment.encode(),
                                           derived.enc_amount});
        block_at(height).txs.push_back(std::move(tx));
        OwnedOutput owned;
        owned.global_index = next_index_++;
        owned.amount = amount;
        owned.mask = derived.mask;
        owned.one_time_secret = one_time_secret(derived.k, wallet.keys.spend);
        owned.key = derived.key;
        owned.key_image = key_image(owned.one_time_secret, owned.key);
        owned.height = height;
        return owned;
    }

    // An output whose key bytes do not decode as a point.
    std::uint64_t add_broken_output(std::uint64_t height) {
        CompactTx tx;
        CompactOutput output = random_compact_output();
        output.key.fill(0xff);
        tx.outputs.push_back(output);
        block_at(height).txs.push_back(std::move(tx));
        return next_index_++;
    }

    std::uint64_t output_count() const { return next_index_; }

    ChainViewPtr build() const {
        return build_chain_view(285192790, 300000, blocks_, {});
    }

  private:
    CompactBlock& block_at(std::uint64_t height) {
        if (blocks_.empty() || blocks_.back().height != height) {
            CompactBlock block;
            block.height = height;
            blocks_.push_back(std::move(block));
        }
        return blocks_.back();
    }

    std::vector<CompactBlock> blocks_;
    std::uint64_t next_index_ = 0;
};

}  // namespace vorlen::test_support
