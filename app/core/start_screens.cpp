/*
 * Opens, creates and restores wallet files from the start screens, and opens view-only wallets
 * from a key. The file work runs in one background job on copies of the form's texts, and its
 * outcome is collected later on the app's side. An outcome carries either a message to show or the
 * keys to go on with. Opened and restored keys lead straight to loading the records, while a new
 * wallet first stops at the screen with its recovery words. While the job runs, requests from the
 * screens are ignored, so its inputs and the screen stay in step.
 */
#include "app/core/start_screens.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "app/core/wallet_app.hpp"

#include "util/file_io.hpp"
#include "util/unicode.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app {
namespace {

// An outcome with a message and no keys, which `take_wallet_file_outcome` shows on the current
// screen without opening anything.
WalletFileOutcome stopped(std::string_view text) {
    WalletFileOutcome outcome;
    outcome.message.emplace(text);
    return outcome;
}

WalletFileOutcome opened(WalletKeys keys) {
    WalletFileOutcome outcome;
    outcome.keys = std::move(keys);
    return outcome;
}

// The first of the two password checks that fails.
std::optional<std::string_view> password_problem(std::string_view password,
                                                 std::string_view password_again) {
    // Length comes first, so two short passwords that also differ are reported as too short.
    if (!password_valid(password)) return kShortPasswordText;
    if (password_again != password) return kPasswordsDifferText;
    return std::nullopt;
}

// The default wallet lies in ~/.vorlen, which a first start does not have yet.
std::optional<std::string> make_parent_folder(const std::filesystem::path& path) {
    // A bare file name has an empty parent path and needs no folder. The result is the error text,
    // or nothing on success.
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) return std::nullopt;
    if (auto made = create_folders(folder); !made)
        return Error(fmt::format("creating {}", folder.string()), made.error().as_error())
            .full_text();
    return std::nullopt;
}

// 0 when the path's metadata can be read, else the errno value.
int metadata_error(const std::filesystem::path& path) {
    // `errno` is read only after `stat` has failed, when its value is meaningful. Callers compare
    // the result with ENOENT to tell an absent file from one that cannot be examined.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

SecretText secret_copy(std::string_view text) {
    SecretText copy(text.size());
    // The size test keeps `memcpy` from being called with the null pointer an empty view may hold.
    if (!text.empty()) std::memcpy(copy.data(), text.data(), text.size());
    return copy;
}

// What the worker is handed: copies, wiped once the work is done.
struct WalletFileInputs {
    std::filesystem::path path;
    WalletFileState state = WalletFileState::None;
    SecretText password;
    SecretText password_again;
    SecretText words;

    // Covers the three secret texts; the path and state are not secret, and the path is still
    // needed for the outcome afterwards.
    void wipe() {
        password.wipe();
        password_again.wipe();
        words.wipe();
    }
};

WalletFileOutcome run_job(WalletFileAction action, const WalletFileInputs& in) {
    switch (action) {
        case WalletFileAction::Open:
            return open_wallet_work(in.path, in.state, in.password.view(),
                                    in.password_again.view());
        case WalletFileAction::Create:
            return create_wallet_work(in.path, in.password.view(), in.password_again.view());
        case WalletFileAction::Restore:
            return restore_wallet_work(in.path, in.words.view(), in.password.view(),
                                       in.password_again.view());
    }
    return {};
}

void start_job(WalletApp& app, WalletFileAction action, WalletFileState state) {
    // One job at a time. If two requests arrive in the same frame, the first one started wins and
    // the second returns here.
    if (app.start_screens.wallet_file_job.busy()) return;
    auto inputs = std::make_shared<WalletFileInputs>();
    inputs->path = wallet_path(app);
    inputs->state = state;
    // The passwords are copied because the worker runs while the form still exists and may be
    // edited or wiped by `clear_forms`.
    inputs->password = secret_copy(app.start_screens.password_text.view());
    inputs->password_again = secret_copy(app.start_screens.password_again_text.view());
    // The words are copied for a restore only, so the other actions do not spread another copy of
    // them.
    if (action == WalletFileAction::Restore)
        inputs->words = secret_copy(app.start_screens.words_text.view());
    // The inputs are held by a shared pointer, so the copies of this lambda refer to one set of
    // secrets and a single wipe clears it.
    app.start_screens.wallet_file_job.spawn(
        app.threads, "wallet file", app.repaint, [action, inputs] {
            WalletFileOutcome outcome = run_job(action, *inputs);
            inputs->wipe();
            // The path and action travel with the outcome because the form may name another file
            // by the time it is taken.
            outcome.wallet_file = inputs->path;
            outcome.action = action;
            return outcome;
        });
}

}  // namespace

// Counts code points, not bytes: four letters "é" take 8 bytes in UTF-8 but count as 4 and are
// refused, while eight of them pass. Each step advances by the length of the code point found.
bool password_valid(std::string_view password) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < password.size(); at += code_point_at(password, at).length)
        ++characters;
    return characters >= 8;
}

