/*
 * Wraps ImGui in the wallet's panels, labels, controls and secret fields, and passes what is drawn
 * to the recorder. Top panels add their heights to a sum that places the next panel, so they are
 * drawn before the central one. State between calls sits in function statics without a lock, so
 * all calls belong on one thread. A widget that needs another frame calls wake_within(), and the
 * loop collects the shortest wish with take_wake_request(). Secret fields remember their widget
 * id, by which the wipes find ImGui's own copies of the text.
 */
#include "app/gui/widgets.hpp"

#include <cfloat>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/core/header.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/recorder.hpp"

namespace vorlen::app {
namespace {

// The place is set anew in every frame, so nothing is saved to ImGui's settings, and a click in a
// panel must not raise it over other windows.
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus;

// The height the top panels of this frame took.
struct TopPanels {
    const ImGuiContext* context = nullptr;  // frame numbers start again in every context
    int frame = -1;
    float height = 0;
};
TopPanels& top_panels() {
    static TopPanels panels;
    return panels;
}
// The first call in a new frame or context starts the sum at 0. With top panels of 40 and 30
// pixels the offsets are 0, then 40, and the central panel starts at 70.
float top_height() {
    TopPanels& panels = top_panels();
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (panels.context != context || panels.frame != ImGui::GetFrameCount())
        panels = {context, ImGui::GetFrameCount(), 0};
    return panels.height;
}

// Set by the begin functions and read by end_panel() and wraps_at_panel_edge(). It is a single
// flag, so panels must not be nested.
bool& panel_is_top() {
    static bool top = false;
    return top;
}

// A top panel takes the height of its content a frame late. The content's height of each top
// panel in the last frame, so that a frame in which it changed asks for the next one: no frame
// stays on the screen with the panels drawn over each other.
struct TopContent {
    const ImGuiContext* context = nullptr;
    ImGuiID id = 0;
    float height = 0;
};
std::vector<TopContent>& top_contents() {
    static std::vector<TopContent> contents;
    return contents;
}
void note_top_content() {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The extent of what was laid out in this frame, while the window's own height still comes
    // from the frame before.
    const float height = window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y;
    const ImGuiContext* context = ImGui::GetCurrentContext();
    std::vector<TopContent>& contents = top_contents();
    auto known = std::find_if(contents.begin(), contents.end(), [&](const TopContent& c) {
        return c.context == context && c.id == window->ID;
    });
    if (known == contents.end()) {
        // A panel seen for the first time is only stored, as there is no earlier height to compare
        // with.
        contents.push_back({context, window->ID, height});
        return;
    }
    // Rounding noise must not keep the loop awake: 40.0 to 40.3 asks for nothing, 40 to 57 asks
    // for a frame at once.
    if (std::abs(known->height - height) >= 0.5f) wake_within(0);
    known->height = height;
}

std::optional<double>& wake_slot() {
    static std::optional<double> wake;
    return wake;
}

bool& secret_was_active() {
    static bool active = false;
    return active;
}

// The widget id of the secret field edited last, whose text ImGui may still hold.
std::uint32_t& last_secret_widget() {
    static std::uint32_t id = 0;
    return id;
}

// A depth and not a flag, so that begin_centred() pairs can be nested.
int& centring() {
    static int depth = 0;
    return depth;
}

// Inside begin_centred(), moves the next item of `width` pixels to the middle of the row.
void centre_next(float width) {
    if (centring() == 0) return;
    const float room = ImGui::GetContentRegionAvail().x;
    // With 300 pixels of room and an item of 100, the cursor moves 100 to the right. An item wider
    // than the room stays at the left edge.
    if (room > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (room - width) / 2);
}

const char* style_name(const TextStyle& style) {
    // Weak wins over the face, so a weak bold text is recorded as "weak".
    if (style.weak) return "weak";
    if (style.face == FontFace::Bold) return "strong";
    if (style.face == FontFace::Mono) return "mono";
    return "plain";
}

std::string asterisks(std::string_view text) {
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is two bytes and
    // gives one asterisk. The recorder thus learns a secret's length, not its text.
    std::size_t characters = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    return std::string(characters, '*');
}

// A field drawn without a label of its own ("##Password", beside a grid's label) is still found
// by that name.
std::string_view field_name(std::string_view text) {
    std::string_view shown = visible_label(text);
    if (!shown.empty() || !text.starts_with("##")) return text;
    return text.substr(2);
}

void zero_input_queue() {
    ImVector<ImWchar>& queue = ImGui::GetIO().InputQueueCharacters;
    // Clears the whole capacity, because ImVector keeps old characters in memory behind its size
    // when it shrinks. The size itself is left alone.
    if (queue.Data != nullptr)
        std::memset(queue.Data, 0, static_cast<std::size_t>(queue.Capacity) * sizeof(ImWchar));
}

// The wipe below knows ImGui's internal copies of an edited text (InputTextState's buffers and
// undo record, the input queue) as version 1.86 lays them out; another version must be checked
// field by field before this builds again.
static_assert(IMGUI_VERSION_NUM == 18600, "wipe_copies knows the internals of ImGui 1.86 only");

void wipe_copies(std::uint32_t widget_id) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) return;
    ImGuiInputTextState& state = context->InputTextState;
    // ImGui has one edit state for all fields, so it is cleared only if it belongs to this widget;
    // otherwise another field's edit would be lost.
    if (state.ID == widget_id) {
        if (state.TextW.Data != nullptr)
            std::memset(state.TextW.Data, 0,
                        static_cast<std::size_t>(state.TextW.Capacity) * sizeof(ImWchar));
        if (state.TextA.Data != nullptr)
            std::memset(state.TextA.Data, 0, static_cast<std::size_t>(state.TextA.Capacity));
        if (state.InitialTextA.Data != nullptr)
            std::memset(state.InitialTextA.Data, 0,
                        static_cast<std::size_t>(state.InitialTextA.Capacity));
        // The undo record holds characters that were deleted or replaced, so wiping the text
        // buffers alone would leave parts of the secret behind.
        std::memset(&state.Stb.undostate, 0, sizeof(state.Stb.undostate));
        state.CurLenA = 0;
        state.CurLenW = 0;
        // Without its ID the emptied state is not taken up again when the same field is next
        // activated; ImGui then reloads the text from the field's buffer.
        state.ID = 0;
    }
    // A field that is still active must be let go, or ImGui would go on editing with the emptied
    // state.
    if (context->ActiveId == widget_id) ImGui::ClearActiveID();
    zero_input_queue();
}

}  // namespace

