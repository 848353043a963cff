/*
 * Drives Chain::add_block through its outcomes: extending the tip, storing a side block, switching
 * to a heavier branch, and answering that a block is known or its parent is not. A harness grows a
 * real chain in a folder and checks the chain's invariants after an add; tests take a snapshot of
 * the main chain or its files first and compare it afterwards. On the regtest chain each block
 * after genesis adds 1 to the work, so work equals height and a branch wins once it is one block
 * longer. Injected file faults show what survives when a write fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_files.hpp"
#include "chain/chain_open.hpp"
#include "chain/consensus.hpp"
#include "chain/local_chain_view.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/ids.hpp"
#include "ledger/transfer_check.hpp"
#include "support/chain_fixture.hpp"
#include "support/chain_builder.hpp"
#include "support/transfer_builder.hpp"
#include "util/file_io.hpp"

namespace vorlen {
namespace {

using test_support::ChainBuilder;
using test_support::ChainStore;
using test_support::FileFaultScope;
using test_support::read_whole_file;
using test_support::TestPowEngine;
using test_support::TestWallet;

enum class Payee { Miner, Sibling };

// A chain grown the way the node grows it, through Chain::add_block, with coinbases paying one of
// two test wallets. Every add checks the chain's invariants afterwards, whatever the outcome.
//
//     AddChain test;
//     test.grow(10);                                   // heights 1..9 on the tip
//     Block side = test.block_on(test.chain.block_ids[8], {}, Payee::Sibling);
//     auto outcome = test.add(side);
class AddChain {
  public:
    // The builder needs miner.address and the references need the builder, so the members are
    // declared in that order: wallets, builder, references. Members are initialised in order of
    // declaration, whatever the order of this list.
    explicit AddChain(Network network = Network::Regtest)
        : builder_({.network = network, .pay_to = miner.address, .store = ChainStore::Added}),
          chain(builder_.chain()),
          now(builder_.now()),
          engine(builder_.engine()) {}

    const std::filesystem::path& folder() const { return builder_.folder(); }

    // A block on `parent`: coinbase paying the reward plus the fees, 30 s after the parent.
    Block block_on(const Hash32& parent, std::vector<Transaction> extra = {},
                   Payee payee = Payee::Miner) const {
        test_support::BlockSpec spec;
        spec.extra = std::move(extra);
        spec.pay_to = payee == Payee::Miner ? miner.address : sibling.address;
        return builder_.block_on(parent, spec);
    }

    // The parent is read from the tip at the time of the call. A block made before another one is
    // added becomes a sibling of that one, not its child.
    Block next_block(std::vector<Transaction> extra = {}, Payee payee = Payee::Miner) const {
        return block_on(chain.block_ids.back(), std::move(extra), payee);
    }

    // Takes the block by value, so callers can go on using theirs. The invariants are checked with
    // EXPECT, which lets the outcome through to the caller even when they are broken.
    Result<AddOutcome> add(Block block) {
        auto outcome = chain.add_block(std::move(block));
        EXPECT_TRUE(test_support::chain_invariants_hold(chain));
        EXPECT_TRUE(test_support::pool_times_match_pool(chain));
        return outcome;
    }

    // Adds the block, which must extend the tip or go where `expected` says; gives its id.
    Hash32 add_ok(Block block, AddOutcome expected = AddOutcome::Extended{}) {
        // Taken before the block is moved away.
        const Hash32 id = block_id(block.header);
        auto outcome = add(std::move(block));
        // A gtest ASSERT cannot be used in a function that returns a value, so a wrong outcome
        // throws, which ends the test as well.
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
        // The length counts genesis: grow(80) leaves the tip at height 79. If the chain is already
        // that long, nothing is added or checked.
        while (chain.blocks.size() < length) {
            builder_.add();
            if (chain.blocks.size() % 100 == 0 || chain.blocks.size() == length) {
                EXPECT_TRUE(test_support::chain_invariants_hold(chain));
                EXPECT_TRUE(test_support::pool_times_match_pool(chain));
            }
        }
    }

    // With meet false the header gets a hash that misses the difficulty but still meets
    // still_meets. The seed is looked up by height in the main chain, so for a block on a branch
    // it is right only if the seed's height is not above the fork.
    void mine(Block& block, Work difficulty, bool meet = true, Work still_meets = 1) const {
        test_support::mine_header(block.header,
                                  chain.block_ids[pow_seed_height(block.header.height)],
                                  difficulty, meet, still_meets);
    }

    OwnedOutput coinbase_owned_by_miner(std::uint64_t height) const {
        return builder_.owned_coinbase(miner.keys, height);
    }

    TestWallet miner = test_support::make_test_wallet(1);
    TestWallet sibling = test_support::make_test_wallet(2);

  private:
    ChainBuilder builder_;

  public:
    // References into the builder's own state: assigning to now moves the chain's clock, and
    // editing chain changes what the next add sees.
    Chain& chain;
    std::uint64_t& now;
    std::shared_ptr<TestPowEngine> engine;
};

// The main chain as the node sees it, and the bookkeeping of its records.
struct MainChain {
    std::vector<Hash32> block_ids;
    std::vector<Work> cumulative_work;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> record_offsets;
    std::vector<PrunableLocation> prunable_locations;
    std::uint64_t chain_file_end;
    std::uint64_t emitted;
    std::size_t outputs;
    std::unordered_set<Bytes32, ByteArrayHash> output_keys;
    std::unordered_set<Bytes32, ByteArrayHash> spent_key_images;
    bool operator==(const MainChain&) const = default;
};

MainChain main_chain(const Chain& c) {
    // The values are matched to the fields by position, so a new field has to be added at the same
    // place here and in the struct.
    return {c.block_ids,          c.cumulative_work, c.sizes,   c.record_offsets,
            c.prunable_locations, c.chain_file_end,  c.emitted, c.outputs.size(),
            c.output_keys,        c.spent_key_images};
}

std::vector<Hash32> pool_ids(const Chain& c) { return collect_txids(c.pool); }

// "chain.bin" and every segment file, by name.
std::vector<std::pair<std::string, Bytes>> chain_files(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, Bytes>> files{
        {"chain.bin", read_whole_file(folder / "chain.bin")}};
    const auto segments = folder / "prunable";
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(segments))
        names.push_back(entry.path());
    // Directory iteration has no fixed order, so without the sort two equal folders could compare
    // as different.
    std::sort(names.begin(), names.end());
    for (const auto& path : names)
        files.emplace_back(path.filename().string(), read_whole_file(path));
    return files;
}

// Built with the same function as the error under test, so the expected text follows the wording
// of the system the test runs on.
std::string io_error_text() { return os_error(EIO).full_text(); }

const AddOutcome kExtended = AddOutcome::Extended{};
const AddOutcome kStored = AddOutcome::StoredAsSide{};

// ---- Outcomes ----

TEST(AddBlock, GenesisAndAChildExtendTheTipAndWriteRecordsAndPool) {
    AddChain test;
    EXPECT_EQ(test.chain.blocks.size(), 1u);
    // The genesis record starts at byte 20 of "chain.bin", so the bytes before it belong to no
    // block.
    EXPECT_EQ(test.chain.record_offsets, (std::vector<std::uint64_t>{20}));
    EXPECT_TRUE(std::filesystem::exists(test.folder() / "mempool.json"));
    const std::uint64_t end_before = test.chain.chain_file_end;
    // Removed so that finding it again below proves that adding the block wrote it.
    std::filesystem::remove(test.folder() / "mempool.json");

    auto outcome = test.add(test.next_block());
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(*outcome, kExtended);
    EXPECT_EQ(outcome->tag(), 0);
    EXPECT_EQ(test.chain.blocks.size(), 2u);
    // The new record begins exactly where the file ended before; the file's size then has to match
    // the new end.
    EXPECT_EQ(test.chain.record_offsets.back(), end_before);
    EXPECT_EQ(read_whole_file(test.folder() / "chain.bin").size(), test.chain.chain_file_end);
    EXPECT_TRUE(std::filesystem::exists(test.folder() / "mempool.json"));
}

TEST(AddBlock, AKnownBlockIsNotCheckedAgain) {
    AddChain test;
    test.grow(4);
    const Block main = test.chain.blocks[2];
    // Height 3, like the tip. Its work only equals the main chain's, so it stays a side block and
    // gives the loop a known block of the other kind.
    const Block side = test.block_on(test.chain.block_ids[2], {}, Payee::Sibling);
    test.add_ok(side, kStored);

    for (bool failing_hasher : {false, true}) {
        // In the second round an attempt to hash would come back as an error. Getting AlreadyKnown
        // shows that the lookup by id comes before the proof of work.
        if (failing_hasher) test.engine->hash_failure = [](ByteSpan) { return "engine broke"; };
        for (const Block* block : {&main, &side}) {
            const auto hashes = test.engine->hash_log().size();
            const auto before = main_chain(test.chain);
            auto outcome = test.add(*block);
            ASSERT_TRUE(outcome) << outcome.error().full_text();
            EXPECT_EQ(*outcome, AddOutcome::AlreadyKnown{}) << failing_hasher;
            EXPECT_EQ(outcome->tag(), 3);
            EXPECT_EQ(test.engine->hash_log().size(), hashes) << "nothing is hashed";
            EXPECT_EQ(main_chain(test.chain), before);
            EXPECT_EQ(test.chain.side_blocks.size(), 1u);
        }
    }
}

TEST(AddBlock, AnUnknownParentStoresNothing) {
    AddChain test;
    test.grow(3);
    Block orphan = test.next_block();
    // One flipped bit gives a parent id the chain does not hold. The result is an outcome and not
    // an error, since the block itself has not been found invalid.
    orphan.header.prev[0] ^= 1;
    orphan.header.tx_root = transaction_root(orphan.txs);
    auto outcome = test.add(orphan);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, AddOutcome::UnknownParent{});
    EXPECT_EQ(outcome->tag(), 4);
    EXPECT_TRUE(test.chain.side_blocks.empty());
    EXPECT_EQ(test.chain.blocks.size(), 3u);
}

TEST(AddBlock, ASiblingOfTheTipWithEqualWorkStaysASideBlock) {
    AddChain test;
    test.grow(5);
    const auto before = main_chain(test.chain);
    const Block sibling = test.block_on(test.chain.block_ids[3], {}, Payee::Sibling);
    const Hash32 id = block_id(sibling.header);
    auto outcome = test.add(sibling);
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(*outcome, kStored);
    EXPECT_EQ(outcome->tag(), 1);
    EXPECT_EQ(main_chain(test.chain), before);
    ASSERT_TRUE(test.chain.side_blocks.contains(id));
    // Equal work is not enough to switch: the branch that was there first stays.
    EXPECT_EQ(test.chain.side_blocks.at(id).cumulative_work, test.chain.total_work);
    EXPECT_EQ(test.chain.side_blocks.at(id).block, sibling);
}

TEST(AddBlock, AHeavierBranchCountsTheUndoneBlocks) {
    AddChain test;
    test.grow(101);  // tip at height 100
    // The branch leaves after height 98. Its blocks at 99 and 100 reach a work of 100 at most, the
    // same as the tip, so they are stored.
    Hash32 parent = test.chain.block_ids[98];
    std::vector<Hash32> branch;
    for (int i = 0; i < 2; ++i) {
        parent = test.add_ok(test.block_on(parent, {}, Payee::Sibling), kStored);
        branch.push_back(parent);
    }
    auto outcome = test.add(test.block_on(parent, {}, Payee::Sibling));
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    // The block at height 101 tips the balance. The outcome counts the two main blocks that were
    // undone, 99 and 100, and not the three that replaced them.
    EXPECT_EQ(*outcome, AddOutcome::Switched{2});
    EXPECT_EQ(outcome->tag(), 2);
    EXPECT_EQ(test.chain.blocks.size(), 102u);
    EXPECT_EQ(test.chain.block_ids[99], branch[0]);
    EXPECT_EQ(test.chain.block_ids[100], branch[1]);
}

// ---- Side blocks ----

TEST(SideBlock, HeaderRulesRefuseAndStoreNothing) {
    AddChain test;
    test.grow(10);
    const Hash32 fork = test.chain.block_ids[7];
    // The median is taken over heights 0 to 7, the ancestors of a block on the fork. The main
    // chain's later timestamps must not count for a branch.
    const std::uint64_t mtp =
        median_time_past(std::span<const std::uint64_t>(test.chain.timestamps).first(8));

    struct Case {
        const char* name;
        void (*change)(Block&, std::uint64_t mtp);
        const char* expected;
    };
    // Each case breaks one rule on an otherwise good block at height 8. Clearing the transactions
    // leaves the old root in place, yet the missing coinbase is what gets reported, so that check
    // has to come before the one on the root.
    const Case cases[] = {
        {"version 2", [](Block& b, std::uint64_t) { b.header.version = 2; },
         "unknown block version"},
        {"height not parent + 1", [](Block& b, std::uint64_t) { b.header.height += 1; },
         "block height does not follow its parent"},
        {"above the size limit",
         [](Block& b, std::uint64_t) {
             // The proof alone is over the 600000-byte limit. The root is computed again
             // afterwards, so the size is the reason for the refusal and not a root that no longer
             // matches.
             Transaction big = test_support::hand_built_transfer(0);
             big.range_proof.assign(600001, 0x11);
             b.txs.push_back(big);
             b.header.tx_root = transaction_root(b.txs);
         },
         "block too large"},
        {"no transactions", [](Block& b, std::uint64_t) { b.txs.clear(); },
         "block has no coinbase"},
        {"wrong root", [](Block& b, std::uint64_t) { b.header.tx_root[5] ^= 1; },
         "transaction root mismatch"},
        {"timestamp at the median time past",
         [](Block& b, std::uint64_t m) { b.header.timestamp = m; }, "timestamp too old"},
    };
    for (const Case& c : cases) {
        Block block = test.block_on(fork, {}, Payee::Sibling);
        c.change(block, mtp);
        const auto before = main_chain(test.chain);
        auto outcome = test.add(block);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().full_text(), c.expected) << c.name;
        // A refused block must not be remembered, or offering it again would be answered as
        // already known.
        EXPECT_TRUE(test.chain.side_blocks.empty()) << c.name;
        EXPECT_EQ(main_chain(test.chain), before) << c.name;
    }

    Block fits = test.block_on(fork, {}, Payee::Sibling);
    fits.header.timestamp = mtp + 1;
    EXPECT_TRUE(test.add(fits)) << "one second above the median time past";
}

TEST(SideBlock, TheClockLimitsTheTimestamp) {
    AddChain test;
    test.grow(6);
    for (const auto& [ahead, stored] : {std::pair{181, false}, std::pair{180, true}}) {
        Block block = test.block_on(test.chain.block_ids[4], {}, Payee::Sibling);
        // Sets the clock so that the block lies 181 and then 180 seconds ahead of it. The limit
        // itself is still allowed; one second more is not.
        test.now = block.header.timestamp - static_cast<std::uint64_t>(ahead);
        auto outcome = test.add(block);
        EXPECT_EQ(outcome.has_value(), stored) << "now + " << ahead;
        if (!stored) {
            EXPECT_EQ(outcome.error().full_text(), "timestamp too far in the future");
            EXPECT_TRUE(test.chain.side_blocks.empty());
        }
    }
}

TEST(SideBlock, CheckpointsGuardTheBlockAndTheMainChain) {
    AddChain test;
    test.grow(10);
    Block block = test.block_on(test.chain.block_ids[5], {}, Payee::Sibling);

    Hash32 other = block_id(block.header);
    other[0] ^= 1;
    // The block has height 6, where the checkpoint now asks for another id.
    test.chain.checkpoints = {{6, other}};
    auto own = test.add(block);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().full_text(), "block contradicts checkpoint at height 6");

    // The block now matches its own checkpoint, but the main chain holds the checkpointed block at
    // height 7, and a branch leaving after height 5 would undo it.
    test.chain.checkpoints = {{6, block_id(block.header)}, {7, test.chain.block_ids[7]}};
    auto replaces = test.add(block);
    ASSERT_FALSE(replaces);
    EXPECT_EQ(replaces.error().full_text(),
              "block contradicts checkpoint at height 7: the branch would replace it");
    EXPECT_TRUE(test.chain.side_blocks.empty());

    // A checkpoint at the fork itself is not replaced by the branch.
    test.chain.checkpoints = {{5, test.chain.block_ids[5]}, {9, other}};
    EXPECT_TRUE(test.add(block));
}

TEST(SideBlock, AnAncestorDroppedFromSideBlocksCutsTheBranchOff) {
    AddChain test;
    test.grow(10);
    const Hash32 first =
        test.add_ok(test.block_on(test.chain.block_ids[4], {}, Payee::Sibling), kStored);
    const Hash32 second = test.add_ok(test.block_on(first, {}, Payee::Sibling), kStored);
    // The parent of the third block is still known, but the walk from it back to the main chain
    // now breaks at the missing block. That is an error, unlike a parent that is not known at all.
    test.chain.side_blocks.erase(first);
    const Block third = test.block_on(second, {}, Payee::Sibling);
    auto outcome = test.add(third);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().full_text(), "block branches off too far back");
    EXPECT_FALSE(test.chain.side_blocks.contains(block_id(third.header)));
}

TEST(SideBlock, HasherErrorsPassUnchanged) {
    AddChain test;
    test.grow(4);
    // Set after the chain has grown, because those blocks needed a working hasher.
    test.engine->hash_failure = [](ByteSpan) { return "engine broke"; };
    auto outcome = test.add(test.block_on(test.chain.block_ids[2], {}, Payee::Sibling));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().full_text(), "RandomX hash: engine broke");
    EXPECT_TRUE(test.chain.side_blocks.empty());
}

TEST(SideBlock, WorkAddsTheDifficultyToTheParentsWork) {
    AddChain test;
    test.grow(8);
    const Hash32 off_main =
        test.add_ok(test.block_on(test.chain.block_ids[3], {}, Payee::Sibling), kStored);
    const Hash32 off_side = test.add_ok(test.block_on(off_main, {}, Payee::Sibling), kStored);
    // The main chain's work at height 3 is 3, so the side block at height 4 has 4 and the one on
    // top of it 5. Both are below the tip's 7, so neither causes a switch.
    EXPECT_EQ(test.chain.side_blocks.at(off_main).cumulative_work,
              test.chain.cumulative_work[3] + 1);
    EXPECT_EQ(test.chain.side_blocks.at(off_side).cumulative_work,
              test.chain.cumulative_work[3] + 2);
    EXPECT_EQ(test.chain.side_blocks.at(off_side).difficulty, 1u);
}

// The test network asks 125, 125 and 250 of heights 1 to 3, whatever the branch.
TEST(SideBlock, TestNetworkBranchMeetsTheBranchDifficulty) {
    const Work required[] = {125, 125, 250};
    // The branch is built twice on a fresh chain: once with its third block mined to 250, once
    // with a hash that falls short of it.
    for (bool third_mined : {true, false}) {
        AddChain test(Network::Test);
        for (Work d : required) {
            Block block = test.next_block();
            test.mine(block, d);
            test.add_ok(block);
        }
        // 125 + 125 + 250: genesis adds no work here.
        ASSERT_EQ(test.chain.total_work, 500u);

        Hash32 parent = test.chain.block_ids[0];
        for (std::size_t i = 0; i < 3; ++i) {
            Block block = test.block_on(parent, {}, Payee::Sibling);
            const bool last = i == 2;
            // Unmined, the third still meets 125, so only the right difficulty refuses it.
            test.mine(block, required[i], !last || third_mined, 125);
            auto outcome = test.add(block);
            if (last && !third_mined) {
                ASSERT_FALSE(outcome);
                EXPECT_EQ(outcome.error().full_text(), "insufficient proof of work");
                // The two blocks before the refused one are valid and stay stored.
                EXPECT_EQ(test.chain.side_blocks.size(), 2u);
                break;
            }
            ASSERT_TRUE(outcome) << i << ": " << outcome.error().full_text();
            EXPECT_EQ(*outcome, kStored) << i;
            parent = block_id(block.header);
            EXPECT_EQ(test.chain.side_blocks.at(parent).difficulty, required[i]) << i;
        }
        if (third_mined) {
            // The same 500 as the main chain, so even the complete branch remains on the side.
            EXPECT_EQ(test.chain.side_blocks.at(parent).cumulative_work, 500u);
        }
    }
}

// ---- Depth ----

// About 2,900 blocks through add_block, once; the test engine keeps it to seconds.
TEST(SideBlockDepth, OldSideBlocksGoAndDeepForksAreRefused) {
    AddChain test;
    test.grow(12);
    // This block has height 10 and the next one height 11, so they fall out of the kept range one
    // block apart.
    const Hash32 low =
        test.add_ok(test.block_on(test.chain.block_ids[9], {}, Payee::Sibling), kStored);
    const Hash32 high =
        test.add_ok(test.block_on(test.chain.block_ids[10], {}, Payee::Sibling), kStored);

    // Extending to length L drops height L − 2,882 and keeps L − 2,881.
    test.grow(2891);
    // At length 2891 the height dropped is 9, so the block at height 10 is still there. At 2892 it
    // is height 10 itself.
    EXPECT_TRUE(test.chain.side_blocks.contains(low));
    test.grow(2892);
    EXPECT_FALSE(test.chain.side_blocks.contains(low));
    EXPECT_TRUE(test.chain.side_blocks.contains(high));

    // Forks at L − 2,881 and L − 2,882.
    const std::uint64_t length = test.chain.blocks.size();
    // The tip is at height 2891. A fork at height 11 lies 2880 blocks back and is accepted; the
    // one below at height 10 lies 2881 back and is refused.
    const Block deep = test.block_on(test.chain.block_ids[length - 2881], {}, Payee::Sibling);
    const Hash32 deepest = block_id(deep.header);
    auto stored = test.add(deep);
    ASSERT_TRUE(stored) << stored.error().full_text();
    EXPECT_EQ(*stored, kStored);
    auto refused = test.add(test.block_on(test.chain.block_ids[length - 2882], {}, Payee::Sibling));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "block branches off more than 2880 blocks back");
    EXPECT_EQ(test.chain.side_blocks.size(), 2u);

    // A switch to a branch of two blocks makes the length 2,893: height 11 goes, 12 stays.
    const Hash32 first =
        test.add_ok(test.block_on(test.chain.block_ids[2890], {}, Payee::Sibling), kStored);
    auto outcome = test.add(test.block_on(first, {}, Payee::Sibling));
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(*outcome, AddOutcome::Switched{1});
    EXPECT_FALSE(test.chain.side_blocks.contains(high));
    EXPECT_TRUE(test.chain.side_blocks.contains(deepest));
}

// ---- Switching with transfers ----

// A chain of 80 blocks paying the miner, whose early coinbases are mature enough to spend.
class BranchSwitch : public ::testing::Test {
  protected:
    void SetUp() override { test.grow(80); }

    // A transfer from the miner's coinbase at `height` to the sibling wallet.
    Transaction transfer_from(std::uint64_t height) {
        const std::vector<OwnedOutput> owned{test.coinbase_owned_by_miner(height)};
        auto view = chain_view_from_local_chain(test.chain);
        auto built = test_support::build_test_transfer(*view, owned, test.sibling.address, 1000,
                                                       test.miner.address);
        if (!built) throw std::runtime_error(built.error().full_text());
        return built->tx;
    }

    // Goes through the pool's full admission check, so the transfer has to be valid on the chain
    // as it stands at that moment.
    void admit(const Transaction& tx) {
        auto admitted = test.chain.accept_pool_tx(tx);
        ASSERT_TRUE(admitted) << admitted.error().full_text();
    }

    AddChain test;
};

TEST_F(BranchSwitch, AnInvalidBranchLeavesChainFilesAndPoolAsTheyWere) {
    const Transaction pending = transfer_from(1);
    admit(pending);
    Transaction tampered = transfer_from(2);
    tampered.signatures[0].s[3][0] ^= 1;
    // The expected error comes from verifying the tampered transfer directly, at height 79, where
    // its block will stand on the branch.
    auto expected = verify_transfer(tampered, 79, test.chain.outputs, kBaseReward,
                                    test.chain.long_term_median(79));
    ASSERT_FALSE(expected);

    const auto before = main_chain(test.chain);
    const auto files_before = chain_files(test.folder());
    const auto pool_before = pool_ids(test.chain);
    const Hash32 first =
        test.add_ok(test.block_on(test.chain.block_ids[77], {}, Payee::Sibling), kStored);
    const Block second_block = test.block_on(first, {tampered}, Payee::Sibling);
    // The bad signature goes unnoticed here. Transfers in a side block are not verified until its
    // branch has more work and would become the main chain.
    const Hash32 second = test.add_ok(second_block, kStored);
    const Block third = test.block_on(second, {}, Payee::Sibling);

    // At height 80 the branch outweighs the tip at 79, and the switch is tried. It fails at the
    // second block.
    auto outcome = test.add(third);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().full_text(),
              "rejected a branch with more work: " + expected.error().full_text());
    // The first block is valid and stays. The invalid one goes, and so does the third, which
    // builds on it.
    EXPECT_TRUE(test.chain.side_blocks.contains(first));
    EXPECT_FALSE(test.chain.side_blocks.contains(second));
    EXPECT_FALSE(test.chain.side_blocks.contains(block_id(third.header)));
    EXPECT_EQ(main_chain(test.chain), before);
    // The files are compared byte by byte, so the failed attempt must have left no trace in
    // "chain.bin" or the segments.
    EXPECT_EQ(chain_files(test.folder()), files_before);
    EXPECT_EQ(pool_ids(test.chain), pool_before);
}

TEST_F(BranchSwitch, ASwitchMovesBlocksFilesAndPool) {
    // Old main chain: 80 with two transfers, 81. Branch from 79: 80 with the first transfer and one
    // that spends what a pending transaction spends, 81, 82.
    const Transaction in_both = transfer_from(1);
    const Transaction only_old = transfer_from(2);
    const Transaction pending = transfer_from(3);
    const Transaction rival = transfer_from(3);
    ASSERT_NE(transaction_id(pending), transaction_id(rival));

    // Copied before the two branches part, so that a second chain can be built from the same 80
    // blocks further down.
    std::vector<Block> shared(test.chain.blocks.begin(), test.chain.blocks.end());
    const Block old80 = test.next_block({in_both, only_old});
    test.add_ok(old80);
    const Block old81 = test.next_block();
    test.add_ok(old81);
    admit(pending);
    // Moves the clock on, so that a time stamped during the switch can be told from one stamped
    // earlier.
    test.now += 1000;

    // The rival spends the same coinbase as the pending transaction. While the block is on the
    // side this does not matter; the pending one has to leave the pool when the branch wins.
    const Block new80 =
        test.block_on(block_id(shared[79].header), {in_both, rival}, Payee::Sibling);
    const Hash32 id80 = test.add_ok(new80, kStored);
    const Block new81 = test.block_on(id80, {}, Payee::Sibling);
    const Hash32 id81 = test.add_ok(new81, kStored);
    const Block new82 = test.block_on(id81, {}, Payee::Sibling);
    // An old time of a transaction in an undone block: its return stamps a fresh one.
    test.chain.pool_times[transaction_id(only_old)] = 5;
    auto outcome = test.add(new82);
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    // Blocks 80 and 81 of the old branch were undone, at a work of 81 against the new branch's 82.
    EXPECT_EQ(*outcome, AddOutcome::Switched{2});
    EXPECT_EQ(test.chain.blocks.size(), 83u);

    // Undone blocks wait as side blocks; the branch is main chain now.
    for (const Hash32& id : {id80, id81, block_id(new82.header)}) {
        EXPECT_FALSE(test.chain.side_blocks.contains(id));
    }
    ASSERT_TRUE(test.chain.side_blocks.contains(block_id(old80.header)));
    ASSERT_TRUE(test.chain.side_blocks.contains(block_id(old81.header)));
    // Undone blocks keep the work they had on the main chain, so the old branch can be weighed
    // again when it grows.
    EXPECT_EQ(test.chain.side_blocks.at(block_id(old80.header)).cumulative_work, 80u);
    EXPECT_EQ(test.chain.side_blocks.at(block_id(old81.header)).cumulative_work, 81u);
    EXPECT_EQ(test.chain.side_blocks.at(block_id(old81.header)).block, old81);

    // The pool: the undone transfer that is still valid comes back with a fresh time; the one the
    // branch holds as well and the pending one the branch conflicts with are gone.
    EXPECT_EQ(pool_ids(test.chain), std::vector<Hash32>{transaction_id(only_old)});
    EXPECT_EQ(test.chain.pool_times.at(transaction_id(only_old)), test.now);
    // The pool's index of ids follows: nothing of what left the pool is still counted in it.
    EXPECT_EQ(test.chain.pool_times.size(), 1u);
    EXPECT_FALSE(test.chain.pool_contains(transaction_id(pending)));
    EXPECT_FALSE(test.chain.pool_contains(transaction_id(in_both)));
    // Taking the returned transactions also empties the list, so a second call gives nothing and
    // none is handed out twice.
    const auto returned = test.chain.take_returned_txs();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(transaction_id(returned[0]), transaction_id(only_old));
    EXPECT_TRUE(test.chain.take_returned_txs().empty());

    // The files are those of a chain built on the winning branch directly.
    AddChain direct;
    // Starts at 1 because the new chain already has the same genesis block.
    for (std::size_t h = 1; h < shared.size(); ++h) direct.add_ok(shared[h]);
    for (const Block* block : {&new80, &new81, &new82}) direct.add_ok(*block);
    EXPECT_EQ(direct.chain.block_ids, test.chain.block_ids);
    // A switch must leave the same bytes as plain appending would, with nothing of the undone
    // blocks remaining in the files.
    EXPECT_EQ(chain_files(test.folder()), chain_files(direct.folder()));

    // Two more blocks on the old branch switch back.
    const Block old82 = test.block_on(block_id(old81.header));
    const Hash32 id_old82 = test.add_ok(old82, kStored);
    auto back = test.add(test.block_on(id_old82));
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, AddOutcome::Switched{3});
    EXPECT_EQ(test.chain.block_ids[80], block_id(old80.header));
    EXPECT_TRUE(test.chain.side_blocks.contains(id80));
}

TEST_F(BranchSwitch, AJournalThatCannotBeWrittenLeavesTheOldChain) {
    const Transaction pending = transfer_from(1);
    admit(pending);
    const auto before = main_chain(test.chain);
    const auto files_before = chain_files(test.folder());
    const Hash32 first =
        test.add_ok(test.block_on(test.chain.block_ids[78], {}, Payee::Sibling), kStored);
    const Block second = test.block_on(first, {}, Payee::Sibling);

    // Declared outside the inner scope so that it outlives the fault. File operations after the
    // closing brace work normally again, and the checks below depend on that.
    Result<AddOutcome> outcome = AddOutcome::Extended{};
    {
        // The fault hits the journal's temporary file, so the switch stops before the journal
        // exists and before "chain.bin" is changed.
        FileFaultScope fault(
            {FileOp::Write, test_support::temporaries_of("chain.bin.switch"), 0, 1, EIO});
        outcome = test.add(second);
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().full_text(),
              "the chain files on this computer cannot be written: could not store a branch "
              "with more work: writing " +
                  (test.folder() / "chain.bin.switch").string() + ": " + io_error_text());
    EXPECT_EQ(main_chain(test.chain), before);
    EXPECT_EQ(chain_files(test.folder()), files_before);
    // A journal left behind would make the next open carry out a switch that was reported as
    // failed.
    EXPECT_FALSE(std::filesystem::exists(test.folder() / "chain.bin.switch"));
    // The second block is forgotten while its parent stays, so it can be offered again and is then
    // not answered as already known.
    EXPECT_FALSE(test.chain.side_blocks.contains(block_id(second.header)));
    EXPECT_TRUE(test.chain.side_blocks.contains(first));
    EXPECT_EQ(pool_ids(test.chain), std::vector<Hash32>{transaction_id(pending)});
    EXPECT_TRUE(test.chain.pool_contains(transaction_id(pending)));
    EXPECT_EQ(test.chain.pool_times.size(), 1u);
}

// Once the journal stands the switch has happened: writes that fail after it are finished from
// the journal when the folder is opened again.
TEST_F(BranchSwitch, WritesThatFailAfterTheJournalAreFinishedByTheNextOpen) {
    const Hash32 first =
        test.add_ok(test.block_on(test.chain.block_ids[78], {}, Payee::Sibling), kStored);
    Result<AddOutcome> outcome = AddOutcome::Extended{};
    {
        // The journal is written without trouble here; the fault concerns "chain.bin" itself,
        // which is rewritten after it.
        FileFaultScope fault({FileOp::Write, "chain.bin", 0, 2, EIO});
        // Calls the chain directly and not through the harness, whose invariant check reads
        // "chain.bin". The file is behind the chain in memory at this point.
        outcome = test.chain.add_block(test.block_on(first, {}, Payee::Sibling));
    }
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(*outcome, AddOutcome::Switched{1});
    // Success is reported although the files are not finished; this flag records that work is left
    // to do.
    EXPECT_TRUE(test.chain.switch_pending);
    const std::vector<Hash32> ids = test.chain.block_ids;

    // Gives up the lock on the folder, so that it can be opened a second time within the same
    // process.
    test.chain.lock_file = FileHandle();
    auto reopened = lock_chain_folder(test.folder(), Network::Regtest, {}, PowHasher(test.engine));
    ASSERT_TRUE(reopened) << reopened.error().full_text();
    // The reopened chain must hold the branch that memory had switched to, not the one "chain.bin"
    // described before. The empty report below means that finishing the switch is not treated as
    // damage.
    EXPECT_EQ(reopened->block_ids, ids);
    EXPECT_TRUE(reopened->open_report.empty());
    EXPECT_FALSE(std::filesystem::exists(test.folder() / "chain.bin.switch"));
    EXPECT_TRUE(test_support::chain_invariants_hold(*reopened));
}

// ---- Tip extension ----

TEST(TipExtension, AFailedAppendChangesNothingInMemory) {
    struct Case {
        const char* name;
        bool remove_file;
    };
    for (const Case c : {Case{"injected write failure", false}, Case{"chain.bin removed", true}}) {
        AddChain test;
        test.grow(3);
        const auto before = main_chain(test.chain);
        const Bytes file = read_whole_file(test.folder() / "chain.bin");
        Result<AddOutcome> outcome = AddOutcome::Extended{};
        if (c.remove_file) {
            std::filesystem::remove(test.folder() / "chain.bin");
            outcome = test.chain.add_block(test.next_block());
            // The file is put back before the invariants are checked, since that check reads it.
            // This is also why the add bypasses the harness here.
            test_support::write_whole_file(test.folder() / "chain.bin", file);
        } else {
            FileFaultScope fault({FileOp::Write, "chain.bin", 0, 1, EIO});
            outcome = test.chain.add_block(test.next_block());
        }
        ASSERT_FALSE(outcome) << c.name;
        const std::string text = outcome.error().full_text();
        // Tests that the text starts with this prefix. The detail after it depends on what went
        // wrong, so it is compared in full just for the injected fault.
        EXPECT_EQ(text.rfind("the chain files on this computer cannot be written: ", 0), 0u)
            << c.name << ": " << text;
        EXPECT_EQ(main_chain(test.chain), before) << c.name;
        EXPECT_EQ(test.chain.blocks.size(), 3u) << c.name;
        EXPECT_TRUE(test_support::chain_invariants_hold(test.chain)) << c.name;
        if (!c.remove_file) {
            EXPECT_EQ(text,
                      "the chain files on this computer cannot be written: " + io_error_text());
        }
    }
}

TEST(TipExtension, AValidationFailureIsReturnedAsItIsAndWritesNothing) {
    AddChain test;
    test.grow(3);
    Block block = test.next_block();
    // The median itself is too old by one second, on the tip as on a branch.
    block.header.timestamp = median_time_past(test.chain.timestamps);
    const Bytes file = read_whole_file(test.folder() / "chain.bin");
    auto outcome = test.add(block);
    ASSERT_FALSE(outcome);
    // The text has no prefix about files that cannot be written, so a caller can tell a bad block
    // from trouble with its own disk.
    EXPECT_EQ(outcome.error().full_text(), "timestamp too old");
    EXPECT_EQ(read_whole_file(test.folder() / "chain.bin"), file);
    EXPECT_EQ(test.chain.blocks.size(), 3u);
}

TEST(TipExtension, APoolThatCannotBeSavedIsReportedOnly) {
    AddChain test;
    test.grow(3);
    // The fault lasts to the end of the test, so the explicit save further down fails in the same
    // way as the one made while adding.
    FileFaultScope full({FileOp::Open, test_support::temporaries_of("mempool.json"), 0, 1000,
                         ENOSPC});
    ::testing::internal::CaptureStderr();
    auto outcome = test.add(test.next_block());
    // Fetched before the first ASSERT, because an early return would leave stderr captured.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    EXPECT_EQ(*outcome, kExtended);
    // The block counts as added even though the pool was not saved. The flag stays set, so the
    // pool is still known to need saving.
    EXPECT_TRUE(test.chain.pool_dirty);
    // Repeats the save to get the error's exact text, which the printed line must contain once and
    // with nothing around it but the fixed opening and the line end.
    auto again = test.chain.save_mempool();
    ASSERT_FALSE(again);
    EXPECT_EQ(printed, "Cannot save the transaction pool: " + again.error().full_text() + "\n");
}

}  // namespace
}  // namespace vorlen
