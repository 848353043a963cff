/*
 * Builds ledger transactions against a small in-memory chain and checks them from the receiver's
 * side and the verifier's side. A typical test makes numbered wallets, lets spendable() lay down
 * blocks with matured outputs, builds a transfer, then reads the outputs back with read_output()
 * or hands the result to the verifier. The signing failure tests start from a sound set of inputs
 * and rings and spoil one part, so the error text tells which check stopped the build. Coinbase
 * building and the maturity rule for ring candidates come last and spend nothing.
 */
#include "ledger/tx_builder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "crypto/generators.hpp"
#include "crypto/range_proof.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "ledger/transfer_check.hpp"
#include "support/transfer_builder.hpp"
#include "support/wallet_view_fixture.hpp"

namespace vorlen {
namespace {

using test_support::CountingRandom;
using test_support::TestWallet;
using test_support::ViewBuilder;

constexpr std::uint64_t kReward = test_support::kTestReward;
constexpr std::uint64_t kMedian = test_support::kTestMedian;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A chain of consecutive blocks: decoys, then `amounts` paid to the wallet, then ten blocks so
// that everything is mature at the view's height.
struct Spendable {
    ChainViewPtr view;
    // Kept in the order of the requested amounts, so `owned[0]` holds the first amount passed to
    // spendable().
    std::vector<OwnedOutput> owned;
};

// `height` runs on through all three loops, so no block number is used twice. With one amount,
// decoys fill heights 0 to 19, the payment lands at 20, and the filler blocks take 21 to 30.
Spendable spendable(const TestWallet& wallet, const std::vector<std::uint64_t>& amounts) {
    ViewBuilder builder;
    std::uint64_t height = 0;
    for (; height < 20; ++height) builder.add_decoys(height, 2);
    Spendable result;
    for (const std::uint64_t amount : amounts) result.owned.push_back(builder.pay(wallet, amount, height++));
    // `end` is fixed before the loop moves `height`. With n payments the last one sits at 19 + n
    // and the last filler block at 29 + n, ten higher, which is the age a transfer output needs in
    // OutputsEnterTheCandidatesWhenMature.
    for (std::uint64_t end = height + 10; height < end; ++height) builder.add_decoys(height, 1);
    result.view = builder.build();
    return result;
}

// The amount and mask of output `index` as its owner reads them, if `wallet` owns it.
std::optional<std::pair<std::uint64_t, Scalar>> read_output(const Transaction& tx,
                                                             const TestWallet& wallet,
                                                             std::uint32_t index) {
    // The output index takes part in the derivation, so it must be the output's real position in
    // the transaction. The decoded points are dereferenced directly, so this helper expects a
    // transaction whose encodings all decode.
    const auto k = derive_and_check_output_key(wallet.keys.view, wallet.address.spend,
                                               *Point::decode(tx.tx_public), index,
                                               *Point::decode(tx.outputs[index].key));
    if (!k) return std::nullopt;
    // Owning the key is not enough to count as read: the opening is made against the commitment
    // and may be refused too, and both refusals give an empty result.
    const auto opening =
        open_output(*k, tx.outputs[index].enc_amount, *Point::decode(tx.outputs[index].commitment));
    if (!opening) return std::nullopt;
    return std::pair{opening->amount, opening->mask};
}

TEST(TxBuilder, TransfersAtTheMinimumFeeVerify) {
    const TestWallet wallet = test_support::make_test_wallet(1);
    const TestWallet payee = test_support::make_test_wallet(2);
    // Sixteen inputs still build, while AmountChecksFailBeforeAnyDraw shows 17 refused. One input
    // leaves 500000 less the fee as change; sixteen leave 30500000 less the fee.
    for (const std::size_t inputs : {1u, 2u, 16u}) {
        const Spendable s = spendable(wallet, std::vector<std::uint64_t>(inputs, 2000000));
        auto built = test_support::build_test_transfer(*s.view, s.owned, payee.address, 1500000,
                                                       wallet.address);
        ASSERT_TRUE(built) << inputs << " inputs: " << built.error().full_text();
        const Transaction& tx = built->tx;
        // No fee was passed in, so the helper had to settle on one itself. It is compared with the
        // minimum for the weight of the finished transaction, not of a draft.
        EXPECT_EQ(tx.fee, minimum_fee(transaction_weight(tx), kReward, kMedian));
        auto verified = verify_transfer_with_ring_outputs(tx, s.view->height, built->ring_outputs,
                                                          kReward, kMedian);
        EXPECT_TRUE(verified) << inputs << " inputs: " << verified.error().full_text();

        // The fee is public and has no mask, so it enters as a bare multiple of the value
        // generator. The sum reaches the identity when both the amounts and the masks of pseudo
        // outputs and outputs cancel; a wrong mask split would leave a remainder even with correct
        // amounts.
        Point balance = -mul(Scalar::from_u64(tx.fee), value_generator_h());
        for (const TxInput& input : tx.inputs) balance += *Point::decode(input.pseudo_out);
        for (const TxOutput& output : tx.outputs) balance -= *Point::decode(output.commitment);
        EXPECT_TRUE(balance.is_identity()) << inputs << " inputs";
    }
}

TEST(TxBuilder, ExactAmountGivesAProvenChangeOfZero) {
    const TestWallet wallet = test_support::make_test_wallet(3);
    const TestWallet payee = test_support::make_test_wallet(4);
    // The two inputs add up to 1000000, exactly the 990000 paid plus the fee of 10000. Nothing is
    // left over, yet the transaction must still have two outputs.
    const Spendable s = spendable(wallet, {700000, 300000});
    auto built = test_support::build_test_transfer(*s.view, s.owned, payee.address, 990000,
                                                   wallet.address, 10000);
    ASSERT_TRUE(built) << built.error().full_text();
    const Transaction& tx = built->tx;
    ASSERT_EQ(tx.outputs.size(), 2u);
    int change_outputs = 0;
    for (std::uint32_t i = 0; i < 2; ++i) {
        // The payee's output does not read for this wallet, so it is skipped. The one that does
        // read has to be the change, at either position.
        if (auto read = read_output(tx, wallet, i)) {
            EXPECT_EQ(read->first, 0u);
            ++change_outputs;
        }
    }
    EXPECT_EQ(change_outputs, 1);
    std::vector<CommitmentBytes> commitments{tx.outputs[0].commitment, tx.outputs[1].commitment};
    EXPECT_TRUE(verify_range(tx.range_proof, commitments));
}

// With a single input there is no other pseudo output to balance the masks, so its mask has to
// equal the sum over the outputs. The amount side is 1000000 paid, 40000 fee and 3960000 change,
// which makes 5000000.
TEST(TxBuilder, SingleInputPseudoMaskIsTheSumOfOutputMasks) {
    const TestWallet wallet = test_support::make_test_wallet(5);
    const TestWallet payee = test_support::make_test_wallet(6);
    const Spendable s = spendable(wallet, {5000000});
    auto built = test_support::build_test_transfer(*s.view, s.owned, payee.address, 1000000,
                                                   wallet.address, 40000);
    ASSERT_TRUE(built) << built.error().full_text();
    const Transaction& tx = built->tx;
    Scalar masks;
    for (std::uint32_t i = 0; i < 2; ++i) {
        auto read = read_output(tx, wallet, i);
        // The order of the outputs varies between builds, so each one is tried with the sender's
        // wallet first and then with the payee's.
        if (!read) read = read_output(tx, payee, i);
        ASSERT_TRUE(read) << "output " << i;
        masks = masks + read->second;
    }
    EXPECT_EQ(tx.inputs[0].pseudo_out, amount_commitment(5000000, masks).encode());
}

TEST(TxBuilder, BothOutputOrdersOccur) {
    const TestWallet wallet = test_support::make_test_wallet(7);
    const TestWallet payee = test_support::make_test_wallet(8);
    const Spendable s = spendable(wallet, {5000000});
    const auto candidates = mature_output_indices(s.view->outputs, s.view->height);
    // The rings are chosen once and reused, so the builds differ only in what the builder itself
    // draws.
    auto rings = choose_rings(*s.view, candidates, std::vector<std::uint64_t>{s.owned[0].global_index});
    ASSERT_TRUE(rings);
    int payment_first = 0;
    constexpr int kBuilds = 40;
    for (int build = 0; build < kBuilds; ++build) {
        auto tx = build_transfer(s.owned, *rings, payee.address, 1000000, 40000, wallet.address);
        ASSERT_TRUE(tx) << tx.error().full_text();
        if (read_output(*tx, payee, 0)) ++payment_first;
    }
    // A fair order would leave all 40 builds on the same side with a chance of 2 in 2^40, so a
    // failure here is not plausible bad luck.
    EXPECT_GT(payment_first, 0);
    EXPECT_LT(payment_first, kBuilds);
}

TEST(TxBuilder, ShuffleIsFair) {
    test_support::SeededRandom random(31337);
    const WalletAddress nobody;
    int payment_first = 0;
    constexpr int kRuns = 10000;
    for (int run = 0; run < kRuns; ++run) {
        // Both entries share one address; the amounts 1 and 2 serve as labels that show which
        // entry ended up first.
        std::array<build_detail::OutputEntry, 2> entries{build_detail::OutputEntry{nobody, 1},
                                                         build_detail::OutputEntry{nobody, 2}};
        build_detail::shuffle_outputs(entries, random);
        if (entries[0].amount == 1) ++payment_first;
    }
    // For a fair coin, 10000 runs have a standard deviation of 50, so the bounds lie ten
    // deviations from the expected 5000. The seeded source makes the count repeatable.
    EXPECT_GE(payment_first, 4500);
    EXPECT_LE(payment_first, 5500);
}

TEST(TxBuilder, AmountChecksFailBeforeAnyDraw) {
    const TestWallet wallet = test_support::make_test_wallet(9);
    ViewBuilder builder;
    std::vector<OwnedOutput> owned;
    for (std::uint64_t i = 0; i < 17; ++i) owned.push_back(builder.pay(wallet, 1000, i));
    std::vector<RingChoice> rings(17);
    for (std::size_t i = 0; i < 17; ++i) rings[i].ring[0] = owned[i].global_index;
    // Takes a prefix of the real outputs and rewrites just the amounts. The commitments no longer
    // fit them, which does not matter here because the build must stop at the amount checks.
    auto with_amounts = [&](std::vector<std::uint64_t> amounts) {
        std::vector<OwnedOutput> list(owned.begin(), owned.begin() + amounts.size());
        for (std::size_t i = 0; i < amounts.size(); ++i) list[i].amount = amounts[i];
        return list;
    };
    struct Case {
        std::string name;
        std::vector<OwnedOutput> owned;
        std::size_t rings;
        std::uint64_t amount;
        std::uint64_t fee;
        std::string error;
    };
    // The overflow rows would go wrong with wrapping sums: kMax + 1 becomes 0, so the first would
    // look like missing funds and the second like a payment that is easily covered. The last row
    // is short by one, 1000 owned against 1001 needed.
    const std::vector<Case> cases{
        {"no owned outputs", {}, 0, 10, 1, "bad inputs"},
        {"17 owned outputs", owned, 17, 10, 1, "bad inputs"},
        {"3 owned, 2 rings", with_amounts({10, 10, 10}), 2, 10, 1, "bad inputs"},
        {"owned sum overflows", with_amounts({kMax, 1}), 2, 10, 1, "overflow"},
        {"amount + fee overflows", with_amounts({kMax}), 1, kMax, 1, "overflow"},
        {"owned below amount + fee", with_amounts({500, 500}), 2, 1000, 1, "insufficient funds"},
    };
    for (const Case& c : cases) {
        CountingRandom random;
        auto tx = build_transfer(c.owned, std::span(rings).first(c.rings), wallet.address, c.amount,
                                 c.fee, wallet.address, random);
        ASSERT_FALSE(tx) << c.name;
        EXPECT_EQ(tx.error().full_text(), c.error) << c.name;
        // The counting source proves the order of steps: a refused request must not have consumed
        // any randomness.
        EXPECT_EQ(random.draws, 0u) << c.name;
    }
}

// Holds two matured outputs worth 5000000 with valid rings for them. The tests alter `s` or
// `rings` first and then call build(), whose payment and fee of 1100000 are covered, so the amount
// checks do not get in the way.
class TxBuilderSigning : public ::testing::Test {
  protected:
    void SetUp() override {
        s = spendable(wallet, {3000000, 2000000});
        const auto candidates = mature_output_indices(s.view->outputs, s.view->height);
        auto chosen = choose_rings(*s.view, candidates,
                                   std::vector<std::uint64_t>{s.owned[0].global_index,
                                                              s.owned[1].global_index});
        ASSERT_TRUE(chosen);
        rings = std::move(*chosen);
    }
    Result<Transaction> build() {
        return build_transfer(s.owned, rings, payee.address, 1000000, 100000, wallet.address);
    }

