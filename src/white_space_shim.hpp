// Stand-in for the project's White_Space helpers until they land; ASCII white space only.
#pragma once

#include <string_view>
#include <vector>

namespace vorlen {

inline bool shim_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view of the caller's characters, so it lasts only as long as they do; blank text
// ends as an empty view.
inline std::string_view trim_white_space(std::string_view text) {
    while (!text.empty() && shim_is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && shim_is_space(text.back())) text.remove_suffix(1);
    return text;
}

inline std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> runs;
    std::size_t start = 0;
    // Goes one step past the end so that a last run with no white space after it is stored too: "a
    // b" gives "a" and "b", with no empty run between.
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || shim_is_space(text[at])) {
            if (at > start) runs.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    return runs;
}

}  // namespace vorlen