// ---- Panels and areas

void begin_top_panel(const char* id) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float offset = top_height();
    ImGui::SetNextWindowPos({viewport->WorkPos.x, viewport->WorkPos.y + offset});
    // Equal smallest and largest width fix the panel to the window's width, while the height stays
    // free to follow the content.
    ImGui::SetNextWindowSizeConstraints({viewport->WorkSize.x, 0}, {viewport->WorkSize.x, FLT_MAX});
    ImGui::Begin(id, nullptr, kPanelFlags | ImGuiWindowFlags_AlwaysAutoResize);
    panel_is_top() = true;
}

void begin_central_panel(const char* id) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float offset = top_height();
    ImGui::SetNextWindowPos({viewport->WorkPos.x, viewport->WorkPos.y + offset});
    // Takes the height the top panels left: 700 pixels with an offset of 70 gives 630. A top panel
    // drawn after this would not be counted.
    ImGui::SetNextWindowSize({viewport->WorkSize.x, viewport->WorkSize.y - offset});
    ImGui::Begin(id, nullptr, kPanelFlags);
    panel_is_top() = false;
}

void end_panel() {
    if (panel_is_top()) {
        // Called for its reset alone, so that the height is added to this frame's sum and not to
        // an older one.
        top_height();
        // Height and content are read before ImGui::End(), while the panel is still the current
        // window.
        top_panels().height += ImGui::GetWindowHeight();
        note_top_content();
        panel_is_top() = false;
    }
    ImGui::End();
}

// A size of {0, 0} fills the rest of the panel. The result is dropped because ImGui wants
// EndChild() after every BeginChild(), also when nothing is visible.
void begin_scroll_area(const char* id) { ImGui::BeginChild(id, {0, 0}, false); }
void end_scroll_area() { ImGui::EndChild(); }

