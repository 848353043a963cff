/*
 * Checks wallet scanning, balances, payment building, sweeping and history on small chains made up
 * in memory. A typical test lays out transactions in a ChainSketch, takes a ChainView from it,
 * scans the view with a wallet's keys, and compares the records by global index, the running
 * number of an output over the whole chain. The owned records from that scan then feed the
 * balance, spendable and history functions. A test that needs a key image scans once, puts the
 * spend into the sketch, and must then take a new view and scan again, since the spent and pending
 * marks come from the view scanned. The last tests compare the scans across worker pools and
 * processor lanes.
 */
#include "wallet/wallet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "crypto/cpu_lanes.hpp"
#include "crypto/lane_param.hpp"
#include "crypto/stealth.hpp"
#include "ledger/decoys.hpp"
#include "ledger/transfer_check.hpp"
#include "support/wallet_chain_fixture.hpp"
#include "support/wallet_view_fixture.hpp"
#include "util/worker_pool.hpp"
#include "wallet/amount.hpp"

namespace vorlen {
namespace {

using test_support::ChainSketch;
using test_support::Pay;
using test_support::TestWallet;

// One coin is 100000000 units, as the refusal texts below show: a fee of 9507 units on top of one
// coin prints as 1.00009507.
constexpr std::uint64_t kVrl = kUnitsPerVrl;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Built at the first call and kept for the whole run, so the address an output was made for and
// the keys that later scan for it belong to the same wallet. The same holds for the two wallets
// below, each made from a number of its own.
const TestWallet& wallet() {
    static const TestWallet w = test_support::make_test_wallet(21);
    return w;
}
// Receives the payments built below, so its scan shows what arrived at the destination.
const TestWallet& payee() {
    static const TestWallet w = test_support::make_test_wallet(22);
    return w;
}
// Lends a view secret that does not belong to wallet(), for the check that a scan with it finds
// nothing.
const TestWallet& stranger() {
    static const TestWallet w = test_support::make_test_wallet(23);
    return w;
}

// Keeps the order of the records, so a comparison with a list of amounts also checks the order in
// which a scan or a selection gave them.
std::vector<std::uint64_t> amounts_of(const std::vector<OwnedOutput>& owned) {
    std::vector<std::uint64_t> amounts;
    for (const OwnedOutput& o : owned) amounts.push_back(o.amount);
    return amounts;
}

std::vector<std::uint64_t> indices_of(const std::vector<OwnedOutput>& owned) {
    std::vector<std::uint64_t> indices;
    for (const OwnedOutput& o : owned) indices.push_back(o.global_index);
    return indices;
}

// The same for the results of the shared-address scan, so that both kinds of scan can be held
// against one list of expected indices.
std::vector<std::uint64_t> indices_of(const std::vector<FoundOutput>& found) {
    std::vector<std::uint64_t> indices;
    for (const FoundOutput& f : found) indices.push_back(f.global_index);
    return indices;
}

// The global index of the output whose one-time key is `key`.
std::uint64_t index_of_key(const ChainView& view, const Bytes32& key) {
    // The position in view.outputs is the global index. The search stops at the first match, so a
    // key that occurs twice gives its lower index; the test of an earlier output with a payment's
    // key relies on that.
    for (std::size_t i = 0; i < view.outputs.size(); ++i) {
        if (view.outputs[i].key == key) return i;
    }
    // Marks the test as failed but lets it run on, so the function still has to return something:
    // kMax, which is no position in these small views.
    ADD_FAILURE() << "no output with that key";
    return kMax;
}

// ---- scanning ----------------------------------------------------------------------------------

TEST(WalletScan, AnOutputCountsOnlyWhenItsKeyAndCommitmentMatch) {
    // Each edit damages one part of a payment that would otherwise be found, and `found` says
    // whether the scans may still count it.
    struct Case {
        const char* name;
        std::function<void(CompactTx&)> edit;
        bool found;
    };
    const std::vector<Case> cases{
        {"untouched output", [](CompactTx&) {}, true},
        {"commitment of another amount",
         [](CompactTx& tx) {
             // The scalar is worked out the way the receiver does it, from the view secret, the
             // transaction key and output position 0.
             const Scalar k = output_scalar(
                 mul(wallet().keys.view, *Point::decode(tx.tx_public)), 0);
             // The mask is the right one and the amount is one unit too high, so the commitment is
             // well formed and decodes. Only recomputing it from the decrypted amount shows the
             // mismatch.
             tx.outputs[0].commitment = amount_commitment(7 * kVrl + 1, output_mask(k)).encode();
         },
         false},
        {"encrypted amount of another amount",
         [](CompactTx& tx) { tx.outputs[0].enc_amount[0] ^= 1; }, false},
        {"commitment that does not decode",
         [](CompactTx& tx) { tx.outputs[0].commitment.fill(0xff); }, false},
        {"key that does not decode", [](CompactTx& tx) { tx.outputs[0].key.fill(0xff); }, false},
        {"transaction key that does not decode",
         [](CompactTx& tx) { tx.tx_public.fill(0xff); }, false},
        {"transaction key of another transaction",
         [](CompactTx& tx) { tx.tx_public = mul_base(Scalar::random()).encode(); }, false},
    };
    for (const Case& c : cases) {
        // Two decoys take indices 0 and 1, the edited transaction 2 and 3, and the last one 4 and
        // 5. The wallet is paid at 2 and, as the second output of its transaction, at 5.
        ChainSketch chain;
        chain.decoys(0, 2);
        // The edit changes the transaction inside the sketch, so it has to happen before the view
        // is taken.
        c.edit(chain.transfer(1, {{wallet().address, 7 * kVrl}, {}}));
        const Bytes32 marker = chain.transfer(2, {{}, {wallet().address, 9 * kVrl}}).outputs[1].key;
        const ChainViewPtr view = chain.view();
        // A damaged transaction must still take up its two indices. If the view dropped it, the
        // last payment would move from 5 to 3 and the expected lists would be wrong for a reason
        // that has nothing to do with scanning.
        ASSERT_EQ(index_of_key(*view, marker), 5u) << c.name;

        const std::vector<std::uint64_t> expected =
            c.found ? std::vector<std::uint64_t>{2, 5} : std::vector<std::uint64_t>{5};
        // Three scans look at the same view: with both secrets, with the view secret for outputs,
        // and with the view secret for history rows. They have to agree on what counts.
        const auto owned = owned_outputs(wallet().keys, *view);
        EXPECT_EQ(indices_of(owned), expected) << c.name;
        EXPECT_EQ(indices_of(find_outputs_to_keys(wallet().keys.view, wallet().address.spend,
                                                  *view)),
                  expected)
            << c.name;
        // This scan gives a row per transaction, not per output. The numbers can be compared
        // because no transaction here pays the wallet twice.
        EXPECT_EQ(scan_view_only_outputs(wallet().address.spend, wallet().keys.view, *view).size(),
                  expected.size())
            << c.name;
        if (c.found) {
            EXPECT_EQ(owned.front().amount, 7 * kVrl) << c.name;
        }
    }
}

// Spending needs values that fit the output on the chain exactly, so each secret in the record is
// checked by recomputing a public value from it. Three decoys and an output to nobody come first,
// which puts the wallet's output at index 4.
TEST(WalletScan, OwnedRecordsCarryTheSecretsThatSpendThem) {
    ChainSketch chain;
    chain.decoys(0, 3);
    chain.transfer(4, {{}, {wallet().address, 2 * kVrl}});
    chain.block(9);
    const ChainViewPtr view = chain.view();
    const auto owned = owned_outputs(wallet().keys, *view);
    ASSERT_EQ(owned.size(), 1u);
    const OwnedOutput& o = owned[0];
    EXPECT_EQ(o.global_index, 4u);
    EXPECT_EQ(o.height, 4u);
    EXPECT_FALSE(o.coinbase);
    // The one-time secret times the base point must give the output key, the amount with the mask
    // must give the commitment, and the secret times the hash of the encoded key must give the key
    // image. With a wrong secret or mask the record would show a balance that could not be spent.
    EXPECT_EQ(mul_base(o.one_time_secret), o.key);
    EXPECT_EQ(o.key.encode(), view->outputs[4].key);
    EXPECT_EQ(amount_commitment(o.amount, o.mask).encode(), view->outputs[4].commitment);
    EXPECT_EQ(o.key_image, mul(o.one_time_secret, hash_to_point(view->outputs[4].key)));
}

TEST(WalletScan, CoinbaseOutputOpensWithMaskOneAndTheCoinbaseAmount) {
    ChainSketch chain;
    CompactTx& coinbase = chain.coinbase(0, wallet().address, 5 * kVrl);
    // Garbage in the encrypted amount must make no difference, because a coinbase states its
    // amount in the open. A scan that decrypted this field would not arrive at 5 coins.
    coinbase.outputs[0].enc_amount.fill(0xa5);
    chain.transfer(1, {{wallet().address, kVrl}});
    const ChainViewPtr view = chain.view();

    const auto owned = owned_outputs(wallet().keys, *view);
    ASSERT_EQ(owned.size(), 2u);
    // Amount and mask both differ from an ordinary output's: the amount is the transaction's
    // coinbase value, and the mask is one instead of a value derived from the shared secret.
    EXPECT_EQ(owned[0].amount, 5 * kVrl);
    EXPECT_EQ(owned[0].mask, Scalar::one());
    EXPECT_TRUE(owned[0].coinbase);
    EXPECT_FALSE(owned[1].coinbase);

    // The shared-address scan never looks at coinbases, but their outputs keep their indices.
    const auto found = find_outputs_to_keys(wallet().keys.view, wallet().address.spend, *view);
    // The coinbase holds index 0, so the transfer has to be reported at 1 even though this scan
    // skips the coinbase.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].global_index, 1u);
    EXPECT_EQ(found[0].amount, kVrl);
}

// The two copies lie at 0 and 1 and the later payment at 2, so {0, 2} shows that the repeat is
// dropped without shifting the indices behind it. Counting both would show 6 coins where a single
// key image allows only 3 to be spent.
TEST(WalletScan, ARepeatedOneTimeKeyCountsOnlyTheFirstTime) {
    ChainSketch chain;
    const CompactTx first = chain.transfer(0, {{wallet().address, 3 * kVrl}});
    chain.add(1, first);  // the same output again, same transaction key and position
    const Bytes32 marker = chain.transfer(2, {{wallet().address, kVrl}}).outputs[0].key;
    const ChainViewPtr view = chain.view();

    const auto owned = owned_outputs(wallet().keys, *view);
    EXPECT_EQ(indices_of(owned), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(owned.back().key.encode(), marker);
    EXPECT_EQ(indices_of(find_outputs_to_keys(wallet().keys.view, wallet().address.spend, *view)),
              (std::vector<std::uint64_t>{0, 2}));
    // The repeat was its transaction's only match, so that transaction has no row.
    const auto rows = scan_view_only_outputs(wallet().address.spend, wallet().keys.view, *view);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].height, 0u);
    EXPECT_EQ(rows[1].height, 2u);
}

// Somebody puts an output carrying the one-time key of a payment to the wallet in a block before
// the payment. A chain holds a one-time key once, so the payment itself can never be mined after
// it; a view that shows both anyway counts the first, the only one a chain could hold, and only
// when it opens for the wallet. Either way the two never count twice: they share a key image.
TEST(WalletScan, AnEarlierOutputWithAPaymentsOneTimeKey) {
    // `owned` lists the global indices that must count and `total` the sum of their amounts. Index
    // 2 is the earlier transaction, 3 the payment of 5 coins, and 4 a later payment of 9.
    struct Case {
        const char* name;
        // The earlier transaction, made from the payment's transaction.
        std::function<CompactTx(const CompactTx&)> earlier;
        std::vector<std::uint64_t> owned;
        std::uint64_t total;
    };
    // The scalar of the payment's first output, from the view secret and the transaction key.
    // Whoever holds it can make a commitment and an encrypted amount that open for the wallet.
    const auto payment_scalar = [](const CompactTx& payment) {
        return output_scalar(mul(wallet().keys.view, *Point::decode(payment.tx_public)), 0);
    };
    const std::vector<Case> cases{
        {"a stranger's transaction with the key",
         [](const CompactTx& payment) {
             // The output is copied whole but stands under another transaction key, so the wallet
             // derives a different one-time key and does not recognise it. The real payment then
             // counts: 5 + 9 = 14 coins.
             CompactTx tx;
             tx.tx_public = mul_base(Scalar::random()).encode();
             tx.outputs.push_back(payment.outputs[0]);
             return tx;
         },
         {3, 4}, 14 * kVrl},
        {"the transaction key copied, a commitment of the stranger's own",
         [](const CompactTx& payment) {
             // Here the one-time key does match, and the commitment does not open to the decrypted
             // amount. An output that fails this way must not use up the key, or the payment
             // behind it would be lost as a repeat.
             CompactTx tx = payment;
             tx.outputs[0].commitment = mul_base(Scalar::random()).encode();
             return tx;
         },
         {3, 4}, 14 * kVrl},
        {"made with the view secret, for less",
         [&](const CompactTx& payment) {
             // This one opens correctly for 1 coin, so it is the first valid holder of the key.
             // The payment of 5 at index 3 becomes the repeat, and the total is 1 + 9 = 10 coins.
             CompactTx tx = payment;
             const Scalar k = payment_scalar(payment);
             tx.outputs[0].commitment = amount_commitment(kVrl, output_mask(k)).encode();
             tx.outputs[0].enc_amount = encrypt_amount(kVrl, k);
             return tx;
         },
         {2, 4}, 10 * kVrl},
        {"a miner's coinbase with the transaction key",
         [](const CompactTx& payment) {
             // A coinbase opens with mask one and its stated amount, so the copied encrypted
             // amount plays no part. It counts with 2 coins and displaces the payment: 2 + 9 = 11.
             CompactTx tx = payment;
             tx.coinbase = 2 * kVrl;
             tx.outputs[0].commitment = amount_commitment(2 * kVrl, Scalar::one()).encode();
             return tx;
         },
         {2, 4}, 11 * kVrl},
    };
    for (const Case& c : cases) {
        // The payment is made first because the earlier transaction is derived from it. The view
        // numbers outputs by height, not by the order of these calls, so the one added at height 1
        // still comes before the payment at height 2.
        ChainSketch chain;
        chain.decoys(0, 2);
        const CompactTx payment = chain.transfer(2, {{wallet().address, 5 * kVrl}});
        chain.add(1, c.earlier(payment));
        chain.transfer(3, {{wallet().address, 9 * kVrl}});
        const ChainViewPtr view = chain.view();
        // The first output with the payment's key must be the earlier one at 2, not the payment at
        // 3. Otherwise the case would not test the order it is meant to test.
        ASSERT_EQ(index_of_key(*view, payment.outputs[0].key), 2u) << c.name;

        const auto owned = owned_outputs(wallet().keys, *view);
        EXPECT_EQ(indices_of(owned), c.owned) << c.name;
        EXPECT_EQ(wallet_balance(*view, owned).total, c.total) << c.name;
        EXPECT_EQ(balance_of_keys(wallet().keys, *view).total, c.total) << c.name;
        const auto rows = scan_view_only_outputs(wallet().address.spend, wallet().keys.view, *view);
        // The view-only rows are summed, since nothing is spent here and the sum must equal the
        // balance found with both secrets.
        std::uint64_t seen = 0;
        for (const HistoryRow& row : rows) seen += row.amount;
        EXPECT_EQ(seen, c.total) << c.name;
        // A set drops duplicates, so it is smaller than the list of records as soon as two of them
        // share a key image.
        std::set<Bytes32> images;
        for (const OwnedOutput& record : owned) images.insert(record.key_image.encode());
        EXPECT_EQ(images.size(), owned.size()) << c.name;
    }
}

// The output of 5 coins is marked as spent on the chain, in the pool, in both, or not at all. The
// record itself must stay in the list in each case; only the balances and the spendable list leave
// it out.
TEST(WalletScan, SpentAndPendingOutputsLeaveTheBalances) {
    struct Case {
        const char* name;
        bool spent;
        bool pending;
    };
    for (const Case c : {Case{"unspent", false, false}, Case{"spent on the chain", true, false},
                         Case{"spent in the pool", false, true}, Case{"both", true, true}}) {
        ChainSketch chain;
        chain.transfer(0, {{wallet().address, 5 * kVrl}});
        chain.transfer(0, {{wallet().address, 3 * kVrl}});
        chain.block(20);
        // A scan of the unfinished chain supplies the key image of the output at index 0, which
        // the spend below then has to carry.
        const Bytes32 image = owned_outputs(wallet().keys, *chain.view())[0].key_image.encode();
        // A transaction with one output to nobody in particular and a fee of 0. What matters is
        // the key image it publishes.
        if (c.spent) chain.transfer(21, {{}}, 0, {image});
        if (c.pending) chain.pending.push_back(image);
        const ChainViewPtr view = chain.view();

        auto owned = owned_outputs(wallet().keys, *view);
        ASSERT_EQ(owned.size(), 2u) << c.name;
        EXPECT_EQ(owned[0].spent, c.spent) << c.name;
        EXPECT_EQ(owned[0].pending, c.pending) << c.name;
        // The 5 coins are taken off once, also when the chain and the pool both hold the key
        // image: 8 becomes 3 and not less.
        const std::uint64_t expected = c.spent || c.pending ? 3 * kVrl : 8 * kVrl;
        // The two fields are the total and the unlocked part. They are equal because both outputs
        // are at height 0 and long mature.
        EXPECT_EQ(wallet_balance(*view, owned), (WalletBalance{expected, expected})) << c.name;
        EXPECT_EQ(balance_of_keys(wallet().keys, *view), (WalletBalance{expected, expected}))
            << c.name;
        // The records are moved away here, so nothing after this line may read `owned`.
        const auto spendable = spendable_outputs(std::move(owned), view->height);
        const std::vector<std::uint64_t> left =
            c.spent || c.pending ? std::vector<std::uint64_t>{3 * kVrl}
                                 : std::vector<std::uint64_t>{5 * kVrl, 3 * kVrl};
        EXPECT_EQ(amounts_of(spendable), left) << c.name;
    }
}

// Pairs of heights on either side of each limit. At view height 100 an ordinary output is unlocked
// from height 90 down, which is 10 blocks, and a coinbase from height 40 down, which is 60.
TEST(WalletScan, MaturityCountsFromTheViewHeight) {
    struct Case {
        const char* name;
        std::uint64_t height;
        bool coinbase;
        bool unlocked;
    };
    const std::vector<Case> cases{{"ordinary output at 90", 90, false, true},
                                  {"ordinary output at 91", 91, false, false},
                                  {"coinbase output at 40", 40, true, true},
                                  {"coinbase output at 41", 41, true, false}};
    ChainSketch chain;
    // Amounts rise by one coin per case, 1 to 4, so a wrong decision on any one output changes the
    // sum. The unlocked ones are the first and the third, 1 + 3 = 4 coins, out of a total of 10.
    std::uint64_t amount = kVrl;
    std::uint64_t unlocked = 0;
    for (const Case& c : cases) {
        if (c.coinbase) {
            chain.coinbase(c.height, wallet().address, amount);
        } else {
            chain.transfer(c.height, {{wallet().address, amount}});
        }
        if (c.unlocked) unlocked += amount;
        amount += kVrl;
    }
    // The view height is one more than the last block, so block 99 gives the 100 that the limits
    // above are counted from.
    chain.block(99);
    const ChainViewPtr view = chain.view();
    ASSERT_EQ(view->height, 100u);

    auto owned = owned_outputs(wallet().keys, *view);
    ASSERT_EQ(owned.size(), cases.size());
    const WalletBalance balance = wallet_balance(*view, owned);
    // Locked outputs belong to the total; only the second figure leaves them out.
    EXPECT_EQ(balance, (WalletBalance{10 * kVrl, unlocked}));
    const auto spendable = spendable_outputs(owned, view->height);
    for (const Case& c : cases) {
        // Records are looked up by height, which is different for each case. Their position would
        // not do, as the coinbases at 40 and 41 are added last but come first in the chain.
        const auto record = std::find_if(owned.begin(), owned.end(),
                                         [&](const OwnedOutput& o) { return o.height == c.height; });
        ASSERT_NE(record, owned.end()) << c.name;
        EXPECT_EQ(record->coinbase, c.coinbase) << c.name;
        const bool in_spendable =
            std::any_of(spendable.begin(), spendable.end(),
                        [&](const OwnedOutput& o) { return o.height == c.height; });
        EXPECT_EQ(in_spendable, c.unlocked) << c.name;
    }
}

// The coinbase takes index 0, the transfer at height 3 takes 1 and 2, the four decoys 3 to 6, and
// the last transfer 7 and 8. The two findings are therefore at 2 and 7.
TEST(WalletScan, FoundOutputsCarryTheirPlaceAndConfirmations) {
    ChainSketch chain;
    chain.coinbase(0, wallet().address, 50 * kVrl);
    chain.transfer(3, {{}, {wallet().address, 2 * kVrl}});
    chain.decoys(5, 4);
    chain.transfer(9, {{wallet().address, 6 * kVrl}, {}});
    const ChainViewPtr view = chain.view();
    const auto found = find_outputs_to_keys(wallet().keys.view, wallet().address.spend, *view);
    // The last field is the number of confirmations, the view height less the output's height: 10
    // - 3 = 7 and 10 - 9 = 1.
    const std::vector<FoundOutput> expected{
        {view->outputs[2].key, 2, 3, 2 * kVrl, 7},
        {view->outputs[7].key, 7, 9, 6 * kVrl, 1},  // the tip block counts as one
    };
    EXPECT_EQ(found, expected);

    // `index` is the first output in chain order whose amount is at least `minimum`, or nothing.
    // The limit itself is enough: exactly 2 coins still gives index 2, one unit more goes on to
    // the 6 coins at 7.
    struct Case {
        const char* name;
        std::uint64_t minimum;
        std::optional<std::uint64_t> index;
    };
    for (const Case c : {Case{"minimum 0", 0, 2}, Case{"minimum of the first", 2 * kVrl, 2},
                         Case{"minimum above the first", 2 * kVrl + 1, 7},
                         Case{"minimum above every amount", 6 * kVrl + 1, std::nullopt}}) {
        const auto first = first_output_to_keys_from(wallet().keys.view, wallet().address.spend,
                                                     *view, c.minimum);
        EXPECT_EQ(first.has_value(), c.index.has_value()) << c.name;
        if (first && c.index) {
            EXPECT_EQ(first->global_index, *c.index) << c.name;
        }
    }

    // The view secret and the public spend key together are enough to rebuild the full address.
    EXPECT_EQ(public_keys_from_view_secret(wallet().keys.view, wallet().address.spend),
              wallet().address);
    // Someone else's view secret finds nothing at this spend key.
    EXPECT_TRUE(find_outputs_to_keys(stranger().keys.view, wallet().address.spend, *view).empty());
}

// balance_of_keys must give the same figures as a scan followed by wallet_balance. The chain mixes
// a coinbase, a pending spend and a locked output, so that the two ways could differ in each of
// these.
TEST(WalletScan, BalanceOfKeysMatchesTheBalanceOfTheOwnedOutputs) {
    ChainSketch chain;
    chain.coinbase(0, wallet().address, 40 * kVrl);
    chain.transfer(1, {{wallet().address, 3 * kVrl}, {payee().address, kVrl}});
    chain.transfer(70, {{wallet().address, 2 * kVrl}});
    chain.transfer(75, {{wallet().address, kVrl}});
    chain.block(80);
    // Records come in chain order, so position 1 is the output of 3 coins at height 1, behind the
    // coinbase.
    const Bytes32 image = owned_outputs(wallet().keys, *chain.view())[1].key_image.encode();
    chain.pending.push_back(image);
    const ChainViewPtr view = chain.view();
    const auto owned = owned_outputs(wallet().keys, *view);
    const WalletBalance balance = wallet_balance(*view, owned);
    // The wallet received 40 + 3 + 2 + 1 = 46 coins and 3 of them are pending, which leaves 43.
    // The view height is 81, so the coin from height 75 is still locked until 85 and 42 are
    // unlocked.
    EXPECT_EQ(balance, (WalletBalance{43 * kVrl, 42 * kVrl}));
    EXPECT_EQ(balance_of_keys(wallet().keys, *view), balance);
    EXPECT_EQ(balance_of_keys(payee().keys, *view), (WalletBalance{kVrl, kVrl}));
}

// Each output holds 2^63 units, so the true sum is 2^64, one more than the type can hold. Balance,
// history and view-only rows must stop at the maximum; a sum that wrapped round would show 0.
TEST(WalletScan, SumsPastTheTopOfTheRangeStayThere) {
    ChainSketch chain;
    chain.transfer(0, {{wallet().address, kMax / 2 + 1}, {wallet().address, kMax / 2 + 1}});
    chain.block(10);
    const ChainViewPtr view = chain.view();
    const auto owned = owned_outputs(wallet().keys, *view);
    ASSERT_EQ(owned.size(), 2u);
    EXPECT_EQ(wallet_balance(*view, owned), (WalletBalance{kMax, kMax}));
    const auto history = build_wallet_history(*view, owned);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].amount, kMax);
    const auto rows = scan_view_only_outputs(wallet().address.spend, wallet().keys.view, *view);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].amount, kMax);
}

