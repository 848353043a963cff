#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vorlen {

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Either case. Fails with "Odd number of digits" before looking at any character, then with
// "Invalid character 'c' at position n" at the first character that is not a digit (n counts
// bytes of the text from 0; a non-ASCII character is shown as its whole UTF-8 sequence).
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Decimal text of an unsigned 128-bit value.
std::string u128_to_string(unsigned __int128 value);

}  // namespace vorlen
