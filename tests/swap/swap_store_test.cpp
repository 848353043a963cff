/*
 * Exercises the sealed file that keeps a wallet's swaps: where it lies, how it is opened, saved,
 * reloaded and searched, and what is left when one of these fails. A save reads the file again
 * before replacing it, so a list held in memory may be out of date without losing swaps; the tests
 * with a foreign file and with two threads rest on this. New bytes go through a temporary file
 * first, and the failure tests look for leftovers. The fixture gives each test its own folder and
 * one set of keys.
 */
#include "swap/swap_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "support/swap_samples.hpp"
#include "wallet/sealed_file.hpp"

namespace vorlen::swap {
namespace {

using test_support::read_whole_file;
using test_support::TempFolder;
using test_support::write_whole_file;

// The same fill byte gives the same keys again and another one gives other keys, so keys_of(7) and
// keys_of(8) serve as two different wallets.
WalletKeys keys_of(std::uint8_t fill) {
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(fill);
    return keys_from_seed_entropy(entropy);
}

using test_support::sample_swap;

std::vector<std::string> ids_of(const std::vector<Swap>& swaps) {
    std::vector<std::string> ids;
    for (const Swap& swap : swaps) ids.push_back(swap.id);
    return ids;
}

template <class T>
std::string error_text(const Result<T>& result) {
    return result ? "ok" : result.error().full_text();
}

class SwapStoreTest : public ::testing::Test {
protected:
    // path_ is built from folder_, and members are initialised in the order of their declaration,
    // so folder_ has to stay above it. GoogleTest makes a new fixture object for each test, so
    // tests share no file.
    TempFolder folder_;
    WalletKeys keys_ = keys_of(7);
    std::filesystem::path path_ = folder_.path() / "wallet.swaps";

