/*
 * Builds the coinbase and the signed transfer. A transfer runs through fixed stages, each feeding
 * the next: the sums are checked, the outputs shuffled and derived, the range proof made, the
 * pseudo masks balanced against the output masks, and only then is the transaction filled in,
 * hashed and signed once per input. Owned output, ring choice, pseudo mask, ring position, input
 * and signature share the index j throughout. A failed stage returns its error in place of a
 * transaction.
 */
#include "ledger/tx_builder.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

#include "crypto/range_proof.hpp"
#include "crypto/ring.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "ledger/maturity.hpp"
#include "ledger/transfer_check.hpp"

namespace vorlen {
namespace {

static_assert(kRingMembers == kRingSize, "a ring choice fills exactly one input's ring");

// Where the ring holds the owned output, if it does.
std::optional<std::size_t> ring_position(const RingChoice& choice, std::uint64_t index) {
    // The first match gives the position, which ring_sign later takes as the place of the real
    // key.
    const auto found = std::find(choice.ring.begin(), choice.ring.end(), index);
    if (found == choice.ring.end()) return std::nullopt;
    return static_cast<std::size_t>(found - choice.ring.begin());
}

}  // namespace

namespace build_detail {

void shuffle_outputs(std::array<OutputEntry, 2>& entries, RandomSource& random) {
    std::shuffle(entries.begin(), entries.end(), random);
}

}  // namespace build_detail

// The amount stands in the clear in `coinbase`, and inputs, range proof and signatures stay empty.
// The same r goes into the derived output and, multiplied by the base point, into `tx_public`, so
// the two must not be drawn separately.
Transaction build_coinbase(std::uint64_t height, std::uint64_t amount,
                           const WalletAddress& address) {
    const Scalar r = random_scalar(os_random());
    const DerivedOutput output = derive_coinbase_output(r, address.spend, address.view, amount);
    Transaction tx;
    tx.version = 1;
    tx.coinbase = Coinbase{height, amount};
    tx.outputs.push_back(
        TxOutput{output.key.encode(), output.commitment.encode(), output.enc_amount});
    tx.tx_public = mul_base(r).encode();
    tx.fee = 0;
    return tx;
}

Result<Transaction> build_transfer(std::span<const OwnedOutput> owned,
                                   std::span<const RingChoice> rings,
                                   const WalletAddress& recipient, std::uint64_t amount,
                                   std::uint64_t fee, const WalletAddress& change_address) {
    return build_transfer(owned, rings, recipient, amount, fee, change_address, os_random());
}

// Every secret here (r, each k, the output and pseudo masks, z) sits in a Scalar, which wipes
// itself when it goes, so each return path leaves nothing behind.
Result<Transaction> build_transfer(std::span<const OwnedOutput> owned,
                                   std::span<const RingChoice> rings,
                                   const WalletAddress& recipient, std::uint64_t amount,
                                   std::uint64_t fee, const WalletAddress& change_address,
                                   RandomSource& random) {
    // At least one input is needed because the last pseudo mask below is computed rather than
    // drawn, and must belong to an input.
    if (owned.empty() || owned.size() > kMaxInputs || owned.size() != rings.size()) {
        return fail("bad inputs");
    }
    std::uint64_t total = 0;
    for (const OwnedOutput& output : owned) {
        if (__builtin_add_overflow(total, output.amount, &total)) return fail("overflow");
    }
    std::uint64_t needed = 0;
    // A wrapped sum would pass the funds check: an amount of 2^64 - 1 with a fee of 2 would need
    // just 1.
    if (__builtin_add_overflow(amount, fee, &needed)) return fail("overflow");
    if (total < needed) return fail("insufficient funds");
    // Inputs of 7 and 5 paying 9 with a fee of 1 leave 12 - 10 = 2. Change of zero still gets its
    // output, so a transfer has two outputs in every case.
    const std::uint64_t change = total - needed;

    const Scalar r = random_scalar(random);
    std::array<build_detail::OutputEntry, 2> entries{
        build_detail::OutputEntry{recipient, amount},
        build_detail::OutputEntry{change_address, change}};
    // Must come before the derivation, which takes each output's final position i.
    build_detail::shuffle_outputs(entries, random);

    std::vector<DerivedOutput> derived;
    derived.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        derived.push_back(derive_output(r, entries[i].address.spend, entries[i].address.view,
                                        entries[i].amount, i));
    }
    // Read from the shuffled entries, so amounts, masks and the proof's commitments all follow
    // output order.
    const std::array<std::uint64_t, 2> amounts{entries[0].amount, entries[1].amount};
    const std::array<Scalar, 2> output_masks{derived[0].mask, derived[1].mask};
    auto proof = prove_range(amounts, output_masks);
    if (!proof) return std::unexpected(std::move(proof.error()));

