// The five start screens: open the wallet file, create, restore, write down the new words, and
// watch an address. They only draw and report what was asked for; app/core/start_screens decides.
#pragma once

#include "app/core/start_screens.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// The current start screen, inside the "start screens" scroll area.
void draw_start_screen(WalletApp& app);

// One row: the password field of a file with a password, or the new password of a file without
// one; then "Open wallet". Sets `open` on the click or on Enter in the password field.
void draw_open_wallet_form(WalletFileState state, WalletApp& app, bool& open);
void draw_create_or_restore_choice(StartRequests& requests);
void draw_create_wallet_form(StartRequests& requests);
void draw_restore_wallet_form(StartRequests& requests);
void draw_view_only_form(bool& open, StartRequests& requests);

}  // namespace vorlen::app