bool begin_grid(const char* id, int columns, float spacing_x, float spacing_y, bool stretch_last) {
    // Cell padding applies on both sides of a cell, so half of it from each of two neighbours adds
    // up to the spacing asked for.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding,
                        {points(spacing_x) / 2, points(spacing_y) / 2});
    // On false the style is already restored here, so the caller must skip both the cells and
    // end_grid().
    if (!ImGui::BeginTable(id, columns, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::PopStyleVar();
        return false;
    }
    // Fitted columns take the width of their text: wrapping inside them would narrow them to a
    // character.
    ImGui::PushTextWrapPos(-1.0f);
    for (int column = 0; column < columns; ++column) {
        bool stretch = stretch_last && column == columns - 1;
        ImGui::TableSetupColumn(nullptr, stretch ? ImGuiTableColumnFlags_WidthStretch
                                                 : ImGuiTableColumnFlags_WidthFixed);
    }
    return true;
}

void grid_cell() { ImGui::TableNextColumn(); }

// Undoes begin_grid() in reverse order; valid only after it returned true.
void end_grid() {
    ImGui::PopTextWrapPos();
    ImGui::EndTable();
    ImGui::PopStyleVar();
}

int grid_columns_that_fit(float cell_width, float spacing_x, int most) {
    // A grid without borders is its columns' widths with the spacing between each two.
    const float spacing = points(spacing_x);
    const float room = ImGui::GetContentRegionAvail().x;
    // n columns need n * cell + (n - 1) * spacing, so n is at most (room + spacing) / (cell +
    // spacing). Room 320, cells of 100 and spacing 10 give 330 / 110 = 3.
    const float fits = std::floor((room + spacing) / (cell_width + spacing));
    // A cell wider than the room still gets one column. The inner max keeps the bounds in order
    // for `most` below 1, which std::clamp requires.
    return std::clamp(static_cast<int>(fits), 1, std::max(most, 1));
}

// ---- Labels

namespace {
// Whether a text drawn here wraps at the right edge of its panel or scroll area: everywhere
// but where a caller set an edge of its own, inside a grid (fitted columns take the width of
// their text) and in a box that takes its size from what it holds.
bool wraps_at_panel_edge() {
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    // ImGui's default of -1 means no wrapping, so a value from 0 up shows that a caller has set an
    // edge.
    if (window->DC.TextWrapPos >= 0 || ImGui::GetCurrentTable() != nullptr) return false;
    const bool sized_by_content = (window->Flags & ImGuiWindowFlags_AlwaysAutoResize) != 0;
    // A top panel also sizes itself by its content, but only in height; its width is fixed, so its
    // edge can be wrapped at.
    return !sized_by_content || panel_is_top();
}
}  // namespace

void label(std::string_view text, const TextStyle& style) {
    ImGui::PushFont(font(style.face, style.size));
    // Measured after PushFont(), since CalcTextSize() uses the current font. It is the width
    // without wrapping, so a text too long for the row is not moved.
    centre_next(ImGui::CalcTextSize(text.data(), text.data() + text.size()).x);
    std::optional<ImVec4> colour = style.colour;
    // The grey of a weak text is only a default; a colour given in the style wins.
    if (style.weak && !colour) colour = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
    const bool wrap = wraps_at_panel_edge();
    if (wrap) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap) ImGui::PopTextWrapPos();
    if (colour) ImGui::PopStyleColor();
    record_item("label", text, text, style_name(style), colour);
    ImGui::PopFont();
}

void weak_label(std::string_view text) { label(text, {.weak = true}); }
void strong_label(std::string_view text, float size) {
    label(text, {.face = FontFace::Bold, .size = size});
}
void sized_label(std::string_view text, float size) { label(text, {.size = size}); }
void coloured_label(std::string_view text, Tone tone) {
    label(text, {.colour = tone_colour(tone)});
}
void mono_label(std::string_view text, float size) {
    label(text, {.face = FontFace::Mono, .size = size});
}