    TestWallet wallet = test_support::make_test_wallet(10);
    TestWallet payee = test_support::make_test_wallet(11);
    Spendable s;
    std::vector<RingChoice> rings;
};

TEST_F(TxBuilderSigning, RingWithoutTheRealIndexFailsEvenWhenItsPointsHoldTheKey) {
    // Swap the real index for one outside the ring but keep the real member's points.
    RingChoice& choice = rings[1];
    const auto at = std::find(choice.ring.begin(), choice.ring.end(), s.owned[1].global_index);
    ASSERT_NE(at, choice.ring.end());
    *at = s.view->outputs.size() + 5;
    // The replacement lies past every output in the view, so it moves to the end. Sorting keeps
    // the indices ascending, and the failure then comes from the absent index and not from a
    // disordered ring.
    std::sort(choice.ring.begin(), choice.ring.end());
    auto tx = build();
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().full_text(), "ring does not contain the real output");
}

TEST_F(TxBuilderSigning, WrongOneTimeSecretIsRefusedBySigning) {
    // The stored key image still belongs to the old secret, so it would be wrong as well. The
    // expected text shows that the secret is compared with the ring member before that difference
    // is reported.
    s.owned[0].one_time_secret = s.owned[0].one_time_secret + Scalar::one();
    auto tx = build();
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().full_text(), "secret does not match the ring member");
}

