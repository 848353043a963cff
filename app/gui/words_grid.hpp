// The recovery words as numbered cells of the caller's four-column grid.
#pragma once

#include <string_view>

namespace vorlen::app {

// `words` separated by single spaces; " 1. word" to "24. word", four a row.
void draw_recovery_words_grid(std::string_view words);

}  // namespace vorlen::app
