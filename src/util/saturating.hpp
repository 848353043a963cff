#pragma once

#include <cstdint>
#include <limits>

namespace vorlen {

// a + b, or the largest value where the sum would wrap.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

}  // namespace vorlen
