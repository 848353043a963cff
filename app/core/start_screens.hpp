// The start screens' decisions and texts: the checks and their order, the wallet-file steps of
// open, create and restore, and the moves between the screens. The drawing side reports clicks as
// requests; everything a request leads to happens here.
//
// Open, create and restore derive the file key (Argon2id, 64 MiB), which takes too long for a
// frame: they hand copies of their inputs to the "wallet file" thread, and a later frame takes
// its outcome. Continue and the view-only open derive nothing costly and run on the window thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/screens.hpp"
#include "app/core/secret_field.hpp"
#include "app/core/wallet_file_look.hpp"
#include "app/core/window_job.hpp"
#include "ledger/keys.hpp"
#include "util/bytes.hpp"
#include "util/network.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen::app {

struct WalletApp;

inline constexpr std::string_view kShortPasswordText =
    "Use at least 8 characters for the password.";
inline constexpr std::string_view kPasswordsDifferText = "The two passwords are different.";
inline constexpr std::string_view kWrongPasswordText =
    "Wrong password, or the file is not a Vorlen wallet.";

// At least 8 characters, counted as Unicode scalar values, not bytes.
bool password_valid(std::string_view password);

// Empties the password, repeated password, words and view key (wiping them and the text field's
// copies) and drops `message`; the wallet path and the watched address stay.
void clear_forms(WalletApp& app);

// Drops a message about a wallet file once the path field names another file; true when it did.
bool drop_message_of_another_file(WalletApp& app);

// The wallet path as the start screens use it: the typed text without white space around it.
std::filesystem::path wallet_path(const WalletApp& app);
// What lies at that path, looked at again only when the path or the file changed; the frame step
// calls it before each frame of the start and restore screens. True when what lies there changed.
bool look_at_wallet_path(WalletApp& app);

// ---- What one wallet-file job does, on the worker; plain functions of copies of the inputs.

enum class WalletFileAction : std::uint8_t { Open, Create, Restore };

struct WalletFileOutcome {
    std::optional<WalletKeys> keys;           // to open (open, restore) or to write down (create)
    std::optional<WipedString> message;       // the screen's red text when the job stopped
    std::optional<std::string> save_warning;  // a plain file that could not be saved encrypted
    std::filesystem::path wallet_file;        // the path the job worked on
    WalletFileAction action = WalletFileAction::Open;
};

WalletFileOutcome open_wallet_work(const std::filesystem::path& path, WalletFileState state,
                                   std::string_view password, std::string_view password_again);
WalletFileOutcome create_wallet_work(const std::filesystem::path& path, std::string_view password,
                                     std::string_view password_again);
WalletFileOutcome restore_wallet_work(const std::filesystem::path& path, std::string_view words,
                                      std::string_view password, std::string_view password_again);

// ---- The actions, on the window thread.

// Each starts the "wallet file" worker with copies of the form (nothing when one already runs).
void open_wallet(WalletApp& app);
void create_wallet(WalletApp& app);
void restore_wallet(WalletApp& app);
bool wallet_file_busy(const WalletApp& app);
// Once the worker is done: the words to write down, the opened wallet, or the message; true when
// an outcome was taken. The frame step calls it before each start-screen frame.
bool take_wallet_file_outcome(WalletApp& app);

// Leaves the write-down screen with the new wallet's keys.
void continue_after_words(WalletApp& app);
// The address and view key of the view-only form.
void open_view_only(WalletApp& app);
// Opens the records file beside `wallet_file`, then the wallet window (with the records' problem
// text when they cannot be read).
void open_records_store(WalletApp& app, const WalletKeys& keys,
                        const std::filesystem::path& wallet_file);

// What the drawing side asks for in one frame.
struct StartRequests {
    bool open = false;
    bool create = false;
    bool restore = false;
    bool continue_after_words = false;
    bool open_view_only = false;
    std::optional<Screen> go_to{};  // a button or link to another screen: the forms are cleared
    std::optional<Network> network{};

    bool any() const {
        return open || create || restore || continue_after_words || open_view_only || go_to ||
               network;
    }
};
void handle_start_requests(WalletApp& app, const StartRequests& requests);

// What the start screens hold between frames: their fields, the words of a new wallet and the
// wallet-file job. Read only up to the open, which keeps the wallet's path in the session.
struct StartScreens {
    std::string wallet_path_text;
    WalletFileLook wallet_file_look;
    SecretField password_text;
    SecretField password_again_text;
    SecretField words_text{kWordsFieldBytes};
    std::string watch_address_text;
    SecretField view_key_text;
    std::optional<WipedString> message;  // may quote a typed recovery word
    // The wallet file `message` is about, when a wallet-file job gave it: another path typed in
    // the path field drops it.
    std::optional<std::filesystem::path> message_file;
    bool words_written = false;
    std::optional<SecretText> shown_words;  // the new wallet's words to write down
    std::optional<WalletKeys> new_keys;
    std::filesystem::path new_wallet_file;  // where new_keys were saved
    // Open, create and restore.
    WindowJob<WalletFileOutcome> wallet_file_job;
    StartRequests requests;
};

}  // namespace vorlen::app
