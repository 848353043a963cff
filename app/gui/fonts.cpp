/*
 * Builds ImGui fonts from the embedded typefaces and finds them again by face and size. load_fonts
 * notes each font it adds in one process-wide list, and font() searches that list for the entries
 * of the current context's atlas. Both therefore need a current ImGui context.
 */
#include "app/gui/fonts.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vorlen::embedded {
std::string_view dejavu_sans_ttf();
std::string_view dejavu_sans_bold_ttf();
std::string_view dejavu_sans_mono_ttf();
}  // namespace vorlen::embedded

namespace vorlen::app {
namespace {

// Each context has an atlas of its own (tests run two windows' states side by side), so a font
// is looked up in the atlas of the current context.
struct LoadedFont {
    const ImFontAtlas* atlas;
    FontFace face;
    // In points, before scaling, so callers ask for the same size at any scale.
    float size;
    ImFont* font;
};

std::vector<LoadedFont>& loaded() {
    static std::vector<LoadedFont> fonts;
    return fonts;
}

float& scale_slot() {
    static float scale = 1.0f;
    return scale;
}

// Basic Latin, Latin-1, Latin Extended-A, and the dashes, quotes and ellipsis of U+2013–U+2026.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2013, 0x2026, 0};

}  // namespace

float ui_scale() { return scale_slot(); }
// Builds no fonts: load_fonts takes a scale of its own, so a new scale has to be given to both.
void set_ui_scale(float scale) { scale_slot() = scale; }

void load_fonts(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    // Drops what an earlier load noted for this atlas, so font() cannot return its old pointers;
    // other atlases keep their entries.
    std::erase_if(loaded(), [&](const LoadedFont& entry) { return entry.atlas == io.Fonts; });
    struct Face {
        FontFace face;
        std::string_view bytes;
        std::initializer_list<float> sizes;
    };
    const std::array faces{
        Face{FontFace::Regular, embedded::dejavu_sans_ttf(), {12, 13, 14, 15, 16, 18}},
        Face{FontFace::Bold, embedded::dejavu_sans_bold_ttf(), {14, 16, 17, 18, 24, 28, 32}},
        Face{FontFace::Mono, embedded::dejavu_sans_mono_ttf(), {15, 16}},
    };
    for (const Face& face : faces) {
        for (float size : face.sizes) {
            ImFontConfig config;
            config.FontDataOwnedByAtlas = false;
            ImFont* added = io.Fonts->AddFontFromMemoryTTF(
                const_cast<char*>(face.bytes.data()), static_cast<int>(face.bytes.size()),
                size * scale, &config, kGlyphRanges);
            loaded().push_back({io.Fonts, face.face, size, added});
        }
    }
    // Has to follow the loop, because font() finds only what is already in the list.
    io.FontDefault = font(FontFace::Regular, 14);
}

ImFont* font(FontFace face, float size) {
    ImFont* best = nullptr;
    float best_distance = 0;
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    for (const LoadedFont& entry : loaded()) {
        if (entry.atlas != atlas || entry.face != face) continue;
        float distance = std::fabs(entry.size - size);
        // The strict comparison gives a tie to the size loaded first: regular 17 lies as near to
        // 16 as to 18 and yields 16.
        if (best == nullptr || distance < best_distance) {
            best = entry.font;
            best_distance = distance;
        }
    }
    return best != nullptr ? best : ImGui::GetFont();
}

}  // namespace vorlen::app
