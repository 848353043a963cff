/*
 * Checks the store of payments and notes kept in a sealed file beside the wallet. A fixture gives
 * each test its own folder and fixed keys; a test loads a store, changes it through the add, note
 * and remove calls, and often loads the file a second time, so that the disk is compared and not
 * the store's memory. Other tests put raw or sealed bytes in place and expect a refusal that
 * leaves the file as it was. The later ones use injected file faults, a held lock or a second
 * store to show that a change which could not be written stays in `data` and goes out with the
 * next save that succeeds.
 */
#include "wallet/records.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <sys/file.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>

#include "support/alloc_counter.hpp"
#include "support/test_files.hpp"
#include "support/wallet_chain_fixture.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "wallet/amount.hpp"
#include "wallet/wallet.hpp"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

using RowId = std::array<std::uint8_t, 32>;

// One byte repeated 32 times; notes and payments are filed under its hex form, so row(1) becomes
// "01" written 32 times.
RowId row(std::uint8_t fill) {
    RowId id;
    id.fill(fill);
    return id;
}

WalletKeys seed_keys(std::uint8_t fill) {
    std::array<std::uint8_t, kSeedBytes> entropy;
    entropy.fill(fill);
    return keys_from_seed_entropy(entropy);
}

// The transaction id is the same for each payment made here, so tests tell them apart by row id
// and amount, or set a `txid` of their own.
Payment payment(std::uint8_t id_fill, std::uint64_t amount) {
    return Payment{.txid = hex_encode(row(0xee)),
                   .id = hex_encode(row(id_fill)),
                   .to = "V-recipient",
                   .amount = amount,
                   .fee = 10000,
                   .time = 1700000000};
}

// Turns a result into text, so that a failed comparison with "ok" prints the error message itself.
std::string text_of(const Result<void>& r) { return r ? "ok" : r.error().full_text(); }

