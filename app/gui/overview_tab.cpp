/*
 * Draws the balance lines and the transaction history of the open wallet. Everything is drawn
 * inside one block that holds the shared state's lock, with the records store locked inside it
 * when the session has one. The history table gets references to both, and reports back through
 * two outputs: edited notes go into the tab's requests, and text to copy goes into a local. That
 * local outlives the block, so the clipboard is set after both locks are gone.
 */
#include "app/gui/overview_tab.hpp"

#include <imgui.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/core/history.hpp"
#include "app/core/wall_clock.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/history_table.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

// Outgoing amounts are a softer red than errors.
ImVec4 outgoing_colour() { return rgb(220, 90, 70); }

// The scroll area "overview history", leaving `below` pixels of the panel under it.
void draw_history_area(HistoryTable& table, float below) {
    // A negative height tells ImGui to leave that many pixels free at the bottom, and 0 uses all
    // the remaining height. EndChild must follow whatever BeginChild returns. After it the child
    // window is the last item, so the record gets the rectangle of the whole area.
    ImGui::BeginChild("overview history", {0, -below}, false, ImGuiWindowFlags_NoScrollbar);
    draw_history_grid(table);
    ImGui::EndChild();
    record_item("scroll", "overview history", "");
}

}  // namespace

void draw_overview_tab(const SharedState& shared, WalletApp& app) {
    if (!app.session) return;
    WalletSession& session = *app.session;
    std::vector<NoteChange>& changes = app.overview_tab.requests.notes;
    std::optional<std::string> copy;
    {
        auto state = shared->lock();
        const OverviewLines lines = overview_lines(state->balance_total, state->balance_unlocked,
                                                   session.view_only(), state->catching_up_text);
        space(8);
        label("Balance");
        strong_label(lines.total, 32);
        if (lines.catching_up) coloured_label(*lines.catching_up, Tone::Amber);
        if (lines.spendable_weak)
            weak_label(lines.spendable);
        else
            label(lines.spendable);
        if (lines.locked) weak_label(*lines.locked);
        space(16);
        strong_label("History", 18);
        if (session.records_problem) coloured_label(*session.records_problem, Tone::Amber);

        // Without a records store the optional stays empty and the table gets a null pointer. In
        // the pointer expression, the first star reaches the lock inside the optional and the
        // second the store it guards.
        std::optional<Guarded<RecordsStore>::Lock> store;
        if (session.records) store.emplace(session.records->lock());
        const RecordsStore* records = store ? &**store : nullptr;
        HistoryTableState& table_state = app.overview_tab.history_table;
        // The update has to come before the test below, which reads the cache's unconfirmed
        // payments. One such payment is enough to show the table even when the chain history is
        // empty.
        table_state.cache.update(*state, records);
        if (state->history.empty() && table_state.cache.unconfirmed().empty()) {
            weak_label("No transactions yet.");
        } else {
            HistoryTable table{.shared = *state,
                               .store = records,
                               .note_drafts = app.overview_tab.note_drafts,
                               .state = table_state,
                               .changes = changes,
                               .copy = copy,
                               .outgoing = outgoing_colour(),
                               .incoming = tone_colour(Tone::Green),
                               .view_height = state->wallet_view ? state->wallet_view->height : 0,
                               .now = unix_seconds_now()};
            float below = 0;
            // Reserves room for the error drawn under the table: its height when wrapped to the
            // panel width, plus two item spacings. A text 32 pixels high with a spacing of 4
            // reserves 40.
            if (const auto& error = table_state.note_save_error)
                below = ImGui::CalcTextSize(error->c_str(), nullptr, false,
                                            ImGui::GetContentRegionAvail().x)
                            .y +
                        ImGui::GetStyle().ItemSpacing.y * 2;
            draw_history_area(table, below);
        }
        // The records pointer must not be used after this line, since it points into the store the
        // lock guarded. The table that held it has already gone out of scope.
        store.reset();
        if (table_state.note_save_error) coloured_label(*table_state.note_save_error, Tone::Amber);
    }
    if (copy) ImGui::SetClipboardText(copy->c_str());
}

}  // namespace vorlen::app
