/*
 * Checks how the pending transactions are kept in mempool.json and mempool-times.txt, and how the
 * times are read back. save_mempool writes the pool first and the times after it, each by way of a
 * temporary. A failure on the first file fails the save and leaves both files as they were; one on
 * the second is dropped. The tests inject such failures with a FileFaultScope and then compare
 * whole files. The last part feeds parse_pool_times good and refused lines and closes with a round
 * trip.
 */
#include "chain/pool_files.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx_json.hpp"
#include "support/chain_fixture.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using test_support::FileFaultScope;
using test_support::read_whole_file;
using test_support::TempFolder;

// The fixed clock lets times lines be compared as literal text.
constexpr std::uint64_t kClock = 1'750'000'000;

// The tag goes into the fee and, lowest byte first, into tx_public. Different tags give different
// transactions, and the same tag gives the same id again, so tests can rebuild a transaction
// instead of keeping it.
Transaction synthetic(std::uint64_t tag) {
    Transaction tx;
    tx.version = 1;
    tx.fee = 1000 + tag;
    for (std::size_t i = 0; i < 8; ++i) tx.tx_public[i] = static_cast<std::uint8_t>(tag >> (8 * i));
    tx.range_proof.assign(16, 0x33);
    return tx;
}

// The first synthetic transaction whose id begins with `byte`.
Transaction with_id_starting(std::uint8_t byte) {
    // The loop has no upper bound. With evenly spread ids about one in 256 begins with a given
    // byte, so it ends quickly.
    for (std::uint64_t tag = 0;; ++tag) {
        Transaction tx = synthetic(tag);
        if (transaction_id(tx)[0] == byte) return tx;
    }
}

struct PoolFolder {
    // The folder must be declared before the chain: the chain is built from its path, and members
    // are destroyed in reverse order, so the folder outlives the chain.
    TempFolder dir;
    Chain chain{dir.path(), Network::Regtest, FileHandle{}, {}};
    PoolFolder() { chain.clock = [] { return kClock; }; }

    std::string file(const char* name) const {
        return std::string(as_string(read_whole_file(dir.path() / name)));
    }
    bool exists(const char* name) const { return std::filesystem::exists(dir.path() / name); }
};

// Builds the expected text of mempool.json: transactions in the order given, commas without
// spaces, no line break at the end.
std::string json_of(const std::vector<Transaction>& txs) {
    std::string text = "[";
    for (std::size_t i = 0; i < txs.size(); ++i) {
        if (i != 0) text += ",";
        json_write_transaction(txs[i], text);
    }
    return text + "]";
}

TEST(PoolFiles, EmptyPoolWritesTwoBytesAndAnEmptyTimesFile) {
    PoolFolder folder;
    // Set by hand, since nothing was added, to show that a good save clears it.
    folder.chain.pool_dirty = true;
    ASSERT_TRUE(folder.chain.save_mempool());
    EXPECT_EQ(folder.file("mempool.json"), "[]");
    EXPECT_TRUE(folder.exists("mempool-times.txt"));
    EXPECT_EQ(folder.file("mempool-times.txt"), "");
    EXPECT_FALSE(folder.chain.pool_dirty);
}

TEST(PoolFiles, TimesLinesAreSortedByIdWhateverThePoolOrder) {
    PoolFolder folder;
    Chain& chain = folder.chain;
    const Transaction late = with_id_starting(0xa0);
    const Transaction early = with_id_starting(0x0a);
    ASSERT_TRUE(chain.add_to_pool(late));
    ASSERT_TRUE(chain.add_to_pool(early));
    chain.pool_times[transaction_id(late)] = 0;

    ASSERT_TRUE(chain.save_mempool());
    // The two files use different orders. The JSON keeps the pool's order, a0 before 0a, while the
    // times are sorted by id, 0a first. The time 0 set by hand shows that each time stays with its
    // id.
    EXPECT_EQ(folder.file("mempool.json"), json_of({late, early}));
    EXPECT_EQ(folder.file("mempool-times.txt"),
              hex_encode(transaction_id(early)) + " 1750000000\n" +
                  hex_encode(transaction_id(late)) + " 0\n");
    EXPECT_TRUE(test_support::temporaries_found(folder.dir.path() / "mempool.json").empty());
    EXPECT_TRUE(test_support::temporaries_found(folder.dir.path() / "mempool-times.txt").empty());
    auto back = json_read_transaction_list(read_whole_file(folder.dir.path() / "mempool.json"));
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(*back, chain.pool);
}