class Records : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlen-records-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string, and `pattern`
        // holds the real folder name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        path_ = folder_ / "wallet.records";
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw on a file system error, so a failed
        // clean-up cannot hide the result of the test.
        fs::remove_all(folder_, ignored);
    }

    // Writes straight into the file, without a rename. The stream is a temporary, so it is closed
    // and its bytes are written out before the function returns.
    static void put(const fs::path& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A rewrite goes through a rename, so a new inode tells that the file was written.
    static ino_t inode_of(const fs::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return 0;
        return info.st_ino;
    }
    // A file holding `body` sealed the way the program seals it, with the keys of `keys_`.
    void put_sealed(std::string_view body) {
        // The file is laid out as nonce, then ciphertext, then tag, which is why its size is the
        // sum of the three.
        const WipedBytes key = records_key(keys_);
        std::string file(
            kRecordsNonceBytes + body.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
        auto* out = reinterpret_cast<unsigned char*>(file.data());
        randombytes_buf(out, kRecordsNonceBytes);
        unsigned long long length = 0;
        // The nonce is read from the start of the same buffer, so it has to be filled in before
        // this call. The additional data is not stored in the file but is covered by the tag: a
        // reader using another value could not open it.
        crypto_aead_chacha20poly1305_ietf_encrypt(
            out + kRecordsNonceBytes, &length, reinterpret_cast<const unsigned char*>(body.data()),
            body.size(), as_bytes(kRecordsAd).data(), kRecordsAd.size(), nullptr, out, key.data());
        put(path_, file);
    }
    RecordsStore fresh_store() {
        auto store = records_load(path_, keys_);
        EXPECT_TRUE(store) << store.error().full_text();
        // After a failed load an empty store is returned, so the test goes on and reports the
        // failure instead of reading a value that is not there.
        return store ? std::move(*store) : RecordsStore{};
    }
    // Goes through a new load and leaves the store under test alone, so the result shows what the
    // file holds.
    RecordsData reload() {
        auto store = records_load(path_, keys_);
        EXPECT_TRUE(store) << store.error().full_text();
        return store ? store->data : RecordsData{};
    }

    WalletKeys keys_ = seed_keys(0x11);
    fs::path folder_, path_;
};

TEST(RecordsPath, ReplacesTheLastExtension) {
    struct Case {
        const char* wallet;
        const char* records;
    };
    // Only the extension of the last path part is replaced. The dot in "dir.d" belongs to a
    // folder, and the leading dot of ".hidden" starts a name, so both of those paths get
    // ".records" added.
    for (auto [wallet, records] : std::initializer_list<Case>{
             {"wallet.json", "wallet.records"},
             {"wallet", "wallet.records"},
             {"my.wallet.json", "my.wallet.records"},
             {"dir.d/wallet", "dir.d/wallet.records"},
             {".hidden", ".hidden.records"},
         }) {
        EXPECT_EQ(records_path(wallet).string(), records) << wallet;
    }
}

TEST(RecordsBody, WritesCompactInOrderWithNotesByKey) {
    RecordsData data;
    // The amount is 2^64 - 1, the largest a std::uint64_t holds. A double could not carry it
    // exactly, so the digits show that it is written as an integer.
    data.payments.push_back(Payment{.txid = "t",
                                    .id = "i",
                                    .to = "a\"b",
                                    .amount = 18446744073709551615u,
                                    .fee = 0,
                                    .time = 7});
    // Inserted as "bb" then "aa" and expected the other way round, since the notes are written in
    // key order.
    data.notes["bb"] = "second";
    data.notes["aa"] = "first\n";
    EXPECT_EQ(write_records_body(data).view(),
              "{\"payments\":[{\"txid\":\"t\",\"id\":\"i\",\"to\":\"a\\\"b\",\"amount\":"
              "18446744073709551615,\"fee\":0,\"time\":7}],\"notes\":{\"aa\":\"first\\u000a\","
              "\"bb\":\"second\"}}");
    // Both keys are written even when empty, because the reader refuses a body that lacks either
    // of them.
    EXPECT_EQ(write_records_body(RecordsData{}).view(), "{\"payments\":[],\"notes\":{}}");
}

TEST_F(Records, MissingFileLoadsEmptyAndIsNotCreated) {
    auto store = records_load(path_, keys_);
    ASSERT_TRUE(store) << store.error().full_text();
    EXPECT_EQ(store->data, RecordsData{});
    // A missing file is not a failed load: the store may write, and its first change creates the
    // file.
    EXPECT_TRUE(store->writable);
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Records, RefusesShortForeignAndDamagedFiles) {
    const std::string p = path_.string();
    // One byte more than the 12-byte nonce. Up to 12 bytes the file is called damaged outright;
    // from 13 on it gets the answer of a failed decryption, which cannot tell a foreign key from
    // damaged bytes.
    std::string random13(13, '\0');
    randombytes_buf(random13.data(), random13.size());
    std::string other_wallet;
    {
        RecordsStore other = records_store_after_failed_load(path_, seed_keys(0x22));
        // This kind of store starts out refusing to write. Setting the flag lets it seal a file
        // with the other wallet's keys at the very path that `keys_` will read.
        other.writable = true;
        other.data.notes["x"] = "y";
        ASSERT_EQ(text_of(records_save(other)), "ok");
        other_wallet = get(path_);
    }
    struct Case {
        const char* name;
        std::string file;
        std::string want;
    };
    for (const auto& [name, file, want] : std::initializer_list<Case>{
             {"0 bytes", "", p + " is damaged"},
             {"12 bytes", std::string(12, 'n'), p + " is damaged"},
             {"13 random bytes", random13, p + " belongs to another wallet or is damaged"},
             {"another wallet's key", other_wallet, p + " belongs to another wallet or is damaged"},
         }) {
        put(path_, file);
        auto store = records_load(path_, keys_);
        ASSERT_FALSE(store) << name;
        EXPECT_EQ(store.error().full_text(), want) << name;
        EXPECT_EQ(get(path_), file) << name;
    }
}

TEST_F(Records, RefusesBadBodiesWithTheReadersMessage) {
    const std::string pay = R"({"txid":"t","id":"i","to":"a","amount":1,"fee":2,"time":3})";
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    // The positions count from 1 and point at the start of what is wrong. The body before the NUL
    // is 26 characters long, so the NUL is at column 27. In "payment without fee" the list opens
    // at column 13 and the payment at 14. A second "payments" key begins at 16, after 14
    // characters and a comma. The time 18446744073709551616 is 2^64, one more than a u64 holds.
    for (const auto& [name, body, message] : std::initializer_list<Case>{
             {"not JSON", "{\"payments\":[", "at line 1"},
             {"trailing bytes", R"({"payments":[],"notes":{}} x)", "at line 1"},
             {"a NUL tail", std::string(R"({"payments":[],"notes":{}})") + std::string("\0x", 2),
              "syntax error: unexpected NUL byte at line 1 column 27"},
             {"an array", "[]", "invalid type: array, expected a records body at line 1 column 1"},
             {"notes missing", R"({"payments":[]})", "missing field `notes` at line 1 column 1"},
             {"payments missing", R"({"notes":{}})", "missing field `payments`"},
             {"payment without fee",
              R"({"payments":[{"txid":"t","id":"i","to":"a","amount":1,)"
              R"("time":3}],"notes":{}})",
              "missing field `fee` at line 1 column 14"},
             {"amount -1",
              R"({"payments":[{"txid":"t","id":"i","to":"a","amount":-1,"fee":2,)"
              R"("time":3}],"notes":{}})",
              "field `amount`: invalid value: -1, expected u64"},
             {"amount 1.5",
              R"({"payments":[{"txid":"t","id":"i","to":"a","amount":1.5,"fee":2,)"
              R"("time":3}],"notes":{}})",
              "field `amount`: invalid value: 1.5, expected u64"},
             {"time 2^64",
              R"({"payments":[{"txid":"t","id":"i","to":"a","amount":1,"fee":2,)"
              R"("time":18446744073709551616}],"notes":{}})",
              "field `time`: invalid value: 18446744073709551616, expected u64"},
             {"fee a string",
              R"({"payments":[{"txid":"t","id":"i","to":"a","amount":1,"fee":"2",)"
              R"("time":3}],"notes":{}})",
              "field `fee`: invalid type: string, expected u64"},
             {"txid a number",
              R"({"payments":[{"txid":5,"id":"i","to":"a","amount":1,"fee":2,)"
              R"("time":3}],"notes":{}})",
              "field `txid`: invalid type: integer, expected a string"},
             {"repeated key in a payment",
              R"({"payments":[{"txid":"t","id":"i","id":"j","to":"a","amount":1,"fee":2,)"
              R"("time":3}],"notes":{}})",
              "duplicate field `id`"},
             {"payments twice", R"({"payments":[],"payments":[],"notes":{}})",
              "duplicate field `payments` at line 1 column 16"},
             {"notes twice", R"({"payments":[],"notes":{},"notes":{}})", "duplicate field `notes`"},
             {"a note id twice", R"({"payments":[],"notes":{"aa":"x","aa":"y"}})",
              "duplicate note id at line 1 column 34"},
             {"a note not a string", R"({"payments":[],"notes":{"aa":1}})",
              "invalid type: integer, expected a note text"},
             {"payments an object", R"({"payments":{},"notes":{}})",
              "invalid type: object, expected a list of payments"},
             {"a payment an array", "{\"payments\":[[]," + pay + "],\"notes\":{}}",
              "invalid type: array, expected a payment"},
         }) {
        // Sealing with the right key gets the body past decryption, so that the refusal can only
        // come from reading the body.
        put_sealed(body);
        auto store = records_load(path_, keys_);
        ASSERT_FALSE(store) << name;
        const std::string text = store.error().full_text();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(text.rfind(path_.string() + " is damaged: ", 0), 0u) << name << ": " << text;
        EXPECT_NE(text.find(message), std::string::npos) << name << ": " << text;
    }
}

TEST_F(Records, IgnoresUnknownKeys) {
    // Unknown keys stand in the body and in a payment, before and after the known ones, and one
    // holds a nested list that has to be skipped whole. The space after the closing brace is
    // accepted, unlike the "x" in the test above.
    put_sealed(R"({"version":[1,{"x":null}],"payments":[{"memo":"m","txid":"t","id":"i","to":"a",)"
               R"("amount":1,"fee":2,"time":3,"extra":{}}],"notes":{"aa":"x"},"z":true} )");
    const RecordsData data = reload();
    ASSERT_EQ(data.payments.size(), 1u);
    EXPECT_EQ(data.payments[0],
              (Payment{.txid = "t", .id = "i", .to = "a", .amount = 1, .fee = 2, .time = 3}));
    EXPECT_EQ(data.notes.at("aa"), "x");
}

// Nothing is read from what is not a regular file of a size the program could have written, and
// the file is left as it is.
TEST_F(Records, RefusesWhatIsNotABoundedRegularFileBeforeReadingIt) {
    const std::string p = path_.string();
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        std::string want;
    };
    // Each kind would harm a plain read: opening a FIFO can wait for a writer without end, and
    // /dev/zero never comes to an end. The large file is made by resizing, so the test does not
    // have to write out its contents.
    for (const auto& [name, make, want] : std::initializer_list<Case>{
             {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
              p + " is not a file"},
             {"a link to /dev/zero",
              [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
              p + " is not a file"},
             {"a folder", [](const fs::path& path) { fs::create_directory(path); },
              p + " is not a file"},
             {"one byte over the bound",
              [](const fs::path& path) {
                  put(path, "");
                  fs::resize_file(path, kMaxRecordsFileBytes + 1);
              },
              p + " is larger than " + std::to_string(kMaxRecordsFileBytes) + " bytes"},
         }) {
        fs::remove(path_);
        make(path_);
        // symlink_status looks at the link and not at its target. A save that renamed a new file
        // over the path would turn the link, FIFO or folder into a regular file and show up here.
        const auto type = fs::symlink_status(path_).type();
        test_support::AllocationScope scope;
        auto store = records_load(path_, keys_);
        // Loading the contents, or reserving a buffer of the file's size, would go over this
        // limit, so a small count shows that the refusal came first.
        EXPECT_LE(scope.bytes(), 4096u) << name;
        ASSERT_FALSE(store) << name;
        EXPECT_EQ(store.error().full_text(), want) << name;
        RecordsStore failed = records_store_after_failed_load(path_, keys_);
        // The refusal must hold for changes too: a store made after the failed load reports an
        // error and leaves the path as it is.
        EXPECT_NE(text_of(records_set_note(failed, row(1), "kept")), "ok") << name;
        EXPECT_EQ(fs::symlink_status(path_).type(), type) << name;
    }
    fs::remove(path_);
}

TEST_F(Records, PathThroughARegularFileIsAReadError) {
    put(folder_ / "wallet.json", "{}");
    // A regular file stands where a folder is needed. This must not be taken for a missing file,
    // which would load as an empty and writable store.
    const fs::path inside = folder_ / "wallet.json" / "x.records";
    auto store = records_load(inside, keys_);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().full_text(), "reading " + inside.string() + ": Not a directory");
}

