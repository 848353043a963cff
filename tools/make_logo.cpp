// Draws the program's logo, a 512 × 512 RGBA PNG: a round badge in a blue gradient with a white
// "V" and an amber spark. The same bytes every run; its output is committed as data/app/logo.png.
//
//     make_logo data/app/logo.png
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <stb_image_write.h>

namespace {

constexpr int kSize = 512;

struct Colour {
    double r, g, b;
};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Coverage of a shape whose signed distance (negative inside) is `d`, over one pixel.
double coverage(double d) { return clamp01(0.5 - d); }

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy));
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

void over(std::array<double, 4>& pixel, Colour c, double alpha) {
    const double a = alpha + pixel[3] * (1 - alpha);
    if (a <= 0) return;
    pixel[0] = (c.r * alpha + pixel[0] * pixel[3] * (1 - alpha)) / a;
    pixel[1] = (c.g * alpha + pixel[1] * pixel[3] * (1 - alpha)) / a;
    pixel[2] = (c.b * alpha + pixel[2] * pixel[3] * (1 - alpha)) / a;
    pixel[3] = a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_logo OUTPUT.png\n");
        return 2;
    }
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kSize) * kSize * 4);
    const double centre = kSize / 2.0;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            std::array<double, 4> pixel{0, 0, 0, 0};
            // The badge: a disc shading from teal at the top to deep blue at the bottom.
            const double t = py / kSize;
            const Colour badge{40 + (25 - 40) * t, 160 + (55 - 160) * t, 180 + (150 - 180) * t};
            over(pixel, badge, coverage(std::hypot(px - centre, py - centre) - 244));
            // A lighter ring just inside the edge.
            const double ring = std::fabs(std::hypot(px - centre, py - centre) - 222) - 5;
            over(pixel, {120, 200, 230}, 0.55 * coverage(ring));
            // The "V": two thick strokes meeting at the bottom.
            const double stroke = std::min(segment_distance(px, py, 150, 140, 256, 380),
                                           segment_distance(px, py, 362, 140, 256, 380)) -
                                  34;
            over(pixel, {250, 250, 252}, coverage(stroke));
            // The spark above the right arm.
            over(pixel, {240, 180, 60}, coverage(std::hypot(px - 392, py - 112) - 26));
            auto* out = &rgba[(static_cast<std::size_t>(y) * kSize + x) * 4];
            out[0] = static_cast<std::uint8_t>(std::lround(clamp01(pixel[0] / 255) * 255));
            out[1] = static_cast<std::uint8_t>(std::lround(clamp01(pixel[1] / 255) * 255));
            out[2] = static_cast<std::uint8_t>(std::lround(clamp01(pixel[2] / 255) * 255));
            out[3] = static_cast<std::uint8_t>(std::lround(clamp01(pixel[3]) * 255));
        }
    }
    if (stbi_write_png(argv[1], kSize, kSize, 4, rgba.data(), kSize * 4) == 0) {
        std::fprintf(stderr, "make_logo: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