TEST(WalletScan, ZeroizeClearsBothSecrets) {
    ChainSketch chain;
    chain.transfer(0, {{wallet().address, kVrl}});
    auto owned = owned_outputs(wallet().keys, *chain.view());
    ASSERT_EQ(owned.size(), 1u);
    // Makes sure there is something to clear. With a mask that was zero from the start the checks
    // below would prove nothing.
    ASSERT_FALSE(owned[0].mask == Scalar::zero());
    zeroize_owned_output(owned[0]);
    EXPECT_EQ(owned[0].mask, Scalar::zero());
    EXPECT_EQ(owned[0].one_time_secret, Scalar::zero());
    // Clearing removes the secrets only, so the record can still be shown afterwards.
    EXPECT_EQ(owned[0].amount, kVrl);
}

// ---- building a payment -----------------------------------------------------------------------

// 40 decoys, the wallet's outputs of `amounts` in their own transactions at height 5, and blocks
// up to 15, so that everything is mature at the view's height of 16.
ChainSketch spendable_chain(const std::vector<std::uint64_t>& amounts) {
    // The decoys take indices 0 to 39 and each amount follows in an output of its own, so
    // amounts[i] lies at 40 + i and is also record i of a scan. Tests name the expected inputs by
    // that position.
    ChainSketch chain;
    for (std::uint64_t h = 0; h < 4; ++h) chain.decoys(h, 10);
    for (const std::uint64_t amount : amounts) chain.transfer(5, {{wallet().address, amount}});
    chain.block(15);
    return chain;
}

