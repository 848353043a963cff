/*
 * Draws the Send page and turns its clicks into requests. draw_send_tab goes from top to bottom:
 * the waiting notice, the form, the readiness text, the area of the current send job, and the Tor
 * section. The job is a variant, and the alternative it holds decides whether a progress line, a
 * payment review or the review button with the last outcome appears. The readiness worked out once
 * per frame controls both the review button and the confirmation, so the two agree.
 */
#include "app/gui/send_tab.hpp"

#include <imgui.h>

#include "app/core/send_job.hpp"
#include "app/core/send_texts.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/wait_texts.hpp"
#include "app/core/wall_clock.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/fonts.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/tor_pieces.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

// A label in the form's first column, level with the control beside it.
void form_label(const char* text) {
    // The first grid_cell opens the label's cell and the second the control's, so the caller must
    // draw the control right after this call.
    grid_cell();
    ImGui::AlignTextToFramePadding();
    label(text);
    grid_cell();
}

// The waiting panel in its amber frame, when it shows.
void draw_waiting_box(WalletApp& app, const AppShared& state) {
    // The frame's size is known only once its content has been laid out, so the content is drawn
    // first and the frame afterwards, on a lower channel of the draw list.
    const std::optional<WaitingPanel> panel = waiting_panel_choice(state);
    if (!panel) return;
    std::string explanation;
    bool bridges_may_help = false;
    // Only these two cases get an explanation; for another case the text stays empty and
    // bridges_may_help stays false.
    if (panel->waiting == WaitingCase::WaitingForTor) {
        TorWaitExplanation why = tor_wait_explanation(state, panel->waited, tor_start_error());
        explanation = std::move(why.text);
        bridges_may_help = why.tor_is_obstacle;
    } else if (panel->waiting == WaitingCase::WaitingWithoutTor) {
        explanation = no_tor_explanation(state, panel->waited);
    }
    const ImVec4 amber = tone_colour(Tone::Amber);
    const float margin = points(6);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Channel 1 takes the content and channel 0 the frame. The merge puts channel 0 first, so the
    // frame lies beneath the text although it is added later. The split must be merged before the
    // function ends.
    draw->ChannelsSplit(2);
    draw->ChannelsSetCurrent(1);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // Content starts one margin inside the frame. With a margin of 6 and a start of (100, 200) it
    // begins at (106, 206); if it ends at (400, 260), the frame ends at (406, 266).
    ImGui::SetCursorScreenPos({start.x + margin, start.y + margin});
    ImGui::BeginGroup();
    // Wrap positions are relative to the window, unlike the screen positions used for the frame,
    // hence GetCursorPosX here. Taking off the margin keeps the text clear of the right edge.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - margin);
    draw_waiting_payment(panel->waiting, amber, explanation, bridges_may_help, state, app);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // After EndGroup the last item is the whole group, so its rectangle covers all the content.
    // Another item submitted in between would give the wrong size.
    const ImVec2 end{ImGui::GetItemRectMax().x + margin, ImGui::GetItemRectMax().y + margin};
    draw->ChannelsSetCurrent(0);
    draw->AddRect(start, end, ImGui::GetColorU32(amber), 0.0f, 0, points(1.5f));
    draw->ChannelsMerge();
    // Drawing the frame moves no cursor, so the cursor is set below it by hand. The empty Dummy
    // submits an item there, which makes ImGui count the moved position in the window's content
    // size.
    ImGui::SetCursorScreenPos({start.x, end.y});
    ImGui::Dummy({0, 0});
    space(8);
}

void draw_records_error(const std::optional<std::string>& error) {
    if (error) coloured_label(details_not_saved_text(*error), Tone::Amber);
}

// The outcome under "Review payment", and "New payment" after a result.
void draw_outcome(WalletApp& app, const AppShared& state) {
    // At most one branch matches, as a variant holds one alternative. A job with no outcome yet
    // matches none of them and prints nothing.
    const SendJob& job = state.send_job;
    if (const auto* on = std::get_if<send_job::HandedOn>(&job)) {
        coloured_label(on->text, Tone::Green);
        draw_records_error(on->records_error);
    } else if (const auto* waiting = std::get_if<send_job::HandedWaiting>(&job)) {
        coloured_label(waiting->text, Tone::Amber);
        draw_records_error(waiting->records_error);
    } else if (const auto* unknown = std::get_if<send_job::HandedUnknown>(&job)) {
        coloured_label(unknown->text, Tone::Amber);
        draw_records_error(unknown->records_error);
    } else if (const auto* submitted = std::get_if<send_job::Submitted>(&job)) {
        // The other results carry finished text, but this one is worked out from the shared state
        // in each frame, so its text and tone can change while the job stays the same.
        const SendOutcome outcome = submitted_outcome(state, *submitted);
        coloured_label(outcome.text, outcome.tone);
        draw_records_error(submitted->records_error);
    } else if (const auto* failed = std::get_if<send_job::Failed>(&job)) {
        coloured_label(failed->text, Tone::Red);
    }
    if (send_job_has_result(job) && button("New payment")) app.send_tab.requests.new_payment = true;
}

