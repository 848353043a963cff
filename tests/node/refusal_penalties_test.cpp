// Every refusal that Chain::add_block and the pool give, made for real, with the kind it carries
// and what it costs the peer that sent the block or the transaction: the points it loses, and
// whether a sync from it goes on. The texts are pinned here too, as peers and users read them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chain/chain.hpp"
#include "chain/consensus.hpp"
#include "chain/pool.hpp"
#include "chain/refusal.hpp"
#include "ledger/ids.hpp"
#include "node/messages.hpp"
#include "support/chain_builder.hpp"
#include "support/chain_fixture.hpp"
#include "support/node_fixture.hpp"
#include "util/file_io.hpp"

namespace vorlen {
namespace {
namespace refusals {

using test_support::BlockSpec;
using test_support::ChainBuilder;
using test_support::ChainStore;
using test_support::FileFaultScope;
using test_support::NodeFixture;

// A refusal as the test expects it: the whole text, or (with `exact` false) how it begins.
struct Text {
    std::string text;
    // Text built from a string alone is exact; starts() is what turns this off, for texts whose
    // ending depends on the write that failed.
    bool exact = true;
};

Text starts(std::string text) { return {std::move(text), false}; }

bool text_matches(const Error& error, const Text& expected) {
    const std::string text = error.full_text();
    return expected.exact ? text == expected.text : text.starts_with(expected.text);
}

// Peers at distinct addresses, each penalized once, so that each score is one case's cost.
class Penalties {
  public:
    // Goes through the node's own penalty path and reads the result back from the ban list, so it
    // measures what a real peer would lose.
    std::uint32_t block_points(const Error& error) {
        auto peer = fixture_.insert_peer({.ip = next_ip()});
        fixture_.node().penalize_bad_block(peer.peer, error);
        return score_of(*peer.peer->connection_ip);
    }
    std::uint32_t transaction_points(const Error& error) {
        auto peer = fixture_.insert_peer({.ip = next_ip()});
        fixture_.node().penalize_bad_transaction(peer.peer, error);
        return score_of(*peer.peer->connection_ip);
    }

  private:
    // The counter is raised before use, so the last two octets run 100 and 2 up to 100 and 200,
    // then 101 and 1. Scores are kept by address: a repeated one would add two cases together.
    IpAddress next_ip() {
        ++used_;
        return IpAddress::v4(198, 51, static_cast<std::uint8_t>(100 + used_ / 200),
                             static_cast<std::uint8_t>(1 + used_ % 200));
    }
    std::uint32_t score_of(const IpAddress& ip) {
        auto bans = fixture_.node().ban_list.lock();
        const auto found = bans->scores.find(ip);
        // A peer without an entry counts as 0, so a refusal that costs nothing may leave the ban
        // list untouched.
        return found == bans->scores.end() ? 0 : found->second.score;
    }

