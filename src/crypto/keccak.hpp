// The Keccak-f[1600] permutation. OpenSSL hides it behind its hash API, and the Merlin transcript
// needs the raw permutation for its STROBE duplex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorlen {

inline constexpr std::size_t kKeccakStateBytes = 200;
using KeccakState = std::array<std::uint8_t, kKeccakStateBytes>;

// Applies the 24 rounds in place. Lane (x, y) is the little-endian 64-bit word at byte 8(x + 5y).
void keccak_f1600(KeccakState& state);

}  // namespace vorlen