    const std::size_t n = owned.size();
    std::vector<Scalar> pseudo_masks;
    pseudo_masks.reserve(n);
    Scalar others;
    // All pseudo masks but the last are random; `others` keeps their sum.
    for (std::size_t j = 0; j + 1 < n; ++j) {
        pseudo_masks.push_back(random_scalar(random));
        others = others + pseudo_masks.back();
    }
    // Makes the pseudo masks add up to the output masks, so that in pseudo outputs minus outputs
    // the masks cancel and just the fee remains. With one input the loop above draws nothing, and
    // this mask is the sum of both output masks.
    pseudo_masks.push_back(output_masks[0] + output_masks[1] - others);

    // Every ring is checked before the first signature is made.
    std::vector<std::size_t> positions;
    positions.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const auto position = ring_position(rings[j], owned[j].global_index);
        if (!position) return fail("ring does not contain the real output");
        positions.push_back(*position);
    }

    Transaction tx;
    tx.version = 1;
    std::vector<Point> pseudo_points;
    pseudo_points.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        pseudo_points.push_back(amount_commitment(owned[j].amount, pseudo_masks[j]));
        TxInput input;
        input.ring.assign(rings[j].ring.begin(), rings[j].ring.end());
        input.key_image = owned[j].key_image.encode();
        input.pseudo_out = pseudo_points.back().encode();
        tx.inputs.push_back(std::move(input));
    }
    for (std::size_t i = 0; i < derived.size(); ++i) {
        // The commitment is the one the range proof was made with, matched by output index.
        tx.outputs.push_back(
            TxOutput{derived[i].key.encode(), proof->commitments[i], derived[i].enc_amount});
    }
    tx.tx_public = mul_base(r).encode();
    tx.fee = fee;
    tx.range_proof = std::move(proof->proof);

    // Taken once the fields above are filled and while `signatures` is still empty; every ring
    // signs this same message.
    const Hash32 message = tx_signature_hash(tx);
    std::vector<RingSignature> signatures;
    signatures.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<Point> keys;
        std::vector<Point> commitments;
        keys.reserve(rings[j].members.size());
        commitments.reserve(rings[j].members.size());
        for (const RingMember& member : rings[j].members) {
            keys.push_back(member.key);
            commitments.push_back(member.commitment);
        }
        // The pseudo output commits to the same amount as the owned output, so the amounts cancel
        // between the two commitments and the mask difference is what remains to be signed for.
        const Scalar z = owned[j].mask - pseudo_masks[j];
        auto signed_ring = ring_sign(message, keys, commitments, pseudo_points[j], positions[j],
                                     owned[j].one_time_secret, z);
        if (!signed_ring) return std::unexpected(std::move(signed_ring.error()));
        // The input already carries the owned output's image, so a signature made for another
        // image would not belong to it.
        if (!(signed_ring->key_image == owned[j].key_image)) return fail("key image mismatch");
        signatures.push_back(std::move(signed_ring->signature));
    }
    tx.signatures = std::move(signatures);
    return tx;
}

// The position in `outputs` is returned as the global index, so the span has to start at output 0
// and have no gaps.
std::vector<std::uint64_t> mature_output_indices(std::span<const OutputRecord> outputs,
                                                 std::uint64_t view_height) {
    std::vector<std::uint64_t> indices;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (output_is_mature(outputs[i].height, outputs[i].coinbase, view_height)) {
            indices.push_back(i);
        }
    }
    return indices;
}

}  // namespace vorlen
