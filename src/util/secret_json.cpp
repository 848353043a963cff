#include "util/secret_json.hpp"

namespace vorlen {

std::string quoted_json_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x0c: out += "\\f"; break;
            case 0x0a: out += "\\n"; break;
            case 0x0d: out += "\\r"; break;
            case 0x09: out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0f];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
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