TEST_F(Records, SavesWithFreshNonces) {
    RecordsStore store = fresh_store();
    store.data.payments.push_back(payment(1, 5));
    store.data.notes[hex_encode(row(1))] = "rent";
    ASSERT_EQ(text_of(records_save(store)), "ok");
    const std::string first = get(path_);
    EXPECT_EQ(reload(), store.data);
    // Saves the same data again. The length stays equal, yet the bytes must differ through the new
    // nonce: with one key, two different texts under the same nonce would reveal how they differ.
    ASSERT_EQ(text_of(records_save(store)), "ok");
    const std::string second = get(path_);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), second.size());
    EXPECT_EQ(reload(), store.data);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Records, NotesAreTrimmedAndCutToTwoHundredScalarValues) {
    RecordsStore store = fresh_store();
    std::string long_note = " \t";
    // The letters alternate between two bytes and one, so 200 of them take 100 * 2 + 100 * 1 = 300
    // bytes; a limit counted in bytes would cut too early. The blanks in front must go before the
    // count, or two letters would be missing at the end.
    for (int i = 0; i < 250; ++i) long_note += (i % 2 == 0) ? "\xc3\xa9" : "x";  // é, x, é, ...
    std::string want;
    for (int i = 0; i < 200; ++i) want += (i % 2 == 0) ? "\xc3\xa9" : "x";
    ASSERT_EQ(text_of(records_set_note(store, row(1), long_note)), "ok");
    EXPECT_EQ(records_note(store, row(1)), want);
    EXPECT_EQ(want.size(), 300u);
    EXPECT_EQ(reload().notes.at(hex_encode(row(1))), want);

    // The first three bytes are U+3000, the ideographic space, so trimming has to know more than
    // ASCII blanks.
    ASSERT_EQ(text_of(records_set_note(store, row(2), "\xe3\x80\x80  paid  \n")), "ok");
    EXPECT_EQ(records_note(store, row(2)), "paid");
}

