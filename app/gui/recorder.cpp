/*
 * Keeps a list of what the widgets drew and writes it out as text. A single process-wide slot
 * holds the attached recorder, and recording does nothing while it is null. record_item reads the
 * rectangle, clip and disabled state from ImGui's current context, so it has to run right after
 * the item it describes. record_hover then amends the newest entry.
 */
#include "app/gui/recorder.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

#include <imgui_internal.h>

#include "app/gui/fonts.hpp"

namespace vorlen::app {
namespace {

// Returns a reference to the pointer, so attach_recorder can assign through it. The slot does not
// own the recorder: whoever attached it must detach it before destroying it.
Recorder*& recorder_slot() {
    static Recorder* recorder = nullptr;
    return recorder;
}

// The backslash is escaped too, so a typed backslash followed by "t" stays distinct from a real
// tab, and no value can add a column or a line.
void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
}

}  // namespace

// Intersects the two rectangles. An item at x 10 with width 20 and a clip starting at x 25 share
// 25 to 30, so it shows; if they only touch at an edge, it does not.
bool RecordedItem::visible() const {
    float left = std::max(rect.x, clip.x);
    float top = std::max(rect.y, clip.y);
    float right = std::min(rect.x + rect.w, clip.x + clip.w);
    float bottom = std::min(rect.y + rect.h, clip.y + clip.h);
    return right > left && bottom > top;
}

void attach_recorder(Recorder* recorder) { recorder_slot() = recorder; }
Recorder* attached_recorder() { return recorder_slot(); }

// Without "##" the search gives npos and substr keeps the whole label. "Tor##send tor" gives
// "Tor", and "##Amount (VRL)" gives an empty label.
std::string_view visible_label(std::string_view label) {
    return label.substr(0, label.find("##"));
}

void record_item(std::string_view kind, std::string_view label, std::string_view value,
                 std::string_view style, std::optional<ImVec4> colour) {
    Recorder* recorder = recorder_slot();
    if (recorder == nullptr) return;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const ImRect clip = g.CurrentWindow->ClipRect;
    RecordedItem item;
    item.kind = kind;
    item.label = visible_label(label);
    item.rect = {min.x, min.y, max.x - min.x, max.y - min.y};
    item.clip = {clip.Min.x, clip.Min.y, clip.GetWidth(), clip.GetHeight()};
    item.enabled = (g.CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
    item.value = value;
    item.style = style;
    // The font size is in scaled pixels; dividing by the scale gives points, so the recorded size
    // does not depend on the display scale.
    item.size = ImGui::GetFontSize() / ui_scale();
    item.colour = colour;
    recorder->items.push_back(std::move(item));
}

void record_hover(std::string_view text) {
    Recorder* recorder = recorder_slot();
    if (recorder == nullptr || recorder->items.empty()) return;
    recorder->items.back().hover = text;
}

std::string layout_text(const std::vector<RecordedItem>& items) {
    std::string out;
    for (const RecordedItem& item : items) {
        append_escaped(out, item.kind);
        out += '\t';
        append_escaped(out, item.label);
        for (const float at : {item.rect.x, item.rect.y, item.rect.w, item.rect.h})
            out += '\t' + std::to_string(std::lround(at));
        out += item.enabled ? "\t1\t" : "\t0\t";
        append_escaped(out, item.value);
        out += '\n';
    }
    return out;
}

}  // namespace vorlen::app
