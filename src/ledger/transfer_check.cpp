/*
 * Decides whether a transfer or a coinbase meets the consensus rules, and computes the least fee a
 * transfer must pay. Both transfer entry points wrap their source of ring entries in a lookup and
 * pass it to one shared template, which goes from counts and fee to keys, range proof and balance,
 * and ends with one ring signature per input. Earlier steps protect later ones: counts are settled
 * before outputs and signatures are indexed. The order also fixes which error is reported when
 * several rules are broken, so moving a step changes visible results.
 */
#include "ledger/transfer_check.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "crypto/generators.hpp"
#include "crypto/group.hpp"
#include "crypto/range_proof.hpp"
#include "crypto/ring.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"

namespace vorlen {
namespace {

using u128 = unsigned __int128;

// Serves twice in minimum_fee: as the lower bound of the median, which keeps the divisor above
// zero, and as a factor of the dividend. Changing it therefore moves the fee at large medians too.
constexpr std::uint64_t kFeeMedianFloor = 300000;
constexpr std::uint64_t kFeeDivisor = 200;

bool is_mature(const RingMember& member, std::uint64_t height) {
    return output_is_mature(member.height, member.coinbase, height);
}

// Assembled by shifts, lowest byte first, so the host's byte order does not matter: 2C 01 followed
// by six zero bytes gives 44 + 256 = 300.
std::uint64_t read_u64le(const Bytes8& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

// The one implementation behind both transfer checks; they differ only in where a ring entry
// comes from. `member_at(index)` gives a pointer to the entry, or null when there is none.
template <class MemberAt>
Result<void> check_transfer(const Transaction& tx, std::uint64_t height, MemberAt&& member_at,
                            std::uint64_t reward, std::uint64_t median, RangeProofStatus range) {
    if (tx.version != 1) return fail("unknown transaction version");
    if (tx.coinbase) return fail("unexpected coinbase");
    if (tx.inputs.empty() || tx.inputs.size() > kMaxInputs) return fail("bad number of inputs");
    // The commitment array and its two fixed indexes below rely on this exact count.
    if (tx.outputs.size() != kTransferOutputs) {
        return fail("transfers must have exactly {} outputs", kTransferOutputs);
    }
    // The signature loop at the end reads tx.signatures[i] for each input without a bounds check
    // of its own.
    if (tx.signatures.size() != tx.inputs.size()) return fail("missing signatures");
    if (tx.fee < minimum_fee(transaction_weight(tx), reward, median)) return fail("fee too low");
    if (!Point::decode(tx.tx_public)) return fail("invalid transaction key");

    // Raw bytes, before decoding: two equal strings are a double spend whether or not they decode.
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        // Compares each pair once; the input limit above keeps this to at most 16·15/2 = 120
        // comparisons.
        for (std::size_t j = 0; j < i; ++j) {
            if (tx.inputs[i].key_image == tx.inputs[j].key_image) {
                return fail("duplicate key image in transaction");
            }
        }
    }
    for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
        if (!Point::decode(tx.outputs[i].key)) return fail("invalid output key");
        for (std::size_t j = 0; j < i; ++j) {
            if (tx.outputs[i].key == tx.outputs[j].key) {
                return fail("duplicate output key in transaction");
            }
        }
    }

    const std::array<Bytes32, kTransferOutputs> output_commitment_bytes{tx.outputs[0].commitment,
                                                                        tx.outputs[1].commitment};
    // Verified skips only the proof itself; the commitments are still decoded and balanced below.
    if (range == RangeProofStatus::Unchecked) {
        if (auto proven = verify_range(tx.range_proof, output_commitment_bytes); !proven) {
            return std::unexpected(std::move(proven.error()));
        }
    }

    // Kept in input order, because pseudo[i] is needed again when the signature of input i is
    // verified.
    std::vector<Point> pseudo;
    pseudo.reserve(tx.inputs.size());
    for (const TxInput& input : tx.inputs) {
        auto point = Point::decode(input.pseudo_out);
        if (!point) return fail("invalid pseudo commitment");
        pseudo.push_back(*point);
    }
    Point balance;
    for (const Point& point : pseudo) balance += point;
    for (const TxOutput& output : tx.outputs) {
        // Unreachable after a passing range proof, which decodes the same bytes; kept so that
        // every node reports the same first failure.
        auto point = Point::decode(output.commitment);
        if (!point) return fail("invalid output commitment");
        balance -= *point;
    }
    // Pseudo commitments minus output commitments must leave exactly fee·H. With inputs worth 7,
    // outputs of 4 and 2 and a fee of 1, the value parts leave 7 - 6 = 1; the blinding parts have
    // to cancel as well, or the points differ.
    if (!(balance == mul(Scalar::from_u64(tx.fee), value_generator_h()))) {
        return fail("inputs and outputs do not balance");
    }