// The images come in input order, so comparing two lists checks which outputs were chosen and also
// the order they were put in.
std::vector<Bytes32> key_images_of(const Transaction& tx) {
    std::vector<Bytes32> images;
    for (const TxInput& input : tx.inputs) images.push_back(input.key_image);
    return images;
}

// The expected side of that comparison: `which` gives positions in `owned`, in the order the
// inputs should have.
std::vector<Bytes32> key_images_of(const std::vector<OwnedOutput>& owned,
                                   const std::vector<std::size_t>& which) {
    std::vector<Bytes32> images;
    for (const std::size_t i : which) images.push_back(owned[i].key_image.encode());
    return images;
}

// What every built payment must satisfy: it passes the transfer check against its ring members
// as the view holds them, the destination's scan finds the amount, and the wallet's scan finds
// the change (none for a sweep). Gives the amounts each side found in the new block.
struct Received {
    // Amounts at the destination are added up, while the wallet's are kept one by one. That way a
    // change output of amount 0, {0}, can be told from no change output at all, {}.
    std::uint64_t destination = 0;
    std::vector<std::uint64_t> wallet_change;
};
// The chain is taken by value, because the payment is put into it below and the caller's chain
// must stay as it was.
Received check_payment(ChainSketch chain, const Transaction& tx, const TestWallet& destination) {
    const ChainViewPtr before = chain.view();
    const auto verified =
        verify_transfer_with_ring_outputs(tx, before->height, test_support::ring_outputs_from_view(*before, tx),
                                          before->base_reward, before->median);
    // EXPECT is used because the ASSERT macros of GoogleTest return without a value, which a
    // function with a result cannot do.
    EXPECT_TRUE(verified) << verified.error().full_text();

    // Read before the payment goes in, so it is the height of the block that will hold it. The
    // loops below use it to pick out the new outputs from the older ones.
    const std::uint64_t height = chain.height();
    chain.include(height, tx);
    const ChainViewPtr after = chain.view();
    Received received;
    for (const OwnedOutput& o : owned_outputs(destination.keys, *after)) {
        if (o.height == height) received.destination += o.amount;
    }
    for (const OwnedOutput& o : owned_outputs(wallet().keys, *after)) {
        if (o.height == height) received.wallet_change.push_back(o.amount);
        // Every input of the payment is now spent on the chain.
        const Bytes32 image = o.key_image.encode();
        const auto images = key_images_of(tx);
        // Spent outputs stay among the owned records, which is what allows the mark to be checked
        // here.
        if (std::find(images.begin(), images.end(), image) != images.end()) {
            EXPECT_TRUE(o.spent);
        }
    }
    return received;
}

