// The start screens' checks, texts and wallet-file steps, on real wallet files in a temporary
// folder; the window's part through a ui driver whose open routine does nothing.
#include "app/core/start_screens.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_files.hpp"
#include "support/ui_driver.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::read_whole_file;
using test_support::TempFolder;
using test_support::UiDriver;
using test_support::UiOptions;
using test_support::write_whole_file;

// 10 characters but 12 bytes in UTF-8, because ä and ö take two bytes each. It passes the
// 8-character minimum and carries non-ASCII bytes through saving and loading.
constexpr std::string_view kPassword = "pässwörd 1";
constexpr std::string_view kOtherPassword = "another password";

// Fills the whole seed entropy with one byte, so equal numbers give the same wallet on every run
// and different numbers give different wallets. The tests use this to tell "mine" from another
// wallet's keys.
WalletKeys keys_of(std::uint8_t fill) {
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(fill);
    return keys_from_seed_entropy(entropy);
}

// The result is dereferenced unchecked, so the keys must hold a seed, as those from keys_of do.
// The text is copied because the view points into a temporary that is gone after this statement.
std::string words_of(const WalletKeys& keys) {
    return std::string(recovery_words_text(keys)->view());
}

// Turns an absent message into "(none)", so that a test can compare the outcome as plain text
// without first checking the optional.
std::string message_of(const WalletFileOutcome& outcome) {
    return outcome.message ? std::string(outcome.message->view()) : std::string("(none)");
}

// The ASSERT needs a function returning void. When it fails it ends only this helper, and the
// calling test carries on.
void save(const WalletKeys& keys, const std::filesystem::path& path, std::string_view password) {
    auto saved = save_wallet_file(keys, path, as_bytes(password));
    ASSERT_TRUE(saved) << saved.error().full_text();
}

// Writes a wallet file holding just the spend secret in hex, with no encryption. The doubled
// braces are fmt's escapes for the literal JSON braces.
void write_plain_file(const WalletKeys& keys, const std::filesystem::path& path) {
    write_whole_file(path, as_bytes(fmt::format("{{\"spend_secret\": \"{}\"}}",
                                                hex_encode(keys.spend.encode()))));
}

// A plain file keeps no seed: its keys are the same wallet's without one.
bool same_wallet(const WalletKeys& a, const WalletKeys& b) {
    return addresses_equal(wallet_public_keys(a), wallet_public_keys(b));
}

// Walks the full capacity rather than the length of the current text, so leftovers of a longer
// secret behind a cleared field are found too.
bool all_zero(SecretField& field) {
    for (std::size_t i = 0; i < field.capacity(); ++i)
        if (field.data()[i] != 0) return false;
    return true;
}

// The empty open routine lets a session come into being without any work behind it, so the tests
// can look at the session's state as soon as it is set.
UiOptions quiet_options() {
    return {.network = Network::Regtest, .open_routine = [](const OpenInput&, std::stop_token) {}};
}

// Runs frames until the wallet-file worker handed its outcome over.
void await_worker(UiDriver& ui) {
    // The condition is tested between frames, for up to 60 seconds. Results such as the session,
    // the message or the new keys may be read only after this returns, since the work runs apart
    // from the calling test.
    ui.run_until([&] { return !wallet_file_busy(ui.app()); }, 60s, "the wallet file's work");
}

// Seven é are 14 bytes and must still be refused, while eight é are accepted. A check on the byte
// count would let the seven through.
TEST(StartPasswords, AreCountedInCharactersNotBytes) {
    struct Case {
        std::string_view password;
        bool valid;
    };
    for (auto [password, valid] : std::initializer_list<Case>{{"1234567", false},
                                                              {"12345678", true},
                                                              {"ééééééé", false},
                                                              {"éééééééé", true},
                                                              {"", false}}) {
        EXPECT_EQ(password_valid(password), valid) << password;
    }
}