// Leaves the wallet path, the watched address and the new wallet's words and keys alone.
// `take_wallet_file_outcome` relies on this, as it calls here after storing the latter two.
void clear_forms(WalletApp& app) {
    app.start_screens.password_text.wipe();
    app.start_screens.password_again_text.wipe();
    app.start_screens.words_text.wipe();
    app.start_screens.view_key_text.wipe();
    app.start_screens.message.reset();
    app.start_screens.message_file.reset();
}

bool drop_message_of_another_file(WalletApp& app) {
    auto& screens = app.start_screens;
    // A message without a file, such as one about a view key, is not tied to the path and stays.
    // The return value tells whether something was removed.
    if (!screens.message || !screens.message_file || wallet_path(app) == *screens.message_file)
        return false;
    screens.message.reset();
    screens.message_file.reset();
    return true;
}

// White space around the typed path is cut off, so a pasted path with a trailing space names the
// same file for the work and for message comparisons.
std::filesystem::path wallet_path(const WalletApp& app) {
    return std::filesystem::path(std::string(trim_white_space(app.start_screens.wallet_path_text)));
}

bool look_at_wallet_path(WalletApp& app) {
    // The old look is copied first because the call below updates it in place. The result is true
    // only if the state or the file's presence changed.
    const WalletFileLook before = app.start_screens.wallet_file_look;
    look_at_wallet_file(app.start_screens.wallet_file_look, wallet_path(app));
    return before.state != app.start_screens.wallet_file_look.state ||
           before.file_there() != app.start_screens.wallet_file_look.file_there();
}

WalletFileOutcome open_wallet_work(const std::filesystem::path& path, WalletFileState state,
                                   std::string_view password, std::string_view password_again) {
    if (state != WalletFileState::WithoutPassword) {
        // Whatever the reason loading fails, the user sees the wrong-password text; the underlying
        // error is not passed on.
        auto keys = load_wallet_file(path, as_bytes(password));
        if (!keys) return stopped(kWrongPasswordText);
        return opened(std::move(*keys));
    }
    // A file that keeps its keys in clear is saved again, encrypted, before it opens.
    if (auto problem = password_problem(password, password_again)) return stopped(*problem);
    // The empty password reads the keys stored in clear. The typed password is used only for the
    // save that follows.
    auto keys = load_wallet_file(path, {});
    if (!keys) return stopped(kWrongPasswordText);
    WalletFileOutcome outcome = opened(*keys);
    // A failed save does not keep the wallet from opening: the keys are already loaded, so the
    // failure travels as a warning beside them.
    if (auto saved = save_wallet_file(*keys, path, as_bytes(password)); !saved)
        outcome.save_warning = fmt::format(
            "The wallet file could not be saved with the new password: {}. It still has no "
            "password.",
            saved.error().full_text());
    return outcome;
}

WalletFileOutcome create_wallet_work(const std::filesystem::path& path, std::string_view password,
                                     std::string_view password_again) {
    // The password is checked before the folder is made, so a rejected password leaves nothing
    // behind on disk.
    if (auto problem = password_problem(password, password_again)) return stopped(*problem);
    if (auto problem = make_parent_folder(path)) return stopped(*problem);
    auto keys = create_wallet_file(path, as_bytes(password));
    // The whole text: the system's reason follows the path.
    if (!keys) return stopped(keys.error().full_text());
    return opened(std::move(*keys));
}

WalletFileOutcome restore_wallet_work(const std::filesystem::path& path, std::string_view words,
                                      std::string_view password, std::string_view password_again) {
    // The words are checked before the password and the path, so a mistyped word is reported first
    // and the disk has not been touched.
    auto keys = restore_keys_from_words(words);
    if (!keys) return stopped(keys.error().message());
    if (auto problem = password_problem(password, password_again)) return stopped(*problem);

    const int unreadable = metadata_error(path);
    if (unreadable == 0) {
        // An existing file is replaced only if its address matches the one the words give.
        // Restoring onto the same wallet therefore works as setting a new password, while another
        // wallet's file is not overwritten.
        auto address = wallet_file_address(path);
        if (!address)
            return stopped(fmt::format("{} is not a Vorlen wallet; choose another wallet file.",
                                       path.string()));
        if (!addresses_equal(wallet_public_keys(*keys), *address))
            return stopped(
                fmt::format("These words belong to a different wallet than {}. Choose "
                            "another wallet file name to restore into.",
                            path.string()));
    } else if (unreadable != ENOENT) {
        // Only a path where nothing lies is restored into unchecked.
        return stopped(
            fmt::format("{} cannot be checked: {}. Choose another wallet file name to "
                        "restore into.",
                        path.string(), os_error(unreadable).message()));
    } else if (auto problem = make_parent_folder(path)) {
        return stopped(*problem);
    }
    // Reached in two cases: the file belongs to these words, or nothing lies at the path and its
    // folder exists.
    if (auto saved = save_wallet_file(*keys, path, as_bytes(password)); !saved)
        return stopped(saved.error().full_text());
    return opened(std::move(*keys));
}

