// The window's fonts, compiled into the program: DejaVu Sans, Sans Bold and Sans Mono at the sizes
// the screens use, each built at size × content scale.
#pragma once

#include <imgui.h>

namespace vorlen::app {

enum class FontFace : unsigned char { Regular, Bold, Mono };

// Adds every face and size to the atlas of the current context and makes regular 14 the default.
// The atlas keeps pointers into the embedded bytes and never frees them.
void load_fonts(float scale);

// The font of `face` at `size` points; the nearest loaded size when that one is not loaded.
ImFont* font(FontFace face, float size);

// Points to pixels: the content scale of the window (1 in tests).
float ui_scale();
void set_ui_scale(float scale);

}  // namespace vorlen::app
