// The fixed group generators of amount commitments and range proofs, built once per process and
// shared read-only by every thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "crypto/group.hpp"

namespace vorlen {

// H, the value base of amount commitments: the one-way map of SHA-512("Vorlen value generator H"),
// with no tag or prefix, so nobody knows its logarithm to G.
const Point& value_generator_h();

// Generator vectors for aggregated range proofs of up to 16 values of 64 bits each.
class BulletproofGens {
  public:
    static constexpr std::size_t kBits = 64;
    static constexpr std::size_t kParties = 16;

    // G_0 ‖ … ‖ G_{parties-1} and H_0 ‖ … ‖ H_{parties-1}: 64·parties points, party j's
    // generator i at 64j + i. Asking for more than 16 parties is a programming error.
    std::span<const Point> g(std::size_t parties) const;
    std::span<const Point> h(std::size_t parties) const;

  private:
    friend const BulletproofGens& bulletproof_gens();
    BulletproofGens();

    std::vector<Point> g_;
    std::vector<Point> h_;
};

const BulletproofGens& bulletproof_gens();

namespace detail {
// How often each value was built in this process, for the tests that check it happens once.
std::size_t value_generator_builds();
std::size_t bulletproof_gens_builds();
}  // namespace detail

}  // namespace vorlen
