// The Receive, Backup and Mining tab bodies and their pieces, each drawn in its scroll area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/core/app_shared.hpp"
#include "app/core/secret_field.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// Nothing without an open wallet.
void draw_receive_tab(WalletApp& app);

void draw_backup_tab(WalletApp& app);
// The password row; ORs each click into its flag (Enter in the field asks for the words).
// `busy`: a check runs, so the buttons are disabled.
struct BackupClicks {
    bool words = false;
    bool view_key = false;
    bool ton_words = false;
};
void draw_backup_menu(SecretField& password, BackupClicks& clicks, bool has_ton, bool busy);
// "Copy view key" and "Hide the view key": each flag is set exactly when its button was clicked.
void draw_view_key(bool& copy, bool& hide);

// Locks `shared` for its whole body.
void draw_mining_tab(WalletApp& app, const SharedState& shared);
void draw_mining_status(const AppShared& state);
// Greyed while mining runs.
void draw_mining_threads_row(bool mining_off, std::uint64_t& threads, std::size_t processors);
// The row of an own node; its "Connect" goes into the tab's requests.
void draw_connect_to_computer(WalletApp& app);

}  // namespace vorlen::app
