// A synthetic chain for wallet scans: compact blocks whose height is their position, holding
// transactions that pay chosen amounts to chosen addresses through the stealth derivation
// (transfers and coinbases), random valid decoy outputs, and whatever a test edits by hand.
//
// Usage:
//     test_support::ChainSketch chain;
//     chain.decoys(0, 20);                                   // 20 decoys in block 0
//     chain.transfer(5, {{wallet.address, 3 * kUnitsPerVrl}, {}});  // paid output and a decoy
//     chain.block(99);                                       // blocks up to height 99
//     ChainViewPtr view = chain.view();                      // height 100
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/stealth.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/compact.hpp"
#include "ledger/decoys.hpp"
#include "ledger/keys.hpp"
#include "ledger/transfer_check.hpp"
#include "ledger/tx.hpp"

namespace vorlen::test_support {

// One output of a synthetic transfer: paid to `to`, or random valid points when `to` is absent.
struct Pay {
    std::optional<WalletAddress> to;
    std::uint64_t amount = 0;
};

class ChainSketch {
  public:
    static constexpr std::uint64_t kReward = 285192790;
    static constexpr std::uint64_t kFirstTimestamp = 1700000000;

    std::vector<Bytes32> pending;
    std::uint64_t median = 300000;

    // Block `height`, with every block below it; those not yet made are empty.
    CompactBlock& block(std::uint64_t height) {
        while (blocks_.size() <= height) {
            CompactBlock block;
            block.height = blocks_.size();
            block.timestamp = kFirstTimestamp + 30 * block.height;
            blocks_.push_back(std::move(block));
        }
        return blocks_[static_cast<std::size_t>(height)];
    }

    // The returned reference lasts until the next transaction is added to the same block.
    CompactTx& add(std::uint64_t height, CompactTx tx) {
        CompactBlock& target = block(height);
        target.txs.push_back(std::move(tx));
        return target.txs.back();
    }

    CompactTx& transfer(std::uint64_t height, const std::vector<Pay>& outputs,
                        std::uint64_t fee = 0, std::vector<Bytes32> key_images = {}) {
        const Scalar r = Scalar::random();
        CompactTx tx;
        tx.tx_public = mul_base(r).encode();
        tx.fee = fee;
        tx.key_images = std::move(key_images);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (!outputs[i].to) {
                tx.outputs.push_back(random_output());
                continue;
            }
            const DerivedOutput derived =
                derive_output(r, outputs[i].to->spend, outputs[i].to->view, outputs[i].amount,
                              static_cast<std::uint32_t>(i));
            tx.outputs.push_back(
                CompactOutput{derived.key.encode(), derived.commitment.encode(), derived.enc_amount});
        }
        return add(height, std::move(tx));
    }

    CompactTx& coinbase(std::uint64_t height, const WalletAddress& to, std::uint64_t amount) {
        const Scalar r = Scalar::random();
        const DerivedOutput derived = derive_coinbase_output(r, to.spend, to.view, amount);
        CompactTx tx;
        tx.tx_public = mul_base(r).encode();
        tx.coinbase = amount;
        tx.outputs.push_back(
            CompactOutput{derived.key.encode(), derived.commitment.encode(), derived.enc_amount});
        return add(height, std::move(tx));
    }

    CompactTx& decoys(std::uint64_t height, std::size_t count, bool coinbase = false) {
        CompactTx tx;
        tx.tx_public = mul_base(Scalar::random()).encode();
        if (coinbase) tx.coinbase = 1;
        for (std::size_t i = 0; i < count; ++i) tx.outputs.push_back(random_output());
        return add(height, std::move(tx));
    }

    // A built transaction as a block would carry it.
    CompactTx& include(std::uint64_t height, const Transaction& tx) {
        return add(height, compact_tx_from_transaction(tx));
    }

    std::uint64_t height() const { return blocks_.size(); }

    ChainViewPtr view() const { return build_chain_view(kReward, median, blocks_, pending); }

  private:
    static CompactOutput random_output() {
        return CompactOutput{mul_base(Scalar::random()).encode(),
                             mul_base(Scalar::random()).encode(),
                             {}};
    }

    std::vector<CompactBlock> blocks_;
};

// The ring members of every input of `tx`, read from the view as a node would read its table.
inline std::vector<RingOutput> ring_outputs_from_view(const ChainView& view,
                                                      const Transaction& tx) {
    std::vector<RingOutput> list;
    for (const TxInput& input : tx.inputs) {
        for (const std::uint64_t index : input.ring) {
            list.emplace_back(index, ring_member_from_view(view, index));
        }
    }
    return list;
}

}  // namespace vorlen::test_support