    SwapStore open() {
        auto store = swap_store_open(path_, keys_);
        // The ASSERT macros return without a value and don't compile in a function that returns a
        // store. An exception fails the test as well and carries the error's text.
        if (!store) throw std::runtime_error(store.error().full_text());
        return std::move(*store);
    }
    std::string p() const { return path_.string(); }
};

TEST(SwapStorePath, ReplacesTheWalletFilesExtension) {
    struct Case {
        const char* wallet;
        const char* swaps;
    };
    // Only the extension of the last path part is replaced: the dot in the folder b.c is left
    // alone, and the leading dot of .wallet starts a name, not an extension.
    for (const auto& c : {Case{"wallet", "wallet.swaps"}, Case{"wallet.json", "wallet.swaps"},
                          Case{".wallet", ".wallet.swaps"},
                          Case{"/a/b.c/wallet.json", "/a/b.c/wallet.swaps"}}) {
        EXPECT_EQ(swap_store_path(c.wallet), c.swaps) << c.wallet;
    }
}

// A wallet file under any name that meets the swaps file's names is never written by a save: the
// save goes to a new temporary file, or the store is refused.
TEST(SwapStoreBesideTheWallet, AWalletNamedLikeTheSwapsFilesIsNeverWritten) {
    const WalletKeys keys = keys_of(9);
    struct Case {
        const char* wallet;
        bool refused;
    };
    // The swaps file takes the wallet's name with .swaps as extension. For w.swaps that is the
    // wallet itself, hence the refusal. w.swaps-tmp leads to w.swaps, where a temporary file named
    // by simply adding -tmp would land on the wallet.
    for (const auto& c : {Case{"w.swaps-tmp", false}, Case{"w.swaps", true}, Case{"swaps", false},
                          Case{"w.swaps.swaps-tmp", false}, Case{"w.json", false},
                          Case{"w.swaps-tmp-tmp", false}}) {
        TempFolder folder;
        const std::filesystem::path wallet = folder.path() / c.wallet;
        const std::string text = "the wallet's own bytes";
        const Bytes content(text.begin(), text.end());
        write_whole_file(wallet, content);
        auto store = swap_store_open_for_wallet(wallet, keys);
        if (c.refused) {
            EXPECT_EQ(error_text(store),
                      "the swaps file " + wallet.string() +
                          " would be the wallet file itself; give the wallet file another name")
                << c.wallet;
            // Nor can a store opened on that path without naming the wallet be made to write it.
            auto plain = swap_store_open(wallet, keys);
            // This call isn't told which file is the wallet, so it is the content that stops it:
            // the plain text is no sealed list of swaps.
            EXPECT_FALSE(plain) << c.wallet;
        } else {
            ASSERT_TRUE(store) << c.wallet << ": " << error_text(store);
            // The first save creates the swaps file and the second replaces an existing one, so
            // both ways of writing are tried beside the wallet.
            ASSERT_TRUE(swap_store_save(*store, sample_swap("0123456789abcdef"))) << c.wallet;
            ASSERT_TRUE(swap_store_save(*store, sample_swap("fedcba9876543210"))) << c.wallet;
            auto reread = swap_store_load(store->path, store->key.span());
            ASSERT_TRUE(reread) << c.wallet;
            EXPECT_EQ(reread->size(), 2u) << c.wallet;
        }
        EXPECT_EQ(read_whole_file(wallet), content) << c.wallet;
        // A store that knows its wallet refuses to save over it, however it was set up.
        SwapStore forced;
        forced.path = wallet;
        forced.wallet_file = wallet;
        forced.key = swap_store_key(keys);
        EXPECT_FALSE(swap_store_save(forced, sample_swap("0123456789abcdef"))) << c.wallet;
        EXPECT_EQ(read_whole_file(wallet), content) << c.wallet;
    }
}

TEST_F(SwapStoreTest, NoFileIsAnEmptyStoreAndTheFirstSaveMakesAPrivateSealedFile) {
    SwapStore store = open();
    EXPECT_TRUE(store.swaps.empty());
    EXPECT_FALSE(std::filesystem::exists(path_));

    const Swap swap = sample_swap("0123456789abcdef");
    ASSERT_TRUE(swap_store_save(store, swap));
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // st_mode also holds the file type, which the mask removes. 0600 leaves reading and writing to
    // the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const SecretText plaintext = swaps_to_json(std::span<const Swap>(&swap, 1));
    // Sealing adds 28 bytes to the text, so a change to the sealed layout shows up here.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), plaintext.size() + 28);
    EXPECT_EQ(plaintext.view().front(), '[');

    auto loaded = swap_store_load(path_, swap_store_key(keys_).span());
    ASSERT_TRUE(loaded) << error_text(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0], swap);
    // A save also updates the store's own list, which then equals what a fresh load gives.
    EXPECT_EQ(store.swaps, *loaded);
}

TEST_F(SwapStoreTest, TwoSavesOfOneListGiveDifferentBytesThatBothLoad) {
    SwapStore store = open();
    const Swap swap = sample_swap("0123456789abcdef");
    ASSERT_TRUE(swap_store_save(store, swap));
    const Bytes first = read_whole_file(path_);
    ASSERT_TRUE(swap_store_save(store, swap));
    const Bytes second = read_whole_file(path_);
    // Sealing the same list twice has to give different bytes of the same length. So unequal files
    // don't mean that the swaps changed; only loading them tells.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), second.size());
    for (const Bytes& bytes : {first, second}) {
        write_whole_file(path_, bytes);
        auto loaded = swap_store_load(path_, swap_store_key(keys_).span());
        ASSERT_TRUE(loaded) << error_text(loaded);
        EXPECT_EQ(ids_of(*loaded), std::vector<std::string>{swap.id});
    }
}

TEST_F(SwapStoreTest, ShortDamagedForeignAndEmptyFilesAreRefused) {
    SwapStore store = open();
    ASSERT_TRUE(swap_store_save(store, sample_swap("0123abcd")));
    const Bytes good = read_whole_file(path_);
    Bytes flipped = good;
    flipped[good.size() / 2] ^= 1;
    const WipedBytes key = swap_store_key(keys_);
    // Sealed with the right key and kSwapsAd, this file opens correctly and fails only in the JSON
    // reader, which gets an empty text.
    auto empty = seal_bytes({}, key.span(), kSwapsAd);
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 28u);

    struct Case {
        const char* name;
        Bytes bytes;
        WalletKeys keys;
        std::string expected_start;
    };
    // A wrong key and a changed byte give the same message, which therefore names both causes. Of
    // the two short files, the one of 12 bytes is called damaged outright, while the one of 20
    // bytes gets the message of a failed opening.
    const std::vector<Case> cases = {
        {"12 bytes", Bytes(12, 0x55), keys_, p() + " is damaged"},
        {"20 bytes", Bytes(20, 0x55), keys_, p() + " belongs to another wallet or is damaged"},
        {"28 bytes sealing nothing", *empty, keys_,
         p() + " is damaged: unexpected end of input"},
        {"another wallet's keys", good, keys_of(8), p() + " belongs to another wallet or is damaged"},
        {"one changed byte", flipped, keys_, p() + " belongs to another wallet or is damaged"},
    };
    for (const Case& c : cases) {
        write_whole_file(path_, c.bytes);
        auto opened = swap_store_open(path_, c.keys);
        ASSERT_FALSE(opened) << c.name;
        const std::string text = opened.error().full_text();
        EXPECT_TRUE(text.starts_with(c.expected_start)) << c.name << ": " << text;
        // Texts ending in "is damaged" are complete and compared whole. The one from the JSON
        // reader goes on after the expected start, so only that start is checked.
        if (c.expected_start.ends_with("is damaged")) {
            EXPECT_EQ(text, c.expected_start) << c.name;
        }
    }
}

