/*
 * Checks that a wallet scan which continues from the last pass gives the same result as scanning
 * the whole chain again. Each case changes a test chain step by step. After each step Passes
 * refreshes its view from the previous one, scans it with full and with view-only keys, and
 * compares the results with those of a fresh whole view. The first block scanned is checked as
 * well, so a scan that needlessly starts too early also fails.
 */
#include "wallet/incremental_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain/local_chain_view.hpp"
#include "support/chain_builder.hpp"
#include "util/saturating.hpp"

namespace vorlen {
namespace {

using test_support::ChainBuilder;
using test_support::funded_payee;
using test_support::funded_wallet;

// The blocks a change adds pay the wallet, or somebody else.
void add_paying_wallet(ChainBuilder& chain, int count) {
    for (int i = 0; i < count; ++i) chain.add({.pay_to = funded_wallet().address});
}
void add_paying_payee(ChainBuilder& chain, int count) {
    for (int i = 0; i < count; ++i) chain.add({.pay_to = funded_payee().address});
}
void undo(ChainBuilder& chain, int count) {
    for (int i = 0; i < count; ++i) chain.undo();
}
// A payment from the wallet spending the coinbase of `height`, with its change to the wallet.
Transaction payment(const ChainBuilder& chain, std::uint64_t height) {
    auto tx = chain.transfer(height);
    // ASSERT macros cannot be used in a function that returns a value, so a failed transfer throws
    // and the test fails with its text.
    if (!tx) throw std::runtime_error(tx.error().full_text());
    return std::move(*tx);
}

void expect_same_view(const ChainView& got, const ChainView& want, const std::string& label) {
    EXPECT_EQ(got.blocks, want.blocks) << label;
    EXPECT_EQ(got.outputs, want.outputs) << label;
    EXPECT_EQ(got.spent, want.spent) << label;
    EXPECT_EQ(got.pending, want.pending) << label;
    EXPECT_EQ(got.height, want.height) << label;
    EXPECT_EQ(got.base_reward, want.base_reward) << label;
    EXPECT_EQ(got.median, want.median) << label;
}

void expect_same_outputs(std::span<const OwnedOutput> got, std::span<const OwnedOutput> want,
                         const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string at = label + ", output " + std::to_string(i);
        EXPECT_EQ(got[i].global_index, want[i].global_index) << at;
        EXPECT_EQ(got[i].amount, want[i].amount) << at;
        EXPECT_EQ(got[i].key.encode(), want[i].key.encode()) << at;
        EXPECT_EQ(got[i].key_image.encode(), want[i].key_image.encode()) << at;
        EXPECT_EQ(got[i].height, want[i].height) << at;
        EXPECT_EQ(got[i].coinbase, want[i].coinbase) << at;
        EXPECT_EQ(got[i].spent, want[i].spent) << at;
        EXPECT_EQ(got[i].pending, want[i].pending) << at;
        // What the scan keeps between passes holds no secret.
        EXPECT_EQ(got[i].mask.encode(), Scalar::zero().encode()) << at;
        EXPECT_EQ(got[i].one_time_secret.encode(), Scalar::zero().encode()) << at;
    }
}

// One refresh after another, each built from the last view as the window's refresh does, and
// held against a view of the whole chain scanned whole.
class Passes {
  public:
    // The chain starts with 81 blocks at heights 0 to 80, so 81 is the first height a new block
    // can take.
    ChainBuilder chain{test_support::funded_chain(81)};

    // A pass that must have scanned from block `from` on.
    void pass(const std::string& label, std::size_t from) {
        // last_ is null on the first pass, and that pass is expected to scan from block 0.
        LocalChainUpdate update = local_chain_update(chain.chain(), last_.get());
        last_ = chain_view_after_update(last_.get(), std::move(update));
        const ChainViewPtr whole = chain_view_from_local_chain(chain.chain());
        // The view is compared before any scan, so a wrong refresh shows up here and is not
        // mistaken for a wrong scan.
        expect_same_view(*last_, *whole, label);

        const WalletKeys& keys = funded_wallet().keys;
        const WalletSummary got = full_.scan(keys, *last_);
        EXPECT_EQ(full_.last_scan_from(), from) << label;
        const std::vector<OwnedOutput> owned = owned_outputs(keys, *whole);
        // The expected values come from the whole view and outputs found afresh in it, not from
        // what the scanner kept.
        EXPECT_EQ(got.balance, wallet_balance(*whole, owned)) << label;
        EXPECT_EQ(got.history, build_wallet_history(*whole, owned)) << label;
        expect_same_outputs(full_.outputs(), owned, label);

        const ViewOnlyKeys view_only{funded_wallet().address, keys.view};
        const WalletSummary seen = view_only_.scan(view_only, *last_);
        EXPECT_EQ(view_only_.last_scan_from(), from) << label;
        const std::vector<HistoryRow> rows =
            scan_view_only_outputs(view_only.address.spend, view_only.view, *whole);
        EXPECT_EQ(seen.history, rows) << label;
        std::uint64_t sum = 0;
        for (const HistoryRow& row : rows) sum = saturating_add(sum, row.amount);
        // The view-only keys hold the address and the view key but no spend key. Both parts of the
        // balance are therefore expected to equal the plain sum of the rows found.
        EXPECT_EQ(seen.balance, (WalletBalance{sum, sum})) << label;
        EXPECT_TRUE(view_only_.outputs().empty()) << label;
    }