    // One node serves a whole table, and its ban list gathers the scores of the peers inserted so
    // far.
    NodeFixture fixture_;
    std::uint32_t used_ = 0;
};

// A private test chain of six blocks grown through Chain::add_block, as the node grows it.
ChainBuilder small_chain(Network network = Network::Regtest) {
    ChainBuilder builder({.network = network, .store = ChainStore::Added});
    // Six blocks are heights 0 to 5, so the next one is height 6. Another network gets one block
    // here, as short_proof_of_work mines the rest itself.
    builder.grow(network == Network::Regtest ? 6 : 1);
    return builder;
}

Result<AddOutcome> add(ChainBuilder& builder, Block block) {
    return builder.chain().add_block(std::move(block));
}

// The next block on the tip, changed by `edit` before its root is computed.
Result<AddOutcome> tip_with(std::function<void(Block&)> edit) {
    // The chain is built anew on each call, so a case cannot disturb the next. Since the root is
    // computed after `edit`, the refusal comes from the edited field and not from a root mismatch.
    ChainBuilder c = small_chain();
    return add(c, c.next_block({.edit = std::move(edit)}));
}

// A block on height 3 of a chain of six: a side block, changed by `edit` before its root.
Result<AddOutcome> side_with(std::function<void(Block&)> edit) {
    ChainBuilder c = small_chain();
    // The block gets height 4 while the tip stands at 5, so it is judged as a side block with no
    // switch in sight.
    return add(c, c.block_on(c.chain().block_ids[3], {.edit = std::move(edit)}));
}

// A transfer far larger than any block may be.
void add_oversized_transfer(Block& block) {
    Transaction big = test_support::hand_built_transfer(0);
    // The proof alone fills the maximum, and the rest of the block takes it over.
    big.range_proof.assign(kMaxBlockSize, 0x11);
    block.txs.push_back(std::move(big));
}

std::uint64_t mtp_below(const Chain& chain, std::uint64_t height) {
    // Takes heights 0 to `height` - 1. For a side block on height 3, `height` is 4, which gives
    // the timestamps of heights 0 to 3, its ancestors, and leaves out heights 4 and 5 of the main
    // chain.
    return median_time_past(std::span<const std::uint64_t>(chain.timestamps).first(height));
}

// The test network's chain, whose third block must meet 250 while an unmined one meets 125.
Result<AddOutcome> short_proof_of_work(bool on_tip) {
    ChainBuilder c = small_chain(Network::Test);
    // What the first two blocks after the genesis block must meet; both branches use the same
    // figures.
    const Work required[] = {125, 125};
    for (Work difficulty : required) {
        Block block = c.next_block();
        test_support::mine_header(block.header, c.chain().block_ids[0], difficulty);
        // A refusal during the set-up throws. Returned, it could pass for the refusal under test.
        if (!add(c, std::move(block))) throw std::runtime_error("a mined block was refused");
    }
    if (on_tip) {
        Block block = c.next_block();
        test_support::mine_header(block.header, c.chain().block_ids[0], 250, false, 125);
        return add(c, std::move(block));
    }
    // Off the tip, a second branch grows from the genesis block to the height the main chain has
    // reached, so the third block is judged by its own branch's difficulty.
    Hash32 parent = c.chain().block_ids[0];
    for (std::size_t i = 0; i < 2; ++i) {
        Block block = c.block_on(parent);
        test_support::mine_header(block.header, c.chain().block_ids[0], required[i]);
        // Take the id after mining, which changes the header, and before the block is moved away.
        parent = block_id(block.header);
        if (!add(c, std::move(block))) throw std::runtime_error("a mined side block was refused");
    }
    Block third = c.block_on(parent);
    test_support::mine_header(third.header, c.chain().block_ids[0], 250, false, 125);
    return add(c, std::move(third));
}

Result<AddOutcome> broken_hasher(bool on_tip) {
    ChainBuilder c = small_chain();
    // Set after the chain has grown, so its six blocks were hashed normally and just the block
    // under test meets the failing engine.
    c.engine()->hash_failure = [](ByteSpan) { return "engine broke"; };
    if (on_tip) return add(c, c.next_block());
    return add(c, c.block_on(c.chain().block_ids[3]));
}

// A chain of 81 blocks whose coinbases pay the funded wallet (heights 1 to 21 mature), kept for
// the cases that need real transfers.
class Funded {
  public:
    // The cases of a table share this chain and leave their traces in it. A case that really
    // spends a coinbase therefore needs a height that the others do not use, from 1 to 21.
    Funded()
        : builder_({.length = 81,
                    .pay_to = test_support::funded_wallet().address,
                    .store = ChainStore::Added}) {}

    Chain& chain() { return builder_.chain(); }
    ChainBuilder& builder() { return builder_; }

    // Spends the coinbase of `height`. Calling it twice with one height gives two transfers that
    // spend the same coinbase, which the double-spend cases depend on.
    Transaction transfer(std::uint64_t height) {
        auto built = builder_.transfer(height);
        if (!built) throw std::runtime_error(built.error().full_text());
        return std::move(*built);
    }
    Transaction forged(std::uint64_t height) {
        Transaction tx = transfer(height);
        // One flipped bit keeps the size and layout of the transfer, so it gets as far as the
        // signature check and fails there.
        tx.signatures.at(0).s.at(3)[0] ^= 1;
        return tx;
    }
    Block next_block(std::vector<Transaction> extra) {
        return builder_.next_block({.extra = std::move(extra)});
    }
    Result<AddOutcome> add(Block block) { return chain().add_block(std::move(block)); }
    // The text the transfer check gives a forged transfer.
    std::string forged_text(std::uint64_t height) {
        // Asks verify_transfer directly for its text. The tables can then check that the chain and
        // the pool pass that text on, without a copy of the wording here.
        const Transaction tx = forged(height);
        // The number of blocks is also the height of the next block, the one that would hold the
        // transfer.
        const std::uint64_t length = chain().blocks.size();
        auto checked = verify_transfer(tx, length, chain().outputs, kBaseReward,
                                       chain().long_term_median(length));
        if (checked) throw std::logic_error("a forged transfer passed");
        return checked.error().full_text();
    }

