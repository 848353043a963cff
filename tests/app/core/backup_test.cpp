// The Backup tab's password check on real wallet files in a temporary folder.
#include "app/core/backup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_files.hpp"
#include "ton/keys.hpp"
#include "util/hex.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app::backup_tests {
namespace {

using test_support::TempFolder;
using test_support::write_whole_file;

// The ä takes the password beyond ASCII, so saving and checking must agree on its bytes.
constexpr std::string_view kRight = "backup pässword";

// Fills the whole entropy with one byte, so 7 and 9 give two different wallets that stay the same
// from run to run.
WalletKeys seeded_keys(std::uint8_t fill) {
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(fill);
    return keys_from_seed_entropy(entropy);
}

std::string address_of(const WalletKeys& keys) { return address_text(wallet_public_keys(keys)); }

// A failed ASSERT_TRUE leaves only this helper, not the test that called it; the test goes on
// without the file.
void save_keys(const WalletKeys& keys, const std::filesystem::path& path) {
    auto saved = save_wallet_file(keys, path, as_bytes(kRight));
    ASSERT_TRUE(saved) << saved.error().full_text();
}

// Folds a result into one string for the table. The prefix keeps a message from passing as a
// secret with the same words; if both were set the message would be lost here, which the loop
// checks apart.
std::string shown(const BackupResult& result) {
    if (result.secret) return std::string(result.secret->view());
    return "message: " + result.message.value_or("(none)");
}

TEST(BackupCheck, ShowsOnlyWhatWasAskedForWithTheRightPasswordAndRefusesTheRest) {
    TempFolder folder;
    const WalletKeys keys = seeded_keys(7);
    const std::filesystem::path wallet = folder.path() / "wallet.json";
    save_keys(keys, wallet);

    // Rebuilt from the spend key alone, this wallet has no seed but still passes the address
    // check, so its cases end at the missing words and not at the other-wallet message.
    const WalletKeys seedless = *keys_from_spend_key_hex(hex_encode(keys.spend.encode()));
    const std::filesystem::path no_seed = folder.path() / "no-seed.json";
    save_keys(seedless, no_seed);

    const std::filesystem::path other = folder.path() / "other.json";
    // Saved under the right password, so only the address can tell it apart.
    save_keys(seeded_keys(9), other);

    const std::filesystem::path plain = folder.path() / "plain.json";
    // The doubled braces are fmt's escape for single ones. The spend key lies open in this file,
    // so no password is right for it, not even an empty one.
    write_whole_file(plain, as_bytes(fmt::format("{{\"spend_secret\": \"{}\"}}",
                                                 hex_encode(keys.spend.encode()))));

    const std::filesystem::path damaged = folder.path() / "damaged.json";
    write_whole_file(damaged, as_bytes(std::string_view("{\"kind\": \"enc")));

    const std::string address = address_of(keys);
    // The expected secrets come straight from the keys in memory, without passing through a file.
    const std::string words(recovery_words_text(keys)->view());
    const std::string view_key(view_key_text(keys).view());
    const std::string ton_words(ton::ton_keys_for(keys, true)->mnemonic.view());

    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string_view password;
        BackupRequest request;
        std::string expected;
    };
    // A wrong password, a missing file and a damaged file all give this one text.
    const std::string wrong = "message: " + std::string(kBackupWrongPasswordText);
    const Case cases[] = {
        {"words", wallet, kRight, BackupRequest::RecoveryWords, words},
        {"view key", wallet, kRight, BackupRequest::ViewKey, view_key},
        {"TON words", wallet, kRight, BackupRequest::TonWords, ton_words},
        {"wrong password", wallet, "not it", BackupRequest::ViewKey, wrong},
        {"missing file", folder.path() / "none.json", kRight, BackupRequest::RecoveryWords, wrong},
        {"damaged file", damaged, kRight, BackupRequest::RecoveryWords, wrong},
        {"no seed, words", no_seed, kRight, BackupRequest::RecoveryWords,
         "message: " + std::string(kNoRecoveryWordsText)},
        {"no seed, TON", no_seed, kRight, BackupRequest::TonWords,
         "message: " + std::string(kNoTonWalletText)},
        {"other wallet", other, kRight, BackupRequest::RecoveryWords,
         "message: " + other_wallet_text(other)},
        {"plain file, any text", plain, "anything", BackupRequest::ViewKey,
         "message: " + std::string(kNoPasswordNowText)},
        {"plain file, empty", plain, "", BackupRequest::ViewKey,
         "message: " + std::string(kNoPasswordNowText)},
    };
    for (const Case& c : cases) {
        const BackupResult result = backup_check(c.path, c.password, c.request, address, true);
        EXPECT_EQ(shown(result), c.expected) << c.name;
        // Comparing the two flags for inequality demands exactly one of secret and message, not
        // both and not neither.
        EXPECT_NE(result.secret.has_value(), result.message.has_value()) << c.name;
    }
    // The main network's TON words are another wallet's.
    const BackupResult main = backup_check(wallet, kRight, BackupRequest::TonWords, address, false);
    EXPECT_EQ(shown(main), std::string(ton::ton_keys_for(keys, false)->mnemonic.view()));
    EXPECT_NE(shown(main), ton_words);
}

}  // namespace
}  // namespace vorlen::app::backup_tests
