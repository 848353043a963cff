/*
 * Draws the history as one list made of two: unconfirmed payments first, then the newest history
 * rows, under a common index. draw_history_grid opens the scrolling table, draw_history_table
 * picks the rows in view, and both kinds of row end in draw_transaction_details, which fills the
 * six cells. Note drafts and the id of the note being edited live in the caller's HistoryTable and
 * carry over between frames. An edited note is reported in `changes` when its field loses focus.
 */
#include "app/gui/history_table.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <span>

#include "app/core/own_payment_queries.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

constexpr int kColumns = 6;

// Characters the note field still takes this frame. ImGui counts bytes, so the field's own
// limit cannot be used: each typed or pasted character is refused here once the note has 200.
struct NoteRoom {
    std::size_t characters = 0;
};

// ImGui calls this for each character entered, and a result of 1 drops it. If the note has 195
// characters and ten are pasted, five are taken and five refused.
int refuse_past_note_limit(ImGuiInputTextCallbackData* data) {
    auto* room = static_cast<NoteRoom*>(data->UserData);
    if (room->characters >= kMaxNoteLength) return 1;
    ++room->characters;
    return 0;
}

// The characters of the note that stay when the next one is typed: a selection is replaced.
std::size_t characters_kept(const std::string& text, ImGuiID field) {
    std::size_t count = note_characters(text);
    if (const ImGuiInputTextState* edit = ImGui::GetInputTextState(field);
        edit != nullptr && edit->HasSelection()) {
        // A selection may run backwards, so its start can be the larger number. The `min` below
        // keeps the unsigned count from wrapping under 0.
        const int selected = std::abs(edit->Stb.select_end - edit->Stb.select_start);
        count -= std::min<std::size_t>(count, static_cast<std::size_t>(selected));
    }
    return count;
}

void draw_note_field(HistoryTable& table, const Bytes32& id) {
    // The draft is filled from the store only when first made; later frames find it in the map and
    // keep what was typed.
    auto [draft, made] = table.note_drafts.try_emplace(id);
    std::optional<std::string> saved;
    if (table.store != nullptr) saved = records_note(*table.store, id);
    if (made) draft->second = saved.value_or("");

    const std::string label = note_field_id(id);
    // The id must be computed under the same ID stack as the field itself, or characters_kept
    // would not find its selection.
    NoteRoom room{characters_kept(draft->second, ImGui::GetID(label.c_str()))};
    ImGui::BeginDisabled(table.store == nullptr);
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputTextWithHint(label.c_str(), "add a note", &draft->second,
                             ImGuiInputTextFlags_CallbackCharFilter, refuse_past_note_limit, &room);
    record_item("field", std::string_view(label).substr(2), draft->second);
    ImGui::EndDisabled();

    // Remembered so that draw_history_table can keep this row drawn on the following frames.
    if (ImGui::IsItemActive()) table.state.editing_note = id;
    if (ImGui::IsItemDeactivated()) {
        // Cleared only if it still names this row, since another note's field may have become
        // active earlier in the frame.
        if (table.state.editing_note == id) table.state.editing_note.reset();
        // Tested only on the frame the field is left, so one edit is reported once and an
        // untouched note not at all.
        if (table.store != nullptr && draft->second != saved.value_or(""))
            table.changes.push_back({id, draft->second});
    }
}

// One payment the chain does not show yet, with its decoded id.
struct UnconfirmedRow {
    // Borrowed from the cache's list, so a row must not outlive it.
    const Payment* payment;
    Bytes32 id;
};

void draw_unconfirmed_row(HistoryTable& table, const UnconfirmedRow& row) {
    const Payment& payment = *row.payment;
    const ChainView* view = table.shared.wallet_view.get();
    const std::string_view state = unconfirmed_state_text(
        own_payment_state(table.shared, payment.txid),
        own_payment_given_up(table.shared, payment.txid), view, row.id, payment.time, table.now);
    draw_transaction_details(table, row.id, payment.time, "Sending",
                             unconfirmed_amount_text(payment), table.outgoing, state, &payment,
                             payment.fee);
}

void draw_history_row(HistoryTable& table, const HistoryRow& row) {
    const Payment* payment = nullptr;
    // Only a sent row is matched with a payment of this wallet; the others pass null and so get no
    // copy button.
    if (row.kind == kHistorySent && table.store != nullptr)
        payment = table.state.cache.find_payment(*table.store, row.id);
    draw_transaction_details(table, row.id, row.time, history_kind_text(row.kind),
                             history_amount_text(row),
                             history_amount_incoming(row.kind) ? table.incoming : table.outgoing,
                             confirmations_text(row, table.view_height), payment, row.fee);
}

}  // namespace

