// The Backup tab's decisions and texts. A request checks the wallet password against the wallet
// file again and derives only the secret asked for. Reading the file costs an Argon2id of 64 MiB
// and the TON words some 300,000 HMAC-SHA512 runs, so the check runs on the "backup" worker and
// a later frame takes its result.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/secret_field.hpp"
#include "app/core/window_job.hpp"
#include "util/bytes.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen::app {

struct WalletApp;

inline constexpr std::string_view kBackupWrongPasswordText = "Wrong password.";
inline constexpr std::string_view kNoRecoveryWordsText =
    "This wallet was made before recovery words existed; keep a copy of the wallet file instead.";
inline constexpr std::string_view kNoTonWalletText =
    "This wallet has no recovery words, so it has no TON wallet.";
inline constexpr std::string_view kNoPasswordNowText =
    "This wallet file has no password now, so nothing is shown. Close the program and open the "
    "wallet again to give it one.";
inline constexpr std::string_view kCheckingPasswordText = "Checking the password...";

// "{path} now holds another wallet, so nothing is shown."
std::string other_wallet_text(const std::filesystem::path& path);

enum class BackupRequest : std::uint8_t { RecoveryWords, ViewKey, TonWords };

// Exactly one of the two is set.
struct BackupResult {
    std::optional<SecretText> secret;
    std::optional<std::string> message;
};

// The check itself, on the worker: the file must have a password, open with `password` and still
// hold the wallet whose address text is `address`; then the one secret asked for. Every copy of
// the keys is wiped on return.
BackupResult backup_check(const std::filesystem::path& path, std::string_view password,
                          BackupRequest request, std::string_view address, bool testnet);

// What the worker hands back: the result of the request it was started for.
struct BackupDone {
    BackupRequest request = BackupRequest::RecoveryWords;
    BackupResult result;
};

// On the window thread. Starts the worker with a copy of the typed password and wipes the field
// at once (nothing when a check runs already or no wallet is open).
void request_backup(WalletApp& app, BackupRequest request);
bool backup_busy(const WalletApp& app);
// Once the worker is done: the secret shown (any other one wiped) or the message; true when a
// result was taken. The frame step calls it before each frame of the wallet window.
bool take_backup_result(WalletApp& app);
// Wipes the three shown secrets.
void hide_backup_secrets(WalletApp& app);

// What the Backup tab asks for in one frame.
struct BackupRequests {
    std::optional<BackupRequest> show;  // a "Show ..." button, or Enter in the password
    bool hide = false;                  // "Hide the words", "Hide the view key", ...
    bool any() const { return show || hide; }
};

struct BackupTab {
    SecretField password_text;
    std::optional<SecretText> shown_words;
    std::optional<SecretText> shown_view_key;
    std::optional<SecretText> shown_ton_words;
    std::optional<WipedString> message;  // why nothing is shown
    // The password check.
    WindowJob<BackupDone> job;
    BackupRequests requests;
};

}  // namespace vorlen::app