void open_wallet(WalletApp& app) {
    // Looks again right before the start, since the file may have changed since the last look and
    // the state decides whether a password is needed to read it.
    look_at_wallet_path(app);
    start_job(app, WalletFileAction::Open, app.start_screens.wallet_file_look.state);
}

void create_wallet(WalletApp& app) {
    start_job(app, WalletFileAction::Create, WalletFileState::None);
}

void restore_wallet(WalletApp& app) {
    start_job(app, WalletFileAction::Restore, WalletFileState::None);
}

bool wallet_file_busy(const WalletApp& app) { return app.start_screens.wallet_file_job.busy(); }

// Returns false only when no finished job was waiting. The true result also covers an outcome
// without message or keys, which changes nothing here.
bool take_wallet_file_outcome(WalletApp& app) {
    std::optional<WalletFileOutcome> outcome = app.start_screens.wallet_file_job.take();
    if (!outcome) return false;
    const WalletFileAction action = outcome->action;
    if (outcome->message) {
        app.start_screens.message = std::move(outcome->message);
        app.start_screens.message_file = std::move(outcome->wallet_file);
        return true;
    }
    if (!outcome->keys) return true;
    if (action == WalletFileAction::Create) {
        // The old words and keys are destroyed before the new ones move in. The words must be made
        // before `keys` is moved away below.
        app.start_screens.shown_words.reset();
        app.start_screens.shown_words = recovery_words_text(*outcome->keys);
        app.start_screens.new_keys.reset();
        app.start_screens.new_keys = std::move(outcome->keys);
        app.start_screens.new_wallet_file = std::move(outcome->wallet_file);
        app.start_screens.words_written = false;
        clear_forms(app);
        // The records are not opened yet; `continue_after_words` does that with the keys and path
        // kept here.
        app.screen = Screen::WriteDownWords;
        return true;
    }
    // The warning is attached afterwards because it is stored in the session, and it is dropped if
    // there is none.
    open_records_store(app, *outcome->keys, outcome->wallet_file);
    if (outcome->save_warning && app.session)
        app.session->wallet_file_warning = std::move(outcome->save_warning);
    return true;
}

void continue_after_words(WalletApp& app) {
    app.start_screens.shown_words.reset();
    // The exchange empties the stored keys as it takes them, so a repeated request finds none and
    // does not open the wallet twice.
    std::optional<WalletKeys> keys = std::exchange(app.start_screens.new_keys, std::nullopt);
    if (keys) open_records_store(app, *keys, std::exchange(app.start_screens.new_wallet_file, {}));
}

void open_view_only(WalletApp& app) {
    auto keys = parse_view_key(app.start_screens.watch_address_text,
                               app.start_screens.view_key_text.view());
    if (!keys) {
        app.start_screens.message.emplace(keys.error().full_text());
        // Clearing the file unties this message from the wallet path, so
        // `drop_message_of_another_file` leaves it standing.
        app.start_screens.message_file.reset();
        return;
    }
    // A view-only wallet starts with neither records nor an error about them, and no wallet file
    // is named.
    start_opening(app, std::move(*keys), std::nullopt, std::nullopt);
}

void open_records_store(WalletApp& app, const WalletKeys& keys,
                        const std::filesystem::path& wallet_file) {
    // Every file beside the wallet's (records, swaps, TON messages) comes from this one path.
    const std::filesystem::path opened = opened_wallet_file(wallet_file);
    // Records that cannot be loaded do not block the wallet. It opens without them, and the reason
    // is passed along as text.
    auto records = records_load(records_path(opened), keys);
    if (records)
        start_opening(app, keys, std::move(*records), std::nullopt, opened);
    else
        start_opening(app, keys, std::nullopt,
                      fmt::format("Payment details and notes are unavailable: {}",
                                  records.error().full_text()),
                      opened);
    // The wallet window's first frame.
    app.repaint.request();
}

void handle_start_requests(WalletApp& app, const StartRequests& requests) {
    // While the worker runs, the screen and the network stay what it was started with.
    if (wallet_file_busy(app)) return;
    // The network is applied before a screen change, so one request can do both. Going to a screen
    // then returns early and drops the remaining actions of that frame.
    if (requests.network) app.network = *requests.network;
    if (requests.go_to) {
        clear_forms(app);
        app.screen = *requests.go_to;
        return;
    }
    if (requests.open) open_wallet(app);
    if (requests.create) create_wallet(app);
    if (requests.restore) restore_wallet(app);
    if (requests.continue_after_words) continue_after_words(app);
    if (requests.open_view_only) open_view_only(app);
}

}  // namespace vorlen::app