TEST_F(Records, WhiteSpaceRemovesANoteAndNoChangeWritesNothing) {
    RecordsStore store = fresh_store();
    ASSERT_EQ(text_of(records_set_note(store, row(1), "keep")), "ok");
    ASSERT_EQ(text_of(records_set_note(store, row(2), "drop")), "ok");
    // Nothing but white space, again with U+3000 in it; such a text removes the note instead of
    // storing an empty one.
    const std::string blank = "  \xe3\x80\x80\n ";
    ASSERT_EQ(text_of(records_set_note(store, row(2), blank)), "ok");
    EXPECT_EQ(records_note(store, row(2)), std::nullopt);
    EXPECT_EQ(reload().notes.size(), 1u);

    struct Case {
        const char* name;
        RowId id;
        std::string text;
    };
    for (const auto& [name, id, text] : std::initializer_list<Case>{
             {"removing a note that does not exist", row(3), blank},
             {"the text it already has", row(1), "keep"},
             {"the same text once trimmed", row(1), " keep\n"},
         }) {
        // Contents, inode and time are taken together before the call. Even a save of equal data
        // would show, since it seals with a new nonce and replaces the file.
        const std::string bytes = get(path_);
        const ino_t inode = inode_of(path_);
        const auto mtime = fs::last_write_time(path_);
        ASSERT_EQ(text_of(records_set_note(store, id, text)), "ok") << name;
        EXPECT_EQ(get(path_), bytes) << name;
        EXPECT_EQ(inode_of(path_), inode) << name;
        EXPECT_EQ(fs::last_write_time(path_), mtime) << name;
    }
    EXPECT_EQ(records_note(store, row(1)), "keep");
}