void begin_centred() { ++centring(); }
void end_centred() { --centring(); }

// ---- Controls

namespace {
bool plain_or_strong_button(const char* text, bool enabled, FontFace face, float size = 14) {
    ImGui::PushFont(font(face, size));
    ImGui::BeginDisabled(!enabled);
    bool pressed = ImGui::Button(text);
    record_item("button", text, visible_label(text), face == FontFace::Bold ? "strong" : "plain");
    ImGui::EndDisabled();
    ImGui::PopFont();
    return pressed && enabled;
}
}  // namespace

bool button(const char* text, bool enabled) {
    return plain_or_strong_button(text, enabled, FontFace::Regular);
}
bool strong_button(const char* text, bool enabled, float size) {
    return plain_or_strong_button(text, enabled, FontFace::Bold, size);
}

bool small_button(const char* text) {
    const bool pressed = ImGui::SmallButton(text);
    record_item("button", text, visible_label(text));
    return pressed;
}

bool link(const char* text) {
    // TextUnformatted() would print the "##" part of an ImGui label, so only the visible part is
    // drawn; the recorder still gets the full text.
    std::string_view shown = visible_label(text);
    const ImVec4 colour = rgb(110, 160, 240);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopStyleColor();
    record_item("link", text, shown, "plain", colour);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // True when the mouse button goes down over the text, unlike an ImGui button, which answers on
    // release.
    return ImGui::IsItemClicked();
}

bool check_box(const char* text, bool& value) {
    bool changed = ImGui::Checkbox(text, &value);
    // Recorded after the click was applied, so the recorder gets the new value.
    record_item("check", text, value ? "1" : "0");
    return changed;
}

bool selectable(const char* text, bool selected) {
    // The measured width, without the "##" part, keeps the item to its text; a width of 0 would
    // take the rest of the row.
    const ImVec2 size = ImGui::CalcTextSize(text, nullptr, true);
    bool clicked = ImGui::Selectable(text, selected, 0, {size.x, 0});
    record_item("selectable", text, selected ? "1" : "0");
    return clicked;
}

namespace {
// Refuses a typed or pasted character that would take the text past its bytes. The selection it
// replaces is counted as one byte a character, so the estimate is never below the real size.
struct ByteLimit {
    std::size_t most = 0;
    std::size_t pending = 0;  // bytes let in during this call
};
// ImGui calls this once for each character, and returning 1 drops it. With a limit of 10, 9 bytes
// in the field and nothing selected, "a" fits, while "é" makes 11 and is refused. `pending` is
// needed for a paste, whose characters are all filtered before the length grows.
int byte_limit_filter(ImGuiInputTextCallbackData* data) {
    auto* limit = static_cast<ByteLimit*>(data->UserData);
    const ImGuiInputTextState& edit = GImGui->InputTextState;
    const auto selected = static_cast<std::size_t>(std::abs(edit.Stb.select_end - edit.Stb.select_start));
    const auto length = static_cast<std::size_t>(std::max(edit.CurLenA, 0));
    const ImWchar c = data->EventChar;
    const std::size_t bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    // The sizes are unsigned, so the difference is held at 0 rather than wrapping to a huge
    // number.
    const std::size_t kept = length > selected ? length - selected : 0;
    if (kept + limit->pending + bytes > limit->most) return 1;
    limit->pending += bytes;
    return 0;
}
}  // namespace

bool text_field(const char* text, std::string& value, const FieldOptions& options) {
    // A width of -FLT_MIN stretches the field to the right edge; a positive option is a width in
    // points.
    ImGui::SetNextItemWidth(options.width > 0 ? points(options.width) : -FLT_MIN);
    ImGuiInputTextFlags flags = options.enter_returns ? ImGuiInputTextFlags_EnterReturnsTrue : 0;
    // Made anew for each call, so `pending` starts at 0. It may live on the stack because ImGui
    // runs the filter only inside the input call. A limit of 0 bytes sets no filter.
    ByteLimit limit{options.max_bytes};
    ImGuiInputTextCallback filter = nullptr;
    if (options.max_bytes != 0) {
        flags |= ImGuiInputTextFlags_CallbackCharFilter;
        filter = byte_limit_filter;
    }
    bool result = options.hint != nullptr
                      ? ImGui::InputTextWithHint(text, options.hint, &value, flags, filter, &limit)
                      : ImGui::InputText(text, &value, flags, filter, &limit);
    record_item("field", field_name(text), value);
    return result;
}

