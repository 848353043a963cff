#include "app/gui/words_grid.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <imgui.h>

#include "app/core/secret_field.hpp"
#include "app/gui/fonts.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {

namespace {

constexpr float kWordSize = 16;
constexpr float kSpacingX = 24;
constexpr float kSpacingY = 8;
constexpr int kMostColumns = 4;

// The widest cell's width in pixels: the font is monospaced, so it follows from the longest
// word's count of characters and the width of one.
float widest_cell(std::string_view words) {
    std::size_t longest = 0;
    std::size_t characters = 0;
    for (char c : words) {
        if (c == ' ') {
            characters = 0;
            continue;
        }
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) longest = std::max(longest, ++characters);
    }
    ImGui::PushFont(font(FontFace::Mono, kWordSize));
    const float one = ImGui::CalcTextSize("M").x;
    ImGui::PopFont();
    return one * static_cast<float>(longest + 4);  // "24. " before the word
}

}  // namespace

void draw_recovery_words_grid(const char* id, std::string_view words) {
    const int columns = grid_columns_that_fit(widest_cell(words), kSpacingX, kMostColumns);
    if (!begin_grid(id, columns, kSpacingX, kSpacingY)) return;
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
        label({cell.data(), written}, {.face = FontFace::Mono, .size = kWordSize});
        wipe_words_grid_cell(cell);
    }
    end_grid();
}

}  // namespace vorlen::app