TEST_F(Records, RemovingAMissingNoteCreatesNoFile) {
    RecordsStore store = fresh_store();
    // Removing what is not there is a success without a save, so not even an empty records file
    // appears.
    ASSERT_EQ(text_of(records_set_note(store, row(1), " ")), "ok");
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Records, AtMostTenThousandNotes) {
    RecordsStore store = fresh_store();
    // Fills the map directly, which avoids a save for each of the notes. The keys have 64 digits
    // like those of hex_encode, so a RowId can address them.
    for (unsigned i = 0; i < kMaxNotes; ++i) store.data.notes[fmt::format("{:064x}", i)] = "n";
    // A change reads the file afresh, so the notes are in it first.
    ASSERT_EQ(text_of(records_save(store)), "ok");
    const RowId existing{};  // the key of i = 0
    ASSERT_EQ(text_of(records_set_note(store, existing, "changed")), "ok");
    EXPECT_EQ(reload().notes.at(hex_encode(existing)), "changed");
    // The limit applies to a new key only: the note changed just before was accepted with the
    // store already full.
    EXPECT_EQ(text_of(records_set_note(store, row(0xff), "new")), "too many notes");
    EXPECT_EQ(store.data.notes.size(), kMaxNotes);
    EXPECT_EQ(records_note(store, row(0xff)), std::nullopt);
    // Removing is still allowed, and makes room.
    ASSERT_EQ(text_of(records_set_note(store, existing, "")), "ok");
    ASSERT_EQ(text_of(records_set_note(store, row(0xff), "new")), "ok");
}

TEST_F(Records, TheOldestPaymentMakesRoom) {
    auto small = [](std::uint64_t amount) {
        return Payment{.txid = "t", .id = "i", .to = "a", .amount = amount};
    };
    RecordsStore full = fresh_store();
    // The amount doubles as a serial number from 0 up, so the first and last amounts show which
    // payments were dropped.
    for (std::uint64_t i = 0; i < kMaxPayments; ++i) full.data.payments.push_back(small(i));
    // A change reads the file afresh, so the payments are in it first.
    ASSERT_EQ(text_of(records_save(full)), "ok");
    ASSERT_EQ(text_of(records_add_payment(full, small(99999))), "ok");
    ASSERT_EQ(full.data.payments.size(), kMaxPayments);
    // The payment with amount 0 was the oldest and made room for 99999, so the list now begins
    // with 1.
    EXPECT_EQ(full.data.payments.front().amount, 1u);
    EXPECT_EQ(full.data.payments.back().amount, 99999u);

    // A file that somehow holds more keeps its length: each addition drops exactly one.
    for (std::uint64_t i = kMaxPayments; i < kMaxPayments + 3; ++i)
        full.data.payments.push_back(small(i));
    ASSERT_EQ(text_of(records_save(full)), "ok");
    RecordsStore store = fresh_store();
    ASSERT_EQ(store.data.payments.size(), 10003u);
    ASSERT_EQ(text_of(records_add_payment(store, small(77777))), "ok");
    const RecordsData data = reload();
    ASSERT_EQ(data.payments.size(), 10003u);
    EXPECT_EQ(data.payments.front().amount, 2u);
    EXPECT_EQ(data.payments.back().amount, 77777u);
}

TEST_F(Records, FindsTheOldestPaymentOfARow) {
    RecordsStore store = fresh_store();
    ASSERT_EQ(text_of(records_add_payment(store, payment(1, 10))), "ok");
    ASSERT_EQ(text_of(records_add_payment(store, payment(2, 20))), "ok");
    ASSERT_EQ(text_of(records_add_payment(store, payment(1, 30))), "ok");
    struct Case {
        const char* name;
        RowId id;
        std::optional<std::uint64_t> amount;
    };
    // Row 1 was paid 10 first and 30 later; the answer must be 10, so the search runs from the
    // oldest payment.
    for (auto [name, id, amount] :
         std::initializer_list<Case>{{"two payments with the id", row(1), 10},
                                     {"one payment", row(2), 20},
                                     {"no payment", row(3), std::nullopt}}) {
        auto found = records_find_payment(store, id);
        EXPECT_EQ(found.has_value(), amount.has_value()) << name;
        if (found && amount) {
            EXPECT_EQ(found->amount, *amount) << name;
        }
    }
}

TEST_F(Records, NoteTextComesBackExactly) {
    RecordsStore store = fresh_store();
    // Covers what the JSON writer has to escape, namely quote, backslash, line feed and a control
    // character, and a four-byte character. The space after \x01 is needed: a hex escape takes in
    // as many hex digits as follow, so "\x01e" would be one character.
    const std::string note = "a\"b\\c\nd\x01 e \xf0\x9f\x98\x80";
    ASSERT_EQ(text_of(records_set_note(store, row(1), note)), "ok");
    EXPECT_EQ(reload().notes.at(hex_encode(row(1))), note);
}

