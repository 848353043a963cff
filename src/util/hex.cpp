/*
 * Turns bytes into hexadecimal text and back, and 128-bit integers into decimal text. Decoding
 * works pair by pair and stops at the first bad digit, whose error quotes the whole character, not
 * one byte of it.
 */
#include "util/hex.hpp"

namespace vorlen {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the UTF-8 sequence starting at `lead`, cut to what the text holds.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t n = 1;
    if (lead >= 0xF0) n = 4;
    else if (lead >= 0xE0) n = 3;
    else if (lead >= 0xC0) n = 2;
    std::size_t len = 1;
    // Stops at the end of the text or at the first byte that is not a continuation, so a cut-off
    // E2 82 gives 2, not 3.
    while (len < n && at + len < text.size() &&
           (static_cast<unsigned char>(text[at + len]) & 0xC0) == 0x80)
        ++len;
    return len;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    // The even length checked above keeps text[i + 1] in range.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        if (hi < 0) return fail("Invalid character '{}' at position {}", text.substr(i, utf8_length(text, i)), i);
        const int lo = hex_value(text[i + 1]);
        if (lo < 0)
            return fail("Invalid character '{}' at position {}",
                        text.substr(i + 1, utf8_length(text, i + 1)), i + 1);
        // "fa" gives hi 15 and lo 10, so 15 * 16 + 10 = 250.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string u128_to_string(unsigned __int128 value) {
    // The largest value, 2^128 - 1, has 39 digits; no terminator is stored.
    char buffer[40];
    std::size_t at = sizeof buffer;
    // Remainders come lowest digit first, so the buffer fills from its end; testing after the
    // first pass makes zero "0".
    do {
        buffer[--at] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(buffer + at, sizeof buffer - at);
}

}  // namespace vorlen
