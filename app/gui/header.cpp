/*
 * Draws the wallet window's top panel from top to bottom: title row, tab bar and, when there is
 * one, the amber banner. draw_title measures the row and hands its top and height on, so that the
 * marks and the status line can centre themselves in it. The banner's contents are drawn before
 * its background, whose height depends on how they wrap. Clicks on a tab and on the banner's
 * button both end in switch_tab.
 */
#include "app/gui/header.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/core/header.hpp"
#include "app/core/status_line.hpp"
#include "app/core/tor_start.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/update.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

constexpr float kLogoPoints = 28;
constexpr float kHeadingPoints = 18;
constexpr float kTabPoints = 16;

// Seconds since 1970; a clock set before that gives 0 rather than a huge unsigned number.
std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Moves the next item of `height` pixels to the middle of the row.
void centre_in_row(float row_top, float row_height, float height) {
    // An 18-pixel item in a 28-pixel row starts 5 pixels down; one taller than the row starts at
    // its top instead of above it.
    ImGui::SetCursorPosY(row_top + std::max(0.0f, (row_height - height) / 2));
}

void draw_mark(TitleMark mark, float row_top, float row_height) {
    const std::string_view text = title_mark_text(mark);
    const bool test_network = mark == TitleMark::TestNetwork;
    ImGui::PushFont(font(FontFace::Regular, 14));
    // Measured ahead of drawing, because the filled rectangle must enter the draw list before the
    // text to lie beneath it.
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    ImGui::PopFont();
    ImGui::SameLine();
    centre_in_row(row_top, row_height, size.y);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec4 fill = test_network ? rgb(240, 180, 60) : rgb(70, 110, 200);
    ImGui::GetWindowDrawList()->AddRectFilled(at, {at.x + size.x, at.y + size.y},
                                              ImGui::GetColorU32(fill));
    label(text, {.colour = test_network ? rgb(0, 0, 0) : rgb(255, 255, 255)});
}

// `text` cut at spaces into lines of at most `width` pixels (a word wider than that keeps a line
// of its own).
std::vector<std::string_view> wrap_lines(std::string_view text, float width) {
    // The pieces are views into `text`, so the caller's string has to outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // Starts with all that is left and steps back one space at a time. With room for "aa bb",
        // the text "aa bb cc" is cut at 5, the space is dropped and "cc" makes the next line.
        // `end` never falls to 0, so each turn takes at least one character and the loop ends even
        // at a width of 0.
        std::size_t end = text.size();
        while (ImGui::CalcTextSize(text.data(), text.data() + end).x > width) {
            const std::size_t space = text.rfind(' ', end - 1);
            if (space == std::string_view::npos || space == 0) break;
            end = space;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
    return lines;
}

}  // namespace

void switch_tab(WalletApp& app, Tab tab) {
    app.select_tab(tab);
    wipe_secret_edit_copies();
}

void draw_header(WalletApp& app, bool view_only, AppShared& shared, bool has_ton) {
    draw_title(app, view_only, shared);
    draw_tab_bar(view_only, has_ton, app);
    // The tab bar has already run, so the test of `app.tab` below counts a click made in this same
    // frame.
    const std::optional<std::string> banner = banner_text(shared);
    // The Send tab of a wallet that can send shows the waiting payment itself.
    if (banner && (view_only || app.tab != Tab::Send)) {
        space(4);
        const float width = ImGui::GetContentRegionAvail().x;
        const ImVec2 start = ImGui::GetCursorScreenPos();
        const ImVec2 margin{points(8), points(4)};
        ImDrawList* draw = ImGui::GetWindowDrawList();
        // Two layers: the contents go into channel 1 now, the amber fill into channel 0 once the
        // height is known, and the merge puts channel 0 underneath.
        draw->ChannelsSplit(2);
        draw->ChannelsSetCurrent(1);
        ImGui::SetCursorScreenPos({start.x + margin.x, start.y + margin.y});
        ImGui::BeginGroup();
        // The row's width inside the margins, as draw_header_notices lays the row out.
        ImGui::PushItemWidth(width - 2 * margin.x);
        draw_header_notices(*banner, view_only, shared, app);
        ImGui::PopItemWidth();
        ImGui::EndGroup();
        const float bottom = ImGui::GetItemRectMax().y + margin.y;
        draw->ChannelsSetCurrent(0);
        draw->AddRectFilled(start, {start.x + width, bottom}, ImGui::GetColorU32(rgb(240, 180, 60)),
                            points(4));
        draw->ChannelsMerge();
        // The cursor returns to the corner and a Dummy of the banner's full size takes the space,
        // so that the lower margin counts in the layout too.
        ImGui::SetCursorScreenPos(start);
        ImGui::Dummy({width, bottom - start.y});
    }
    space(4);
}