void draw_history_grid(HistoryTable& table) {
    // The grid fills the area around it and scrolls itself down through the rows, under a
    // header that stays. Its columns fit the window's default width, so it never scrolls
    // sideways: the Note column takes what the others leave.
    constexpr ImGuiTableFlags kFlags =
        ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY;
    // ImGui pads both sides of a cell, hence the halves: 6 points left and right, 3 above and
    // below.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {points(12) / 2, points(6) / 2});
    if (ImGui::BeginTable("history", kColumns, kFlags)) {
        for (int column = 0; column < kColumns; ++column)
            ImGui::TableSetupColumn(nullptr, column == kColumns - 1
                                                 ? ImGuiTableColumnFlags_WidthStretch
                                                 : ImGuiTableColumnFlags_WidthFixed);
        // Keeps the first row, the headings, in place; ImGui wants this set before any row is
        // begun.
        ImGui::TableSetupScrollFreeze(0, 1);
        // A negative position turns wrapping off. The clipper reckons with rows of equal height,
        // which a wrapped cell would break.
        ImGui::PushTextWrapPos(-1.0f);
        draw_history_table(table);
        ImGui::PopTextWrapPos();
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

void draw_history_table(HistoryTable& table) {
    ImGui::TableNextRow();
    for (const char* heading : {"Date", "Type", "Amount", "Confirmations", "Details", "Note"}) {
        grid_cell();
        strong_label(heading);
    }

    std::vector<UnconfirmedRow> unconfirmed;
    // A payment whose id does not decode gets no row.
    for (const Payment& payment : table.state.cache.unconfirmed())
        if (auto id = decode_row_id(payment.id)) unconfirmed.push_back({&payment, *id});
    const std::span<const HistoryRow> rows = history_rows_shown(table.shared.history);
    const std::size_t count = unconfirmed.size() + rows.size();

    // The row whose note is being edited stays drawn, wherever the list is scrolled.
    std::optional<std::size_t> editing;
    // Turns the id into an index of the joint list: with two unconfirmed payments, `rows[3]` is 5.
    // The unconfirmed are searched first, and an id found in neither list ends the editing.
    if (const auto& id = table.state.editing_note) {
        for (std::size_t at = 0; at < unconfirmed.size() && !editing; ++at)
            if (unconfirmed[at].id == *id) editing = at;
        for (std::size_t at = 0; at < rows.size() && !editing; ++at)
            if (rows[at].id == *id) editing = unconfirmed.size() + at;
        if (!editing) table.state.editing_note.reset();
    }

    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(count));
    // Must come before the first Step. ImGui drops the focus of a field that is not submitted in a
    // frame, so scrolling the row away would otherwise cut the edit short.
    if (editing)
        clipper.ForceDisplayRangeByIndices(static_cast<int>(*editing),
                                           static_cast<int>(*editing) + 1);
    // Each step yields one range; there can be several, such as the forced row and the rows in
    // view.
    while (clipper.Step()) {
        for (int at = clipper.DisplayStart; at < clipper.DisplayEnd; ++at) {
            const auto index = static_cast<std::size_t>(at);
            if (index < unconfirmed.size())
                draw_unconfirmed_row(table, unconfirmed[index]);
            else
                draw_history_row(table, rows[index - unconfirmed.size()]);
        }
    }
}

void draw_transaction_details(HistoryTable& table, const Bytes32& id, std::uint64_t time,
                              std::string_view kind, std::string_view amount, ImVec4 colour,
                              std::string_view confirmations, const Payment* payment,
                              std::uint64_t fee) {
    // The cells follow the order of the headings in draw_history_table, and a change to one needs
    // the same in the other.
    ImGui::TableNextRow();
    grid_cell();
    label(format_history_time(time));
    grid_cell();
    label(kind);
    grid_cell();
    label(amount, {.colour = colour});
    grid_cell();
    label(confirmations);
    grid_cell();
    draw_transaction_id_row(payment, fee, table.copy);
    grid_cell();
    draw_note_field(table, id);
}

void draw_transaction_id_row(const Payment* payment, std::uint64_t fee,
                             std::optional<std::string>& copy) {
    const DetailsText details = details_text(payment, fee);
    // With no details the cell stays blank; without a payment it has text but neither hover nor
    // button.
    if (details.text.empty()) return;
    label(details.text);
    if (payment == nullptr) return;
    hover_text(details.hover);
    ImGui::SameLine();
    // ImGui shows only what precedes "##" but builds the id from the whole, so the equal-looking
    // buttons of different payments stay apart.
    const std::string button_label = "Copy ID##" + payment->txid;
    if (small_button(button_label.c_str())) copy = payment->txid;
    hover_text("Copy the transaction ID");
}

}  // namespace vorlen::app