  private:
    ChainBuilder builder_;
};

struct BlockCase {
    const char* name;
    // Runs when the loop reaches the case, so it sees the state that earlier cases left behind.
    std::function<Result<AddOutcome>()> refuse;  // a refusal of Chain::add_block
    Text text;
    std::uint32_t points;  // what the sender of the block loses
    // Separate from the points: a checkpoint refusal costs 0 points and yet ends the sync, while a
    // future timestamp costs 0 and lets it go on.
    bool harmless;         // a sync from the sender goes on with another block source
    BlockRefusal kind;
};

// The closures run after this function has returned. They may capture `funded`, which the caller
// keeps alive, but not the locals below, which go into the expected texts while the table is
// built.
std::vector<BlockCase> block_cases(Funded& funded) {
    const std::string forged_text = funded.forged_text(1);
    // Read from a chain made the same way as the one in the coinbase case, so both arrive at the
    // same amount.
    const std::uint64_t reward = small_chain().next_block().txs[0].coinbase->amount;
    return {
        // ---- On the tip
        {"tip: version 2",
         [] { return tip_with([](Block& b) { b.header.version = 2; }); },
         {"unknown block version"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: height one too high",
         [] { return tip_with([](Block& b) { b.header.height += 1; }); },
         {"block height 7 does not extend the chain at 6"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: larger than a block may be",
         [] { return tip_with(add_oversized_transfer); },
         {"block too large"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: no transactions",
         [] { return tip_with([](Block& b) { b.txs.clear(); }); },
         {"block has no coinbase"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: wrong root",
         [] {
             ChainBuilder c = small_chain();
             return add(c, c.next_block({.wrong_root = true}));
         },
         {"transaction root mismatch"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: another genesis block",
         [] {
             // Declared before the chain, so the folder is removed after the chain using it is
             // gone.
             test_support::TempFolder folder;
             Chain empty = test_support::magic_only_chain(folder.path());
             Block other = genesis_block(Network::Regtest);
             // Another nonce gives another id and leaves the rest as it was, so what is wrong is
             // that this is not the network's genesis block.
             other.header.nonce += 1;
             return empty.add_block(std::move(other));
         },
         {"wrong genesis block"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: contradicts a checkpoint",
         [] {
             ChainBuilder c = small_chain();
             const Block block = c.next_block();
             Hash32 other = block_id(block.header);
             // One flipped bit makes an id that the block cannot have. The checkpoint is for
             // height 6, the height of the next block.
             other[0] ^= 1;
             c.chain().checkpoints = {{6, other}};
             return add(c, block);
         },
         {"block contradicts checkpoint at height 6"},
         0,
         false,
         BlockRefusal::Checkpoint},
        {"tip: at the median time past",
         [] {
             ChainBuilder c = small_chain();
             // The median itself is already too old: a timestamp has to be greater than it.
             const std::uint64_t mtp = median_time_past(c.chain().timestamps);
             return add(c, c.next_block({.edit = [mtp](Block& b) { b.header.timestamp = mtp; }}));
         },
         {"timestamp too old"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: 181 s ahead of the clock",
         [] {
             ChainBuilder c = small_chain();
             const Block block = c.next_block();
             // The clock is moved back after the block is built, so the block itself is ordinary.
             // Its sender pays nothing, as the same block can pass once the clock has caught up.
             c.now() = block.header.timestamp - 181;
             return add(c, block);
         },
         {"timestamp too far in the future"},
         0,
         true,
         BlockRefusal::FutureTimestamp},
        {"tip: proof of work short of the difficulty",
         [] { return short_proof_of_work(true); },
         {"insufficient proof of work"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: the hasher fails",
         [] { return broken_hasher(true); },
         {"RandomX hash: engine broke"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: a forged transfer",
         [&] { return funded.add(funded.next_block({funded.forged(1)})); },
         {forged_text},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: one coinbase spent twice in the block",
         [&] {
             // Neither transfer is in the chain yet and either would do alone, so it is the check
             // within the block that refuses.
             return funded.add(funded.next_block({funded.transfer(2), funded.transfer(2)}));
         },
         {"double spend within block"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: an output key the chain has",
         [&] {
             Block block = funded.next_block({});
             block.txs[0].outputs[0].key = funded.chain().blocks[1].txs[0].outputs[0].key;
             // The key was changed after next_block had computed the root. Without a new root the
             // block would fail with a root mismatch before its keys were looked at.
             block.header.tx_root = transaction_root(block.txs);
             return funded.add(std::move(block));
         },
         {"output key used twice"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: coinbase for another height",
         [&] {
             Block block = funded.next_block({});
             // The header keeps its right height, so the block does extend the chain and the
             // mismatch is between the coinbase and its block.
             block.txs[0].coinbase->height += 1;
             block.header.tx_root = transaction_root(block.txs);
             return funded.add(std::move(block));
         },
         {"coinbase height mismatch"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: coinbase pays one unit more",
         [] {
             ChainBuilder c = small_chain();
             const std::uint64_t reward = c.next_block().txs[0].coinbase->amount;
             return add(c, c.next_block({.coinbase_amount = reward + 1}));
         },
         {fmt::format("coinbase pays {}, expected {}", reward + 1, reward)},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: a coinbase spent by the chain already",
         [&] {
             // This block is really added and stays: the shared chain goes from 81 to 82 blocks,
             // which the later cases on it have to allow for.
             if (!funded.add(funded.next_block({funded.transfer(3)})))
                 throw std::runtime_error("the first spend was refused");
             return funded.add(funded.next_block({funded.transfer(3)}));
         },
         {"double spend"},
         25,
         false,
         BlockRefusal::Invalid},
        {"tip: chain.bin cannot be written",
         [] {
             ChainBuilder c = small_chain();
             // The fault begins after small_chain has written its blocks, so it strikes the block
             // under test. The failure is this computer's, hence no points and a sync that goes
             // on.
             FileFaultScope fault({FileOp::Write, "chain.bin", 0, 1, EIO});
             return add(c, c.next_block());
         },
         starts("the chain files on this computer cannot be written: "), 0, true,
         BlockRefusal::FilesUnwritable},

        // ---- Off the tip
        {"side: version 2",
         [] { return side_with([](Block& b) { b.header.version = 2; }); },
         {"unknown block version"},
         25,
         false,
         BlockRefusal::Invalid},
        {"side: height not its parent's + 1",
         [] { return side_with([](Block& b) { b.header.height += 1; }); },
         {"block height does not follow its parent"},
         25,
         false,
         BlockRefusal::Invalid},
        {"side: larger than a block may be",
         [] { return side_with(add_oversized_transfer); },
         {"block too large"},
         25,
         false,
         BlockRefusal::Invalid},
        {"side: no transactions",
         [] { return side_with([](Block& b) { b.txs.clear(); }); },
         {"block has no coinbase"},
         25,
         false,
         BlockRefusal::Invalid},
        {"side: wrong root",
         [] {
             ChainBuilder c = small_chain();
             return add(c, c.block_on(c.chain().block_ids[3], {.wrong_root = true}));
         },
         {"transaction root mismatch"},
         25,
         false,
         BlockRefusal::Invalid},
        {"side: at the median time past",
         [] {
             ChainBuilder c = small_chain();
             const std::uint64_t mtp = mtp_below(c.chain(), 4);
             return add(c, c.block_on(c.chain().block_ids[3],
                                      {.edit = [mtp](Block& b) { b.header.timestamp = mtp; }}));
         },
         {"timestamp too old"},
         25,
         false,
         BlockRefusal::Invalid},
        {"side: 181 s ahead of the clock",
         [] {
             ChainBuilder c = small_chain();
             const Block block = c.block_on(c.chain().block_ids[3]);
             c.now() = block.header.timestamp - 181;
             return add(c, block);
         },
         {"timestamp too far in the future"},
         0,
         true,
         BlockRefusal::FutureTimestamp},
        {"side: contradicts a checkpoint at its height",
         [] {
             ChainBuilder c = small_chain();
             const Block block = c.block_on(c.chain().block_ids[3]);
             Hash32 other = block_id(block.header);
             other[0] ^= 1;
             // The side block's parent is at height 3, so its own height is 4, and the checkpoint
             // there names a different id.
             c.chain().checkpoints = {{4, other}};
             return add(c, block);
         },
         {"block contradicts checkpoint at height 4"},
         0,
         false,
         BlockRefusal::Checkpoint},
        {"side: its branch would replace a checkpoint",
         [] {
             ChainBuilder c = small_chain();
             // The checkpoint agrees with the main chain's block 5. The side block is at height 4
             // and contradicts nothing itself, but its branch leaves the chain after height 3, so
             // adopting it would remove block 5.
             c.chain().checkpoints = {{5, c.chain().block_ids[5]}};
             return add(c, c.block_on(c.chain().block_ids[3]));
         },
         {"block contradicts checkpoint at height 5: the branch would replace it"},
         0,
         false,
         BlockRefusal::Checkpoint},
        {"side: an ancestor no longer kept",
         [] {
             ChainBuilder c = small_chain();
             // The branch takes heights 3, 4 and 5 beside a tip at height 5, so its first two
             // blocks are kept as side blocks without a switch.
             const Block first = c.block_on(c.chain().block_ids[2]);
             const Hash32 first_id = block_id(first.header);
             if (!add(c, first)) throw std::runtime_error("the side block was refused");
             const Block second = c.block_on(first_id);
             if (!add(c, second)) throw std::runtime_error("the side block was refused");
             const Block third = c.block_on(block_id(second.header));
             // The third block's parent is still kept, but the link from there back to the main
             // chain is now broken. The third block is built before this, while its ancestors are
             // complete.
             c.chain().side_blocks.erase(first_id);
             return add(c, third);
         },
         {"block branches off too far back"},
         25,
         false,
         BlockRefusal::Invalid},
        {"side: branches off 2,881 blocks back",
         [] {
             ChainBuilder c(test_support::written_chain());
             c.pad(2900);
             // The tip is at height 2899 and the parent at 2900 - 2882 = 18, which is 2881 blocks
             // back, one more than the 2880 allowed.
             return c.chain().add_block(c.block_on(c.chain().block_ids[2900 - 2882]));
         },
         {"block branches off more than 2880 blocks back"},
         0,
         false,
         BlockRefusal::TooDeepFork},
        {"side: proof of work short of the branch's difficulty",
         [] { return short_proof_of_work(false); },
         {"insufficient proof of work"},
         25,
         false,
         BlockRefusal::Invalid},
        {"side: the hasher fails",
         [] { return broken_hasher(false); },
         {"RandomX hash: engine broke"},
         25,
         false,
         BlockRefusal::Invalid},

        // ---- Switching to a branch with more work
        {"switch: a forged transfer in the branch",
         [&] {
             Chain& chain = funded.chain();
             // Read when the case runs, since an earlier case has lengthened the chain. With 82
             // blocks, `first` stands at height 81 beside the tip and `second` at height 82 gives
             // the branch more work.
             const std::uint64_t length = chain.blocks.size();
             ChainBuilder& b = funded.builder();
             const Block first = b.block_on(chain.block_ids[length - 2],
                                            {.pay_to = test_support::funded_payee().address});
             const Hash32 first_id = block_id(first.header);
             if (!funded.add(first)) throw std::runtime_error("the side block was refused");
             // The forged transfer is found when the branch is about to replace the main chain, so
             // the text carries the prefix about the branch. The coinbase of height 4 lies below
             // the fork and exists on both sides.
             const Block second = b.block_on(first_id, {.extra = {funded.forged(4)}});
             return funded.add(second);
         },
         {"rejected a branch with more work: " + forged_text},
         25,
         false,
         BlockRefusal::Invalid},
        {"switch: a kept block now ahead of the clock",
         [] {
             ChainBuilder c = small_chain();
             const Block first = c.block_on(c.chain().block_ids[4]);
             if (!add(c, first)) throw std::runtime_error("the side block was refused");
             // `first` was accepted under the old clock and is now 181 s ahead of it. `second` is
             // dated one second earlier, 180 s ahead, and passes its own check, so the switch
             // fails on the kept block.
             c.now() = first.header.timestamp - 181;
             const Block second = c.block_on(block_id(first.header), {.edit = [&](Block& b) {
                                                 b.header.timestamp = first.header.timestamp - 1;
                                             }});
             return add(c, second);
         },
         {"rejected a branch with more work: timestamp too far in the future"},
         0,
         true,
         BlockRefusal::FutureTimestamp},
        {"switch: the journal cannot be written",
         [] {
             ChainBuilder c = small_chain();
             const Block first = c.block_on(c.chain().block_ids[4]);
             if (!add(c, first)) throw std::runtime_error("the side block was refused");
             // Set up after `first` has been stored, and aimed at the temporary files of the
             // switch journal, so the failure falls in the switch that the second block sets off.
             FileFaultScope fault(
                 {FileOp::Write, test_support::temporaries_of("chain.bin.switch"), 0, 1, EIO});
             return add(c, c.block_on(block_id(first.header)));
         },
         starts("the chain files on this computer cannot be written: could not store a branch "
                "with more work: writing "),
         0, true, BlockRefusal::FilesUnwritable},
    };
}

TEST(RefusalPenalties, EveryRefusalOfAddBlockCostsTheSenderWhatItAlwaysHas) {
    Funded funded;
    Penalties penalties;
    for (const BlockCase& c : block_cases(funded)) {
        SCOPED_TRACE(c.name);
        const Result<AddOutcome> refused = c.refuse();
        // A block that was taken has no error to read, so the case is marked as failed and the
        // loop goes on to the next one.
        if (refused) {
            ADD_FAILURE() << "the block was taken";
            continue;
        }
        const Error& error = refused.error();
        EXPECT_TRUE(text_matches(error, c.text)) << error.full_text();
        EXPECT_EQ(error.kind<BlockRefusal>(), c.kind);
        // The points are checked twice, from the table by kind and from the ban list after a real
        // penalty, so a penalty path that strayed from the table would show.
        EXPECT_EQ(block_refusal_points(c.kind), c.points);
        EXPECT_EQ(penalties.block_points(error), c.points);
        EXPECT_EQ(is_harmless_block_error(error), c.harmless);
    }
}

// ---- The pool

struct PoolCase {
    const char* name;
    // Gets the shared chain as an argument when it runs, so these closures need no captures.
    std::function<Error(Funded&)> refuse;  // a refusal of the pool's checks or its admission
    Text text;
    std::uint32_t points;  // what the sender of the transaction loses
    TxRefusal kind;
};

// Unwraps the refusal that a case is about. A transaction that was taken throws, which ends the
// whole test and not just the case.
Error failure(Result<void> result) {
    if (result) throw std::runtime_error("the transaction was taken");
    return std::move(result.error());
}

// A transaction of `weight` bytes paying `fee`: all the pool's size rule looks at.
Transaction weighing(std::uint64_t weight, std::uint64_t fee) {
    Transaction tx;
    tx.fee = fee;
    tx.tx_public[0] = 0x77;
    // The proof makes up what the other fields leave: a weight of 1000 gets 926 bytes. A weight
    // under 74 would wrap round to a huge size.
    tx.range_proof.assign(weight - 74, 0);
    return tx;
}

std::vector<PoolCase> pool_cases(Funded& funded) {
    const std::string forged_text = funded.forged_text(10);
    return {
        {"precheck: fee one unit below the least",
         [](Funded& f) {
             Transaction tx = f.transfer(11);
             const std::uint64_t length = f.chain().blocks.size();
             // The least fee depends on the transaction's weight, so it is worked out for this
             // very transfer and then lowered by one.
             tx.fee = minimum_fee(transaction_weight(tx), kBaseReward,
                                  f.chain().long_term_median(length)) -
                      1;
             return failure(f.chain().precheck_pool_tx(tx));
         },
         {"fee too low"},
         10,
         TxRefusal::Invalid},
        {"precheck: a ring member beyond the outputs",
         [](Funded& f) {
             Transaction tx = f.transfer(11);
             // Far beyond the outputs of a chain of 81 blocks. The ring is changed after signing,
             // yet the expected text names the ring member, so precheck gets to it before any
             // signature.
             tx.inputs[0].ring.back() = 1'000'000;
             return failure(f.chain().precheck_pool_tx(tx));
         },
         {"ring member 1000000 does not exist"},
         10,
         TxRefusal::Invalid},
        {"precheck: a ring member not mature yet",
         [](Funded& f) {
             Transaction tx = f.transfer(11);
             // The newest output comes from the tip's block and cannot have matured. The expected
             // text takes the same index while the table is built, which holds because no pool
             // case adds a block.
             tx.inputs[0].ring.back() = f.chain().outputs.size() - 1;
             return failure(f.chain().precheck_pool_tx(tx));
         },
         {fmt::format("ring member {} is not mature", funded.chain().outputs.size() - 1)},
         10,
         TxRefusal::Invalid},
        {"precheck: an output key the chain has",
         [](Funded& f) {
             Transaction tx = f.transfer(11);
             tx.outputs[0].key = f.chain().blocks[1].txs[0].outputs[0].key;
             return failure(f.chain().precheck_pool_tx(tx));
         },
         {"output key used twice"},
         10,
         TxRefusal::Invalid},
        {"check outside the lock: a forged transfer",
         [](Funded& f) {
             // A mutex of the case's own, handed over unlocked as the check does its own locking.
             std::mutex mutex;
             auto checked = verify_transaction_unlocked(mutex, f.chain(), f.forged(10));
             if (checked) throw std::runtime_error("a forged transfer passed");
             return std::move(checked.error());
         },
         {forged_text},
         10,
         TxRefusal::Invalid},
        {"admission: a forged transfer",
         [](Funded& f) { return failure(f.chain().accept_pool_tx(f.forged(10))); },
         {forged_text},
         10,
         TxRefusal::Invalid},
        {"admission: spends what a pending transaction spends",
         [](Funded& f) {
             // This transfer is accepted and stays in the pool, so the cases below clear the pool
             // before they fill it their own way.
             if (!f.chain().accept_pool_tx(f.transfer(12)))
                 throw std::runtime_error("the first spend was refused");
             return failure(f.chain().accept_pool_tx(f.transfer(12)));
         },
         {"output already spent or being spent by a pending transaction"},
         10,
         TxRefusal::Conflict},
        {"admission: a full pool that pays more per byte",
         [](Funded& f) {
             Chain& chain = f.chain();
             chain.pool.clear();
             chain.pool_times.clear();
             // Pushed in directly, since a transaction without inputs would not be admitted. It
             // leaves room for 100 bytes, too little for a transfer, and pays slightly over 1000
             // per byte, more than the transfer does, so it is not pushed out.
             chain.pool.push_back(weighing(kPoolMaxWeight - 100, kPoolMaxWeight * 1000));
             return failure(chain.accept_pool_tx(f.transfer(13)));
         },
         {"transaction pool is full"},
         0,
         TxRefusal::PoolFull},
        {"admission: heavier than the whole pool may be",
         [](Funded& f) {
             Chain& chain = f.chain();
             chain.pool.clear();
             chain.pool_times.clear();
             // Calls add_to_pool itself, as accept_pool_tx would first refuse this transaction as
             // a transfer. The pool is empty, so there is nothing to drop and its own weight, one
             // byte over the limit, decides.
             return failure(chain.add_to_pool(weighing(kPoolMaxWeight + 1, 1)));
         },
         {"transaction pool is full"},
         0,
         TxRefusal::PoolFull},
    };
}

TEST(RefusalPenalties, EveryRefusalOfThePoolCostsTheSenderWhatItAlwaysHas) {
    Funded funded;
    Penalties penalties;
    // The order of the table counts, as the cases work on one chain and one pool.
    for (const PoolCase& c : pool_cases(funded)) {
        SCOPED_TRACE(c.name);
        const Error error = c.refuse(funded);
        EXPECT_TRUE(text_matches(error, c.text)) << error.full_text();
        EXPECT_EQ(error.kind<TxRefusal>(), c.kind);
        EXPECT_EQ(tx_refusal_points(c.kind), c.points);
        // A fresh peer takes each penalty, so the 10 points of one case do not add to those of the
        // next.
        EXPECT_EQ(penalties.transaction_points(error), c.points);
    }
}

}  // namespace refusals
}  // namespace
}  // namespace vorlen