bool text_box(const char* text, std::string& value, float lines, const FieldOptions& options,
              std::size_t max_bytes) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = options.width > 0 ? points(options.width) : -FLT_MIN;
    // Frame padding counts above and below: 3 lines of 17 pixels with a padding of 3 need 57.
    const float height = ImGui::GetTextLineHeight() * lines + style.FramePadding.y * 2;
    ByteLimit limit{max_bytes};
    const bool changed =
        max_bytes == 0
            ? ImGui::InputTextMultiline(text, &value, {width, height})
            : ImGui::InputTextMultiline(text, &value, {width, height},
                                        ImGuiInputTextFlags_CallbackCharFilter, byte_limit_filter,
                                        &limit);
    record_item("field", field_name(text), value);
    if (options.hint == nullptr || !value.empty()) return changed;
    // ImGui's multi-line field has no hint of its own.
    const ImVec2 corner = ImGui::GetItemRectMin();
    // Goes straight to the draw list at the place where the text would start, so it takes no room
    // in the layout and never becomes part of `value`.
    ImGui::GetWindowDrawList()->AddText(
        {corner.x + style.FramePadding.x, corner.y + style.FramePadding.y},
        ImGui::GetColorU32(ImGuiCol_TextDisabled), options.hint);
    record_item("hint", options.hint, options.hint, "weak");
    return changed;
}

namespace {
// Both secret inputs: ImGui edits the fixed buffer in place (no resize callback), so it never
// copies it elsewhere.
bool secret_input(const char* text, SecretField& value, const FieldOptions& options,
                  std::optional<float> lines) {
    // Whoever draws a secret field gets ImGui's copies wiped with it, drawn through update or not.
    install_secret_copies_wiper();
    const float width = options.width > 0 ? points(options.width) : -FLT_MIN;
    ImGuiInputTextFlags flags = options.enter_returns ? ImGuiInputTextFlags_EnterReturnsTrue : 0;
    bool result = false;
    // A set `lines` makes the multi-line box, which shows its text and ignores the hint; the
    // one-line field masks what is typed.
    if (lines) {
        const float height =
            ImGui::GetTextLineHeight() * *lines + ImGui::GetStyle().FramePadding.y * 2;
        result = ImGui::InputTextMultiline(text, value.data(), value.capacity(), {width, height},
                                           flags);
    } else {
        flags |= ImGuiInputTextFlags_Password;
        ImGui::SetNextItemWidth(width);
        result = options.hint != nullptr
                     ? ImGui::InputTextWithHint(text, options.hint, value.data(), value.capacity(),
                                                flags)
                     : ImGui::InputText(text, value.data(), value.capacity(), flags);
    }
    value.set_widget_id(ImGui::GetItemID());
    // Two marks with different lives: the first asks for the input queue to be cleared once, the
    // second stays after the field loses focus, because ImGui keeps the last edited text until
    // another field is edited.
    if (ImGui::IsItemActive()) {
        secret_was_active() = true;
        last_secret_widget() = ImGui::GetItemID();
    }
    record_item("field", field_name(text), asterisks(value.view()));
    return result;
}
}  // namespace

bool secret_field(const char* text, SecretField& value, const FieldOptions& options) {
    return secret_input(text, value, options, std::nullopt);
}

bool secret_text_box(const char* text, SecretField& value, float lines,
                     const FieldOptions& options) {
    return secret_input(text, value, options, lines);
}

