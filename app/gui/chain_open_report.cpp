/*
 * Lays out the box's contents first, inside a group, and draws the frame afterwards from the
 * height the group turned out to have. A click on OK is remembered until the layout is finished
 * and then passed on through `requests`.
 */
#include "app/gui/chain_open_report.hpp"

#include <imgui.h>

#include "app/core/chain_open_report.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {

void draw_chain_open_report(const std::vector<std::string>& lines,
                            ChainOpenReportRequests& requests) {
    const float padding = points(8);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos({start.x + padding, start.y + padding});
    ImGui::BeginGroup();
    // The wrap position counts from the window's left edge, as GetContentRegionMax does, not in
    // screen coordinates like `start`.
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - padding);
    strong_label(kChainOpenReportHeading);
    for (const std::string& line : lines)
        coloured_label(chain_open_report_line(line), Tone::Orange);
    weak_label(kChainOpenReportFooter);
    ImGui::PopTextWrapPos();
    const bool acknowledged = button("OK");
    ImGui::EndGroup();

    // The frame spans the panel's width and the group's height.
    const ImVec2 end{ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x,
                     ImGui::GetItemRectMax().y + padding};
    ImGui::GetWindowDrawList()->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Border),
                                        ImGui::GetStyle().FrameRounding);
    // Back to the corner, where one Dummy covers the whole frame, padding included; otherwise the
    // next item would overlap the lower border.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy({end.x - start.x, end.y - start.y});
    space(8);

    if (acknowledged) requests.ok = true;
}

}  // namespace vorlen::app