TEST_F(Records, RefusesANoteThatIsNotUtf8) {
    RecordsStore store = fresh_store();
    ASSERT_EQ(text_of(records_set_note(store, row(1), "before")), "ok");
    const std::string bytes = get(path_);
    for (const std::string& text :
         {std::string("ab\xff"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
        // Tried on a row that has a note and on one that has none: the first must keep its text,
        // the second must not appear.
        EXPECT_EQ(text_of(records_set_note(store, row(1), text)), "a note must be text") << text;
        EXPECT_EQ(text_of(records_set_note(store, row(2), text)), "a note must be text") << text;
    }
    EXPECT_EQ(records_note(store, row(1)), "before");
    EXPECT_EQ(store.data.notes.size(), 1u);
    EXPECT_EQ(get(path_), bytes);
}

TEST_F(Records, AFailedSaveKeepsTheChangeForTheNextSave) {
    RecordsStore store = fresh_store();
    ASSERT_EQ(text_of(records_set_note(store, row(1), "first")), "ok");
    const std::string before = get(path_);
    // Makes writes to the temporary file fail as on a full disk. The fault stays set until it is
    // cleared, so it has to be reset before the save that is meant to succeed.
    set_file_fault(FileFault{.op = FileOp::Write,
                             .file_name = test_support::temporaries_of(path_.filename().string()),
                             .error = ENOSPC});
    EXPECT_EQ(text_of(records_add_payment(store, payment(1, 5))),
              "writing " + path_.string() + ": No space left on device");
    set_file_fault(std::nullopt);
    // The failed save does not undo the change in memory, while the old file stays complete and no
    // temporary is left beside it.
    EXPECT_EQ(store.data.payments.size(), 1u);
    EXPECT_EQ(get(path_), before);
    EXPECT_TRUE(test_support::temporaries_found(path_).empty());
    // A different change triggers the save, and the payment that failed before has to go out with
    // it.
    ASSERT_EQ(text_of(records_set_note(store, row(2), "second")), "ok");
    const RecordsData data = reload();
    EXPECT_EQ(data.payments, std::vector<Payment>{payment(1, 5)});
    EXPECT_EQ(data.notes.size(), 2u);
}

TEST_F(Records, AStoreAfterAFailedLoadNeverWrites) {
    // Forty bytes are long enough to get past the length check, so the load fails at decryption.
    put(path_, std::string(40, 'd'));
    ASSERT_FALSE(records_load(path_, keys_));
    RecordsStore store = records_store_after_failed_load(path_, keys_);
    const std::string refusal = path_.string() +
                                " was not changed, because it could not be read when the wallet "
                                "was opened; this change is kept until the wallet is closed";
    EXPECT_EQ(text_of(records_add_payment(store, payment(1, 5))), refusal);
    EXPECT_EQ(text_of(records_set_note(store, row(1), "kept")), refusal);
    EXPECT_EQ(text_of(records_save(store)), refusal);
    // Each change was refused on disk and still made in memory, so the open window can go on
    // showing it.
    EXPECT_EQ(store.data.payments, std::vector<Payment>{payment(1, 5)});
    EXPECT_EQ(records_note(store, row(1)), "kept");
    EXPECT_EQ(get(path_), std::string(40, 'd'));
    EXPECT_TRUE(test_support::temporaries_found(path_).empty());
}

TEST_F(Records, APaymentIsFoundFromItsSentHistoryRow) {
    const WalletAddress mine = public_keys_from_secrets(keys_);
    const WalletAddress payee = public_keys_from_secrets(seed_keys(0x33));
    test_support::ChainSketch chain;
    chain.transfer(2, {{mine, 5 * kUnitsPerVrl}});
    // The key image of the output received above. The next transfer spends that output, which
    // makes the image the link between the chain and the stored payment.
    const Bytes32 image = owned_outputs(keys_, *chain.view())[0].key_image.encode();
    chain.transfer(5, {{payee, 3 * kUnitsPerVrl}, {mine, kUnitsPerVrl + 99990000}}, 10000, {image});
    const ChainViewPtr view = chain.view();
    const auto rows = build_wallet_history(*view, owned_outputs(keys_, *view));
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[1].kind, kHistorySent);

    RecordsStore store = fresh_store();
    // Filed under the hex of the spent key image. The lookup by rows[1].id finds it, which ties
    // the id of a sent history row to the same image.
    const Payment sent{.txid = hex_encode(row(0xee)),
                       .id = hex_encode(image),
                       .to = address_text(payee),
                       .amount = 3 * kUnitsPerVrl,
                       .fee = 10000,
                       .time = 1700000200};
    ASSERT_EQ(text_of(records_add_payment(store, sent)), "ok");
    RecordsStore reopened = fresh_store();
    EXPECT_EQ(records_find_payment(reopened, rows[1].id), sent);
    // The first row is the incoming transfer; no payment was recorded under its id.
    EXPECT_EQ(records_find_payment(reopened, rows[0].id), std::nullopt);
}

// Two windows on one wallet, each with a store of its own, saving at the same moment: every
// payment and every note of both is in the file afterwards, and each store holds them all.
TEST_F(Records, TwoStoresSavingAtOnceLoseNothing) {
    constexpr int kEach = 100;
    RecordsStore first = fresh_store();
    RecordsStore second = fresh_store();
    std::latch start(2);
    const auto save = [&](RecordsStore& store, std::uint8_t window, std::vector<std::string>& errors) {
        // Neither thread goes on until both have arrived, so the two loops overlap instead of
        // running one after the other.
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
            Payment paid = payment(window, static_cast<std::uint64_t>(i));
            // Two digits for the window and 62 for the step give 64 digits that are unique across
            // both threads, so a lost payment can be named.
            paid.txid = fmt::format("{:02x}{:062x}", window, i);
            // Even steps add a payment and odd steps write a note. The row of a note depends on
            // the step alone, so both windows write to the same 50 rows.
            Result<void> saved = i % 2 == 0
                                     ? records_add_payment(store, paid)
                                     : records_set_note(store, row(static_cast<std::uint8_t>(i)),
                                                        fmt::format("window {} note {}", window, i));
            // Each thread has its own list of errors, so no lock is needed; the lists are checked
            // on the main thread after both have ended.
            if (!saved) errors.push_back(saved.error().full_text());
        }
    };
    std::vector<std::string> first_errors;
    std::vector<std::string> second_errors;
    {
        // A jthread joins in its destructor, so the closing brace of this block waits for both
        // threads before the errors and the file are read.
        std::jthread one([&] { save(first, 1, first_errors); });
        std::jthread two([&] { save(second, 2, second_errors); });
    }
    EXPECT_EQ(first_errors, std::vector<std::string>{});
    EXPECT_EQ(second_errors, std::vector<std::string>{});

    const RecordsData data = reload();
    std::set<std::string> txids;
    for (const Payment& paid : data.payments) txids.insert(paid.txid);
    // Each window added a payment on 50 of its 100 steps, and the two together come to 100, which
    // is kEach again.
    EXPECT_EQ(data.payments.size(), static_cast<std::size_t>(kEach));
    for (int window : {1, 2})
        for (int i = 0; i < kEach; i += 2)
            EXPECT_TRUE(txids.contains(fmt::format("{:02x}{:062x}", window, i))) << window << " " << i;
    // Both wrote a note on each odd row; the later write of each row stands.
    EXPECT_EQ(data.notes.size(), static_cast<std::size_t>(kEach / 2));
    for (int i = 1; i < kEach; i += 2) {
        const std::string& note = data.notes.at(hex_encode(row(static_cast<std::uint8_t>(i))));
        EXPECT_TRUE(note == fmt::format("window 1 note {}", i) ||
                    note == fmt::format("window 2 note {}", i))
            << note;
    }
    for (RecordsStore* store : {&first, &second}) {
        // A store knows the file only as of its own last access, so the one that finished first
        // needs this reload to see the other's last changes.
        auto reloaded = records_reload(*store);
        ASSERT_TRUE(reloaded) << reloaded.error().full_text();
        EXPECT_EQ(store->data, data);
        EXPECT_TRUE(store->unsaved.empty());
    }
}