// Inputs name no amounts, so they are matched to the owned records by key image. An input that
// matches no record adds nothing, and the total then comes out too low.
std::uint64_t inputs_total(const std::vector<OwnedOutput>& owned, const Transaction& tx) {
    std::uint64_t total = 0;
    for (const Bytes32& image : key_images_of(tx)) {
        for (const OwnedOutput& o : owned) {
            if (o.key_image.encode() == image) total += o.amount;
        }
    }
    return total;
}

TEST(WalletSend, FeeRuleNumbers) {
    // The priorities multiply the fee by 1, 5, 25 and 1000. For weight 2500 that is 11884, then 5
    // * 11884 = 59420, 25 * 11884 = 297100 and 1000 * 11884 = 11884000. A product beyond the range
    // stays at kMax, and a median of 1000 gives the same fee as 300000.
    struct Case {
        const char* name;
        std::uint64_t median;
        std::optional<std::uint64_t> weight;  // absent: the first guess
        std::uint8_t priority;
        std::uint64_t fee;
    };
    for (const Case c : {Case{"first guess at M 300000", 300000, std::nullopt, 0, 9507},
                         Case{"first guess with a median below the floor", 1000, std::nullopt, 0,
                              9507},
                         Case{"first guess at priority 3", 300000, std::nullopt, 3, 9507000},
                         Case{"weight 2500 at priority 0", 300000, 2500, 0, 11884},
                         Case{"weight 2500 at priority 1", 300000, 2500, 1, 59420},
                         Case{"weight 2500 at priority 2", 300000, 2500, 2, 297100},
                         Case{"weight 2500 at priority 3", 300000, 2500, 3, 11884000},
                         Case{"a large median leaves the weight", 30000000, 2500, 0, 2500},
                         Case{"a fee beyond the range", 300000, kMax / 4, 3, kMax}}) {
        // No blocks or pending spends are needed, as the fee comes from the figures of the view
        // and not from its outputs.
        const ChainViewPtr view = build_chain_view(285192790, c.median, {}, {});
        const std::uint64_t fee = c.weight ? required_fee(*view, *c.weight, c.priority)
                                           : first_fee_guess(*view, c.priority);
        EXPECT_EQ(fee, c.fee) << c.name;
    }
}