TEST(PoolFiles, SaveWritesTheTimesOfThePendingTransactionsOnly) {
    PoolFolder folder;
    Chain& chain = folder.chain;
    const Transaction kept = synthetic(1);
    const Transaction gone = synthetic(2);
    ASSERT_TRUE(chain.add_to_pool(kept));
    ASSERT_TRUE(chain.add_to_pool(gone));
    ASSERT_TRUE(chain.save_mempool());
    ASSERT_EQ(chain.remove_pool_txs(std::vector{transaction_id(gone)}).size(), 1u);

    ASSERT_TRUE(chain.save_mempool());
    // The save trims pool_times in memory as well as the file, so only the kept id remains in
    // both.
    EXPECT_EQ(chain.pool_times, (PoolTimes{{transaction_id(kept), kClock}}));
    EXPECT_EQ(folder.file("mempool-times.txt"),
              hex_encode(transaction_id(kept)) + " 1750000000\n");
    EXPECT_EQ(folder.file("mempool.json"), json_of({kept}));
}

TEST(PoolFiles, FailureOfThePoolFileKeepsTheOldFilesAndTheDirtyFlag) {
    PoolFolder folder;
    Chain& chain = folder.chain;
    ASSERT_TRUE(chain.add_to_pool(synthetic(1)));
    ASSERT_TRUE(chain.save_mempool());
    const std::string old_json = folder.file("mempool.json");
    const std::string old_times = folder.file("mempool-times.txt");
    // Only temporaries of mempool.json are hit, so the unchanged times file at the end shows that
    // the save stopped before writing it.
    FileFaultScope full(
        FileFault{FileOp::Open, test_support::temporaries_of("mempool.json"), 0, 1000, ENOSPC});
    ASSERT_TRUE(chain.add_to_pool(synthetic(2)));
    const Hash32 stale = transaction_id(synthetic(3));
    // This id is not in the pool, so a good save would trim it. Finding it afterwards shows that
    // the failed save left the times alone.
    chain.pool_times[stale] = 4;

    auto saved = chain.save_mempool();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full_text(), "No space left on device") << "the bare system text";
    EXPECT_TRUE(chain.pool_dirty);
    EXPECT_TRUE(chain.pool_times.contains(stale)) << "times are not trimmed";
    EXPECT_EQ(folder.file("mempool.json"), old_json);
    EXPECT_EQ(folder.file("mempool-times.txt"), old_times);
}

TEST(PoolFiles, FailedFlushOrRenameOfThePoolFileFailsTheSave) {
    // The steps after opening fail in turn, each in a new folder. The old [] survives because the
    // new text reaches the real name only through the rename.
    for (const FileOp op : {FileOp::Write, FileOp::Sync, FileOp::Rename}) {
        PoolFolder folder;
        Chain& chain = folder.chain;
        ASSERT_TRUE(chain.save_mempool());
        ASSERT_TRUE(chain.add_to_pool(synthetic(1)));
        FileFaultScope fault(
            FileFault{op, test_support::temporaries_of("mempool.json"), 0, 1, EIO});
        auto saved = chain.save_mempool();
        ASSERT_FALSE(saved) << static_cast<int>(op);
        EXPECT_EQ(saved.error().full_text(), "Input/output error") << static_cast<int>(op);
        EXPECT_EQ(fault.matches(), 1u) << static_cast<int>(op);
        EXPECT_TRUE(chain.pool_dirty) << static_cast<int>(op);
        EXPECT_EQ(folder.file("mempool.json"), "[]") << static_cast<int>(op);
    }
}

TEST(PoolFiles, FailureOfTheTimesFileIsDropped) {
    PoolFolder folder;
    Chain& chain = folder.chain;
    ASSERT_TRUE(chain.add_to_pool(synthetic(1)));
    ASSERT_TRUE(chain.save_mempool());
    const std::string old_times = folder.file("mempool-times.txt");
    const Transaction added = synthetic(2);
    ASSERT_TRUE(chain.add_to_pool(added));
    {
        FileFaultScope full(FileFault{
            FileOp::Open, test_support::temporaries_of("mempool-times.txt"), 0, 1000, ENOSPC});
        ASSERT_TRUE(chain.save_mempool());
    }
    // A written pool file is enough for a good save: the flag is cleared, while the times file
    // still lacks the line for `added`.
    EXPECT_FALSE(chain.pool_dirty);
    EXPECT_EQ(folder.file("mempool.json"), json_of({synthetic(1), added}));
    EXPECT_EQ(folder.file("mempool-times.txt"), old_times);

    FileFaultScope fault(
        FileFault{FileOp::Sync, test_support::temporaries_of("mempool-times.txt"), 0, 1, EIO});
    // The dirty flag is already clear, yet the save writes both files again, as the one match of
    // the sync fault shows for the times.
    ASSERT_TRUE(chain.save_mempool());
    EXPECT_EQ(fault.matches(), 1u) << "the times file is flushed too";
    EXPECT_EQ(folder.file("mempool-times.txt"), old_times);
}

