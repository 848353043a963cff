/*
 * Hands on the embedded logo's bytes and decodes an image in memory into RGBA pixels.
 */
#include "app/core/logo.hpp"

#include <climits>
#include <cstddef>
#include <memory>

#include <stb_image.h>

namespace vorlen::embedded {
std::string_view logo_png();
}

namespace vorlen::app {

std::string_view logo_png() { return embedded::logo_png(); }

std::optional<RgbaImage> decode_png(std::string_view bytes) {
    // stb_image takes the length as an int, so a larger size would not survive the cast.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    int width = 0;
    int height = 0;
    int channels = 0;
    // The pointer frees stb_image's buffer on every return. The final 4 asks for RGBA whatever the
    // image holds.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                              static_cast<int>(bytes.size()), &width, &height, &channels, 4),
        stbi_image_free);
    if (!pixels || width <= 0 || height <= 0) return std::nullopt;
    RgbaImage image{width, height, {}};
    // Widened before multiplying, so the product is not computed in int.
    std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    image.pixels.assign(pixels.get(), pixels.get() + size);
    return image;
}

}  // namespace vorlen::app
