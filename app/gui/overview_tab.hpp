// The Overview tab: the balances, then the history with the payments the chain does not show yet.
#pragma once

#include "app/core/app_shared.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// Locks `shared` for all of its drawing and the records store inside it for the table; the notes
// typed go into the tab's requests, which the frame step saves.
void draw_overview_tab(const SharedState& shared, WalletApp& app);

}  // namespace vorlen::app
