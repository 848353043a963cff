#include "app/gui/words_grid.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstddef>

#include "app/gui/widgets.hpp"

namespace vorlen::app {

void draw_recovery_words_grid(std::string_view words) {
    // Each label is made in this buffer and drawn from it, then wiped: ImGui::Text would format
    // into the context's own buffer, which keeps the last word after the frame.
    std::array<char, 64> cell{};
    std::size_t number = 0;
    std::size_t start = 0;
    while (start <= words.size()) {
        std::size_t end = words.find(' ', start);
        if (end == std::string_view::npos) end = words.size();
        const std::string_view word = words.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        ++number;
        const auto written = fmt::format_to_n(cell.data(), cell.size(), "{:>2}. {}", number, word);
        grid_cell();
        label({cell.data(), std::min(written.size, cell.size())},
              {.face = FontFace::Mono, .size = 16});
        sodium_memzero(cell.data(), cell.size());
    }
}

}  // namespace vorlen::app
