// The colours of the window's tones.
#pragma once

#include <imgui.h>

#include "app/core/tone.hpp"

namespace vorlen::app {

// Takes channels of 0 to 255 and scales them to ImGui's 0 to 1, so 240 becomes about 0.94; nothing
// is clamped.
inline ImVec4 rgb(int red, int green, int blue) {
    return {static_cast<float>(red) / 255.0f, static_cast<float>(green) / 255.0f,
            static_cast<float>(blue) / 255.0f, 1.0f};
}

inline ImVec4 tone_colour(Tone tone) {
    switch (tone) {
        case Tone::Amber:
            return rgb(240, 180, 60);
        case Tone::Red:
            return rgb(220, 70, 70);
        case Tone::Green:
            return rgb(70, 170, 90);
        case Tone::Blue:
            return rgb(70, 110, 200);
        case Tone::Orange:
            return rgb(220, 140, 40);
    }
    // Reached by a value no case names. Without a `default`, compilers can warn about a forgotten
    // tone.
    return rgb(255, 255, 255);
}

}  // namespace vorlen::app