void same_row_if_room(const char* text, float size) {
    ImGui::PushFont(font(FontFace::Regular, size));
    // Foretells the width of a button with this text: the visible text and the frame padding on
    // both sides.
    const float width =
        ImGui::CalcTextSize(text, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::PopFont();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float right = ImGui::GetItemRectMax().x + spacing + width;
    // The content edge is relative to the window, so its position is added. With the last item
    // ending at 200, spacing 8 and width 90, the button would end at 298 and stays in the row if
    // the edge is at 300.
    if (right <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
}

void hover_text(std::string_view text) {
    // Recorded before the hover test, so the text is known to the recorder without a mouse over
    // the item.
    record_hover(text);
    if (!ImGui::IsItemHovered()) return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(points(360));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

// ---- Pictures and space

void spinner(float radius) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float r = points(radius);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect box(pos, {pos.x + 2 * r, pos.y + 2 * r});
    ImGui::ItemSize(box);
    // The space is already taken by ItemSize(), so the layout holds when the spinner is clipped.
    // Returning here also skips the wake, so a spinner scrolled out of view does not keep the loop
    // running.
    if (!ImGui::ItemAdd(box, 0)) return;
    record_item("spinner", "", "");
    // Six radians a second, a little less than one turn.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    const ImVec2 centre{pos.x + r, pos.y + r};
    ImDrawList* draw = window->DrawList;
    draw->PathClear();
    constexpr int kSegments = 24;
    for (int i = 0; i <= kSegments; ++i) {
        // The arc spans 4.7 radians, about three quarters of a circle. The loop includes kSegments
        // because 24 segments need 25 points.
        const float angle = start + static_cast<float>(i) / kSegments * 4.7f;
        draw->PathLineTo({centre.x + std::cos(angle) * (r - 1), centre.y + std::sin(angle) * (r - 1)});
    }
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, points(2));
    // Asks for about 30 frames a second, without which the arc would stand still when there is no
    // input.
    wake_within(1.0 / 30.0);
}

void draw_spinner_status(std::string_view text) {
    spinner();
    ImGui::SameLine();
    label(text);
}

void draw_copy_address_button(std::string_view text,
                              std::optional<std::chrono::steady_clock::time_point>& copied_at) {
    if (strong_button("Copy address")) {
        // The clipboard call needs a terminated string, which a string_view does not promise.
        const std::string copy(text);
        ImGui::SetClipboardText(copy.c_str());
        copied_at = std::chrono::steady_clock::now();
    }
    // Read after the click was handled, so the note can appear in the same frame.
    const auto now = std::chrono::steady_clock::now();
    if (const std::optional<std::string_view> note = copied_shown(copied_at, now)) {
        ImGui::SameLine();
        label(*note);
        // Wake when the note is due to go, also without input.
        const auto shown_until = *copied_at + std::chrono::seconds{3};
        // Clicked one second ago, this asks for a frame in two. The three seconds must agree with
        // how long copied_shown() keeps the note.
        wake_within(std::chrono::duration<double>(shown_until - now).count());
    }
}

void image(const Texture& texture, float width, float height, const char* name) {
    // centre_next() counts in pixels, so the width in points is converted first.
    centre_next(points(width));
    ImGui::Image(reinterpret_cast<ImTextureID>(texture.id), {points(width), points(height)});
    record_item("image", name, "");
}

void space(float height) { ImGui::Dummy({0, points(height)}); }

// ---- Waking the loop

void wake_within(double seconds) {
    std::optional<double>& wake = wake_slot();
    // The earliest wish wins: 0.5 followed by 0.03 leaves 0.03, and a later 2.0 changes nothing.
    if (!wake || seconds < *wake) wake = seconds;
}

// Emptying the slot makes each wish count once, so a widget that goes on moving must ask again in
// every frame.
std::optional<double> take_wake_request() { return std::exchange(wake_slot(), std::nullopt); }

// ---- Secrets

void install_secret_copies_wiper() { set_secret_copies_wiper(wipe_copies); }

void wipe_secret_edit_copies() {
    // Taking the id out makes a second call do nothing until a secret field is active again; 0
    // stands for no such field.
    const std::uint32_t id = std::exchange(last_secret_widget(), 0);
    if (id != 0) wipe_copies(id);
}

void wipe_input_queue_after_secret() {
    // The mark is reset as it is read, so frames without an active secret field leave the queue of
    // ordinary fields alone.
    if (!std::exchange(secret_was_active(), false)) return;
    zero_input_queue();
}

}  // namespace vorlen::app
