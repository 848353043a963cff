// The Overview tab: the balances, then the history with the payments the chain does not show yet.
#pragma once

#include "app/core/app_shared.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// Locks `shared` for all of its drawing and the records store inside it for the table; the notes
// typed meanwhile are saved after both are let go, under the store's lock alone.
void draw_overview_tab(const SharedState& shared, WalletApp& app);

}  // namespace vorlen::app