// A change of another window reaches this store only through the file; the store's own change
// that could not be saved stays on top of it.
TEST_F(Records, AReloadTakesTheOtherWindowsChangesAndKeepsItsOwnUnsavedOnes) {
    RecordsStore mine = fresh_store();
    RecordsStore other = fresh_store();
    auto unchanged = records_reload(mine);
    ASSERT_TRUE(unchanged) << unchanged.error().full_text();
    // The result itself is a success; the value inside it tells whether anything new was read, and
    // here the file had not changed.
    EXPECT_FALSE(*unchanged);
    EXPECT_FALSE(records_file_changed(mine));

    ASSERT_EQ(text_of(records_add_payment(other, payment(1, 5))), "ok");
    ASSERT_EQ(text_of(records_set_note(other, row(1), "rent")), "ok");
    EXPECT_TRUE(records_file_changed(mine));
    // Copied before the reload, which has to raise the number when it takes in new data.
    const std::uint64_t generation = mine.generation;
    auto reloaded = records_reload(mine);
    ASSERT_TRUE(reloaded) << reloaded.error().full_text();
    EXPECT_TRUE(*reloaded);
    EXPECT_GT(mine.generation, generation);
    EXPECT_EQ(mine.data, other.data);
    EXPECT_FALSE(records_file_changed(mine));

    // This store's own note cannot be saved: the disk refuses the rename once.
    set_file_fault(FileFault{.op = FileOp::Rename, .file_name = "", .pass = 0, .fail = 1});
    // The note is now only in this store's memory. The other store writes the file next without
    // knowing of it.
    EXPECT_NE(text_of(records_set_note(mine, row(2), "mine")), "ok");
    set_file_fault(std::nullopt);
    ASSERT_EQ(text_of(records_set_note(other, row(3), "theirs")), "ok");
    // The reload takes the file with the other store's note and puts the unsaved one back on top;
    // simply replacing `data` with the file would lose it.
    reloaded = records_reload(mine);
    ASSERT_TRUE(reloaded) << reloaded.error().full_text();
    EXPECT_EQ(records_note(mine, row(2)), "mine");
    EXPECT_EQ(records_note(mine, row(3)), "theirs");
    EXPECT_EQ(records_note(mine, row(1)), "rent");
    // The next save of this store writes it, on top of what the other wrote.
    ASSERT_EQ(text_of(records_add_payment(mine, payment(2, 6))), "ok");
    const RecordsData data = reload();
    EXPECT_EQ(data.notes.size(), 3u);
    EXPECT_EQ(data.payments.size(), 2u);
    EXPECT_TRUE(mine.unsaved.empty());
}

