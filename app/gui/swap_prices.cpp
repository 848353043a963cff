// The Swap tab's price section: the price of 1 VRL in this wallet's own finished swaps.
#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/gui/fonts.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/swap_tab.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

// Where a chart text goes: by its top-left corner, centred on a point, or by its top-right.
enum class Anchor : std::uint8_t { TopLeft, Centre, TopRight, BottomLeft, BottomRight };

// Drawn with the painter, and reported as a text item so that tests read it like any other.
void chart_text(std::string_view text, ImVec2 at, Anchor anchor, float size) {
    ImFont* face = font(FontFace::Regular, size);
    const float pixels = points(size);
    const ImVec2 extent = face->CalcTextSizeA(pixels, FLT_MAX, 0, text.data(), text.data() + text.size());
    ImVec2 corner = at;
    switch (anchor) {
        case Anchor::TopLeft:
            break;
        case Anchor::Centre:
            corner = {at.x - extent.x / 2, at.y - extent.y / 2};
            break;
        case Anchor::TopRight:
            corner = {at.x - extent.x, at.y};
            break;
        case Anchor::BottomLeft:
            corner = {at.x, at.y - extent.y};
            break;
        case Anchor::BottomRight:
            corner = {at.x - extent.x, at.y - extent.y};
            break;
    }
    // Through the font stack, which also sets the painter's texture to the font's atlas.
    ImGui::PushFont(face);
    ImGui::GetWindowDrawList()->AddText(face, pixels, corner, ImGui::GetColorU32(ImGuiCol_Text),
                                        text.data(), text.data() + text.size());
    ImGui::ItemAdd({corner, {corner.x + extent.x, corner.y + extent.y}}, 0);
    record_item("label", text, text);
    ImGui::PopFont();
}

}  // namespace

void draw_vrl_price_row(ton::Asset& chart_asset, const SwapUi& ui) {
    const float left = ImGui::GetCursorPosX();
    strong_label("VRL price", 17);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float usdt = ImGui::CalcTextSize("in USDT").x;
    const float gram = ImGui::CalcTextSize("in GRAM").x;
    const float usdt_at = std::max(left, left + ui.width - usdt);
    const float gram_at = std::max(left, usdt_at - spacing - gram);
    ImGui::SameLine(gram_at);
    if (selectable("in GRAM", chart_asset == ton::Asset::Gram)) chart_asset = ton::Asset::Gram;
    ImGui::SameLine(usdt_at);
    if (selectable("in USDT", chart_asset == ton::Asset::Usdt)) chart_asset = ton::Asset::Usdt;
}

void draw_prices_board(std::span<const PricePoint> points_list, ton::Asset asset,
                       const SwapUi& ui) {
    const ImVec2 from = ImGui::GetCursorScreenPos();
    const ImVec2 size{ui.width, points(150)};
    ImGui::Dummy(size);
    const ImVec2 to{from.x + size.x, from.y + size.y};
    const float middle_x = (from.x + to.x) / 2;
    const float middle_y = (from.y + to.y) / 2;
    if (points_list.empty()) {
        chart_text("No trades yet", {middle_x, middle_y - points(12)}, Anchor::Centre, 18);
        chart_text("Prices fill in once the offer board exists.", {middle_x, middle_y + points(14)},
                   Anchor::Centre, 13);
        return;
    }
    const PriceScale scale = price_scale(points_list);
    const float left = from.x + points(8);
    const float right = to.x - points(8);
    const float top = from.y + points(20);
    const float bottom = to.y - points(20);
    const double span = static_cast<double>(scale.t1 - scale.t0);
    const double range = scale.high - scale.low;
    std::vector<ImVec2> dots;
    dots.reserve(points_list.size());
    for (const PricePoint& point : points_list) {
        const float x = points_list.size() == 1
                            ? (left + right) / 2
                            : left + (right - left) *
                                         static_cast<float>(static_cast<double>(point.time - scale.t0) / span);
        const float y = bottom - static_cast<float>((point.price - scale.low) / range) * (bottom - top);
        dots.push_back({x, y});
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddLine({left, bottom}, {right, bottom}, ImGui::GetColorU32(ImGuiCol_Separator), 1);
    const ImU32 gold = ImGui::GetColorU32(swap_colour(kSwapGold));
    draw->AddPolyline(dots.data(), static_cast<int>(dots.size()), gold, 0, points(2));
    for (const ImVec2& dot : dots) draw->AddCircleFilled(dot, points(3.5f), gold);

    const PriceChartTexts texts = price_chart_texts(points_list, scale, asset);
    chart_text(texts.last, from, Anchor::TopLeft, 12);
    chart_text(texts.range, {to.x, from.y}, Anchor::TopRight, 12);
    chart_text(texts.from, {from.x, to.y}, Anchor::BottomLeft, 12);
    chart_text(texts.to, to, Anchor::BottomRight, 12);
}

void draw_swap_prices(SwapTab& tab, const SwapUi& ui) {
    draw_vrl_price_row(tab.chart_asset, ui);
    const std::vector<PricePoint> found = collect_price_points(tab.swaps, tab.chart_asset);
    const SwapUi inside = begin_framed_group(ui);
    draw_prices_board(found, tab.chart_asset, inside);
    end_framed_group();
    weak_label("From this wallet's own finished swaps for now; the offer board will add everyone's.");
}

}  // namespace vorlen::app
