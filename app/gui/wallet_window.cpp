/*
 * Draws the inside of the wallet window: the chain report, status and error lines first, then the
 * body of the selected tab. Shared state is locked in short separate stretches, because some tabs
 * take the lock themselves and others are handed the state already locked. Clicks are left in
 * WalletApp by the pieces drawn here.
 */
#include <imgui.h>

#include <string>
#include <vector>

#include "app/core/swap_form.hpp"
#include "app/core/ton_state.hpp"
#include "app/core/ton_tab.hpp"
#include "app/gui/chain_open_report.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/overview_tab.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/send_tab.hpp"
#include "app/gui/swap_tab.hpp"
#include "app/gui/ton_tab.hpp"
#include "app/gui/update.hpp"
#include "app/gui/wallet_tabs.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {

void draw_wallet_window(const SharedState& shared, bool has_ton, WalletApp& app) {
    (void)has_ton;
    if (!app.session) return;
    const WalletSession& session = *app.session;

    // Copied under the lock and drawn from the copy, so no lock is held while drawing.
    std::vector<std::string> report = shared->lock()->chain_open_report;
    if (!report.empty()) draw_chain_open_report(report, app.chain_open_report_requests);
    {
        // The braces end this lock before the switch, where the Send case and the Mining tab lock
        // the same state again.
        auto state = shared->lock();
        if (state->status_text) draw_spinner_status(*state->status_text);
        if (state->open_error) coloured_label(*state->open_error, Tone::Red);
    }
    if (session.wallet_file_warning) coloured_label(*session.wallet_file_warning, Tone::Red);

    switch (app.tab) {
        case Tab::Overview:
            draw_overview_tab(shared, app);
            break;
        case Tab::Send:
            // A view-only wallet cannot send, whatever the tab says.
            if (!session.view_only()) {
                // Held over the tab and the modal, which both read the locked state. The modal
                // comes after end_scroll_area(), so it belongs to the panel and not to the
                // scrolled child.
                auto state = shared->lock();
                begin_scroll_area("send tab");
                draw_send_tab(app, *state);
                end_scroll_area();
                record_item("scroll", "send tab", "");
                draw_send_without_tor_modal(app, *state);
            }
            break;
        case Tab::Receive:
            begin_scroll_area("receive tab");
            draw_receive_tab(app);
            end_scroll_area();
            break;
        case Tab::Mining:
            begin_scroll_area("mining tab");
            draw_mining_tab(app, shared);
            end_scroll_area();
            break;
        case Tab::Backup:
            begin_scroll_area("backup tab");
            draw_backup_tab(app);
            end_scroll_area();
            break;
        case Tab::GramUsdt:
            // A null TON state leaves the tab empty. `ton_shared` keeps the state alive for as
            // long as its lock is held.
            if (SharedTonState ton_shared = app.ton_state()) {
                auto state = ton_shared->lock();
                begin_scroll_area("ton tab");
                draw_ton_tab(*state, usdt_label(app.network), app.network != Network::Main,
                             tone_colour(Tone::Amber), tone_colour(Tone::Red),
                             tone_colour(Tone::Green), app);
                end_scroll_area();
            }
            break;
        case Tab::Swap:
            // As with Send, a view-only wallet gets an empty tab here, even if app.tab still names
            // it.
            if (!session.view_only()) draw_swap_tab(app, shared, swap_balances_now(app));
            break;
    }
}

}  // namespace vorlen::app