// Three alternatives of the job have their own display; all others, results included, fall to the
// last branch with the review button. A new payment can therefore be reviewed from there without
// clicking "New payment" first.
void draw_job_area(WalletApp& app, const AppShared& state, bool ready) {
    const SendJob& job = state.send_job;
    if (std::holds_alternative<send_job::Preparing>(job)) {
        draw_preparing_line();
    } else if (std::holds_alternative<send_job::Sending>(job)) {
        draw_sending_line();
    } else if (const auto* prepared = std::get_if<send_job::Prepared>(&job)) {
        bool confirm = false;
        bool cancel = false;
        // The group makes the review a single item whose rectangle gives the border drawn after
        // it. The two Dummies pad it by 6 points above and below, and the indent does so on the
        // left.
        ImGui::BeginGroup();
        ImGui::Dummy({points(6), points(6)});
        ImGui::Indent(points(6));
        draw_payment_review(prepared->amount, prepared->transaction.fee, prepared->to_text, state,
                            tone_colour(Tone::Amber), ready, confirm, cancel);
        ImGui::Unindent(points(6));
        ImGui::Dummy({points(6), points(6)});
        ImGui::EndGroup();
        ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                            ImGui::GetColorU32(ImGuiCol_Border));
        // A confirmation counts only while sending is ready, even if the button reported a click.
        // Confirm is tested first, so one frame cannot request both.
        if (confirm && ready)
            app.send_tab.requests.confirm = true;
        else if (cancel)
            app.send_tab.requests.cancel = true;
    } else {
        if (strong_button("Review payment", ready)) app.send_tab.requests.review = true;
        draw_outcome(app, state);
    }
}

}  // namespace

void draw_send_tab(WalletApp& app, const AppShared& state) {
    space(8);
    draw_waiting_box(app, state);
    if (state.send_without_tor_result) {
        const SendWithoutTorResult& result = *state.send_without_tor_result;
        coloured_label(result.text, result.outcome == WithoutTorOutcome::SentWithoutTor
                                        ? Tone::Green
                                        : Tone::Amber);
    }
    strong_label("Send VRL", 18);
    const bool editable = send_form_editable(state.send_job);
    draw_send_form(editable, app.send_tab.address_text, app.send_tab.amount_text,
                   app.send_tab.fee_priority);
    label(available_to_send_text(state.balance_unlocked));
    space(8);
    const bool ready = !send_not_ready(state);
    if (!ready) coloured_label(send_readiness_text(state, unix_seconds_now()), Tone::Amber);
    draw_job_area(app, state, ready);

    space(16);
    // The flag is read and cleared once per frame, after everything above has been drawn, so a
    // request made earlier in this frame still counts. Clearing it lets the user close the section
    // again afterwards.
    const bool open_now = app.tor_pieces.open_tor_section;
    app.tor_pieces.open_tor_section = false;
    // Always overrides the section's stored state for this frame. Once applies only while no state
    // is stored, so tor_failed decides how the section first appears, and a later change of it
    // neither opens nor closes the section.
    if (open_now)
        ImGui::SetNextItemOpen(true, ImGuiCond_Always);
    else
        ImGui::SetNextItemOpen(state.tor_failed, ImGuiCond_Once);
    ImGui::PushFont(font(FontFace::Bold, 14));
    // ImGui shows the part before "##" and uses the whole string as the identifier, so the header
    // reads "Tor".
    const bool tor_open = ImGui::CollapsingHeader("Tor##send tor");
    ImGui::PopFont();
    record_item("section", "send tor", tor_open ? "1" : "0");
    if (tor_open) draw_no_tor_setting(app, tone_colour(Tone::Amber));
}

// The early return comes before BeginDisabled, so neither it nor the grid needs closing there. The
// three values are edited in place in the caller's strings and number.
void draw_send_form(bool editable, std::string& address_text, std::string& amount_text,
                    std::uint8_t& fee_priority) {
    if (!begin_grid("send", 2, 12, 10, true)) return;
    ImGui::BeginDisabled(!editable);
    form_label("To address");
    text_field("##To address", address_text, {.hint = "V...", .max_bytes = kAddressFieldBytes});
    form_label("Amount (VRL)");
    text_field("##Amount (VRL)", amount_text, {.hint = "0.0", .width = 160});
    form_label("Fee");
    fee_priority_label(fee_priority);
    ImGui::EndDisabled();
    end_grid();
}

// Stores a pick straight into the caller's value. The name is taken before the list is drawn, so
// the closed box shows a new pick from the next frame on.
void fee_priority_label(std::uint8_t& fee_priority) {
    const std::string shown(fee_priority_name(fee_priority));
    ImGui::SetNextItemWidth(points(220));
    const bool open = ImGui::BeginCombo("##priority", shown.c_str());
    // Recorded before the open test so that a closed box is reported too, and before the entries,
    // which would otherwise be the last item.
    record_item("combo", "priority", shown);
    // BeginCombo returned false, so EndCombo must not be called.
    if (!open) return;
    for (std::uint8_t choice = 0; choice < kFeePriorityCount; ++choice) {
        const std::string name(fee_priority_name(choice));
        if (selectable(name.c_str(), choice == fee_priority)) fee_priority = choice;
    }
    ImGui::EndCombo();
}

// Both flags are outputs, and the caller should set them to false first. The button helper takes
// the inverted readiness, so ready = false reaches it as true; the caller tests ready again before
// it acts on a confirmation.
void draw_payment_review(std::uint64_t amount, std::uint64_t fee, std::string_view to_text,
                         const AppShared& state, const ImVec4& note_colour, bool ready,
                         bool& confirm, bool& cancel) {
    strong_label("Check the payment");
    for (const std::string& line : review_lines(amount, fee, to_text)) mono_label(line, 14);
    strong_label("A payment cannot be undone.");
    if (const std::optional<std::string> note = review_route_note(state))
        label(*note, {.colour = note_colour});
    draw_send_confirm_buttons(confirm, !ready, cancel);
}

void draw_preparing_line() { draw_spinner_status("Preparing the payment..."); }

void draw_sending_line() { draw_spinner_status("Sending..."); }

}  // namespace vorlen::app