// For 4 coins the output of 5 is enough by itself, while taking them in chain order would use 3 +
// 5. The single input must be record 1, and the change is 5 - 4 = 1 coin less the fee.
TEST(WalletSend, SpendsTheLargestOutputsFirst) {
    const ChainSketch chain = spendable_chain({3 * kVrl, 5 * kVrl, 3 * kVrl});
    const ChainViewPtr view = chain.view();
    const auto owned = owned_outputs(wallet().keys, *view);
    auto tx = build_send(wallet().keys, *view, payee().address, 4 * kVrl, 0);
    ASSERT_TRUE(tx) << tx.error().full_text();
    EXPECT_EQ(key_images_of(*tx), key_images_of(owned, {1}));
    // The fee is measured against the weight of the finished transaction, which is known only
    // after it has been built.
    EXPECT_GE(tx->fee, required_fee(*view, transaction_weight(*tx), 0));
    const Received received = check_payment(chain, *tx, payee());
    EXPECT_EQ(received.destination, 4 * kVrl);
    EXPECT_EQ(received.wallet_change, (std::vector<std::uint64_t>{kVrl - tx->fee}));
}

TEST(WalletSend, AmountPlusFeeEqualToEverythingTakesEveryOutput) {
    const ChainSketch chain = spendable_chain({kVrl, kVrl});
    const ChainViewPtr view = chain.view();
    // The fee a payment from both outputs settles on; its weight does not depend on the amount.
    auto probe = build_send(wallet().keys, *view, payee().address, kVrl + kVrl / 2, 0);
    ASSERT_TRUE(probe) << probe.error().full_text();
    ASSERT_EQ(probe->inputs.size(), 2u);
    const std::uint64_t fee = probe->fee;

    // Amount and fee now add up to exactly the 2 coins there are. One unit more would have to be
    // refused.
    auto tx = build_send(wallet().keys, *view, payee().address, 2 * kVrl - fee, 0);
    ASSERT_TRUE(tx) << tx.error().full_text();
    EXPECT_EQ(tx->inputs.size(), 2u);
    EXPECT_EQ(tx->fee, fee);
    const Received received = check_payment(chain, *tx, payee());
    EXPECT_EQ(received.destination, 2 * kVrl - fee);
    // The change output is made even when nothing is left, and it goes to the wallet, whose scan
    // finds it with amount 0.
    EXPECT_EQ(received.wallet_change, (std::vector<std::uint64_t>{0}));
}

// With 17 outputs of one coin, 16.5 coins would take 17 inputs and is refused although the balance
// covers it. 15.5 coins takes 16 inputs, the most allowed, and leaves half a coin less the fee as
// change.
TEST(WalletSend, AtMostSixteenInputs) {
    const ChainSketch chain = spendable_chain(std::vector<std::uint64_t>(17, kVrl));
    const ChainViewPtr view = chain.view();
    auto too_many = build_send(wallet().keys, *view, payee().address, 16 * kVrl + kVrl / 2, 0);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().full_text(), "too many small outputs; send a smaller amount first");

    auto tx = build_send(wallet().keys, *view, payee().address, 15 * kVrl + kVrl / 2, 0);
    ASSERT_TRUE(tx) << tx.error().full_text();
    EXPECT_EQ(tx->inputs.size(), 16u);
    const Received received = check_payment(chain, *tx, payee());
    EXPECT_EQ(received.destination, 15 * kVrl + kVrl / 2);
    EXPECT_EQ(received.wallet_change, (std::vector<std::uint64_t>{kVrl / 2 - tx->fee}));
}

// A refused payment must give the exact text. The balance messages state the amount plus the first
// fee guess, so a need of 1 coin appears as 1.00009507.
TEST(WalletSend, RefusalTexts) {
    ChainSketch sixteen;
    sixteen.decoys(0, 16);
    sixteen.block(10);
    ChainSketch fifteen;
    fifteen.decoys(0, 15);
    // The view height is 11 here, and an output from height 5 matures at 15. It can therefore
    // neither be spent nor serve as a ring member.
    fifteen.transfer(5, {{wallet().address, 5 * kVrl}});  // not yet mature: no sixteenth
    fifteen.block(10);
    const ChainSketch funded = spendable_chain({5 * kVrl});

    struct Case {
        const char* name;
        // Points to the chains above, which have to live as long as the list of cases.
        const ChainSketch* chain;
        std::uint64_t amount;
        std::string text;
    };
    // The second case has no spendable coins either, yet the text is about the young chain, so
    // that check comes before the balance. For kMax the sum with the fee would leave the range,
    // which has a message of its own. Paying 5 out of 5 coins fails only because of the fee.
    const std::vector<Case> cases{
        {"no spendable output on a chain of 16 candidates", &sixteen, kVrl,
         "insufficient unlocked balance: need 1.00009507, have 0.00000000"},
        {"fewer than 16 candidates", &fifteen, kVrl, *too_young_chain_error(15)},
        {"amount 0", &funded, 0, "amount must be positive"},
        {"the largest amount", &funded, kMax, "amount too large"},
        {"more than the balance", &funded, 5 * kVrl, "insufficient unlocked balance: need "
                                                     "5.00009507, have 5.00000000"},
    };
    for (const Case& c : cases) {
        auto tx = build_send(wallet().keys, *c.chain->view(), payee().address, c.amount, 0);
        ASSERT_FALSE(tx) << c.name;
        EXPECT_EQ(tx.error().full_text(), c.text) << c.name;
    }
}

// The 5 coins are already used by a payment in the pool. Choosing them again would put the same
// key image into two payments, so only the 3 coins count: 4 is refused and 2 is paid from record
// 1.
TEST(WalletSend, AnOutputSpentByAPendingPaymentIsNotChosen) {
    ChainSketch chain = spendable_chain({5 * kVrl, 3 * kVrl});
    const auto owned = owned_outputs(wallet().keys, *chain.view());
    chain.pending.push_back(owned[0].key_image.encode());
    const ChainViewPtr view = chain.view();

    auto refused = build_send(wallet().keys, *view, payee().address, 4 * kVrl, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(),
              "insufficient unlocked balance: need 4.00009507, have 3.00000000");
    auto tx = build_send(wallet().keys, *view, payee().address, 2 * kVrl, 0);
    ASSERT_TRUE(tx) << tx.error().full_text();
    EXPECT_EQ(key_images_of(*tx), key_images_of(owned, {1}));
    EXPECT_EQ(check_payment(chain, *tx, payee()).destination, 2 * kVrl);
}

