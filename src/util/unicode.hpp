// Unicode helpers over UTF-8 text. A byte sequence that is not valid UTF-8 reads as U+FFFD, one
// per maximal ill-formed part, as ICU does; U+FFFD is neither white space nor a letter.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vorlen {

// The code point that starts at byte `at` of `text` (at < text.size()) and its length in bytes.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
CodePoint code_point_at(std::string_view text, std::size_t at);

// The Unicode White_Space property (line breaks, tabs, U+00A0, U+3000, ...).
bool is_white_space(char32_t c);

// `text` without White_Space characters at either end, as a view into `text`.
std::string_view trim_white_space(std::string_view text);

// The non-empty runs of `text` between White_Space characters, in order, as views into `text`.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace vorlen