TEST_F(SwapStoreTest, AnUnreadablePathIsAReadingErrorAndNeverReplaced) {
    struct Case {
        const char* name;
        void (*make)(const std::filesystem::path&);
        std::string error;
    };
    // The link's target is its own name in the same folder, so following it leads back to itself
    // and gives ELOOP. Opening a FIFO for reading normally waits for a writer, and /dev/zero has
    // no end, so a store that simply read them could hang this test.
    const Case cases[] = {
        {"a symbolic-link loop",
         [](const std::filesystem::path& at) { std::filesystem::create_symlink(at.filename(), at); },
         "reading " + p() + ": " + std::generic_category().message(ELOOP)},
        {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); },
         p() + " is not a file"},
        {"a FIFO", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         p() + " is not a file"},
        {"a link to /dev/zero",
         [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); },
         p() + " is not a file"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(path_);
        c.make(path_);
        // symlink_status() describes the link itself; status() would follow it to /dev/zero or
        // fail on the loop. The kind is kept to show later that the save left the path as it was.
        const auto kind = std::filesystem::symlink_status(path_).type();

        auto opened = swap_store_open(path_, keys_);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().full_text(), c.error) << c.name;

        // Opening has failed, so the store is put together by hand with one swap in memory. The
        // failed save must give the same error as opening and leave that list alone.
        SwapStore store{path_, {sample_swap("ffff0000")}, swap_store_key(keys_)};
        auto saved = swap_store_save(store, sample_swap("0123abcd"));
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().full_text(), c.error) << c.name;
        EXPECT_EQ(ids_of(store.swaps), std::vector<std::string>{"ffff0000"}) << c.name;
        EXPECT_EQ(std::filesystem::symlink_status(path_).type(), kind) << c.name;
        EXPECT_TRUE(test_support::temporaries_found(path_).empty()) << c.name;
        // A folder would keep its kind even if a file had been written into it, so it also has to
        // be empty.
        if (kind == std::filesystem::file_type::directory) {
            EXPECT_TRUE(std::filesystem::is_empty(path_)) << c.name;
        }
    }
}