// Each case fails at a later check than the one before. The first is both too short and different,
// and the expected text is the one about length, which shows that length is checked before the
// repeat.
TEST(StartCreate, ChecksLengthThenRepeatThenAnExistingFile) {
    TempFolder folder;
    const auto path = folder.path() / "wallet.json";
    struct Case {
        const char* name;
        std::string_view password, again;
        bool file_there;
        std::string message;
    };
    // The case with a file must stay last: all cases share one folder, and the earlier ones expect
    // that no file exists at the path.
    const Case cases[] = {
        {"7 characters, different", "1234567", "7654321", false, std::string(kShortPasswordText)},
        {"8, different", "12345678", "12345679", false, std::string(kPasswordsDifferText)},
        {"8, same, a file appeared", "12345678", "12345678", true,
         fmt::format("{} already exists", path.string())},
    };
    for (const Case& c : cases) {
        // The file's content is not a wallet, and creating must still refuse it. Whatever lies at
        // the path is kept, which the comparison with "not mine" below confirms.
        if (c.file_there) write_whole_file(path, as_bytes("not mine"));
        const WalletFileOutcome outcome = create_wallet_work(path, c.password, c.again);
        EXPECT_EQ(message_of(outcome), c.message) << c.name;
        EXPECT_FALSE(outcome.keys) << c.name;
        if (c.file_there)
            EXPECT_EQ(as_string(read_whole_file(path)), "not mine") << c.name;
        else
            EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
}

// Runs the whole way through the app: fields filled, work started, frames run until it is done,
// then the screen, the file on disk and the wiped fields are checked.
TEST(StartCreate, OnTheDefaultPathMakesTheFolderAndShowsTheNewWords) {
    UiDriver ui(quiet_options());
    WalletApp& app = ui.app();
    const auto folder = ui.home() / ".vorlen";
    // Must be checked before create_wallet, as it shows that the folder found later was made by
    // the creation. The path field is left untouched, so wallet_path gives the default.
    ASSERT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(wallet_path(app), folder / "wallet.json");
    app.start_screens.password_text.assign(kPassword);
    app.start_screens.password_again_text.assign(kPassword);
    app.screen = Screen::Create;
    create_wallet(app);
    await_worker(ui);

    EXPECT_EQ(app.screen, Screen::WriteDownWords);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "wallet.json").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions. 0600 means that only the owner
    // can read and write the wallet file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto encrypted = wallet_file_is_encrypted(folder / "wallet.json");
    ASSERT_TRUE(encrypted);
    EXPECT_TRUE(*encrypted);
    ASSERT_TRUE(app.start_screens.new_keys);
    ASSERT_TRUE(app.start_screens.shown_words);
    // The words on screen must be those of the keys just saved. Otherwise the user would write
    // down a phrase that restores some other wallet.
    EXPECT_EQ(app.start_screens.shown_words->view(), words_of(*app.start_screens.new_keys));
    EXPECT_FALSE(app.start_screens.words_written);
    EXPECT_TRUE(all_zero(app.start_screens.password_text));
    EXPECT_TRUE(all_zero(app.start_screens.password_again_text));
    // Reads the file back with the typed password and compares it with the keys in memory, so the
    // words shown are known to belong to what is really on disk.
    auto loaded = load_wallet_file(folder / "wallet.json", as_bytes(kPassword));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, *app.start_screens.new_keys);
}

