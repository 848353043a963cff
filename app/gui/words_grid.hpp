// The recovery words as numbered cells of a grid of their own.
#pragma once

#include <string_view>

namespace vorlen::app {

// `words` separated by single spaces; " 1. word" to "24. word", four a row, or as many as fit
// the width left in the row, so that no word is cut off in a narrow window.
void draw_recovery_words_grid(const char* id, std::string_view words);

}  // namespace vorlen::app