TEST_F(SwapStoreTest, ASaveAfterTheFileBecameForeignStopsAtTheLoadsErrorAndWritesNothing) {
    SwapStore store = open();
    ASSERT_TRUE(swap_store_save(store, sample_swap("0123abcd")));

    SwapStore other = swap_store_open(folder_.path() / "other.swaps", keys_of(8)).value();
    ASSERT_TRUE(swap_store_save(other, sample_swap("99999999")));
    const Bytes foreign = read_whole_file(other.path);
    // The other wallet's file is whole and correctly sealed, so nothing but the keys gives it
    // away.
    write_whole_file(path_, foreign);

    // If the save wrote its list from memory without reading first, the other wallet's swaps would
    // be lost here.
    auto saved = swap_store_save(store, sample_swap("4567abcd"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full_text(), p() + " belongs to another wallet or is damaged");
    EXPECT_EQ(read_whole_file(path_), foreign);
    EXPECT_EQ(ids_of(store.swaps), std::vector<std::string>{"0123abcd"});
    auto reload = swap_store_reload(store);
    EXPECT_FALSE(reload);
    EXPECT_EQ(ids_of(store.swaps), std::vector<std::string>{"0123abcd"});
}

TEST_F(SwapStoreTest, ASameIdIsReplacedOnlyWithTheSameKeyHalves) {
    SwapStore store = open();
    for (const char* id : {"0123abcdef", "1111", "2222"}) ASSERT_TRUE(swap_store_save(store, sample_swap(id)));

    // With the same id and the same key halves this counts as an update: the swap is replaced
    // where it stands and stays first in the list.
    Swap changed = sample_swap("0123abcdef");
    changed.state = SwapState::WaitLock;
    changed.log(5, "the contract is deployed");
    ASSERT_TRUE(swap_store_save(store, changed));
    auto loaded = swap_store_load(path_, store.key.span()).value();
    EXPECT_EQ(ids_of(loaded), (std::vector<std::string>{"0123abcdef", "1111", "2222"}));
    EXPECT_EQ(loaded[0], changed);

    const Bytes before = read_whole_file(path_);
    // '5' is passed on as the sample's halves; for '1' the view is then set to 64 nines. Both are
    // refused although the id matches. The message shows the first eight characters of the id,
    // 0123abcd out of 0123abcdef.
    for (const char halves : {'5', '1'}) {
        Swap foreign = sample_swap("0123abcdef", halves);
        if (halves == '1') foreign.view = WipedString(std::string(64, '9'));
        auto saved = swap_store_save(store, foreign);
        ASSERT_FALSE(saved) << halves;
        EXPECT_EQ(saved.error().full_text(),
                  "a swap with the same id (0123abcd) is already kept in this wallet, so this one "
                  "is not taken: an offer can never replace a swap you have. Ask for a new offer.");
        // As each sealing gives new bytes, equal bytes prove that nothing was written, not even
        // the same list again.
        EXPECT_EQ(read_whole_file(path_), before);
        EXPECT_EQ(store.swaps[0], changed);
    }
}

TEST_F(SwapStoreTest, TwoThreadsSavingNewSwapsKeepEachOthers) {
    std::latch start(2);
    auto saver = [&](char prefix) {
        SwapStore store = swap_store_open(path_, keys_).value();
        // Both threads open the store before either saves, so each starts with an empty list in
        // memory. To end with 50 swaps, a save has to take in what the file holds, and the other
        // thread must not write between that reading and its own write.
        start.arrive_and_wait();
        for (int i = 0; i < 25; ++i) {
            auto saved = swap_store_save(store, sample_swap(fmt::format("{}{:07d}", prefix, i)));
            EXPECT_TRUE(saved) << error_text(saved);
        }
    };
    std::thread a(saver, 'a');
    std::thread b(saver, 'b');
    a.join();
    b.join();
    auto loaded = swap_store_load(path_, swap_store_key(keys_).span());
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(loaded->size(), 50u);
    for (char prefix : {'a', 'b'})
        for (int i = 0; i < 25; ++i)
            EXPECT_NE(std::find(ids_of(*loaded).begin(), ids_of(*loaded).end(),
                                fmt::format("{}{:07d}", prefix, i)),
                      ids_of(*loaded).end());
}

TEST_F(SwapStoreTest, FindNeedsFourCharactersAndOneMatchByteForByte) {
    SwapStore store = open();
    for (const char* id : {"0123abcd", "0123ef01", "4567abcd"})
        ASSERT_TRUE(swap_store_save(store, sample_swap(id)));
    struct Case {
        const char* text;
        const char* expected;  // the found id, or the error
    };
    // The length is judged before the match: 456 fits a single swap and is still refused. 0123
    // begins two ids and 0123e only one. 4567ABCD fails on upper case, and 4567abcd0 is longer
    // than the id it begins like.
    for (const auto& c : {Case{"abc", "give at least the first 4 characters of the swap's id"},
                          Case{"456", "give at least the first 4 characters of the swap's id"},
                          Case{"0123", "more than one swap starts with 0123: give more of its id"},
                          Case{"4567ABCD", "no swap 4567ABCD"},
                          Case{"4567abcd0", "no swap 4567abcd0"},
                          Case{"4567", "4567abcd"},
                          Case{"0123e", "0123ef01"},
                          Case{"0123abcd", "0123abcd"}}) {
        auto found = swap_store_find(store, c.text);
        EXPECT_EQ(found ? (*found)->id : found.error().full_text(), c.expected) << c.text;
    }
}

TEST_F(SwapStoreTest, AFailedWriteKeepsTheOldFile) {
    SwapStore store = open();
    ASSERT_TRUE(swap_store_save(store, sample_swap("0123abcd")));
    const Bytes before = read_whole_file(path_);

    // The fault is limited to writes on the temporary file's names, so the save still reads the
    // old file and fails only when it writes the new one.
    set_file_fault(FileFault{.op = FileOp::Write,
                             .file_name = test_support::temporaries_of(path_.filename().string()),
                             .error = ENOSPC});
    auto saved = swap_store_save(store, sample_swap("4567abcd"));
    // Cleared before the next ASSERT, which would leave the test at once and carry the fault into
    // later tests.
    set_file_fault(std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full_text(), "writing " + p() + ": No space left on device");
    EXPECT_EQ(read_whole_file(path_), before);
    EXPECT_TRUE(test_support::temporaries_found(path_).empty());
    EXPECT_EQ(ids_of(swap_store_load(path_, store.key.span()).value()),
              std::vector<std::string>{"0123abcd"});
    // Unlike after a failed read, the store's list now holds the new swap although the file
    // doesn't. Whether a swap is on disk is told by the result of the save, not by store.swaps.
    EXPECT_EQ(ids_of(store.swaps), (std::vector<std::string>{"0123abcd", "4567abcd"}));
}

}  // namespace
}  // namespace vorlen::swap
