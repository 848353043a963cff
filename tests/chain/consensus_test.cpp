/*
 * Pins the consensus arithmetic to worked numbers: block rewards and their penalty for large
 * blocks, the medians that bound block size and time, the genesis block of each network and the
 * checkpoint table. Most tests loop over a local table of cases and print the case name or height
 * on failure. The size rules run on a chain whose per-height lists are filled by hand. The
 * long-term median feeds the penalty median, which in turn sets the largest block size, and it is
 * cached inside the chain, so the order of calls on one chain matters.
 */
#include "chain/consensus.hpp"

#include <gtest/gtest.h>

#include "ledger/transfer_check.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crypto/generators.hpp"
#include "crypto/hash.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "support/chain_fixture.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using test_support::TempFolder;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// A chain whose per-height lists the tests fill directly; the rules read nothing else.
struct ListChain {
    // The folder must be declared before the chain: the chain's initializer reads dir.path(), and
    // reverse destruction order then removes the chain before its folder.
    TempFolder dir;
    Chain chain{dir.path(), Network::Regtest, FileHandle{}, {}};
};

// The reward is the starting amount shifted right once per era of 4207680 blocks. Height 117815040
// opens era 28, where 285192790 / 2^28 rounds down to 1, and era 29 pays 0. Height 269291520 opens
// era 64, where shifting a 64-bit value by the era number would be undefined, so the era has to be
// bounded before the shift.
TEST(BlockReward, FollowsTheHalvingScheduleWithoutUndefinedShifts) {
    struct Case {
        std::uint64_t height;
        std::uint64_t reward;
    };
    for (auto [height, reward] : std::initializer_list<Case>{{0, 285192790},
                                                            {4207679, 285192790},
                                                            {4207680, 142596395},
                                                            {117815040, 1},
                                                            {122022719, 1},
                                                            {122022720, 0},
                                                            {269291520, 0},
                                                            {kMax64, 0}}) {
        EXPECT_EQ(block_reward(height, 0), reward) << "height " << height;
    }
}

// The second argument is the amount already emitted, and the reward is cut to what remains below
// the cap: 5 remaining pays 5, not the scheduled 285192790. Past the cap the remainder must not be
// computed by plain unsigned subtraction, because cap - (cap + 1) wraps to a huge value and the
// full reward would be paid.
TEST(BlockReward, NeverPaysBeyondTheSupplyCap) {
    struct Case {
        const char* name;
        std::uint64_t emitted;
        std::uint64_t reward;
    };
    for (auto [name, emitted, reward] :
         std::initializer_list<Case>{{"cap - 5", kSupplyCap - 5, 5},
                                     {"cap", kSupplyCap, 0},
                                     {"cap + 1", kSupplyCap + 1, 0},
                                     {"max", kMax64, 0}}) {
        EXPECT_EQ(block_reward(0, emitted), reward) << name;
    }
}