TEST(WalletSend, AGuessBelowTheRequirementIsBuiltAgainFromScratch) {
    // The first guess needs the first two outputs; the fee two inputs need pulls in the third,
    // and three inputs need more again.
    const ChainSketch chain = spendable_chain({kVrl, kVrl / 2, kVrl / 2});
    // With the first guess added, the amount is exactly 1.5 coins, which the outputs of 1 and 0.5
    // just cover. Any higher fee goes past that and needs the third output.
    const ChainViewPtr view = chain.view();
    const std::uint64_t guess = first_fee_guess(*view, 0);
    std::vector<FeeAttempt> attempts;
    auto tx = build_send(wallet().keys, *view, payee().address, kVrl + kVrl / 2 - guess, 0,
                         &attempts);
    ASSERT_TRUE(tx) << tx.error().full_text();
    // The first try has two inputs and the guessed fee, the second has three inputs and the fee
    // measured on the first, and the third keeps those inputs and pays the fee measured on the
    // second. Each fee is the requirement of the try before it.
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].fee, guess);
    EXPECT_EQ(attempts[0].inputs.size(), 2u);
    EXPECT_GT(attempts[0].required, guess);
    EXPECT_EQ(attempts[1].fee, attempts[0].required);
    EXPECT_EQ(attempts[1].inputs.size(), 3u);
    EXPECT_GT(attempts[1].required, attempts[1].fee);
    EXPECT_EQ(attempts[2].fee, attempts[1].required);
    // Adding the higher fee to the amount no longer changes the selection, which is why the third
    // try can be the last.
    EXPECT_EQ(attempts[2].inputs, attempts[1].inputs);
    // Fresh rings each time: with 40 candidates an identical draw of 15 decoys is out of reach.
    EXPECT_NE(attempts[2].rings, attempts[1].rings);
    EXPECT_EQ(tx->fee, attempts[2].fee);
    EXPECT_GE(tx->fee, attempts[2].required);
    EXPECT_EQ(tx->inputs.size(), 3u);
    // All three outputs, 2 coins together, go in. The change is what remains after the amount and
    // the final fee, not the guessed one.
    const Received received = check_payment(chain, *tx, payee());
    EXPECT_EQ(received.destination, kVrl + kVrl / 2 - guess);
    EXPECT_EQ(received.wallet_change,
              (std::vector<std::uint64_t>{2 * kVrl - (kVrl + kVrl / 2 - guess) - tx->fee}));
}

TEST(WalletSend, PriorityMultipliesTheFee) {
    const ChainSketch chain = spendable_chain({5 * kVrl});
    const ChainViewPtr view = chain.view();
    std::vector<FeeAttempt> attempts;
    auto tx = build_send(wallet().keys, *view, payee().address, kVrl, 3, &attempts);
    ASSERT_TRUE(tx) << tx.error().full_text();
    ASSERT_FALSE(attempts.empty());
    EXPECT_EQ(attempts[0].fee, 9507000u);
    // The requirement of the last try is recomputed from the finished transaction: the minimum fee
    // for its weight times 1000 for priority 3. The fee paid may be higher than that, but not
    // lower.
    EXPECT_EQ(attempts.back().required,
              1000 * minimum_fee(transaction_weight(*tx), view->base_reward, view->median));
    EXPECT_GE(tx->fee, attempts.back().required);
    EXPECT_EQ(check_payment(chain, *tx, payee()).destination, kVrl);
}

// ---- sweeping ------------------------------------------------------------------------------------

TEST(WalletSweep, RefusalTexts) {
    // An output from height 5 in a view of height 11 is still locked, so the wallet has coins but
    // none it can sweep.
    ChainSketch locked;
    locked.decoys(0, 20);
    locked.transfer(5, {{wallet().address, 5 * kVrl}});
    locked.block(10);
    struct Case {
        const char* name;
        ChainSketch chain;
        std::string text;
    };
    // Coins equal to the guessed fee are refused just like smaller ones, since nothing would be
    // left to send. In the last case the sum of kMax and 1 does not fit the range and has to be
    // caught before a fee is taken off.
    const std::vector<Case> cases{
        {"no spendable output", locked, "there are no unlocked coins to send"},
        {"coins below the first guess", spendable_chain({9000}),
         "the coins (0.00009000) are worth less than the fee (0.00009507)"},
        {"coins equal to the first guess", spendable_chain({9507}),
         "the coins (0.00009507) are worth less than the fee (0.00009507)"},
        {"coins that overflow", spendable_chain({kMax, 1}), "amount too large"},
    };
    for (const Case& c : cases) {
        auto tx = build_sweep(wallet().keys, *c.chain.view(), payee().address, 0);
        ASSERT_FALSE(tx) << c.name;
        EXPECT_EQ(tx.error().full_text(), c.text) << c.name;
    }
}

// A sweep sends everything less the fee, so a guess that is too high would cost the destination
// the difference. The second try therefore pays exactly what was measured on the first, at the
// lowest and the highest priority.
TEST(WalletSweep, AGuessAboveTheMeasuredFeeIsBuiltAgainWithTheExactFee) {
    for (const std::uint8_t priority : {std::uint8_t{0}, std::uint8_t{3}}) {
        const ChainSketch chain = spendable_chain({5 * kVrl});
        const ChainViewPtr view = chain.view();
        std::vector<FeeAttempt> attempts;
        auto tx = build_sweep(wallet().keys, *view, payee().address, priority, &attempts);
        ASSERT_TRUE(tx) << "priority " << int{priority} << ": " << tx.error().full_text();
        ASSERT_EQ(attempts.size(), 2u) << "priority " << int{priority};
        const std::uint64_t multiplier = priority == 3 ? 1000 : 1;
        EXPECT_EQ(attempts[0].fee, 9507 * multiplier);
        EXPECT_LT(attempts[0].required, attempts[0].fee) << "priority " << int{priority};
        EXPECT_EQ(attempts[1].fee, attempts[0].required);
        // Rings are chosen once for the whole sweep.
        EXPECT_EQ(attempts[1].rings, attempts[0].rings);
        EXPECT_EQ(tx->fee, multiplier * minimum_fee(transaction_weight(*tx), view->base_reward,
                                                    view->median));
        const Received received = check_payment(chain, *tx, payee());
        EXPECT_EQ(received.destination, 5 * kVrl - tx->fee) << "priority " << int{priority};
        // The change of 0 went to a throwaway address: nobody's scan finds it.
        EXPECT_TRUE(received.wallet_change.empty()) << "priority " << int{priority};
        // The transaction has two outputs even though only one of them pays somebody.
        EXPECT_EQ(tx->outputs.size(), 2u);
    }
}

TEST(WalletSweep, SpendsTheSixteenLargestAndLeavesTheRest) {
    // Twelve distinct amounts, then eight equal ones: the first four of those in chain order go.
    std::vector<std::uint64_t> amounts;
    // Records 0 to 11 hold 20 to 31 coins in rising order, so the largest comes last and choosing
    // by size has to turn the order round.
    for (std::uint64_t i = 0; i < 12; ++i) amounts.push_back((20 + i) * kVrl);
    for (int i = 0; i < 8; ++i) amounts.push_back(kVrl);
    const ChainSketch chain = spendable_chain(amounts);
    const ChainViewPtr view = chain.view();
    const auto owned = owned_outputs(wallet().keys, *view);

    auto tx = build_sweep(wallet().keys, *view, payee().address, 0);
    ASSERT_TRUE(tx) << tx.error().full_text();
    std::vector<std::size_t> expected;
    // Counts down from 11 to 0, the largest amount first. The equal amounts after them stay in
    // chain order, records 12 to 15.
    for (std::size_t i = 12; i-- > 0;) expected.push_back(i);
    for (std::size_t i = 12; i < 16; ++i) expected.push_back(i);
    EXPECT_EQ(key_images_of(*tx), key_images_of(owned, expected));
    const std::uint64_t total = inputs_total(owned, *tx);
    // The twelve amounts form six pairs of 20 + 31 = 51 coins, which makes 306, and four single
    // coins bring the total to 310.
    EXPECT_EQ(total, (20 + 31) * 6 * kVrl + 4 * kVrl);

    const Received received = check_payment(chain, *tx, payee());
    EXPECT_EQ(received.destination, total - tx->fee);
    // check_payment worked on a copy of its own, so the payment has to be put into a chain again
    // here to see what is left.
    ChainSketch after = chain;
    after.include(after.height(), *tx);
    // With kMax as the height no output counts as locked, so the list shows all that the sweep
    // left unspent: four of the eight single coins.
    const auto left = spendable_outputs(owned_outputs(wallet().keys, *after.view()), kMax);
    EXPECT_EQ(amounts_of(left), std::vector<std::uint64_t>(4, kVrl));
}