// A program that holds the lock and never lets it go: the change is kept in memory, nothing is
// written, and the next save once the lock is free writes it.
TEST_F(Records, ALockHeldByAnotherProgramKeepsTheChange) {
    RecordsStore store = fresh_store();
    ASSERT_EQ(text_of(records_set_note(store, row(1), "first")), "ok");
    const std::string before = get(path_);
    const fs::path lock_path = records_lock_path(path_);
    EXPECT_EQ(lock_path, folder_ / "wallet.records.lock");
    {
        // Opening in append mode creates the lock file if it is missing and does not cut it if it
        // is there.
        std::ofstream touch(lock_path, std::ios::app);
    }
    // A flock belongs to the open file and not to the process, so this second opening shuts the
    // store out just as another program would.
    const int squatter = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(squatter, 0);
    ASSERT_EQ(::flock(squatter, LOCK_EX), 0);
    // Shortens the wait for the lock, since the holder will not let go while the call is running.
    store.lock_wait = std::chrono::milliseconds(50);
    EXPECT_EQ(text_of(records_add_payment(store, payment(1, 5))),
              lock_path.string() + " is held by another program");
    EXPECT_EQ(store.data.payments, std::vector<Payment>{payment(1, 5)});
    EXPECT_EQ(get(path_), before);
    ::close(squatter);
    // Closing the descriptor above released the lock, so this save goes through and takes the
    // waiting payment with it.
    ASSERT_EQ(text_of(records_set_note(store, row(2), "second")), "ok");
    const RecordsData data = reload();
    EXPECT_EQ(data.payments, std::vector<Payment>{payment(1, 5)});
    EXPECT_EQ(data.notes.size(), 2u);
}

// A file that another wallet's window wrote, or that was damaged, is never written over.
TEST_F(Records, AChangeNeverWritesOverAFileItCannotRead) {
    // The store was loaded while no file existed, so it may write; the refusal below comes from
    // reading the file afresh at the time of the change.
    RecordsStore store = fresh_store();
    put(path_, std::string(40, 'd'));
    EXPECT_EQ(text_of(records_add_payment(store, payment(1, 5))),
              path_.string() + " belongs to another wallet or is damaged");
    EXPECT_EQ(get(path_), std::string(40, 'd'));
    EXPECT_EQ(store.data.payments, std::vector<Payment>{payment(1, 5)});
    // Here the result itself is an error, unlike a success that holds false for an unchanged file.
    // The payment in memory must outlive the failed reload.
    EXPECT_FALSE(records_reload(store));
    EXPECT_EQ(store.data.payments, std::vector<Payment>{payment(1, 5)});
}

TEST_F(Records, RemovesTheNewestPaymentOfATransaction) {
    RecordsStore store = fresh_store();
    // `older` and `newer` share one transaction id and `other` gets its own, so the removal has to
    // choose between two matches.
    Payment older = payment(1, 10);
    Payment other = payment(2, 20);
    other.txid = hex_encode(row(0xdd));
    Payment newer = payment(1, 30);
    for (const Payment& paid : {older, other, newer})
        ASSERT_EQ(text_of(records_add_payment(store, paid)), "ok");
    ASSERT_EQ(text_of(records_remove_payment(store, older.txid)), "ok");
    // The payment of 30 is gone and the one of 10 remains: of two payments with the same
    // transaction id, the later goes.
    EXPECT_EQ(reload().payments, (std::vector<Payment>{older, other}));
    // An id that no payment has is not an error, and the list stays as it was.
    ASSERT_EQ(text_of(records_remove_payment(store, hex_encode(row(0x01)))), "ok");
    EXPECT_EQ(reload().payments, (std::vector<Payment>{older, other}));
    EXPECT_EQ(store.data, reload());
}

}  // namespace
}  // namespace vorlen