  private:
    ChainViewPtr last_;
    IncrementalScan full_;
    IncrementalScan view_only_;
};

TEST(IncrementalScan, GivesWhatAWholeScanGivesAndScansFromTheFork) {
    struct Step {
        std::function<void(ChainBuilder&)> change;
        std::size_t from;  // the first block the pass after it scans
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // The expected start is the number of blocks still shared with the previous pass. Where
    // nothing is undone that is the old block count, 81 after the first pass, even if no block was
    // added.
    const std::vector<Case> cases = {
        {"nothing new", {{[](ChainBuilder&) {}, 81}}},
        {"a new block", {{[](ChainBuilder& c) { add_paying_wallet(c, 1); }, 81}}},
        {"two new blocks", {{[](ChainBuilder& c) { add_paying_wallet(c, 2); }, 81}}},
        {"a new block paying somebody else",
         {{[](ChainBuilder& c) { add_paying_payee(c, 1); }, 81}}},
        {"a reorganisation of 3 blocks",
         {{[](ChainBuilder& c) {
               // Undoing 3 of 81 blocks leaves heights 0 to 77, so the scan resumes at 78 and
               // reads the four new blocks.
               undo(c, 3);
               add_paying_payee(c, 4);
           },
           78}}},
        {"a reorganisation past the last pass",
         {{[](ChainBuilder& c) { add_paying_wallet(c, 2); }, 81},
          {[](ChainBuilder& c) {
               // The last pass saw 83 blocks. Undoing 5 leaves 78, which is below the 81 of the
               // first pass, so blocks read in both earlier passes have to be dropped.
               undo(c, 5);
               add_paying_wallet(c, 2);
               add_paying_payee(c, 4);
           },
           78}}},
        {"an owned output spent in the new block",
         {{[](ChainBuilder& c) { c.add({.extra = {payment(c, 1)}}); }, 81}}},
        {"a spend in the pool, then in a block",
         {{[](ChainBuilder& c) { ASSERT_TRUE(c.chain().add_to_pool(payment(c, 2))); }, 81},
          {[](ChainBuilder& c) {
               // The step before this one adds no block, so its pass starts at 81, one past the
               // tip, yet the pending marks must still match. Here the same spend moves from the
               // pool into block 81.
               std::vector<Transaction> pool = c.chain().pool;
               c.add({.extra = std::move(pool)});
           },
           81}}},
        {"a reorganisation that undoes a spend",
         {{[](ChainBuilder& c) { c.add({.extra = {payment(c, 3)}}); }, 81},
          {[](ChainBuilder& c) {
               undo(c, 1);
               add_paying_payee(c, 2);
           },
           81}}},
        {"a new block repeating an owned output's one-time key",
         {{[](ChainBuilder& c) {
               // The same one-time key now occurs in a block already scanned and in a new one, so
               // the result depends on the new output being judged together with the older ones.
               Transaction again = clone_transaction(c.chain().blocks[4].txs.at(0));
               c.add({.extra = {std::move(again)}});
           },
           81}}},
        {"a reorganisation down to the genesis block",
         {{[](ChainBuilder& c) {
               // Of the 81 blocks only the genesis block is left, so the scan must start at 1 and
               // forget all it found above height 0.
               undo(c, 80);
               add_paying_wallet(c, 3);
           },
           1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own chain and scanners. Within a case the steps build on one another,
        // because a pass continues from the one before it.
        Passes passes;
        passes.pass(c.name + ": first pass", 0);
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            c.steps[s].change(passes.chain);
            passes.pass(c.name + ": pass " + std::to_string(s + 2), c.steps[s].from);
        }
    }
}

}  // namespace
}  // namespace vorlen