TEST(BlockReward, AllEraRewardsSumBelowTheCap) {
    unsigned __int128 total = 0;
    // The bound keeps era * kHalvingInterval within 64 bits. The loop leaves much earlier, at the
    // first era that pays nothing.
    for (std::uint64_t era = 0; era <= kMax64 / kHalvingInterval; ++era) {
        const std::uint64_t reward = block_reward(era * kHalvingInterval, 0);
        if (reward == 0) {
            EXPECT_EQ(block_reward(kMax64, 0), 0u);
            break;
        }
        // The last block of an era must pay the same as its first, so one reward times the
        // interval is the exact sum for the era.
        EXPECT_EQ(block_reward(era * kHalvingInterval + kHalvingInterval - 1, 0), reward);
        total += Work{reward} * kHalvingInterval;
    }
    // Rounding down at each halving makes the rewards of eras 0 to 28 add up to 570385563, and
    // 570385563 * 4207680 gives this total. A change to the starting reward, the interval or the
    // rounding moves it.
    EXPECT_EQ(static_cast<std::uint64_t>(total), 2'399'999'925'723'840u);
    EXPECT_LT(total, kSupplyCap);
}

// For a size s above the median P the payout is amount * (P² - (s - P)²) / P², rounded down. At s
// = 1.5 P the excess is P/2, which costs a quarter and leaves 3/4. At 2 P nothing is left, and
// beyond that the result must stay 0 instead of wrapping below zero.
TEST(PenalizedReward, ScalesWithTheSquareOfTheExcess) {
    constexpr std::uint64_t x = 285192790;
    constexpr std::uint64_t p = 300000;
    struct Case {
        const char* name;
        std::uint64_t amount;
        std::uint64_t size;
        std::uint64_t median;
        std::uint64_t paid;
    };
    for (auto [name, amount, size, median, paid] : std::initializer_list<Case>{
             {"below P", x, p - 1, p, x},
             {"s = P", x, p, p, x},
             {"s = 1.5 P", x, p + p / 2, p, x * 3 / 4},
             {"s = 2 P", x, 2 * p, p, 0},
             {"s = 2 P + 1", x, 2 * p + 1, p, 0},
             // (2^64 − 1)·(P² − 1) needs 128 bits before the division.
             {"largest amount, one byte over", kMax64, p + 1, p, 18446744073504587791u}}) {
        EXPECT_EQ(penalized_reward(amount, size, median), paid) << name;
    }
}

// The penalty median is the upper median of the last 100 sizes, at least 300000 and at most 50
// times the long-term median. The block limit is twice that, but no more than 30000000. With a
// long-term median of 400000, sizes of 20000000 just fit under 50 * 400000, while the doubled
// 40000000 is cut to 30000000.
TEST(PenaltyMedian, UpperMedianOfTheLastHundredSizesBoundedByTheLongTermMedian) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes;
        std::uint64_t long_term;  // the effective size of heights 0..999
        std::uint64_t penalty;
        std::uint64_t limit;
    };
    // The last 100 entries are half 100000 and half 400000, so the upper middle is 400000 and the
    // lower one 100000. If the 50 older ones were counted too, the median of 150 entries would
    // drop to 100000.
    std::vector<std::uint64_t> upper_400k(50, 1);  // older than the window
    upper_400k.insert(upper_400k.end(), 50, 100000);
    upper_400k.insert(upper_400k.end(), 50, 400000);
    const std::vector<std::uint64_t> huge(100, 20'000'000);
    for (const auto& [name, sizes, long_term, penalty, limit] : std::initializer_list<Case>{
             {"young chain", std::vector<std::uint64_t>(10, 1000), 0, 300000, 600000},
             {"upper median 400000 of the last 100", upper_400k, 0, 400000, 800000},
             {"fewer than 100 blocks", {500000, 350000, 400000}, 0, 400000, 800000},
             {"huge sizes, LTM 300000", huge, 0, 15'000'000, 30'000'000},
             {"huge sizes, LTM 400000", huge, 400000, 20'000'000, 30'000'000}}) {
        // Every case needs a new chain, because all of them ask about height 5000 and a reused
        // chain would answer with the long-term median cached by the first case.
        ListChain lists;
        lists.chain.sizes = sizes;
        // At height 5000 the long-term window ends at 5000 - 4000 = 1000, so these 1000 entries
        // are the whole window.
        lists.chain.effective_sizes.assign(1000, long_term);
        EXPECT_EQ(lists.chain.penalty_median(5000), penalty) << name;
        EXPECT_EQ(lists.chain.max_block_size(5000), limit) << name;
    }
}

// The height is rounded down to a multiple of 1000 and 4000 is taken off to get the window end.
// Height 4999 gives 4000 - 4000 = 0, an empty window, and the result is the minimum of 300000.
// Heights 5000 and 5999 both give 1000, where index 500 of the 1000 ascending values is 400500.
// Smaller medians are raised to 300000.
TEST(LongTermMedian, WindowEndsFourThousandBelowTheRoundedHeight) {
    struct Case {
        const char* name;
        std::uint64_t height;
        std::uint64_t inside;  // effective size of heights 0..999, plus the height
        std::uint64_t median;
    };
    for (auto [name, height, inside, median] : std::initializer_list<Case>{
             {"height 0", 0, 400000, 300000},
             {"height 4999", 4999, 400000, 300000},
             {"height 5000", 5000, 400000, 400000 + 500},
             {"height 5999", 5999, 400000, 400000 + 500},
             {"height 5000, small sizes", 5000, 1000, 300000}}) {
        ListChain lists;
        for (std::uint64_t h = 0; h < 1000; ++h) lists.chain.effective_sizes.push_back(inside + h);
        // Heights from 1000 on hold a far larger size, so a window that reached past its end would
        // raise the median.
        lists.chain.effective_sizes.resize(6000, 50'000'000);
        EXPECT_EQ(lists.chain.long_term_median(height), median) << name;
    }
}

TEST(LongTermMedian, FarHeightsUseExactlyTheLastFourHundredThousandEntries) {
    // At height 500,500 the window is [96,000, 496,000). The entries inside are distinct and
    // ordered, so an entry too many or too few on either side moves the upper median.
    struct Case {
        const char* name;
        std::uint64_t outside;
        bool ascending;
    };
    for (auto [name, outside, ascending] : std::initializer_list<Case>{
             {"small values outside, ascending inside", 0, true},
             {"large values outside, descending inside", 90'000'000, false}}) {
        ListChain lists;
        auto& sizes = lists.chain.effective_sizes;
        sizes.assign(500500, outside);
        for (std::uint64_t i = 0; i < 400000; ++i) {
            // Both orders place the values 300001 to 700000 in the window, and index 200000 of the
            // sorted values is 500001. Both are needed: leaving out the first entry drops 300001
            // in the ascending case and the median stays 500001, but in the descending case it
            // drops 700000 and the median becomes 500000.
            sizes[96000 + i] = ascending ? 300001 + i : 700000 - i;
        }
        EXPECT_EQ(lists.chain.long_term_median(500500), 500001u) << name;
    }
}