void draw_title(WalletApp& app, bool view_only, const AppShared& shared) {
    const float row_top = ImGui::GetCursorPosY();
    ImGui::PushFont(font(FontFace::Bold, kHeadingPoints));
    // Taken under the heading's own font, since the row's height must be known before the first
    // item is centred. Without a logo the heading alone sets that height.
    const float heading_height = ImGui::GetTextLineHeight();
    ImGui::PopFont();
    const float row_height = std::max(app.logo ? points(kLogoPoints) : 0.0f, heading_height);
    if (app.logo) {
        centre_in_row(row_top, row_height, points(kLogoPoints));
        image(*app.logo, kLogoPoints, kLogoPoints, "logo");
        ImGui::SameLine();
    }
    centre_in_row(row_top, row_height, heading_height);
    strong_label("Vorlen Wallet", kHeadingPoints);
    for (TitleMark mark : title_marks(app.network, view_only)) draw_mark(mark, row_top, row_height);
    ImGui::SameLine();
    draw_status_line(shared, !view_only, app.network, row_top, row_height);
}

void draw_status_line(const AppShared& shared, bool can_send, Network network, float row_top,
                      float row_height) {
    const std::optional<std::string> tor_error = tor_start_error();
    const std::string text = status_line_text(shared, can_send, network, tor_status(), unix_now());
    const std::string explanation = tor_route_explanation(shared, text, can_send, tor_error);
    ImGui::PushFont(font(FontFace::Regular, 14));
    const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    // One item gap is held back: with 300 pixels left and a spacing of 8, a text of up to 292
    // stays on the title's row.
    const float room = ImGui::GetContentRegionAvail().x - gap;
    const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
    if (width <= room) {
        ImGui::SetCursorPosX(right - width);
        centre_in_row(row_top, row_height, ImGui::GetTextLineHeight());
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
    } else {
        // A row of its own under the title, so that none of it is cut off or drawn over the
        // title.
        ImGui::NewLine();
        ImGui::SetCursorPosY(row_top + row_height + ImGui::GetStyle().ItemSpacing.y);
        const float full = ImGui::GetContentRegionAvail().x;
        const float left = ImGui::GetCursorPosX();
        // Grouped so that the wrapped lines count as one item for the hover text that follows.
        ImGui::BeginGroup();
        for (std::string_view line : wrap_lines(text, full)) {
            const float line_width = ImGui::CalcTextSize(line.data(), line.data() + line.size()).x;
            ImGui::SetCursorPosX(left + std::max(0.0f, full - line_width));
            ImGui::TextUnformatted(line.data(), line.data() + line.size());
        }
        ImGui::EndGroup();
    }
    // Records the text whole, however many lines it was wrapped into.
    record_item("label", text, text);
    ImGui::PopFont();
    hover_text(explanation);
}

void draw_tab_bar(bool view_only, bool has_ton, WalletApp& app) {
    ImGui::PushFont(font(FontFace::Regular, kTabPoints));
    bool first = true;
    for (Tab tab : tabs_for(view_only, has_ton)) {
        if (!first) ImGui::SameLine();
        first = false;
        const std::string text(tab_label(tab));
        if (selectable(text.c_str(), app.tab == tab)) switch_tab(app, tab);
    }
    ImGui::PopFont();
}

void draw_header_notices(std::string_view banner, bool view_only, const AppShared& shared,
                         WalletApp& app) {
    draw_banner_row(banner, view_only, shared, app);
}

void draw_banner_row(std::string_view banner, bool view_only, const AppShared& shared,
                     WalletApp& app) {
    constexpr const char* kOpenSend = "Open the Send tab";
    // The width draw_header pushed with PushItemWidth; a caller that pushes none gets ImGui's
    // default item width instead.
    const float room = ImGui::CalcItemWidth();
    const float wrap_at = ImGui::GetCursorPosX() + room;
    ImGui::PushFont(font(FontFace::Bold, 14));
    const float text_width = ImGui::CalcTextSize(banner.data(), banner.data() + banner.size()).x;
    ImGui::PopFont();
    ImGui::PushFont(font(FontFace::Regular, 14));
    // The button's width is worked out in advance, as text plus padding on both sides, to decide
    // whether it fits beside the banner. With a room of 500, a text of 330, a spacing of 8 and a
    // button of 150 make 488 and share the row; a text of 350 makes 508 and sends the button
    // below.
    const float button_width =
        ImGui::CalcTextSize(kOpenSend).x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::PopFont();
    const bool one_row =
        view_only || text_width + ImGui::GetStyle().ItemSpacing.x + button_width <= room;
    // Lowers the text to the height of the button's label, which matters only when the two share a
    // row.
    if (!view_only && one_row) ImGui::AlignTextToFramePadding();
    ImGui::PushTextWrapPos(wrap_at);
    label(banner, {.face = FontFace::Bold, .colour = rgb(0, 0, 0)});
    ImGui::PopTextWrapPos();
    // A wallet that cannot send gets an explanation on hover in place of the button.
    if (view_only) {
        hover_text(banner_explanation(shared, tor_start_error()));
        return;
    }
    if (one_row) ImGui::SameLine();
    // The theme's translucent button would fade into the amber.
    ImGui::PushStyleColor(ImGuiCol_Button, rgb(45, 45, 45));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(75, 75, 75));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(95, 95, 95));
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(255, 255, 255));
    const bool open_send = button(kOpenSend);
    // The count must match the four pushes above, or the colours would leak into later items.
    ImGui::PopStyleColor(4);
    if (open_send) switch_tab(app, Tab::Send);
}

}  // namespace vorlen::app
