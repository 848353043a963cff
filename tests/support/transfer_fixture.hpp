// A valid transfer assembled by hand from the primitives (derived outputs, range proof, pseudo
// commitments, key images, ring signatures), with the output table its rings point into.
//
// Usage:
//     auto fixture = test_support::make_transfer(2, 50000);
//     EXPECT_TRUE(verify_transfer(fixture.tx, fixture.height, fixture.outputs,
//                                 test_support::kReward, test_support::kMedian));
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "crypto/range_proof.hpp"
#include "crypto/ring.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "ledger/ring_member.hpp"
#include "ledger/transfer_check.hpp"
#include "ledger/tx.hpp"

namespace vorlen::test_support {

inline constexpr std::uint64_t kReward = 285192790;
inline constexpr std::uint64_t kMedian = 300000;

struct TransferFixture {
    Transaction tx;
    std::vector<RingMember> outputs;  // the output table, by global index
    std::uint64_t height = 0;         // the check height at which every member is mature
};

// The ring entries of every input of `tx` as a caller would copy them out of `outputs`.
inline std::vector<RingOutput> ring_outputs_of(const Transaction& tx,
                                               const std::vector<RingMember>& outputs) {
    std::vector<RingOutput> list;
    for (const TxInput& input : tx.inputs) {
        for (const std::uint64_t index : input.ring) {
            if (index < outputs.size()) {
                list.emplace_back(index, outputs[static_cast<std::size_t>(index)]);
            } else {
                list.emplace_back(index, std::nullopt);
            }
        }
    }
    return list;
}

// `inputs` inputs (1 to 16), two outputs and `fee`. Input i's ring holds the global indices
// i, i + inputs, i + 2·inputs, …; the table has four more members after the last ring entry.
inline TransferFixture make_transfer(std::size_t inputs, std::uint64_t fee) {
    constexpr std::uint64_t kPaid = 3000000;
    const Scalar spend = Scalar::random();
    const Scalar view = Scalar::random();
    const Point spend_public = mul_base(spend);
    const Point view_public = mul_base(view);

    TransferFixture f;
    f.height = 100;
    const std::size_t table_size = kRingSize * inputs + 4;
    for (std::size_t g = 0; g < table_size; ++g) {
        // Heights and flags vary, all mature at the check height.
        f.outputs.push_back(
            RingMember{mul_base(Scalar::random()), mul_base(Scalar::random()), g % 30, g % 5 == 0});
    }

    // The outputs being spent, paid earlier to this wallet.
    struct Spent {
        std::size_t position;
        std::uint64_t amount;
        Scalar x;
        Scalar mask;
        Point key;
    };
    std::vector<Spent> spent;
    std::uint64_t total_in = 0;
    for (std::size_t i = 0; i < inputs; ++i) {
        const std::uint64_t amount = 5000000 + 1000 * i;
        const DerivedOutput owned =
            derive_output(Scalar::random(), spend_public, view_public, amount, 0);
        const std::size_t position = (5 + 6 * i) % kRingSize;
        f.outputs[i + inputs * position].key = owned.key;
        f.outputs[i + inputs * position].commitment = owned.commitment;
        spent.push_back(
            Spent{position, amount, one_time_secret(owned.k, spend), owned.mask, owned.key});
        total_in += amount;
    }

    const Scalar r = Scalar::random();
    const Point other_spend = mul_base(Scalar::random());
    const Point other_view = mul_base(Scalar::random());
    const std::uint64_t change = total_in - kPaid - fee;
    const DerivedOutput paid = derive_output(r, other_spend, other_view, kPaid, 0);
    const DerivedOutput back = derive_output(r, spend_public, view_public, change, 1);
    const std::vector<std::uint64_t> amounts{kPaid, change};
    const std::vector<Scalar> masks{paid.mask, back.mask};
    auto proof = prove_range(amounts, masks);
    if (!proof) throw std::runtime_error(proof.error().full_text());

    Transaction& tx = f.tx;
    tx.version = 1;
    tx.outputs = {TxOutput{paid.key.encode(), proof->commitments[0], paid.enc_amount},
                  TxOutput{back.key.encode(), proof->commitments[1], back.enc_amount}};
    tx.tx_public = mul_base(r).encode();
    tx.fee = fee;
    tx.range_proof = proof->proof;

    // The last pseudo mask closes the balance: Σ pseudo masks = Σ output masks.
    std::vector<Scalar> pseudo_masks;
    Scalar mask_sum;
    for (std::size_t i = 0; i + 1 < inputs; ++i) {
        pseudo_masks.push_back(Scalar::random());
        mask_sum = mask_sum + pseudo_masks.back();
    }
    pseudo_masks.push_back(paid.mask + back.mask - mask_sum);

    std::vector<Point> pseudo;
    for (std::size_t i = 0; i < inputs; ++i) {
        pseudo.push_back(amount_commitment(spent[i].amount, pseudo_masks[i]));
        TxInput input;
        for (std::size_t j = 0; j < kRingSize; ++j) input.ring.push_back(i + inputs * j);
        input.key_image = key_image(spent[i].x, spent[i].key).encode();
        input.pseudo_out = pseudo.back().encode();
        tx.inputs.push_back(std::move(input));
    }

    const Hash32 message = tx_signature_hash(tx);
    for (std::size_t i = 0; i < inputs; ++i) {
        std::vector<Point> keys;
        std::vector<Point> commitments;
        for (const std::uint64_t g : tx.inputs[i].ring) {
            keys.push_back(f.outputs[g].key);
            commitments.push_back(f.outputs[g].commitment);
        }
        auto signed_ring = ring_sign(message, keys, commitments, pseudo[i], spent[i].position,
                                     spent[i].x, spent[i].mask - pseudo_masks[i]);
        if (!signed_ring) throw std::runtime_error(signed_ring.error().full_text());
        tx.signatures.push_back(signed_ring->signature);
    }
    return f;
}

}  // namespace vorlen::test_support