// The cache is keyed by window end alone and does not notice changed entries. Replacing the list
// is how the test tells a cached answer from a new one: height 5999 shares end 1000 with height
// 5000 and keeps 400000, while 6000 moves the end to 2000 and is computed again. Entries below a
// window end that has been used must therefore not change.
TEST(LongTermMedian, CachesByWindowEnd) {
    ListChain lists;
    lists.chain.effective_sizes.assign(1000, 400000);
    EXPECT_EQ(lists.chain.long_term_median(5000), 400000u);
    lists.chain.effective_sizes.assign(2000, 900000);
    EXPECT_EQ(lists.chain.long_term_median(5999), 400000u) << "same window end";
    EXPECT_EQ(lists.chain.long_term_median(6000), 900000u) << "next window end";
}

// The result is the element at index size / 2 after sorting, so four values give the third
// smallest. An empty list has no median and yields nullopt, which callers have to handle.
TEST(UpperMedian, TakesTheUpperMiddle) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> values;
        std::optional<std::uint64_t> median;
    };
    for (const auto& [name, values, median] : std::initializer_list<Case>{
             {"[]", {}, std::nullopt},
             {"[5, 1, 3]", {5, 1, 3}, 3},
             {"[1, 2, 3, 4]", {1, 2, 3, 4}, 3}}) {
        EXPECT_EQ(upper_median(values), median) << name;
    }
}

TEST(MedianTimePast, UpperMedianOfTheLastEleven) {
    // Only the last eleven timestamps count, here 1 to 11 with the sixth, 6, in the middle. If the
    // huge first entry were included, index 6 of twelve sorted values would give 7.
    std::vector<std::uint64_t> twelve{kMax64};
    for (std::uint64_t t = 1; t <= 11; ++t) twelve.push_back(t);
    struct Case {
        const char* name;
        std::vector<std::uint64_t> timestamps;
        std::uint64_t median;
    };
    for (const auto& [name, timestamps, median] : std::initializer_list<Case>{
             {"[5, 1, 3]", {5, 1, 3}, 3},
             {"[1, 2, 3, 4]", {1, 2, 3, 4}, 3},
             {"genesis only", {kGenesisTimestamp}, kGenesisTimestamp},
             {"12 entries, the first huge", twelve, 6}}) {
        EXPECT_EQ(median_time_past(timestamps), median) << name;
    }
}

TEST(GenesisBlock, HasTheFixedFieldsOnEveryNetwork) {
    struct Case {
        Network network;
        std::uint64_t nonce;
    };
    // The genesis block has no parent, so its prev field holds a tagged hash of a fixed text, the
    // same on every network.
    const Bytes32 prev = tagged_hash("vrl_genesis", {as_bytes(kGenesisText)});
    for (auto [network, nonce] : {Case{Network::Main, 0}, Case{Network::Test, 2},
                                  Case{Network::Regtest, 1}}) {
        const auto net = static_cast<int>(network);
        const Block& block = genesis_block(network);
        EXPECT_EQ(block.header.version, 1) << net;
        EXPECT_EQ(block.header.height, 0u) << net;
        EXPECT_EQ(block.header.prev, prev) << net;
        EXPECT_EQ(block.header.timestamp, 1793145600u) << net;
        EXPECT_EQ(block.header.nonce, nonce) << net;
        ASSERT_EQ(block.txs.size(), 1u) << net;
        const Transaction& tx = block.txs[0];
        EXPECT_EQ(block.header.tx_root, transaction_root(block.txs)) << net;
        EXPECT_EQ(tx.version, 1) << net;
        EXPECT_EQ(tx.coinbase, (Coinbase{0, 285192790})) << net;
        EXPECT_TRUE(tx.inputs.empty() && tx.signatures.empty() && tx.range_proof.empty()) << net;
        EXPECT_EQ(tx.fee, 0u) << net;
        EXPECT_EQ(hex_encode(tx.tx_public),
                  "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76")
            << net;
        ASSERT_EQ(tx.outputs.size(), 1u) << net;
        EXPECT_EQ(tx.outputs[0].key, value_generator_h().encode()) << net;
        // The commitment is the reward times H plus the base point once, so it uses a blinding
        // factor of 1 and anyone can recompute it from the public amount.
        const Point expected =
            mul(Scalar::from_u64(285192790), value_generator_h()) + Point::base();
        EXPECT_EQ(tx.outputs[0].commitment, expected.encode()) << net;
        EXPECT_EQ(tx.outputs[0].enc_amount, (Bytes8{0x56, 0xb2, 0xff, 0x10, 0, 0, 0, 0})) << net;
        const auto paid = check_coinbase(tx, 0);
        ASSERT_TRUE(paid) << net << ": " << paid.error().full_text();
        EXPECT_EQ(*paid, 285192790u) << net;
        EXPECT_EQ(block_size(block), 259u) << net;
        // Comparing addresses shows that repeated calls return the same object, so the references
        // held by callers refer to one shared block per network.
        EXPECT_EQ(&genesis_block(network), &block) << "built once, network " << net;
    }
}