// The first case has a bad phrase and a short password at once, and the message is about the
// words, so the phrase is judged first. None of the refused attempts may leave a file behind.
TEST(StartRestore, ChecksTheWordsFirstThenThePasswords) {
    TempFolder folder;
    const auto path = folder.path() / "wallet.json";
    const std::string words = words_of(keys_of(1));
    struct Case {
        const char* name;
        std::string words;
        std::string_view password, again;
        std::string message;
    };
    const Case cases[] = {
        {"bad words, short password", "abandon", "1234567", "1234567",
         "That is 1 words, but the recovery phrase has 24."},
        {"good words, short", words, "1234567", "1234567", std::string(kShortPasswordText)},
        {"good words, different", words, "12345678", "12345679", std::string(kPasswordsDifferText)},
    };
    for (const Case& c : cases) {
        const WalletFileOutcome outcome = restore_wallet_work(path, c.words, c.password, c.again);
        EXPECT_EQ(message_of(outcome), c.message) << c.name;
        EXPECT_FALSE(outcome.keys) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
}

// The passwords are valid and equal in each case and no file lies at the path, so the words are
// the one thing left to complain about.
TEST(StartRestore, SaysWhatIsWrongWithTheWords) {
    TempFolder folder;
    const std::string words = words_of(keys_of(1));
    const std::string first = words.substr(0, words.find(' '));
    // Keeps its leading space, so putting a replacement directly in front gives 24 words again,
    // with just the first one changed.
    const std::string rest = words.substr(words.find(' '));
    // Two words swapped: all valid, but the checksum fails.
    std::string swapped = words;
    {
        // For "a b c" the second word starts at 2 and ends at 3, so the result is "b" + " " + "a"
        // + " c". The tail already begins with a space, which is why none is added after the first
        // word.
        auto second_start = words.find(' ') + 1;
        auto second_end = words.find(' ', second_start);
        std::string second = words.substr(second_start, second_end - second_start);
        swapped = second + " " + first + words.substr(second_end);
    }
    struct Case {
        const char* name;
        std::string words;
        std::string message;
    };
    const Case cases[] = {
        {"23 words", words.substr(words.find(' ') + 1),
         "That is 23 words, but the recovery phrase has 24."},
        {"one misspelt", "zzzq" + rest,
         "Word 1 (\"zzzq\") is not one of the recovery words. Check its spelling."},
        {"one with an accent", "abandón" + rest,
         "Word 1 (\"abandón\") is not one of the recovery words. Check its spelling. It has "
         "accents: switch off any typing tool that adds them."},
        {"24 valid in a wrong order", swapped,
         "These are all recovery words, but not this set in this order. Check the order, and "
         "whether a word was swapped."},
    };
    // If the first two words were equal, swapping them would change nothing and the last case
    // would be testing a correct phrase.
    ASSERT_NE(swapped, words);
    for (const Case& c : cases) {
        const WalletFileOutcome outcome =
            restore_wallet_work(folder.path() / "wallet.json", c.words, kPassword, kPassword);
        EXPECT_EQ(message_of(outcome), c.message) << c.name;
    }
}

// Each block puts something else at the target path and restores the same words over it: another
// wallet, a file that is no wallet, the same wallet, nothing, and a symlink loop.
TEST(StartRestore, IntoAPathChecksWhatLiesThere) {
    TempFolder folder;
    const WalletKeys mine = keys_of(1);
    const std::string words = words_of(mine);

    {
        // The file is locked with kOtherPassword while the restore is given kPassword, so it has
        // to notice the different wallet without being able to decrypt the file.
        const auto path = folder.path() / "other.json";
        save(keys_of(2), path, kOtherPassword);
        const Bytes before = read_whole_file(path);
        EXPECT_EQ(message_of(restore_wallet_work(path, words, kPassword, kPassword)),
                  fmt::format("These words belong to a different wallet than {}. Choose another "
                              "wallet file name to restore into.",
                              path.string()));
        EXPECT_EQ(read_whole_file(path), before);
    }
    {
        const auto path = folder.path() / "hello.json";
        write_whole_file(path, as_bytes("hello"));
        EXPECT_EQ(
            message_of(restore_wallet_work(path, words, kPassword, kPassword)),
            fmt::format("{} is not a Vorlen wallet; choose another wallet file.", path.string()));
        EXPECT_EQ(as_string(read_whole_file(path)), "hello");
    }
    {
        // This is the forgotten-password case: the file belongs to the same wallet, so the words
        // are enough to replace it. Afterwards the new password opens it and the old one does not.
        const auto path = folder.path() / "mine.json";
        save(mine, path, kOtherPassword);
        const WalletFileOutcome outcome = restore_wallet_work(path, words, kPassword, kPassword);
        EXPECT_EQ(message_of(outcome), "(none)");
        ASSERT_TRUE(outcome.keys);
        EXPECT_EQ(*outcome.keys, mine);
        EXPECT_TRUE(load_wallet_file(path, as_bytes(kPassword)));
        EXPECT_FALSE(load_wallet_file(path, as_bytes(kOtherPassword)));
    }
    {
        // The folder "new" does not exist yet, so restoring has to create it before it can save
        // the file.
        const auto path = folder.path() / "new" / "wallet.json";
        const WalletFileOutcome outcome = restore_wallet_work(path, words, kPassword, kPassword);
        ASSERT_TRUE(outcome.keys) << message_of(outcome);
        auto loaded = load_wallet_file(path, as_bytes(kPassword));
        ASSERT_TRUE(loaded) << loaded.error().full_text();
        EXPECT_EQ(*loaded, mine);
    }
    {
        // A link to itself makes each lookup through it fail with ELOOP. That is neither "no file
        // here" nor a readable file, so the restore must stop instead of treating the path as
        // free.
        const auto path = folder.path() / "loop";
        std::filesystem::create_symlink(path, path);
        EXPECT_EQ(message_of(restore_wallet_work(path, words, kPassword, kPassword)),
                  fmt::format("{} cannot be checked: {}. Choose another wallet file name to "
                              "restore into.",
                              path.string(), os_error(ELOOP).message()));
        // Saving over the path would have replaced the link with a regular file, and an attempt
        // broken off halfway could have left a temporary file beside it.
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_TRUE(test_support::temporaries_found(path).empty());
    }
}

// The state is taken first and handed to open_wallet_work, the same two steps for each file. A
// foreign file and a FIFO also count as Encrypted, so both end in the same message as a wrong
// password.
TEST(StartOpen, RefusesWrongPasswordsAndForeignFilesAndOpensWithTheRightOne) {
    TempFolder folder;
    const WalletKeys mine = keys_of(3);
    const auto wallet = folder.path() / "wallet.json";
    save(mine, wallet, kPassword);
    const auto hello = folder.path() / "hello.json";
    write_whole_file(hello, as_bytes("hello"));
    const auto fifo = folder.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string_view password;
        bool opens;
    };
    const Case cases[] = {
        {"wrong password", wallet, kOtherPassword, false},
        {"the file hello", hello, kPassword, false},
        {"a FIFO", fifo, kPassword, false},
        {"right password", wallet, kPassword, true},
    };
    for (const Case& c : cases) {
        // A FIFO nobody writes would block a plain open: both calls return at once.
        const WalletFileState state = wallet_file_state(c.path);
        EXPECT_EQ(state, WalletFileState::Encrypted) << c.name;
        // The last argument stays empty, and the right password still opens the wallet: an
        // encrypted file needs its password just once.
        const WalletFileOutcome outcome = open_wallet_work(c.path, state, c.password, "");
        if (c.opens) {
            ASSERT_TRUE(outcome.keys) << c.name;
            EXPECT_EQ(*outcome.keys, mine) << c.name;
            EXPECT_FALSE(outcome.message) << c.name;
        } else {
            EXPECT_EQ(message_of(outcome), kWrongPasswordText) << c.name;
            EXPECT_FALSE(outcome.keys) << c.name;
        }
    }
    // A missing file has a state of its own, so it is not mistaken for one that needs a password.
    EXPECT_EQ(wallet_file_state(folder.path() / "nothing.json"), WalletFileState::None);
}

