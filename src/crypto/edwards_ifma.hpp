// Two variable-time multiscalar products at once with AVX-512 IFMA, the 52-bit vector multiply-add
// of recent processors. A point's four coordinates sit in the four lanes of a vector, so one vector
// multiplication does the four field multiplications of a step, and the two products' chains of
// doublings are interleaved so that each fills the time the other waits for its results.
//
// The same rule as in edwards.hpp: public data only. Callers go through edwards::multiscalar_pair,
// which falls back to the plain path on processors without IFMA.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/edwards.hpp"

namespace vorlen::edwards::ifma {

// True when the processor and the operating system offer AVX-512 IFMA on 256-bit vectors.
bool available();

// The pair of products; only to be called when available() is true.
std::array<ExtPoint, 2> multiscalar_pair(const Product& first, const Product& second);

// a·G and b·G for two secret scalars (below 2^253, little-endian) in constant time: every entry
// of the table is read for every digit, and nothing branches on or is indexed by the scalars.
// Only to be called when available() is true.
std::array<ExtPoint, 2> mul_base_pair(std::span<const std::uint8_t, 32> a,
                                      std::span<const std::uint8_t, 32> b);

// w^((p−5)/8) for every w in place, eight at a time. Only to be called when available() is true.
void pow22523_many(std::span<Fe> values);

// Lane-wise products of field elements given as 51-bit limbs below 2^51 + 2^16, for the tests of
// the limb bounds: out[i] = a[i]·b[i]. Only to be called when available() is true.
std::array<Fe, 4> mul_lanes(const std::array<Fe, 4>& a, const std::array<Fe, 4>& b);

}  // namespace vorlen::edwards::ifma
