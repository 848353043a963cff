/*
 * Permutes a 200-byte state in place. keccak_f1600 loads the bytes into 25 words of 64 bits,
 * permute runs the 24 rounds on them with two scratch arrays, and the words are then written back
 * in the same byte order. Shifts do the loading and storing, so the result is the same on any
 * host.
 */
#include "crypto/keccak.hpp"

#include <sodium.h>

#include <bit>

namespace vorlen {
namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
    0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
    0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Rotation offsets, indexed [x + 5y].
constexpr std::array<int, 25> kRotations = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

// Both coordinates wrap modulo 5, so callers pass sums as they are: lane(4 + 1, 2) is index 10.
constexpr std::size_t lane(std::size_t x, std::size_t y) { return (x % 5) + 5 * (y % 5); }

void permute(std::array<std::uint64_t, 25>& a) {
    std::array<std::uint64_t, 25> b{};
    std::array<std::uint64_t, 5> c{};
    for (std::uint64_t rc : kRoundConstants) {
        // theta
        for (std::size_t x = 0; x < 5; ++x) {
            c[x] = a[lane(x, 0)] ^ a[lane(x, 1)] ^ a[lane(x, 2)] ^ a[lane(x, 3)] ^ a[lane(x, 4)];
        }
        for (std::size_t x = 0; x < 5; ++x) {
            // (x + 4) % 5 is x − 1 without going below zero: column 0 takes the parities of
            // columns 4 and 1.
            std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
            for (std::size_t y = 0; y < 5; ++y) a[lane(x, y)] ^= d;
        }
        // rho and pi
        for (std::size_t x = 0; x < 5; ++x) {
            for (std::size_t y = 0; y < 5; ++y) {
                // Goes to b, as an in-place move would overwrite lanes still to be read. Lane (1,
                // 0) is rotated by 1 and lands at (0, 2), index 10.
                b[lane(y, 2 * x + 3 * y)] = std::rotl(a[lane(x, y)], kRotations[lane(x, y)]);
            }
        }
        // chi
        for (std::size_t y = 0; y < 5; ++y) {
            for (std::size_t x = 0; x < 5; ++x) {
                // Reads b alone, so lanes already written in this row do not feed into the next
                // ones.
                a[lane(x, y)] = b[lane(x, y)] ^ (~b[lane(x + 1, y)] & b[lane(x + 2, y)]);
            }
        }
        // iota
        a[0] ^= rc;
    }
    sodium_memzero(b.data(), sizeof b);
    sodium_memzero(c.data(), sizeof c);
}

}  // namespace

void keccak_f1600(KeccakState& state) {
    std::array<std::uint64_t, 25> lanes{};
    for (std::size_t i = 0; i < 25; ++i) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < 8; ++j) {
            word |= std::uint64_t{state[8 * i + j]} << (8 * j);
        }
        lanes[i] = word;
    }
    permute(lanes);
    for (std::size_t i = 0; i < 25; ++i) {
        for (std::size_t j = 0; j < 8; ++j) {
            state[8 * i + j] = static_cast<std::uint8_t>(lanes[i] >> (8 * j));
        }
    }
    // The state of a transcript depends on secret inputs of the prover.
    sodium_memzero(lanes.data(), sizeof lanes);
}

}  // namespace vorlen