    // Computed once, since the signatures of all inputs sign the same message.
    const Hash32 message = tx_signature_hash(tx);
    std::vector<Point> keys;
    std::vector<Point> commitments;
    keys.reserve(kRingSize);
    commitments.reserve(kRingSize);
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        const TxInput& input = tx.inputs[i];
        if (input.ring.size() != kRingSize) return fail("ring must have {} members", kRingSize);
        // Strict order between neighbours is enough to prove the whole ring distinct: 3, 5, 5
        // fails at the second 5, and 3, 5, 4 fails at the 4.
        for (std::size_t j = 1; j < input.ring.size(); ++j) {
            if (input.ring[j - 1] >= input.ring[j]) {
                return fail("ring members must be sorted and distinct");
            }
        }
        // The two vectors are reused from input to input, so the previous ring has to be dropped
        // first. They are then filled in ring order, so that keys and commitments at one position
        // belong to the same member.
        keys.clear();
        commitments.clear();
        for (const std::uint64_t index : input.ring) {
            const RingMember* member = member_at(index);
            if (member == nullptr) return fail("ring member {} does not exist", index);
            if (!is_mature(*member, height)) return fail("ring member {} is not mature", index);
            keys.push_back(member->key);
            commitments.push_back(member->commitment);
        }
        const auto key_image = Point::decode(input.key_image);
        if (!key_image) return fail("invalid key image");
        // Ties input i to its own signature, pseudo commitment and key image; an error from
        // ring_verify is passed on unchanged.
        if (auto signed_ok =
                ring_verify(tx.signatures[i], message, keys, commitments, pseudo[i], *key_image);
            !signed_ok) {
            return signed_ok;
        }
    }
    return {};
}

}  // namespace

// Example: with weight 2000, reward 600000000 and median 0, m becomes 300000, the dividend is
// 3.6·10^17 and the divisor 1.8·10^13, so the rule gives 20000, which beats the weight. With
// reward 0 the rule gives 0 and the weight is the fee.
std::uint64_t minimum_fee(std::uint64_t weight, std::uint64_t reward, std::uint64_t median) {
    const u128 m = std::max(median, kFeeMedianFloor);
    const u128 m_squared = m * m;  // below 2^128 for any 64-bit median
    // Beyond this the divisor exceeds the dividend's reach, so the quotient is at most 1 and the
    // weight is the fee; checking first keeps the 128-bit divisor from wrapping.
    if (m_squared > std::numeric_limits<u128>::max() / kFeeDivisor) return weight;
    const u128 divisor = kFeeDivisor * m_squared;
    // With the fixed reward and weights bounded by message sizes this stays far below 2^128.
    const u128 dividend = u128{reward} * weight * kFeeMedianFloor;
    u128 q = dividend / divisor;
    // Rounds up, so any remainder costs one more unit.
    if (dividend % divisor != 0) ++q;
    // Clamped while still 128 bits wide; narrowing first would drop the high bits and could turn a
    // huge fee into a small one.
    const u128 cap = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rule = static_cast<std::uint64_t>(std::min(q, cap));
    return std::max(weight, rule);
}

Result<void> verify_transfer(const Transaction& tx, std::uint64_t height,
                             std::span<const RingMember> outputs, std::uint64_t reward,
                             std::uint64_t median, RangeProofStatus range) {
    auto member_at = [outputs](std::uint64_t index) -> const RingMember* {
        // The index is compared at its full 64 bits before the cast, so the cast cannot bring an
        // oversized index back into range. The pointer refers into the caller's span.
        return index < outputs.size() ? &outputs[static_cast<std::size_t>(index)] : nullptr;
    };
    return check_transfer(tx, height, member_at, reward, median, range);
}

Result<void> verify_transfer_with_ring_outputs(const Transaction& tx, std::uint64_t height,
                                               std::span<const RingOutput> ring_outputs,
                                               std::uint64_t reward, std::uint64_t median,
                                               RangeProofStatus range) {
    auto member_at = [ring_outputs](std::uint64_t index) -> const RingMember* {
        const auto found =
            std::find_if(ring_outputs.begin(), ring_outputs.end(),
                         [index](const RingOutput& entry) { return entry.first == index; });
        // An index missing from the copy and one copied without a member end alike, as "does not
        // exist". As only the first match counts, an empty first pair hides a later filled one.
        if (found == ring_outputs.end() || !found->second) return nullptr;
        return &*found->second;
    };
    return check_transfer(tx, height, member_at, reward, median, range);
}

Result<std::uint64_t> check_coinbase(const Transaction& tx, std::uint64_t block_height) {
    // Has to come first, because the height and amount below are read through this optional.
    if (!tx.coinbase) return fail("first transaction is not a coinbase");
    if (tx.version != 1) return fail("unknown transaction version");
    if (tx.coinbase->height != block_height) return fail("coinbase height mismatch");
    if (!tx.inputs.empty() || !tx.signatures.empty() || !tx.range_proof.empty() || tx.fee != 0) {
        return fail("malformed coinbase");
    }
    if (tx.outputs.size() != 1) return fail("coinbase must have one output");
    const TxOutput& output = tx.outputs[0];
    if (!Point::decode(output.key) || !Point::decode(tx.tx_public)) {
        return fail("invalid coinbase key");
    }
    const std::uint64_t amount = tx.coinbase->amount;
    // The blinding is the fixed scalar one, so the commitment follows from the public amount alone
    // and can be recomputed here. Comparing encodings avoids decoding the stored bytes.
    if (amount_commitment(amount, Scalar::one()).encode() != output.commitment) {
        return fail("coinbase commitment mismatch");
    }
    // In a coinbase this field holds the plain amount, little-endian. The amount is then returned
    // without being compared with any reward here.
    if (read_u64le(output.enc_amount) != amount) return fail("coinbase amount mismatch");
    return amount;
}

}  // namespace vorlen
