// Scalars modulo ℓ = 2^252 + 27742317777372353535851937790883648493 in Montgomery form, for the
// checks of range proofs, whose equations take hundreds of products of public scalars each: a
// product here costs a fraction of one through libdecaf. Variable time; no secret may reach it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vorlen::scalar_mont {

using u128 = unsigned __int128;
using Words = std::array<std::uint64_t, 4>;

inline constexpr Words kOrder{0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0, 0x1000000000000000ull};

// x·2^256 mod ℓ, below ℓ.
struct Mont {
    Words w{};
};

namespace detail {

// a − b and whether it borrowed.
constexpr bool sub_words(const Words& a, const Words& b, Words& out) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = u128{a[i]} - b[i] - borrow;
        out[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 64) & 1;
    }
    return borrow != 0;
}

// a mod ℓ for a below 2ℓ.
constexpr Words reduce_once(const Words& a) {
    Words d{};
    return sub_words(a, kOrder, d) ? a : d;
}

// −ℓ⁻¹ mod 2^64, by Newton's iteration.
constexpr std::uint64_t minus_inverse() {
    std::uint64_t inv = 1;
    for (int i = 0; i < 7; ++i) inv *= 2 - kOrder[0] * inv;
    return 0 - inv;
}
inline constexpr std::uint64_t kMinusInverse = minus_inverse();

// a·b·2^-256 mod ℓ for a and b below ℓ (operand scanning, one reduction word per word of a).
constexpr Words mont_mul(const Words& a, const Words& b) {
    std::uint64_t t[6] = {};
    for (int i = 0; i < 4; ++i) {
        u128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 v = u128{a[i]} * b[j] + t[j] + carry;
            t[j] = static_cast<std::uint64_t>(v);
            carry = v >> 64;
        }
        u128 top = u128{t[4]} + carry;
        t[4] = static_cast<std::uint64_t>(top);
        t[5] = static_cast<std::uint64_t>(top >> 64);
        const std::uint64_t m = t[0] * kMinusInverse;
        carry = (u128{m} * kOrder[0] + t[0]) >> 64;
        for (int j = 1; j < 4; ++j) {
            const u128 v = u128{m} * kOrder[j] + t[j] + carry;
            t[j - 1] = static_cast<std::uint64_t>(v);
            carry = v >> 64;
        }
        top = u128{t[4]} + carry;
        t[3] = static_cast<std::uint64_t>(top);
        t[4] = t[5] + static_cast<std::uint64_t>(top >> 64);
    }
    return reduce_once(Words{t[0], t[1], t[2], t[3]});
}

// 2^512 mod ℓ, by doubling 1 that many times.
constexpr Words r_squared() {
    Words r{1, 0, 0, 0};
    for (int i = 0; i < 512; ++i) {
        Words twice{};
        std::uint64_t carry = 0;
        for (int k = 0; k < 4; ++k) {
            twice[k] = (r[k] << 1) | carry;
            carry = r[k] >> 63;
        }
        r = reduce_once(twice);
    }
    return r;
}
inline constexpr Words kRSquared = r_squared();

}  // namespace detail

inline Mont mul(const Mont& a, const Mont& b) { return {detail::mont_mul(a.w, b.w)}; }

inline Mont add(const Mont& a, const Mont& b) {
    Words s{};
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 v = u128{a.w[i]} + b.w[i] + carry;
        s[i] = static_cast<std::uint64_t>(v);
        carry = static_cast<std::uint64_t>(v >> 64);
    }
    // Both are below ℓ < 2^253, so the sum has no carry out of 256 bits.
    return {detail::reduce_once(s)};
}

inline Mont sub(const Mont& a, const Mont& b) {
    Words d{};
    if (!detail::sub_words(a.w, b.w, d)) return {d};
    Words back{};
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 v = u128{d[i]} + kOrder[i] + carry;
        back[i] = static_cast<std::uint64_t>(v);
        carry = static_cast<std::uint64_t>(v >> 64);
    }
    return {back};
}

inline Mont neg(const Mont& a) { return sub(Mont{}, a); }

// A value below ℓ, as four little-endian words, into Montgomery form.
inline Mont from_words(const Words& canonical) { return {detail::mont_mul(canonical, detail::kRSquared)}; }

inline Mont from_u64(std::uint64_t x) { return from_words(Words{x, 0, 0, 0}); }

// The canonical value, below ℓ, as four little-endian words.
inline Words to_words(const Mont& a) { return detail::mont_mul(a.w, Words{1, 0, 0, 0}); }

inline Words words_of_bytes(std::span<const std::uint8_t, 32> bytes) {
    Words w{};
    for (int i = 0; i < 4; ++i) {
        for (int b = 7; b >= 0; --b) w[i] = (w[i] << 8) | bytes[8 * i + b];
    }
    return w;
}

inline std::array<std::uint8_t, 32> bytes_of_words(const Words& w) {
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 4; ++i) {
        for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
    }
    return out;
}

}  // namespace vorlen::scalar_mont