TEST_F(TxBuilderSigning, KeyImageChangedByOneBitIsAMismatch) {
    const auto original = s.owned[1].key_image.encode();
    std::optional<Point> changed;
    // Not every 32-byte string decodes to a point, so bits are flipped one at a time, each from
    // the original encoding, until one does. Bit 10, for instance, is bit 2 of byte 1.
    for (std::size_t bit = 0; bit < 256 && !changed; ++bit) {
        auto bytes = original;
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        changed = Point::decode(bytes);
    }
    ASSERT_TRUE(changed);
    s.owned[1].key_image = *changed;
    auto tx = build();
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().full_text(), "key image mismatch");
}

TEST(TxBuilder, CoinbasePaysItsAmountInClear) {
    const TestWallet miner = test_support::make_test_wallet(12);
    constexpr std::uint64_t kHeight = 4321;
    constexpr std::uint64_t kAmount = 285192790;
    const Transaction tx = build_coinbase(kHeight, kAmount, miner.address);
    auto paid = check_coinbase(tx, kHeight);
    ASSERT_TRUE(paid) << paid.error().full_text();
    EXPECT_EQ(*paid, kAmount);
    ASSERT_EQ(tx.outputs.size(), 1u);
    Bytes8 le{};
    // The amount is stored unencrypted with its lowest byte first: 285192790 is 0x10FFB256, so the
    // bytes are 56 B2 FF 10 followed by four zeros.
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(kAmount >> (8 * i));
    EXPECT_EQ(tx.outputs[0].enc_amount, le);
    // The mask of a coinbase commitment is one, which adds the base point exactly once, so the
    // commitment can be recomputed from the amount alone.
    EXPECT_EQ(tx.outputs[0].commitment,
              (mul(Scalar::from_u64(kAmount), value_generator_h()) + Point::base()).encode());
    EXPECT_TRUE(derive_and_check_output_key(miner.keys.view, miner.address.spend,
                                            *Point::decode(tx.tx_public), 0,
                                            *Point::decode(tx.outputs[0].key)));
    EXPECT_EQ(transaction_weight(tx), 162u);
}

