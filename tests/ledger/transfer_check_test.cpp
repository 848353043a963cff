/*
 * Checks the rules for transfers and coinbases by starting from a valid transaction, breaking one
 * or two things and comparing the text of the first error reported. Building a transfer is slow,
 * so one two-input fixture is shared and the cases that change something work on copies; coinbases
 * are cheap and built fresh. Transfer cases run through both verifiers, one reading the full
 * output table and one reading a list of ring entries, and both must give the same answer. The
 * order of the checks is part of what is tested, so moving a check can fail a case even when the
 * same transactions are refused.
 */
#include "ledger/transfer_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "crypto/generators.hpp"
#include "crypto/stealth.hpp"
#include "support/transfer_fixture.hpp"

namespace vorlen {
namespace {

using test_support::kMedian;
using test_support::kReward;
using test_support::TransferFixture;

// Serves as the key or commitment that does not decode. The lambda runs at compile time and fills
// the whole array, as an initializer list would set only the bytes it names.
constexpr Bytes32 kAllOnes = [] {
    Bytes32 bytes{};
    for (auto& b : bytes) b = 0xff;
    return bytes;
}();

// Turns success into "ok", so one expected string per case covers both outcomes and a mismatch
// prints the actual reason.
std::string text_of(const Result<void>& result) {
    return result ? "ok" : result.error().full_text();
}

// Built once: proving and signing are the slow part, every case works on a copy.
const TransferFixture& two_inputs() {
    // Initialized on the first call and then shared; the const reference keeps one case from
    // changing what the next one sees. The fee of 50000 is far above the minimum of 11988, so a
    // case can move it by one and upset only the balance.
    static const TransferFixture fixture = test_support::make_transfer(2, 50000);
    return fixture;
}

TEST(MinimumFee, FollowsTheRule) {
    struct Case {
        std::uint64_t weight, median, fee;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The rows show the shape of the rule. Medians below 300000 count as 300000. Above that the
    // fee falls with the square of the median: doubling it to 600000 gives a quarter of 8262,
    // 2065.5, and 2066 is expected, so it is not rounded down. The fee never falls below the
    // weight, which is what applies at 10000000.
    for (auto [weight, median, fee] : std::initializer_list<Case>{
             {1738, 0, 8262},
             {1738, 300000, 8262},
             {1738, 600000, 2066},
             {1738, 10000000, 1738},
             {2522, 0, 11988},
             {2522, 299999, 11988},
             {2522, 300000, 11988},
             // Medians whose square times 200 leaves 128 bits: the weight is the fee.
             {1738, std::uint64_t{1} << 63, 1738},
             {1738, kMax, 1738},
             {0, 0, 0},
         }) {
        EXPECT_EQ(minimum_fee(weight, kReward, median), fee)
            << "weight " << weight << ", median " << median;
    }
}

TEST(VerifyTransfer, FeeAtTheMinimumPasses) {
    // One input, a ring of 16 and a two-output proof weigh 1738 bytes.
    const TransferFixture f = test_support::make_transfer(1, 8262);
    // The fee passed to the fixture, 8262, is the minimum for exactly this weight. If the encoding
    // grew, the check below would fail for a reason that is hard to see, so the weight is pinned
    // first.
    ASSERT_EQ(transaction_weight(f.tx), 1738u);
    EXPECT_EQ(text_of(verify_transfer(f.tx, f.height, f.outputs, kReward, kMedian)), "ok");
    // Changing the fee also breaks the balance and the signed content. "fee too low" shows that
    // the minimum is tested before either of them.
    Transaction below = f.tx;
    below.fee -= 1;
    EXPECT_EQ(text_of(verify_transfer(below, f.height, f.outputs, kReward, kMedian)),
              "fee too low");
    // Ties the shared fixture to the 2522 rows of the fee table, and so to the 11987 that a step
    // case uses as one below the minimum.
    EXPECT_EQ(transaction_weight(two_inputs().tx), 2522u);
}

// The change receives the transaction, the output table and the height by reference, because a
// rule can be broken from any of the three: the age of a member, for example, depends on the table
// and the height.
struct StepCase {
    std::string name;
    std::function<void(Transaction&, std::vector<RingMember>&, std::uint64_t&)> change;
    std::string expected;
};

using Tx = Transaction;
using Table = std::vector<RingMember>;
using Height = std::uint64_t;

// One broken step per case, taken from a valid two-input transfer; cases with two broken steps
// show that the earlier one is reported.
std::vector<StepCase> step_cases() {
    // Refers to the static fixture, which outlives the returned cases. The lambdas run after this
    // function has returned, so those that need h, member or wrong_signature capture them by
    // value.
    const auto& good = two_inputs().tx;
    const std::uint64_t h = two_inputs().height;
    const std::uint64_t member = good.inputs[0].ring[3];
    // A random scalar in its proper encoding: the signature still decodes and fails only in the
    // verification itself.
    auto wrong_signature = [](Tx& tx) { tx.signatures[0].s[4] = Scalar::random().encode(); };
    // The rows follow the order of the checks: the form of the transaction, fee, transaction key,
    // duplicate key images, output keys, range proof, balance, then input by input the ring, its
    // members, the key image and the signature. The two rows with a height beyond the current one
    // guard against wrap-around: the largest height plus 10 would come out as 9 and look long
    // mature.
    return {
        {"valid", [](Tx&, Table&, Height&) {}, "ok"},
        {"version 2", [](Tx& tx, Table&, Height&) { tx.version = 2; },
         "unknown transaction version"},
        {"coinbase present",
         [](Tx& tx, Table&, Height&) {
             tx.coinbase = Coinbase{5, 1};
         },
         "unexpected coinbase"},
        {"no inputs", [](Tx& tx, Table&, Height&) { tx.inputs.clear(); }, "bad number of inputs"},
        {"17 inputs",
         [](Tx& tx, Table&, Height&) {
             // Copied first, so the fill value is not a reference into the vector that is being
             // resized.
             const TxInput copy = tx.inputs[0];
             tx.inputs.resize(17, copy);
         },
         "bad number of inputs"},
        {"16 inputs, 2 signatures",
         [](Tx& tx, Table&, Height&) {
             const TxInput copy = tx.inputs[0];
             // 16 is the largest number of inputs allowed, so the count passes and the next check
             // speaks. The repeated key images would fail too, but only later.
             tx.inputs.resize(16, copy);
         },
         "missing signatures"},
        {"one output", [](Tx& tx, Table&, Height&) { tx.outputs.pop_back(); },
         "transfers must have exactly 2 outputs"},
        {"three outputs", [](Tx& tx, Table&, Height&) { tx.outputs.push_back(tx.outputs[0]); },
         "transfers must have exactly 2 outputs"},
        {"one signature missing", [](Tx& tx, Table&, Height&) { tx.signatures.pop_back(); },
         "missing signatures"},
        {"three signatures",
         [](Tx& tx, Table&, Height&) { tx.signatures.push_back(tx.signatures[0]); },
         "missing signatures"},
        {"fee one below the minimum", [](Tx& tx, Table&, Height&) { tx.fee = 11987; },
         "fee too low"},
        {"tx_public ff..ff", [](Tx& tx, Table&, Height&) { tx.tx_public = kAllOnes; },
         "invalid transaction key"},
        {"equal key images that do not decode",
         [](Tx& tx, Table&, Height&) {
             // Both faults are in the same field. The expected text shows that key images are
             // compared as bytes before any of them is decoded.
             tx.inputs[0].key_image = kAllOnes;
             tx.inputs[1].key_image = kAllOnes;
         },
         "duplicate key image in transaction"},
        {"output 0 key does not decode",
         [](Tx& tx, Table&, Height&) { tx.outputs[0].key = kAllOnes; }, "invalid output key"},
        {"output 1 key does not decode",
         [](Tx& tx, Table&, Height&) { tx.outputs[1].key = kAllOnes; }, "invalid output key"},
        {"equal output keys",
         [](Tx& tx, Table&, Height&) { tx.outputs[1].key = tx.outputs[0].key; },
         "duplicate output key in transaction"},
        {"proof byte flipped", [](Tx& tx, Table&, Height&) { tx.range_proof[5] ^= 0x20; },
         "range proof does not verify: VerificationError"},
        {"output commitment does not decode",
         [](Tx& tx, Table&, Height&) { tx.outputs[1].commitment = kAllOnes; },
         "range proof does not verify: VerificationError"},
        {"pseudo commitment does not decode",
         [](Tx& tx, Table&, Height&) { tx.inputs[1].pseudo_out = kAllOnes; },
         "invalid pseudo commitment"},
        {"fee one below the committed difference", [](Tx& tx, Table&, Height&) { tx.fee -= 1; },
         "inputs and outputs do not balance"},
        {"ring of 15", [](Tx& tx, Table&, Height&) { tx.inputs[0].ring.pop_back(); },
         "ring must have 16 members"},
        {"ring of 17",
         [](Tx& tx, Table&, Height&) { tx.inputs[0].ring.push_back(tx.inputs[0].ring.back() + 1); },
         "ring must have 16 members"},
        {"repeated index",
         [](Tx& tx, Table&, Height&) { tx.inputs[0].ring[1] = tx.inputs[0].ring[0]; },
         "ring members must be sorted and distinct"},
        {"two decreasing indices",
         [](Tx& tx, Table&, Height&) { std::swap(tx.inputs[0].ring[2], tx.inputs[0].ring[3]); },
         "ring members must be sorted and distinct"},
        {"index 99 past the table's end",
         [](Tx& tx, Table&, Height&) { tx.inputs[0].ring[15] = 99; },
         "ring member 99 does not exist"},
        {"member at h checked at h + 9",
         [=](Tx&, Table& t, Height& height) {
             // Key and commitment stay as they were, so the signature remains valid and only the
             // age counts. An ordinary output needs 10 blocks: h - 9 is one too young.
             t[member] = {t[member].key, t[member].commitment, h - 9, false};
             height = h;
         },
         fmt::format("ring member {} is not mature", member)},
        {"member at h checked at h + 10",
         [=](Tx&, Table& t, Height& height) {
             // Exactly 10 blocks old, the first height that passes; since the signature still
             // fits, the whole transfer is accepted.
             t[member] = {t[member].key, t[member].commitment, h - 10, false};
             height = h;
         },
         "ok"},
        {"coinbase member at h checked at h + 59",
         [=](Tx&, Table& t, Height& height) {
             // The last field marks a coinbase output, which needs 60 blocks in place of 10. At 59
             // it is still refused, although an ordinary output would long have passed.
             t[member] = {t[member].key, t[member].commitment, h - 59, true};
             height = h;
         },
         fmt::format("ring member {} is not mature", member)},
        {"coinbase member at h checked at h + 60",
         [=](Tx&, Table& t, Height& height) {
             // The first age at which a coinbase output may be a ring member.
             t[member] = {t[member].key, t[member].commitment, h - 60, true};
             height = h;
         },
         "ok"},
        {"member from a later block", [=](Tx&, Table& t, Height&) { t[member].height = h + 1; },
         fmt::format("ring member {} is not mature", member)},
        {"member at the top of the height range",
         [=](Tx&, Table& t, Height&) { t[member].height = std::numeric_limits<Height>::max(); },
         fmt::format("ring member {} is not mature", member)},
        {"key image does not decode",
         [](Tx& tx, Table&, Height&) { tx.inputs[0].key_image = kAllOnes; }, "invalid key image"},
        {"all-zero key image", [](Tx& tx, Table&, Height&) { tx.inputs[0].key_image = Bytes32{}; },
         "key image is the identity"},
        {"wrong signature on input 0, input 1's ring broken",
         [=](Tx& tx, Table&, Height&) {
             // Each input is checked to the end before the next one starts, so the bad signature
             // of input 0 hides the short ring of input 1.
             wrong_signature(tx);
             tx.inputs[1].ring.pop_back();
         },
         "ring signature does not verify"},
        {"signatures swapped",
         [](Tx& tx, Table&, Height&) { std::swap(tx.signatures[0], tx.signatures[1]); },
         "ring signature does not verify"},
        {"input 1 signs another member's place",
         [](Tx& tx, Table& t, Height&) {
             // The ring itself is untouched, so its indices stay sorted and exist. Only the keys
             // and commitments behind two of them trade places, and the signature depends on their
             // order.
             std::swap(t[tx.inputs[1].ring[0]], t[tx.inputs[1].ring[1]]);
         },
         "ring signature does not verify"},
        // Two broken steps: the earlier one is reported.
        {"version 2 and fee too low",
         [](Tx& tx, Table&, Height&) {
             tx.version = 2;
             tx.fee = 1;
         },
         "unknown transaction version"},
        {"fee too low and tx_public ff..ff",
         [](Tx& tx, Table&, Height&) {
             tx.fee = 1;
             tx.tx_public = kAllOnes;
         },
         "fee too low"},
        {"tx_public ff..ff and equal key images",
         [](Tx& tx, Table&, Height&) {
             // The second fault makes both inputs carry the same valid key image, so only the
             // order of the checks decides which text comes out.
             tx.tx_public = kAllOnes;
             tx.inputs[1].key_image = tx.inputs[0].key_image;
         },
         "invalid transaction key"},
        {"equal output keys and a flipped proof",
         [](Tx& tx, Table&, Height&) {
             tx.outputs[1].key = tx.outputs[0].key;
             tx.range_proof[5] ^= 0x20;
         },
         "duplicate output key in transaction"},
        {"flipped proof and a pseudo commitment that does not decode",
         [](Tx& tx, Table&, Height&) {
             tx.range_proof[5] ^= 0x20;
             tx.inputs[0].pseudo_out = kAllOnes;
         },
         "range proof does not verify: VerificationError"},
        {"unbalanced and a ring of 15",
         [](Tx& tx, Table&, Height&) {
             // Raised and not lowered, so the minimum fee cannot be what fails.
             tx.fee += 1;
             tx.inputs[0].ring.pop_back();
         },
         "inputs and outputs do not balance"},
        {"unsorted ring and a missing member",
         [](Tx& tx, Table&, Height&) {
             // 99 is past the table's end and so above the other entries; in the last place it
             // keeps the order, and the swap is what breaks it. The whole ring is checked for
             // order before any member is looked up.
             tx.inputs[0].ring[15] = 99;
             std::swap(tx.inputs[0].ring[2], tx.inputs[0].ring[3]);
         },
         "ring members must be sorted and distinct"},
        {"immature member and a key image that does not decode",
         [=](Tx& tx, Table& t, Height&) {
             // An age of 0 blocks. Members are checked before the key image, so its bad encoding
             // is not reached.
             t[member].height = h;
             tx.inputs[0].key_image = kAllOnes;
         },
         fmt::format("ring member {} is not mature", member)},
        {"key image of input 0 and a missing member of input 1",
         [](Tx& tx, Table&, Height&) {
             // The same rule as for the wrong signature: input 0 is finished first, here with its
             // key image, before input 1's missing member is looked up.
             tx.inputs[0].key_image = kAllOnes;
             tx.inputs[1].ring[15] = 99;
         },
         "invalid key image"},
    };
}

TEST(VerifyTransfer, ReportsTheFirstBrokenStep) {
    for (const StepCase& c : step_cases()) {
        Transaction tx = two_inputs().tx;
        std::vector<RingMember> table = two_inputs().outputs;
        std::uint64_t height = two_inputs().height;
        // Has to run before the ring entries are collected below, because they are taken from the
        // changed rings and the changed table.
        c.change(tx, table, height);
        EXPECT_EQ(text_of(verify_transfer(tx, height, table, kReward, kMedian)), c.expected)
            << c.name;
        // The check on a copy of the ring entries must agree case by case.
        const auto ring_outputs = test_support::ring_outputs_of(tx, table);
        EXPECT_EQ(
            text_of(verify_transfer_with_ring_outputs(tx, height, ring_outputs, kReward, kMedian)),
            c.expected)
            << c.name << " (ring outputs)";
    }
}

// The list may hold an index more than once, and then the first pair decides, whether it is right,
// wrong or empty. Its order does not matter otherwise.
TEST(VerifyTransfer, RingOutputsUseTheFirstPairOfAnIndex) {
    const TransferFixture& f = two_inputs();
    const std::uint64_t index = f.tx.inputs[1].ring[7];
    // Random points at height 0: old enough to pass the maturity check and valid as points, so if
    // this member is used, only the signature can fail.
    const RingMember wrong{mul_base(Scalar::random()), mul_base(Scalar::random()), 0, false};
    struct Case {
        std::string name;
        std::function<void(std::vector<RingOutput>&)> change;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"later duplicate with a wrong member",
         [&](auto& list) { list.emplace_back(index, wrong); }, "ok"},
        {"earlier duplicate with a wrong member",
         [&](auto& list) {
             list.insert(list.begin(), RingOutput{index, wrong});
         },
         "ring signature does not verify"},
        {"absent member",
         [&](auto& list) {
             // Clears every pair with this index, since an index used by both rings may be listed
             // twice. The pair stays but holds no member, unlike the case below that removes it;
             // both must read as a member that does not exist.
             for (auto& entry : list) {
                 if (entry.first == index) entry.second.reset();
             }
         },
         fmt::format("ring member {} does not exist", index)},
        {"absent first, present later",
         [&](auto& list) {
             // The empty pair comes first and must win; searching on for a later pair with a value
             // would return "ok" here.
             list.insert(list.begin(), RingOutput{index, std::nullopt});
         },
         fmt::format("ring member {} does not exist", index)},
        {"no pair for the index",
         [&](auto& list) {
             std::erase_if(list, [&](const RingOutput& entry) { return entry.first == index; });
         },
         fmt::format("ring member {} does not exist", index)},
        {"only the rings' entries, in reverse order",
         [](auto& list) { std::reverse(list.begin(), list.end()); }, "ok"},
    };
    for (const Case& c : cases) {
        // A fresh list for each case, because the changes edit it in place. The transaction and
        // the height are never changed.
        auto list = test_support::ring_outputs_of(f.tx, f.outputs);
        c.change(list);
        EXPECT_EQ(
            text_of(verify_transfer_with_ring_outputs(f.tx, f.height, list, kReward, kMedian)),
            c.expected)
            << c.name;
    }
}

// Builds a coinbase that passes all checks for the given height and amount. Fee, inputs, range
// proof and signatures keep their empty defaults, and setting any one of them makes it malformed.
Transaction valid_coinbase(std::uint64_t height, std::uint64_t amount) {
    // The same secret has to go into the derived output and, multiplied by the base point, into
    // tx_public below, as that is how a recipient finds the output.
    const Scalar r = Scalar::random();
    const DerivedOutput out =
        derive_coinbase_output(r, mul_base(Scalar::random()), mul_base(Scalar::random()), amount);
    Transaction tx;
    tx.version = 1;
    tx.coinbase = Coinbase{height, amount};
    tx.outputs = {TxOutput{out.key.encode(), out.commitment.encode(), out.enc_amount}};
    tx.tx_public = mul_base(r).encode();
    return tx;
}

TEST(CheckCoinbase, ReportsTheFirstBrokenStep) {
    constexpr std::uint64_t kHeight = 42;
    constexpr std::uint64_t kAmount = 285192790;
    struct Case {
        std::string name;
        std::function<void(Transaction&)> change;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"valid", [](Transaction&) {}, "ok"},
        {"no coinbase", [](Transaction& tx) { tx.coinbase.reset(); },
         "first transaction is not a coinbase"},
        {"version 2", [](Transaction& tx) { tx.version = 2; }, "unknown transaction version"},
        {"height one above", [](Transaction& tx) { tx.coinbase->height += 1; },
         "coinbase height mismatch"},
        {"fee 1", [](Transaction& tx) { tx.fee = 1; }, "malformed coinbase"},
        {"an input", [](Transaction& tx) { tx.inputs.push_back(TxInput{}); }, "malformed coinbase"},
        {"non-empty proof", [](Transaction& tx) { tx.range_proof = {0}; }, "malformed coinbase"},
        {"a signature", [](Transaction& tx) { tx.signatures.push_back(RingSignature{}); },
         "malformed coinbase"},
        {"two outputs", [](Transaction& tx) { tx.outputs.push_back(tx.outputs[0]); },
         "coinbase must have one output"},
        {"no output", [](Transaction& tx) { tx.outputs.clear(); }, "coinbase must have one output"},
        {"output key does not decode", [](Transaction& tx) { tx.outputs[0].key = kAllOnes; },
         "invalid coinbase key"},
        {"tx_public does not decode", [](Transaction& tx) { tx.tx_public = kAllOnes; },
         "invalid coinbase key"},
        {"mask 2",
         [](Transaction& tx) {
             // Commits to the right amount but under another mask. It must be refused, so a
             // coinbase cannot choose its own mask, and anyone can recompute the commitment from
             // the public amount.
             tx.outputs[0].commitment =
                 amount_commitment(tx.coinbase->amount, Scalar::from_u64(2)).encode();
         },
         "coinbase commitment mismatch"},
        {"amount one above in the coinbase", [](Transaction& tx) { tx.coinbase->amount += 1; },
         "coinbase commitment mismatch"},
        {"enc_amount differs", [](Transaction& tx) { tx.outputs[0].enc_amount[7] ^= 1; },
         "coinbase amount mismatch"},
        {"height mismatch and fee 1",
         [](Transaction& tx) {
             // The height is compared before the fee and the other fields that must be empty.
             tx.coinbase->height = 0;
             tx.fee = 1;
         },
         "coinbase height mismatch"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so no change carries over. The keys are random and differ from
        // run to run, but no expected text depends on them.
        Transaction tx = valid_coinbase(kHeight, kAmount);
        c.change(tx);
        auto amount = check_coinbase(tx, kHeight);
        const std::string text = amount ? "ok" : amount.error().full_text();
        EXPECT_EQ(text, c.expected) << c.name;
        // The amount exists only on success, here in the one valid row; it must be the amount that
        // was put in.
        if (amount) {
            EXPECT_EQ(*amount, kAmount) << c.name;
        }
    }
}

// Runs the ends of the 64-bit range, 0 and 2^64 - 1, through the commitment and the encrypted
// amount: neither is refused, and the amount comes back without loss.
TEST(CheckCoinbase, ReturnsTheAmount) {
    for (const std::uint64_t amount : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{285192790},
                                       std::numeric_limits<std::uint64_t>::max()}) {
        auto paid = check_coinbase(valid_coinbase(7, amount), 7);
        ASSERT_TRUE(paid) << amount << ": " << paid.error().full_text();
        EXPECT_EQ(*paid, amount);
    }
}

}  // namespace
}  // namespace vorlen
