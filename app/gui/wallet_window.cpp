#include <imgui.h>

#include <string>
#include <vector>

#include "app/gui/chain_open_report.hpp"
#include "app/gui/update.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {

void draw_wallet_window(const SharedState& shared, bool has_ton, WalletApp& app) {
    // Copied under the lock and drawn from the copy, so no lock is held while drawing.
    std::vector<std::string> report = shared->lock()->chain_open_report;
    if (!report.empty()) draw_chain_open_report(report, shared);
    (void)has_ton;
    (void)app;
}

}  // namespace vorlen::app