// ---- history ------------------------------------------------------------------------------------

TEST(WalletHistory, APaymentIsOneSentRowWithoutItsChange) {
    ChainSketch chain;
    chain.decoys(0, 3);
    chain.transfer(2, {{wallet().address, 5 * kVrl}});
    const Bytes32 image = owned_outputs(wallet().keys, *chain.view())[0].key_image.encode();
    chain.transfer(5, {{payee().address, 3 * kVrl}, {wallet().address, kVrl + 99990000}},
                   10000, {image});
    const ChainViewPtr view = chain.view();
    const auto rows = build_wallet_history(*view, owned_outputs(wallet().keys, *view));
    ASSERT_EQ(rows.size(), 2u);
    // A received row takes its id from the key of the output, here at index 3 behind three decoys.
    // Blocks of the sketch are 30 seconds apart, so height 2 is 60 seconds after the first.
    EXPECT_EQ(rows[0], (HistoryRow{2, ChainSketch::kFirstTimestamp + 60, 5 * kVrl, 0,
                                   view->outputs[3].key, kHistoryReceived}));
    // A sent row takes its id from the key image of the spent output, since the wallet owns no
    // output that would stand for the payment itself.
    EXPECT_EQ(rows[1], (HistoryRow{5, ChainSketch::kFirstTimestamp + 150, 3 * kVrl + 10000, 10000,
                                   image, kHistorySent}));
}

TEST(WalletHistory, RowsByKindOfTransaction) {
    // The same transaction is seen by a wallet with both secrets and by one with the view secret
    // only. The second cannot recognise its own spends, so what comes back from one looks like
    // money received.
    struct Case {
        const char* name;
        std::function<void(ChainSketch&, const Bytes32& image)> add;  // a transaction at 10
        std::optional<HistoryRow> full;       // its row for the wallet with both secrets
        std::optional<HistoryRow> view_only;  // its row for the view-only wallet
    };
    const std::uint64_t time = ChainSketch::kFirstTimestamp + 300;
    // Filled in once the view is built: the keys of the new transaction's outputs.
    const std::vector<Case> cases{
        {"coinbase paying the wallet",
         [](ChainSketch& c, const Bytes32&) { c.coinbase(10, wallet().address, 7 * kVrl); },
         HistoryRow{10, time, 7 * kVrl, 0, {}, kHistoryMined},
         HistoryRow{10, time, 7 * kVrl, 0, {}, kHistoryMined}},
        {"two outputs to the wallet",
         [](ChainSketch& c, const Bytes32&) {
             c.transfer(10, {{wallet().address, 2 * kVrl}, {wallet().address, 3 * kVrl}});
         },
         HistoryRow{10, time, 5 * kVrl, 0, {}, kHistoryReceived},
         HistoryRow{10, time, 5 * kVrl, 0, {}, kHistoryReceived}},
        {"an output of amount 0",
         [](ChainSketch& c, const Bytes32&) { c.transfer(10, {{}, {wallet().address, 0}}); },
         std::nullopt, HistoryRow{10, time, 0, 0, {}, kHistoryReceived}},
        {"a spend returning everything",
         [](ChainSketch& c, const Bytes32& image) {
             c.transfer(10, {{wallet().address, 4 * kVrl}, {payee().address, 0}}, 0, {image});
         },
         std::nullopt, HistoryRow{10, time, 4 * kVrl, 0, {}, kHistoryReceived}},
        {"a spend returning more than it took",
         [](ChainSketch& c, const Bytes32& image) {
             c.transfer(10, {{wallet().address, 5 * kVrl}}, 0, {image});
         },
         std::nullopt, HistoryRow{10, time, 5 * kVrl, 0, {}, kHistoryReceived}},
        {"nothing of the wallet's",
         [](ChainSketch& c, const Bytes32&) { c.transfer(10, {{payee().address, kVrl}}); },
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ChainSketch chain;
        chain.transfer(1, {{wallet().address, 4 * kVrl}});
        const Bytes32 image = owned_outputs(wallet().keys, *chain.view())[0].key_image.encode();
        c.add(chain, image);
        const ChainViewPtr view = chain.view();
        // The lowest-indexed output of the new transaction that pays the wallet gives the id.
        Bytes32 first_key{};
        // The records come in chain order, so the first one at height 10 has the lowest index and
        // the search can stop there.
        for (const OwnedOutput& o : owned_outputs(wallet().keys, *view)) {
            if (o.height == 10) {
                first_key = o.key.encode();
                break;
            }
        }
        const auto full = build_wallet_history(*view, owned_outputs(wallet().keys, *view));
        const auto view_only =
            scan_view_only_outputs(wallet().address.spend, wallet().keys.view, *view);
        // The payment at height 1 gives a row in both histories. Without these checks, front()
        // would be called on an empty list if a scan failed.
        ASSERT_FALSE(full.empty()) << c.name;
        ASSERT_FALSE(view_only.empty()) << c.name;
        EXPECT_EQ(full.front().height, 1u) << c.name;
        EXPECT_EQ(view_only.front().height, 1u) << c.name;
        EXPECT_EQ(full.size(), c.full ? 2u : 1u) << c.name;
        EXPECT_EQ(view_only.size(), c.view_only ? 2u : 1u) << c.name;
        // The size check above does not stop the test when it fails, so the size is asked again
        // before the second row is read.
        if (c.full && full.size() == 2) {
            HistoryRow expected = *c.full;
            expected.id = first_key;
            EXPECT_EQ(full[1], expected) << c.name;
        }
        if (c.view_only && view_only.size() == 2) {
            HistoryRow expected = *c.view_only;
            expected.id = first_key;
            EXPECT_EQ(view_only[1], expected) << c.name;
        }
    }
}

TEST(WalletHistory, OutputsSpentInThePoolStayInTheHistory) {
    ChainSketch chain;
    chain.transfer(1, {{wallet().address, 4 * kVrl}});
    // The first scan only supplies the key image. The records have to be read again after the pool
    // has changed, because the pending mark is set while scanning.
    auto owned = owned_outputs(wallet().keys, *chain.view());
    chain.pending.push_back(owned[0].key_image.encode());
    const ChainViewPtr view = chain.view();
    owned = owned_outputs(wallet().keys, *view);
    ASSERT_TRUE(owned[0].pending);
    const auto rows = build_wallet_history(*view, owned);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].amount, 4 * kVrl);
    // The spend is not in a block yet, so it makes no row of its own and the receipt keeps its
    // full 4 coins.
    EXPECT_EQ(rows[0].kind, kHistoryReceived);
}

