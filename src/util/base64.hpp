#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vorlen {

// Standard alphabet unless `url_safe`; padding is always written.
std::string base64_encode(std::span<const std::uint8_t> bytes, bool url_safe);

// Accepts both alphabets (even mixed), with or without padding and any number of trailing "=".
// Fails with "not base64" on anything else.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vorlen
