// The item recorder: while one is attached, every widget helper reports what it drew, so that
// tests and the layout file can find items by their labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace vorlen::app {

struct RecordedRect {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const RecordedRect&) const = default;
};

struct RecordedItem {
    std::string kind;   // "label", "button", "link", "check", "selectable", "field", "image" …
    std::string label;  // the label before "##"
    RecordedRect rect;
    RecordedRect clip;  // the part of the window the item may show in
    bool enabled = true;
    std::string value;  // what the item shows: a field's text (a secret field's "*"), a label's
    std::string style;  // "plain", "weak", "strong", "mono"
    float size = 0;     // the font size in points
    std::optional<ImVec4> colour;
    std::string hover;  // the hover text, when it has one

    // Whether any of it shows inside its clip.
    bool visible() const;
};

class Recorder {
  public:
    std::vector<RecordedItem> items;
    void clear() { items.clear(); }
};

void attach_recorder(Recorder* recorder);  // none detaches
Recorder* attached_recorder();

// Records the last item ImGui submitted.
void record_item(std::string_view kind, std::string_view label, std::string_view value,
                 std::string_view style = "plain", std::optional<ImVec4> colour = std::nullopt);
// Sets the hover text of the item recorded last.
void record_hover(std::string_view text);

// The label part before "##".
std::string_view visible_label(std::string_view label);

// The layout file's form: a line per item, "kind label x y w h enabled value" separated by tabs,
// with tab, line feed and backslash written as \t, \n and \\.
std::string layout_text(const std::vector<RecordedItem>& items);

}  // namespace vorlen::app