// The wallet file itself is not written here, as open_records_store gets the keys directly and
// uses the path just to find the records. The session opens in all cases, because damaged records
// must not keep the user from the wallet.
TEST(StartRecords, AreOpenedBesideTheTrimmedWalletPath) {
    const WalletKeys mine = keys_of(4);
    struct Case {
        const char* name;
        std::string records;  // "" none, "12", "other"
        bool spaces;
        std::optional<std::string> problem;  // a prefix of the text, "{path}" for the records path
    };
    const Case cases[] = {
        {"none", "", false, std::nullopt},
        {"12 bytes", "12", false, "Payment details and notes are unavailable: {path} is damaged"},
        {"another wallet's", "other", false,
         "Payment details and notes are unavailable: {path} belongs to another wallet or is "
         "damaged"},
        {"path typed with spaces around it", "mine", true, std::nullopt},
    };
    for (const Case& c : cases) {
        UiDriver ui(quiet_options());
        WalletApp& app = ui.app();
        const auto wallet = ui.home() / "wallet.json";
        const auto records = records_path(wallet);
        // Without trimming, the records path would be built from the spaces and the line break as
        // well. The store's path would then differ and the note saved below would not be found.
        app.start_screens.wallet_path_text =
            c.spaces ? "  " + wallet.string() + " \n" : wallet.string();
        if (c.records == "12") write_whole_file(records, as_bytes("twelve bytes"));
        if (c.records == "other" || c.records == "mine") {
            const WalletKeys owner = c.records == "other" ? keys_of(5) : mine;
            // The store is keyed with the owner's keys. With keys_of(5) the file is well formed
            // but unreadable for the wallet being opened, which differs from the 12-byte file that
            // is damaged for anyone.
            RecordsStore store{records, records_key(owner), {}, true};
            ASSERT_TRUE(records_set_note(store, std::array<std::uint8_t, 32>{}, "a note"));
            ASSERT_TRUE(std::filesystem::exists(records)) << c.name;
        }
        open_records_store(app, mine, wallet_path(app));
        ASSERT_TRUE(app.session) << c.name;
        EXPECT_EQ(app.screen, Screen::WalletWindow) << c.name;
        if (!c.problem) {
            EXPECT_FALSE(app.session->records_problem) << c.name;
            ASSERT_NE(app.session->records, nullptr) << c.name;
            auto store = app.session->records->lock();
            EXPECT_EQ(store->path, records) << c.name;
            // Both "none" and "mine" end with a usable store, so the note is what tells a new,
            // empty store from one loaded from the file.
            EXPECT_EQ(records_note(*store, std::array<std::uint8_t, 32>{}).has_value(),
                      c.records == "mine")
                << c.name;
        } else {
            EXPECT_EQ(app.session->records, nullptr) << c.name;
            ASSERT_TRUE(app.session->records_problem) << c.name;
            std::string expected = *c.problem;
            // The placeholder "{path}" is 6 characters long. The real path is known only now,
            // since each case has its own home folder, and just the start of the text is compared
            // because more may follow.
            expected.replace(expected.find("{path}"), 6, records.string());
            EXPECT_TRUE(app.session->records_problem->starts_with(expected))
                << c.name << ": " << *app.session->records_problem;
        }
    }
}

