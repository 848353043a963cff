// The pieces of the wallet window's top panel (draw_header, in update.hpp, puts them together).
// All of them run while the caller holds the lock of `shared`.
#pragma once

#include <string_view>

#include "app/core/app_shared.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// Logo, "Vorlen Wallet", the marks, and the status line at the right end of the row, or on a row
// of its own under it, right-aligned and wrapped, when the row has no room for it.
void draw_title(WalletApp& app, bool view_only, const AppShared& shared);
void draw_tab_bar(bool view_only, bool has_ton, WalletApp& app);
// The amber banner's body: its row, as wide as the room.
void draw_header_notices(std::string_view banner, bool view_only, const AppShared& shared,
                         WalletApp& app);
void draw_banner_row(std::string_view banner, bool view_only, const AppShared& shared,
                     WalletApp& app);
// The status line with its explanation as hover text, right-aligned in the room left on the row
// that begins at `row_top` (window coordinates) and is `row_height` pixels high.
void draw_status_line(const AppShared& shared, bool can_send, Network network, float row_top,
                      float row_height);

// The tab switch of the tab bar and the banner: the shown secrets go with the toolkit's copy of
// a secret field being edited.
void switch_tab(WalletApp& app, Tab tab);

}  // namespace vorlen::app
