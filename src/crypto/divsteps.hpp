// Inversion modulo p = 2^255 − 19 by Bernstein and Yang's divsteps, 62 at a time, in the
// variable-time form of libsecp256k1's modinv64 with p as the modulus: a few times quicker than the
// power p − 2. For public values only: its time depends on the value.
#pragma once

#include <array>
#include <cstdint>

namespace vorlen {

// 1/x mod p for x below p in four little-endian words, reduced; 0 for 0.
std::array<std::uint64_t, 4> inverse_mod_p_vartime(const std::array<std::uint64_t, 4>& x);

}  // namespace vorlen