// Opening a file without a password asks for a new one and saves the file encrypted on the way. A
// bad new password stops the opening, but a failed save does not: the wallet opens with a warning.
TEST(StartFileWithoutPassword, IsSavedEncryptedWhenItOpens) {
    const WalletKeys mine = keys_of(6);
    struct Case {
        const char* name;
        std::string_view password;
        bool write_fault;
    };
    for (const Case& c :
         {Case{"7 characters", "1234567", false}, Case{"valid pair", kPassword, false},
          Case{"a write fault", kPassword, true}}) {
        UiDriver ui(quiet_options());
        WalletApp& app = ui.app();
        const auto wallet = ui.home() / "wallet.json";
        write_plain_file(mine, wallet);
        const Bytes plain = read_whole_file(wallet);
        // Records are written before the wallet file gets its password, to show that they stay
        // readable afterwards. Their key comes from the wallet's keys, not from the password.
        RecordsStore store{records_path(wallet), records_key(mine), {}, true};
        ASSERT_TRUE(records_set_note(store, std::array<std::uint8_t, 32>{}, "kept"));
        app.start_screens.wallet_path_text = wallet.string();
        ASSERT_EQ(wallet_file_state(wallet), WalletFileState::WithoutPassword) << c.name;

        app.start_screens.password_text.assign(c.password);
        app.start_screens.password_again_text.assign(c.password);
        // The fault matches only the temporary files of wallet.json, so it hits the encrypted save
        // and leaves reading the wallet and its records alone.
        if (c.write_fault)
            set_file_fault(FileFault{
                .op = FileOp::OpenForWriting,
                .file_name = test_support::temporaries_of("wallet.json"),
                .fail = 100});
        open_wallet(app);
        await_worker(ui);
        // Cleared only after the worker is done, since the save happens there. Clearing it
        // straight after open_wallet could let the save succeed.
        set_file_fault(std::nullopt);

        // Counting bytes is enough to pick out the case here: "1234567" has 7 and kPassword has
        // 12.
        if (c.password.size() < 8) {
            EXPECT_EQ(app.start_screens.message->view(), kShortPasswordText) << c.name;
            EXPECT_FALSE(app.session) << c.name;
            EXPECT_EQ(read_whole_file(wallet), plain) << c.name;
            continue;
        }
        ASSERT_TRUE(app.session) << c.name;
        EXPECT_TRUE(same_wallet(std::get<WalletKeys>(*app.session->wallet), mine)) << c.name;
        ASSERT_NE(app.session->records, nullptr) << c.name;
        EXPECT_EQ(records_note(*app.session->records->lock(), std::array<std::uint8_t, 32>{}),
                  "kept")
            << c.name;
        if (c.write_fault) {
            ASSERT_TRUE(app.session->wallet_file_warning) << c.name;
            // Only the start and the end of the warning are fixed, as the reason for the failure
            // stands between them.
            EXPECT_TRUE(app.session->wallet_file_warning->starts_with(
                "The wallet file could not be saved with the new password: "))
                << *app.session->wallet_file_warning;
            EXPECT_TRUE(app.session->wallet_file_warning->ends_with(". It still has no password."))
                << *app.session->wallet_file_warning;
            // The new content goes to a temporary file first, so when that cannot be opened the
            // old wallet file must still be there byte for byte.
            EXPECT_EQ(read_whole_file(wallet), plain) << c.name;
        } else {
            EXPECT_FALSE(app.session->wallet_file_warning) << c.name;
            EXPECT_EQ(wallet_file_state(wallet), WalletFileState::Encrypted) << c.name;
            auto loaded = load_wallet_file(wallet, as_bytes(c.password));
            ASSERT_TRUE(loaded) << loaded.error().full_text();
            EXPECT_TRUE(same_wallet(*loaded, mine)) << c.name;
            // Loads the records with the keys read back from the encrypted file, which proves that
            // a later start with the new password still finds the note.
            auto reopened = records_load(records_path(wallet), *loaded);
            ASSERT_TRUE(reopened) << reopened.error().full_text();
            EXPECT_EQ(records_note(*reopened, std::array<std::uint8_t, 32>{}), "kept");
        }
    }
}

