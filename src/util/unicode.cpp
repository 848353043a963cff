#include "util/unicode.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorlen {

CodePoint code_point_at(std::string_view text, std::size_t at) {
    // No code point is longer than 4 bytes, so a window of 4 decodes exactly as the whole text
    // would, and ICU's 32-bit offsets never see the size of a long text.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + at);
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - at));
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(bytes, i, window, c);
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint cp = code_point_at(text, at);
        if (!is_white_space(cp.value)) {
            begin = std::min(begin, at);
            end = at + cp.length;
        }
        at += cp.length;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> runs;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint cp = code_point_at(text, at);
        if (is_white_space(cp.value)) {
            if (at > start) runs.push_back(text.substr(start, at - start));
            start = at + cp.length;
        }
        at += cp.length;
    }
    if (text.size() > start) runs.push_back(text.substr(start));
    return runs;
}

}  // namespace vorlen