TEST(TxBuilder, OutputsEnterTheCandidatesWhenMature) {
    struct Case {
        bool coinbase;
        std::uint64_t view_height;
        bool included;
    };
    constexpr std::uint64_t kH = 1000;
    const std::vector<OutputRecord> records{OutputRecord{{}, {}, kH, false},
                                            OutputRecord{{}, {}, kH, true}};
    // Transfers count from ten blocks after their own height and coinbase outputs from sixty; each
    // limit is tried one block early and exactly on time. The index is the record's position in
    // the list.
    for (const auto& [coinbase, view_height, included] :
         std::vector<Case>{{false, kH + 9, false}, {false, kH + 10, true},
                           {true, kH + 59, false}, {true, kH + 60, true}}) {
        const auto indices = mature_output_indices(records, view_height);
        const std::uint64_t index = coinbase ? 1 : 0;
        EXPECT_EQ(std::find(indices.begin(), indices.end(), index) != indices.end(), included)
            << (coinbase ? "coinbase" : "transfer") << " at view height " << view_height;
    }
    EXPECT_TRUE(mature_output_indices(records, kMax).size() == 2);
    // The view lies below both outputs. An unsigned age computed as 5 - 1000 would wrap to a huge
    // number and make them look mature.
    EXPECT_TRUE(mature_output_indices(records, 5).empty());
}

}  // namespace
}  // namespace vorlen