TEST(StartViewOnly, OpensAnAddressWithItsViewKeyOrSaysWhy) {
    const WalletKeys mine = keys_of(7);
    const std::string address = address_text(wallet_public_keys(mine));
    const std::string key(view_key_text(mine).view());
    const std::string other_key(view_key_text(keys_of(8)).view());
    // The expected text for the bad address is taken from the parser itself, so that case checks
    // that the form passes the error on, whatever its wording.
    auto bad_address = parse_view_key("Vnot-an-address", key);
    ASSERT_FALSE(bad_address);
    struct Case {
        const char* name;
        std::string address, key;
        std::optional<std::string> message;
    };
    // The second key is valid hex but belongs to wallet 8, so it passes parsing and fails only
    // when matched with the address. "zz" already fails as hex.
    const Case cases[] = {
        {"address and its view key", address, key, std::nullopt},
        {"another key", address, other_key, "this view key does not belong to this address"},
        {"a bad address", "Vnot-an-address", key, bad_address.error().full_text()},
        {"zz as key", address, "zz", "the view key is not valid hex"},
    };
    for (const Case& c : cases) {
        UiDriver ui(quiet_options());
        WalletApp& app = ui.app();
        app.screen = Screen::ViewOnly;
        app.start_screens.watch_address_text = c.address;
        app.start_screens.view_key_text.assign(c.key);
        // Unlike the wallet-file tests there is no wait here: the result is in place when the call
        // returns.
        open_view_only(app);
        if (c.message) {
            ASSERT_TRUE(app.start_screens.message) << c.name;
            EXPECT_EQ(app.start_screens.message->view(), *c.message) << c.name;
            EXPECT_EQ(app.screen, Screen::ViewOnly) << c.name;
            continue;
        }
        ASSERT_TRUE(app.session) << c.name;
        EXPECT_TRUE(app.session->view_only()) << c.name;
        EXPECT_EQ(app.session->ton_availability, TonAvailability::None) << c.name;
        // No store and no problem together mean that a view-only session simply has no records, as
        // opposed to records that could not be read.
        EXPECT_EQ(app.session->records, nullptr) << c.name;
        EXPECT_FALSE(app.session->records_problem) << c.name;
        EXPECT_EQ(app.session->address_text, address) << c.name;
    }
}