// A chain without blocks has no outputs to walk through, and the three functions must give empty
// lists instead of failing.
TEST(WalletHistory, AnEmptyViewHasNoRows) {
    const ChainViewPtr view = ChainSketch{}.view();
    EXPECT_TRUE(build_wallet_history(*view, owned_outputs(wallet().keys, *view)).empty());
    EXPECT_TRUE(scan_view_only_outputs(wallet().address.spend, wallet().keys.view, *view).empty());
    EXPECT_TRUE(owned_outputs(wallet().keys, *view).empty());
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// A view of 120 blocks of three transactions: some outputs pay `to`, in transfers and coinbases,
// one of them repeats an earlier one-time key, and the rest pay nobody in particular.
ChainViewPtr view_with_spread_outputs(const TestWallet& to) {
    // `n` numbers the transactions from 0 to 359, three to a block. A block has five outputs, one
    // from the coinbase and two from each transfer, so the view holds 600.
    std::vector<CompactBlock> blocks(120);
    std::uint64_t n = 0;
    for (std::size_t h = 0; h < blocks.size(); ++h) {
        blocks[h].height = h;
        blocks[h].timestamp = 1'800'000'000 + 30 * h;
        for (int t = 0; t < 3; ++t, ++n) {
            // Secrets come from fixed numbers instead of a random source, so each run gets the
            // same outputs and a failure can be repeated. They differ per transaction, as equal
            // ones would repeat one-time keys.
            const Scalar r = Scalar::from_u64(1000 + n);
            CompactTx tx;
            tx.tx_public = mul_base(r).encode();
            const bool coinbase = t == 0;
            if (coinbase) tx.coinbase = 5000 + n;
            const std::size_t outputs = coinbase ? 1 : 2;
            for (std::uint32_t i = 0; i < outputs; ++i) {
                // Spreads the wallet's outputs unevenly over the blocks and over both positions.
                // Transaction 0 pays it as a coinbase since 0 % 7 is 0, transaction 3 since 3 % 11
                // is 3, and transaction 6 only with its second output, since 6 + 1 = 7.
                const bool ours = (n + i) % 7 == 0 || (n + i) % 11 == 3;
                const Point spend = ours ? to.address.spend : mul_base(Scalar::from_u64(7 + n));
                const Point view_key = ours ? to.address.view : mul_base(Scalar::from_u64(9 + n));
                // Transfer amounts differ from output to output of a transaction: the second
                // output of transaction 6 gets 100 + 18 + 1 = 119 units. A coinbase output must
                // hold the amount the transaction states.
                const std::uint64_t amount = coinbase ? *tx.coinbase : 100 + n * 3 + i;
                const DerivedOutput made = coinbase
                                               ? derive_coinbase_output(r, spend, view_key, amount)
                                               : derive_output(r, spend, view_key, amount, i);
                Bytes8 enc{};
                std::copy(made.enc_amount.begin(), made.enc_amount.end(), enc.begin());
                tx.outputs.push_back({made.key.encode(), made.commitment.encode(), enc});
            }
            blocks[h].txs.push_back(std::move(tx));
        }
    }
    // A later transaction repeating an owned output: only the first in chain order counts.
    blocks[90].txs[1] = blocks[30].txs[1];
    return build_chain_view(285192790, 300000, std::move(blocks), {});
}

// The results of the three scans over one view, kept together so that runs with different pools or
// lanes can be compared as a whole.
struct ScanResults {
    std::vector<OwnedOutput> owned;
    std::vector<FoundOutput> found;
    std::vector<HistoryRow> rows;
};

// The values are listed in the order of the fields of ScanResults and have to follow it if that
// changes.
ScanResults scan_with(const TestWallet& w, const ChainView& view, WorkerPool& pool) {
    return {owned_outputs(w.keys, view, pool), find_outputs_to_keys(w.keys.view, w.address.spend, view, pool),
            scan_view_only_outputs(w.address.spend, w.keys.view, view, pool)};
}

// One thread gives the reference. More threads may finish their parts in any order, yet the
// results must come out in chain order, and a repeated key must still count at its first place.
TEST(WalletScan, EveryThreadCountFindsTheSameOutputsInChainOrder) {
    const TestWallet& w = wallet();
    const ChainViewPtr view = view_with_spread_outputs(w);
    WorkerPool one(1);
    const ScanResults expected = scan_with(w, *view, one);
    // Makes sure the view really holds plenty of outputs to find. Empty results would agree for
    // any number of threads.
    ASSERT_GT(expected.owned.size(), 40u);
    ASSERT_GT(expected.found.size(), 20u);
    ASSERT_GT(expected.rows.size(), 30u);
    // Strictly rising indices show both the order and that no output is listed twice.
    for (std::size_t i = 1; i < expected.owned.size(); ++i) {
        EXPECT_LT(expected.owned[i - 1].global_index, expected.owned[i].global_index);
    }
    for (std::size_t threads : {2, 3, 8}) {
        WorkerPool pool(threads);
        const ScanResults got = scan_with(w, *view, pool);
        // Has to stop the test on a mismatch, because the loop below reads both lists at the same
        // positions.
        ASSERT_EQ(got.owned.size(), expected.owned.size()) << threads;
        for (std::size_t i = 0; i < got.owned.size(); ++i) {
            const OwnedOutput& a = got.owned[i];
            const OwnedOutput& b = expected.owned[i];
            // The secrets are compared as well as the public fields, since a mix-up between
            // threads could give a record the right index and the wrong mask or one-time secret.
            EXPECT_TRUE(a.global_index == b.global_index && a.amount == b.amount &&
                        a.mask == b.mask && a.one_time_secret == b.one_time_secret &&
                        a.key == b.key && a.key_image == b.key_image && a.height == b.height &&
                        a.coinbase == b.coinbase && a.spent == b.spent && a.pending == b.pending)
                << threads << " threads, record " << i;
        }
        EXPECT_EQ(got.found, expected.found) << threads;
        EXPECT_EQ(got.rows, expected.rows) << threads;
    }
    // The shared pool gives the same as well.
    EXPECT_EQ(find_outputs_to_keys(w.keys.view, w.address.spend, *view), expected.found);
    EXPECT_EQ(scan_view_only_outputs(w.address.spend, w.keys.view, *view), expected.rows);
    EXPECT_EQ(owned_outputs(w.keys, *view).size(), expected.owned.size());
}

#ifdef VORLEN_TEST_HOOKS
using WalletScanLanes = test_support::LaneTest;

// Transactions in pairs and an odd one out, transactions without outputs and keys that are no
// point between them: every lane finds what the portable lane finds, in the same order.
TEST_P(WalletScanLanes, FindsWhatThePortableLaneFinds) {
    const TestWallet& w = wallet();
    std::vector<CompactBlock> blocks = view_with_spread_outputs(w)->blocks;
    // Keeps blocks 0 to 40, which is enough for the comparison. The repeated transaction in block
    // 90 falls away with the rest.
    blocks.resize(41);
    CompactTx no_outputs;
    no_outputs.tx_public = mul_base(Scalar::from_u64(77)).encode();
    // Goes between the coinbase and the first transfer of block 5, so a transaction that has a key
    // but nothing to scan stands in the middle of the work.
    blocks[5].txs.insert(blocks[5].txs.begin() + 1, no_outputs);
    blocks[8].txs[2].tx_public[31] |= 0x80;
    // Transaction 28 would pay the wallet, since 28 % 7 is 0. With a key that does not decode it
    // must give nothing, and its neighbours must still be found.
    blocks[9].txs[1].tx_public.fill(0xff);
    // Leaves block 12 with its coinbase and a single transfer, the odd one out where the other
    // transfers come in pairs.
    blocks[12].txs.erase(blocks[12].txs.begin() + 1);
    const ChainViewPtr view = build_chain_view(285192790, 300000, std::move(blocks), {});
    WorkerPool one(1), three(3);
    ScanResults reference;
    {
        // The portable lane holds only until the closing brace. The scans after it run in the lane
        // under test, so the reference has to be taken inside this block.
        cpu_lanes::ScopedLane portable(cpu_lanes::Lane::portable);
        reference = scan_with(w, *view, one);
    }
    ASSERT_GT(reference.owned.size(), 15u);
    // One and three threads, because the way the work is divided also decides which transactions
    // are handled next to each other.
    for (WorkerPool* pool : {&one, &three}) {
        const ScanResults got = scan_with(w, *view, *pool);
        EXPECT_EQ(indices_of(got.owned), indices_of(reference.owned));
        EXPECT_EQ(amounts_of(got.owned), amounts_of(reference.owned));
        EXPECT_EQ(got.found, reference.found);
        EXPECT_EQ(got.rows, reference.rows);
    }
}

// A parameterised test runs only for the values it is instantiated with, so the lanes are named
// here, once for the whole suite.
VORLEN_INSTANTIATE_LANES(WalletScanLanes);
#endif

}  // namespace
}  // namespace vorlen
