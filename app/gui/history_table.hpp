// The Overview's history: a striped grid of the payments the chain does not show yet, then the
// newest history rows, each with its details and an editable note. Only the rows in view are
// drawn; the table reports the notes to save and the text to copy, and saves nothing itself.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_shared.hpp"
#include "app/core/history.hpp"

namespace vorlen::app {

// Drawn on the window thread with "app shared" and, when there is a store, "records" held.
struct HistoryTable {
    const AppShared& shared;
    const RecordsStore* store;  // none: the records are unavailable
    std::map<Bytes32, std::string>& note_drafts;
    HistoryTableState& state;  // its cache brought up to date for this frame
    std::vector<NoteChange>& changes;
    std::optional<std::string>& copy;
    ImVec4 outgoing;
    ImVec4 incoming;
    std::uint64_t view_height;  // the wallet view's number of blocks, 0 without one
    std::uint64_t now;          // Unix seconds
};

// The grid "history": 6 columns, striped, cells 20 × 6 points apart.
void draw_history_grid(HistoryTable& table);
void draw_history_table(HistoryTable& table);
// One row's six cells.
void draw_transaction_details(HistoryTable& table, const Bytes32& id, std::uint64_t time,
                              std::string_view kind, std::string_view amount, ImVec4 colour,
                              std::string_view confirmations, const Payment* payment,
                              std::uint64_t fee);
// The Details cell.
void draw_transaction_id_row(const Payment* payment, std::uint64_t fee,
                             std::optional<std::string>& copy);

}  // namespace vorlen::app
