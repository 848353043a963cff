#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

// Digit recodings of reduced scalars (below 2^253) shared by the multiscalar products: width-w
// non-adjacent forms for Straus and signed windows for Pippenger.
namespace vorlen::scalar_digits {

// A scalar as four little-endian 64-bit words.
using Words = std::array<std::uint64_t, 4>;

constexpr unsigned kScalarBits = 253;

// The `width` bits of the scalar from bit `pos` on (width ≤ 32); bits past 255 are zero.
inline std::uint32_t bits(const Words& s, unsigned pos, unsigned width) {
    if (pos >= 256) return 0;
    const unsigned index = pos / 64, offset = pos % 64;
    std::uint64_t v = s[index] >> offset;
    if (offset + width > 64 && index + 1 < 4) v |= s[index + 1] << (64 - offset);
    return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << width) - 1));
}

// Width-w NAF: odd digits below 2^(w−1) in magnitude, at least w positions apart, given to
// f(position, digit) from the bottom up. Runs of bits that equal the carry are skipped a word at
// a time.
template <class F>
void for_each_naf_digit(const Words& s, unsigned width, F&& f) {
    const std::int32_t full = std::int32_t{1} << width, half = full / 2;
    unsigned pos = 0;
    std::uint32_t carry = 0;
    while (pos <= kScalarBits) {
        const unsigned index = pos / 64, offset = pos % 64;
        std::uint64_t word = s[index] >> offset;
        if (offset != 0 && index + 1 < 4) word |= s[index + 1] << (64 - offset);
        if (carry != 0) word = ~word;
        if (word == 0) {
            pos += 64;
            continue;
        }
        pos += static_cast<unsigned>(__builtin_ctzll(word));
        if (pos > kScalarBits) break;
        const auto window = static_cast<std::int32_t>(carry + bits(s, pos, width));
        if (window < half) {
            carry = 0;
            f(pos, window);
        } else {
            carry = 1;
            f(pos, window - full);
        }
        pos += width;
    }
}

// Signed-digit windows of `width` bits, digits in [−2^(width−1), 2^(width−1)]. The top window
// holds fewer than `width` bits of the scalar, so its digit plus the incoming carry stays within
// range unsigned; only when `width` divides the bit length does the carry need a window of its own.
inline unsigned window_count(unsigned width) {
    return (kScalarBits + width - 1) / width + (kScalarBits % width == 0 ? 1 : 0);
}

inline void signed_digits(const Words& s, unsigned width, std::span<std::int32_t> out) {
    const std::int32_t full = std::int32_t{1} << width, half = full / 2;
    std::int32_t carry = 0;
    for (unsigned j = 0; j < out.size(); ++j) {
        const std::int32_t v = carry + static_cast<std::int32_t>(bits(s, j * width, width));
        carry = (v >= half && j + 1 < out.size()) ? 1 : 0;
        out[j] = v - carry * full;
    }
}

// The Pippenger window that minimises the estimated additions: one per term and two per bucket
// in each window.
inline unsigned pippenger_width(std::size_t n) {
    unsigned best = 2;
    std::size_t best_cost = SIZE_MAX;
    for (unsigned c = 2; c <= 16; ++c) {
        const std::size_t cost = window_count(c) * (n + (std::size_t{1} << c));
        if (cost < best_cost) {
            best_cost = cost;
            best = c;
        }
    }
    return best;
}

// Signed radix-16 digits in [−8, 8] of a secret scalar below 2^253 (little-endian bytes), for the
// constant-time combs: no branch on and no index by its bits.
inline void signed_radix16(std::span<const std::uint8_t, 32> scalar, std::int8_t (&digits)[64]) {
    for (std::size_t i = 0; i < 32; ++i) {
        digits[2 * i] = static_cast<std::int8_t>(scalar[i] & 15);
        digits[2 * i + 1] = static_cast<std::int8_t>((scalar[i] >> 4) & 15);
    }
    std::int32_t carry_in = 0;
    for (std::size_t i = 0; i < 63; ++i) {
        const std::int32_t d = digits[i] + carry_in;
        carry_in = (d + 8) >> 4;
        digits[i] = static_cast<std::int8_t>(d - (carry_in << 4));
    }
    digits[63] = static_cast<std::int8_t>(digits[63] + carry_in);
}

}  // namespace vorlen::scalar_digits
