/*
 * The parts of the JSON reader that need no template: quoting text, wording lists of names and
 * turning an offset into a position for error messages.
 */
#include "util/secret_json.hpp"

#include "util/json.hpp"

namespace vorlen {

std::string quoted_json_text(std::string_view text) {
    std::string out;
    json_write_string(text, JsonControlEscapes::Short, out);
    return out;
}

std::string expected_one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
    if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    std::string text = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

std::pair<std::size_t, std::size_t> SecretJsonReader::line_column(std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < in_.size(); ++i) {
        if (in_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, at - line_start + 1};
}

}  // namespace vorlen
