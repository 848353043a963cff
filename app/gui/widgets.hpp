// The widget helpers every screen draws with. Sizes are in points (× ui_scale()); each helper
// reports its item to the attached recorder.
#pragma once

#include <imgui.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/secret_field.hpp"
#include "app/core/texture.hpp"
#include "app/core/tone.hpp"
#include "app/gui/fonts.hpp"

namespace vorlen::app {

inline float points(float value) { return value * ui_scale(); }

// ---- Panels and areas
// A window pinned to the top of the viewport, as tall as its content, or to the rest below the
// top panels. Always pair with end_panel().
void begin_top_panel(const char* id);
void begin_central_panel(const char* id);
void end_panel();
// A vertical scroll area filling the rest of its panel. Always pair with end_scroll_area().
void begin_scroll_area(const char* id);
void end_scroll_area();

// A grid of `columns` columns, cells `spacing_x` × `spacing_y` points apart; the last column may
// stretch to the rest of the width. Cells are filled with grid_cell(); pair with end_grid().
bool begin_grid(const char* id, int columns, float spacing_x, float spacing_y,
                bool stretch_last = false);
void grid_cell();
void end_grid();
// How many fitted columns of cells up to `cell_width` pixels wide, `spacing_x` points apart,
// fit the width left in the row: at least 1, at most `most`.
int grid_columns_that_fit(float cell_width, float spacing_x, int most);

// ---- Labels
// A label wraps at the right edge of the panel or scroll area it is drawn in, unless the caller
// pushed a wrap edge of its own; inside a grid it stays on one line.
struct TextStyle {
    FontFace face = FontFace::Regular;
    float size = 14;
    bool weak = false;
    std::optional<ImVec4> colour{};
};
void label(std::string_view text, const TextStyle& style = {});
void weak_label(std::string_view text);
void strong_label(std::string_view text, float size = 14);
void sized_label(std::string_view text, float size);
void coloured_label(std::string_view text, Tone tone);
void mono_label(std::string_view text, float size = 15);
// Between these, labels and pictures are centred in their row. Always pair them.
void begin_centred();
void end_centred();

// ---- Controls
bool button(const char* text, bool enabled = true);
bool strong_button(const char* text, bool enabled = true, float size = 14);
// A button without the frame's padding, for actions inside a row.
bool small_button(const char* text);
bool link(const char* text);
bool check_box(const char* text, bool& value);
bool selectable(const char* text, bool selected);
struct FieldOptions {
    const char* hint = nullptr;
    float width = 0;  // points; 0 the rest of the row
    bool enter_returns = false;
    // text_field only: typing and pasting stop before the text would pass this many bytes; 0
    // sets no limit.
    std::size_t max_bytes = 0;
};
// True when the text changed, or with enter_returns when Enter left the field.
bool text_field(const char* text, std::string& value, const FieldOptions& options = {});
// A field without a label of its own ("##Password") is recorded under the name after "##".
bool secret_field(const char* text, SecretField& value, const FieldOptions& options = {});
// A multi-line secret field `lines` text lines high, shown in clear (recovery words to check).
bool secret_text_box(const char* text, SecretField& value, float lines,
                     const FieldOptions& options = {});
// A multi-line field `lines` text lines high; the hint shows in the weak colour while it is empty.
// With `max_bytes`, typing and pasting stop before the text would pass that many bytes.
bool text_box(const char* text, std::string& value, float lines, const FieldOptions& options = {},
              std::size_t max_bytes = 0);
// Puts the button `text` drawn next on the row of the item drawn last when it fits there, else
// leaves it to start the next row.
void same_row_if_room(const char* text, float size = 14);
// A tooltip while the item drawn last is hovered.
void hover_text(std::string_view text);

// ---- Pictures and space
// A small rotating arc; asks the window to wake for its next step.
void spinner(float radius = 7);
// A spinner, then `text` on the same row.
void draw_spinner_status(std::string_view text);
// A strong "Copy address" that copies `text` and sets `copied_at`, then "Copied." while the copy is
// fresh. `copied_at` belongs to the caller.
void draw_copy_address_button(std::string_view text,
                              std::optional<std::chrono::steady_clock::time_point>& copied_at);
void image(const Texture& texture, float width, float height, const char* name);
void space(float height);

// ---- Waking the loop
// Asks the window to draw again within `seconds` even without input (an animation, a timed text).
void wake_within(double seconds);
// The earliest wake asked for since the last call, in seconds from the asking; none when nothing
// moves. Called once per frame by the window's loop.
std::optional<double> take_wake_request();

// ---- Secrets
// Installs the wipe of ImGui's own copies of a secret field, for SecretField::wipe().
void install_secret_copies_wiper();
// Zeros the typed characters ImGui keeps after a frame in which a secret field was active.
void wipe_input_queue_after_secret();
// Zeros ImGui's copy of the secret field edited last (its edit state keeps the text after the
// field loses focus).
void wipe_secret_edit_copies();

}  // namespace vorlen::app
