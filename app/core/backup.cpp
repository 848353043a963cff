/*
 * Reveals one wallet secret per request once the typed password has opened the wallet file again.
 * request_backup runs on the window thread and hands the worker copies of the path, address and
 * password; backup_check works on those alone; take_backup_result, back on the window thread,
 * moves the outcome into the tab. The worker's closure does not touch the tab's secrets or
 * message.
 */
#include "app/core/backup.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "app/core/start_screens.hpp"
#include "app/core/wallet_app.hpp"
#include "ton/keys.hpp"
#include "util/bytes.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app {
namespace {

SecretText backup_text_copy(std::string_view text) {
    SecretText copy(text.size());
    // memcpy with a null pointer is undefined even for zero bytes, and an empty view may hold one.
    if (!text.empty()) std::memcpy(copy.data(), text.data(), text.size());
    return copy;
}

BackupResult refused(std::string_view text) {
    BackupResult result;
    result.message = std::string(text);
    return result;
}

BackupResult revealed(SecretText secret) {
    BackupResult result;
    result.secret = std::move(secret);
    return result;
}

}  // namespace

std::string other_wallet_text(const std::filesystem::path& path) {
    return fmt::format("{} now holds another wallet, so nothing is shown.", path.string());
}

BackupResult backup_check(const std::filesystem::path& path, std::string_view password,
                          BackupRequest request, std::string_view address, bool testnet) {
    // A file without a password would open with any typed text: it reveals nothing.
    if (auto encrypted = wallet_file_is_encrypted(path); encrypted && !*encrypted)
        return refused(kNoPasswordNowText);
    auto keys = load_wallet_file(path, as_bytes(password));
    if (!keys) return refused(kBackupWrongPasswordText);
    // The file at this path may have been replaced since the wallet was opened. The password could
    // fit the new file too, and its secret would then appear under the open wallet's address.
    if (address_text(wallet_public_keys(*keys)) != address) {
        keys->wipe();
        return refused(other_wallet_text(path));
    }
    BackupResult result;
    switch (request) {
        case BackupRequest::ViewKey:
            result = revealed(view_key_text(*keys));
            break;
        case BackupRequest::RecoveryWords:
            if (std::optional<SecretText> words = recovery_words_text(*keys))
                result = revealed(std::move(*words));
            else
                result = refused(kNoRecoveryWordsText);
            break;
        case BackupRequest::TonWords:
            // The mnemonic's view points into ton_keys, which ends with this if statement, so the
            // result needs a copy of its own.
            if (std::optional<ton::TonKeys> ton_keys = ton::ton_keys_for(*keys, testnet))
                result = revealed(backup_text_copy(ton_keys->mnemonic.view()));
            else
                result = refused(kNoTonWalletText);
            break;
    }
    keys->wipe();
    return result;
}

void request_backup(WalletApp& app, BackupRequest request) {
    // Returning before the field is touched keeps text typed while a check runs.
    if (app.backup_tab.job.busy() || !app.session) return;
    const std::filesystem::path path = app.session->wallet_file;
    // Held by pointer so that copying the closure makes no second copy of the password, and the
    // worker's wipe clears the one buffer.
    auto password =
        std::make_shared<SecretText>(backup_text_copy(app.backup_tab.password_text.view()));
    app.backup_tab.password_text.wipe();
    const bool testnet = app.network != Network::Main;
    const bool started = app.backup_tab.job.spawn(
        app.threads, "backup", app.repaint,
        [request, password, path, testnet, address = app.session->address_text] {
            BackupResult result = backup_check(path, password->view(), request, address, testnet);
            password->wipe();
            return BackupDone{request, std::move(result)};
        });
    if (started) app.backup_tab.message.reset();
}

bool backup_busy(const WalletApp& app) { return app.backup_tab.job.busy(); }

void hide_backup_secrets(WalletApp& app) {
    for (std::optional<SecretText>* shown :
         {&app.backup_tab.shown_words, &app.backup_tab.shown_view_key,
          &app.backup_tab.shown_ton_words}) {
        if (!*shown) continue;
        (*shown)->wipe();
        shown->reset();
    }
}

bool take_backup_result(WalletApp& app) {
    std::optional<BackupDone> done = app.backup_tab.job.take();
    if (!done) return false;
    const BackupRequest request = done->request;
    BackupResult* result = &done->result;
    // A refusal leaves secrets already on show in place; just the message changes.
    if (result->message) {
        app.backup_tab.message = WipedString(*result->message);
        return true;
    }
    // Wiping before the new secret is moved in keeps at most one of the three on show.
    hide_backup_secrets(app);
    app.backup_tab.message.reset();
    switch (request) {
        case BackupRequest::RecoveryWords:
            app.backup_tab.shown_words = std::move(result->secret);
            break;
        case BackupRequest::ViewKey:
            app.backup_tab.shown_view_key = std::move(result->secret);
            break;
        case BackupRequest::TonWords:
            app.backup_tab.shown_ton_words = std::move(result->secret);
            break;
    }
    return true;
}

}  // namespace vorlen::app
