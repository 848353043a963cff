// The program's logo: a 512 × 512 RGBA PNG compiled into the program, shown on the start screens
// and as the window's icon.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorlen::app {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width × height × 4 bytes, rows top to bottom
};

std::string_view logo_png();

// None when the bytes are not a whole PNG image.
std::optional<RgbaImage> decode_png(std::string_view bytes);

inline std::optional<RgbaImage> decode_logo() { return decode_png(logo_png()); }

}  // namespace vorlen::app
