/*
 * Draws the top of the start page: the logo when one is loaded, then the title and the version.
 */
#include "app/gui/start_heading.hpp"

#include <algorithm>

#include <string>

#include "app/core/command_line.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {

void draw_start_heading(const WalletApp& app) {
    space(16);
    if (app.logo) {
        // At most 96 × 96 points, keeping the picture's proportions.
        const float width = static_cast<float>(std::max(app.logo->width, 1));
        // Raising a zero size to 1 keeps the division below valid.
        const float height = static_cast<float>(std::max(app.logo->height, 1));
        // The smaller ratio fits both sides: 200 by 100 gives 0.48, so 96 by 48. A smaller picture
        // is enlarged: 48 by 48 gives 2.
        const float fit = std::min(96.0f / width, 96.0f / height);
        image(*app.logo, width * fit, height * fit, "logo");
    }
    strong_label("Vorlen Wallet", 28);
    label("version " + std::string(kProgramVersion));
    space(16);
}

}  // namespace vorlen::app