// A wrong password first leaves a message tied to the file. The path field is then changed step by
// step to see when that message goes away.
TEST(StartMessage, BelongsToTheWalletFileItWasAbout) {
    TempFolder folder;
    const auto wallet = folder.path() / "wallet.json";
    save(keys_of(4), wallet, kPassword);
    UiDriver ui(quiet_options());
    WalletApp& app = ui.app();
    app.start_screens.wallet_path_text = wallet.string();
    app.start_screens.password_text.assign(kOtherPassword);
    open_wallet(app);
    await_worker(ui);
    ASSERT_TRUE(app.start_screens.message);
    EXPECT_EQ(app.start_screens.message_file, wallet);

    struct Case {
        std::string typed;
        bool stays;
    };
    // The order matters, because the steps share one message: the two spellings of the same path
    // must leave it standing for the third, a different file, to drop it.
    for (const auto& [typed, stays] : std::vector<Case>{
             {"  " + wallet.string() + "\t", true},
             {wallet.string(), true},
             {(folder.path() / "other.json").string(), false},
         }) {
        app.start_screens.wallet_path_text = typed;
        EXPECT_EQ(drop_message_of_another_file(app), !stays) << typed;
        EXPECT_EQ(app.start_screens.message.has_value(), stays) << typed;
    }
    EXPECT_FALSE(app.start_screens.message_file);

    // A message of the view-only form is about no file.
    app.screen = Screen::ViewOnly;
    app.start_screens.watch_address_text = "V123";
    open_view_only(app);
    ASSERT_TRUE(app.start_screens.message);
    app.start_screens.wallet_path_text = wallet.string();
    // The path has changed from other.json to wallet.json since the last check, yet the message
    // stays, because no file is recorded for it.
    EXPECT_FALSE(drop_message_of_another_file(app));
    EXPECT_TRUE(app.start_screens.message);
}

// All the secret fields are filled whichever screen is left, so a wipe limited to the fields of
// that one form would fail here.
TEST(StartMoves, LeavingAFormWipesItsSecretsAndKeepsThePathAndAddress) {
    struct Case {
        const char* name;
        Screen from;
        Screen to;
    };
    for (const Case& c : {Case{"Back from Create", Screen::Create, Screen::Start},
                          Case{"Back from Restore", Screen::Restore, Screen::Start},
                          Case{"Back from ViewOnly", Screen::ViewOnly, Screen::Start},
                          Case{"the forgotten-password link", Screen::Start, Screen::Restore}}) {
        UiDriver ui(quiet_options());
        WalletApp& app = ui.app();
        app.screen = c.from;
        app.start_screens.wallet_path_text = "/somewhere/wallet.json";
        app.start_screens.watch_address_text = "V123";
        app.start_screens.password_text.assign(kPassword);
        app.start_screens.password_again_text.assign(kPassword);
        app.start_screens.words_text.assign("abandon ability");
        app.start_screens.view_key_text.assign("00ff");
        app.start_screens.message.emplace("Wrong password, or the file is not a Vorlen wallet.");
        // Only the move is requested and the other requests keep their defaults, so the wiping
        // seen below comes from the change of screen alone.
        handle_start_requests(app, {.go_to = c.to});
        EXPECT_EQ(app.screen, c.to) << c.name;
        EXPECT_TRUE(all_zero(app.start_screens.password_text)) << c.name;
        EXPECT_TRUE(all_zero(app.start_screens.password_again_text)) << c.name;
        EXPECT_TRUE(all_zero(app.start_screens.words_text)) << c.name;
        EXPECT_TRUE(all_zero(app.start_screens.view_key_text)) << c.name;
        EXPECT_FALSE(app.start_screens.message) << c.name;
        // The path and the address are not secrets, and keeping them spares the user from typing
        // them again on the next form.
        EXPECT_EQ(app.start_screens.wallet_path_text, "/somewhere/wallet.json") << c.name;
        EXPECT_EQ(app.start_screens.watch_address_text, "V123") << c.name;
    }
}

}  // namespace
}  // namespace vorlen::app
