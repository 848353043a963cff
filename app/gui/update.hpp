// One frame of the window: the start screens, or the header and the wallet window of the opened
// wallet; every frame ends with the oldest fatal report waiting for "OK".
#pragma once

#include "app/core/app_shared.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// Draws between ImGui::NewFrame() and ImGui::Render(), on the window's thread. An exception out of
// it (a poisoned AppShared, a broken invariant) is the caller's to report.
void update(WalletApp& app);

// The top panel of the wallet window, drawn while `shared` is locked.
void draw_header(WalletApp& app, bool view_only, AppShared& shared, bool has_ton);
// The central panel of the wallet window; it locks `shared` itself where it reads it.
void draw_wallet_window(const SharedState& shared, bool has_ton, WalletApp& app);

// The modal "Vorlen Wallet" box of the oldest waiting fatal report, with its text and "OK".
void draw_fatal_report();

}  // namespace vorlen::app
