#include "app/gui/words_grid.hpp"

#include <array>
#include <cstddef>

#include "app/core/secret_field.hpp"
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
        const std::size_t written = write_words_grid_cell(cell, number, word);
        grid_cell();
        label({cell.data(), written}, {.face = FontFace::Mono, .size = 16});
        wipe_words_grid_cell(cell);
    }
}

}  // namespace vorlen::app