TEST(GenesisBlock, NetworksDifferOnlyInTheNonce) {
    const Block& main = genesis_block(Network::Main);
    const Block& test = genesis_block(Network::Test);
    const Block& regtest = genesis_block(Network::Regtest);
    const Hash32 ids[] = {block_id(main.header), block_id(test.header), block_id(regtest.header)};
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[0], ids[2]);
    EXPECT_NE(ids[1], ids[2]);
    for (const Block* other : {&test, &regtest}) {
        Block copy = *other;
        // With the nonce made equal, whole-block comparison covers every other header field and
        // the transactions. The ids differ above because the block id depends on the nonce.
        copy.header.nonce = main.header.nonce;
        EXPECT_EQ(copy, main);
    }
}

TEST(CheckpointTable, OnlyTheTestNetworkHasCheckpointsAtHundredsToFourHundred) {
    EXPECT_TRUE(checkpoint_table(Network::Main).empty());
    EXPECT_TRUE(checkpoint_table(Network::Regtest).empty());
    const std::vector<Checkpoint> table = checkpoint_table(Network::Test);
    std::vector<std::uint64_t> heights;
    for (const Checkpoint& entry : table) heights.push_back(entry.height);
    // Comparing whole vectors fixes both the number of entries and their ascending order, so the
    // last entry checked below is the one for height 400.
    EXPECT_EQ(heights, (std::vector<std::uint64_t>{100, 200, 300, 400}));
    // Decoded ids: none left all zero, none repeated.
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_NE(table[i].id, Hash32{}) << table[i].height;
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(table[i].id, table[j].id) << table[i].height;
    }
    EXPECT_EQ(hex_encode(table.back().id),
              "f3004fa8c721edf61d93984c75e0ed58a1f1f9fd41a6302246a28c53cb85bd1b");
}

// The list of heights selects which ids go into the table. Heights asked for as 200, 100 come out
// as 100, 200, and the id for 300 is left out because its height is not listed.
TEST(CheckpointTable, DecodesTheListedHeightsInHeightOrder) {
    const std::string one(64, 'a');
    const std::string two = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
    const std::vector<CheckpointText> ids{{100, one}, {200, two}, {300, one}};
    const std::vector<std::uint64_t> heights{200, 100};
    const auto table = build_checkpoint_table(heights, ids);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].height, 100u);
    EXPECT_EQ(hex_encode(table[0].id), one);
    EXPECT_EQ(table[1].height, 200u);
    // Two hex digits make one byte, so byte 8 starts at digit 16, the beginning of the upper-case
    // group. Digits of either case are accepted.
    EXPECT_EQ(table[1].id[8], 0x01);
    EXPECT_EQ(table[1].id[31], 0xef);
    EXPECT_TRUE(build_checkpoint_table({}, ids).empty());
}

// Each case breaks one thing: a listed height without an id, an id one digit short, or an id of
// the right length with one bad digit. The noexcept lambda turns an escaping exception into
// std::terminate, and the expected text is matched against what the dying process writes to
// stderr.
TEST(CheckpointTableDeathTest, FaultyBuiltInDataStopsTheProgram) {
    const std::string good(64, 'b');
    const std::string short_id(63, 'b');
    const std::string not_hex = std::string(63, 'b') + "g";
    struct Case {
        const char* name;
        std::vector<CheckpointText> ids;
        const char* message;
    };
    const std::vector<std::uint64_t> heights{100, 200};
    for (const auto& [name, ids, message] : std::initializer_list<Case>{
             {"listed height missing", {{100, good}}, "height 200 has no block id"},
             {"id of 63 digits", {{100, good}, {200, short_id}}, "not 64 hex digits"},
             {"non-hex digit", {{100, not_hex}, {200, good}}, "not 64 hex digits"}}) {
        // Thread bodies hand such errors to the fatal report; unhandled they end the program.
        EXPECT_DEATH(([&]() noexcept { (void)build_checkpoint_table(heights, ids); })(), message)
            << name;
    }
}

}  // namespace
}  // namespace vorlen