TEST(PoolFiles, TimesLinesCarryLowerCaseIdAndPlainDecimal) {
    Hash32 id{};
    // Bytes from a0 upwards put a letter into each pair of hex digits, so upper case would show at
    // once.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
    const auto lines = hex_txid_lines(PoolTimes{{id, 0}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], hex_encode(id) + " 0\n");
    EXPECT_EQ(hex_txid_lines(PoolTimes{{id, 18446744073709551615u}})[0],
              hex_encode(id) + " 18446744073709551615\n");
}

// ---- Reading the times file ----

Hash32 filled(std::uint8_t byte) {
    Hash32 id;
    id.fill(byte);
    return id;
}

std::string hex_of(std::uint8_t byte) { return hex_encode(filled(byte)); }

TEST(PoolTimesFile, ReadsGoodLinesAndSkipsTheOthers) {
    const std::string a = hex_of(0xab);
    const std::string b = hex_of(0x01);
    const std::string c = hex_of(0xcd);
    std::string upper = a;
    // toupper needs a value that fits unsigned char, so the char is cast first; a negative one
    // would be undefined behaviour.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::string text;
        PoolTimes expected;
    };
    const PoolTimes just_a{{filled(0xab), 5}};
    // Space around a line is trimmed, U+3000 included, and the later of two lines for one id wins.
    // Text that is not valid UTF-8 gives no entries at all: a bad byte on the second line also
    // discards the good first one.
    std::vector<Case> cases{
        {"upper-case hex", upper + " 5\n", just_a},
        {"spaces around", "   " + a + " 5  \n", just_a},
        {"tab around", "\t" + a + " 5\t\n", just_a},
        {"U+3000 around", "\xe3\x80\x80" + a + " 5\xe3\x80\x80\n", just_a},
        {"plus sign", a + " +5\n", just_a},
        {"leading zeros", a + " 005\n", just_a},
        {"largest time", a + " 18446744073709551615\n", {{filled(0xab), 18446744073709551615u}}},
        {"CR LF endings", a + " 5\r\n" + b + " 6\r\n", {{filled(0xab), 5}, {filled(0x01), 6}}},
        {"last line without LF", a + " 5\n" + b + " 6", {{filled(0xab), 5}, {filled(0x01), 6}}},
        {"two lines for one id", a + " 5\n" + a + " 7\n", {{filled(0xab), 7}}},
        {"empty text", "", {}},
        {"invalid UTF-8 elsewhere", a + " 5\n\xff\n", {}},
        {"overlong UTF-8 elsewhere", a + " 5\n\xc0\xaf\n", {}},
    };
    // Each refused line sits between two good ones, which are still read.
    const std::vector<std::pair<const char*, std::string>> refused{
        {"62 hex digits", c.substr(0, 62) + " 3"},
        {"63 hex digits", c.substr(0, 63) + " 3"},
        {"66 hex digits", c + "cd 3"},
        {"not hex", std::string(64, 'g') + " 3"},
        {"two spaces", c + "  3"},
        {"minus one", c + " -1"},
        {"lone plus", c + " +"},
        {"lone minus", c + " -"},
        {"double plus", c + " ++3"},
        {"empty number", c + " "},
        {"2^64", c + " 18446744073709551616"},
        {"far too large", c + " 99999999999999999999999"},
        {"no space", c + "3"},
        {"tab instead of space", c + "\t3"},
        {"letter after the number", c + " 3x"},
        {"second number", c + " 3 4"},
        {"blank line", ""},
    };
    // A refused line must neither end the read nor add an entry, so the id in `c` never appears in
    // the result. 2^64 is refused and not wrapped to 0.
    for (const auto& [name, line] : refused) {
        cases.push_back({name, a + " 5\n" + line + "\n" + b + " 6\n",
                         {{filled(0xab), 5}, {filled(0x01), 6}}});
    }
    for (const auto& [name, text, expected] : cases) {
        EXPECT_EQ(parse_pool_times(text), expected) << name;
    }
}

TEST(PoolTimesFile, SavedTimesReadBack) {
    PoolFolder folder;
    Chain& chain = folder.chain;
    for (std::uint64_t tag = 0; tag < 5; ++tag) ASSERT_TRUE(chain.add_to_pool(synthetic(tag)));
    // 0 and 2^64 - 1 are the ends of the range a time can take, and both must survive the round
    // trip beside ordinary clock times.
    chain.pool_times[transaction_id(synthetic(2))] = 0;
    chain.pool_times[transaction_id(synthetic(3))] = 18446744073709551615u;
    ASSERT_TRUE(chain.save_mempool());
    EXPECT_EQ(parse_pool_times(folder.file("mempool-times.txt")), chain.pool_times);
}

}  // namespace
}  // namespace vorlen
