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
// The variable-time table of H, built with it.
const FixedBaseTable& value_generator_table();

// Generator vectors for aggregated range proofs of up to 16 values of 64 bits each.
class BulletproofGens {
  public:
    static constexpr std::size_t kBits = 64;
    static constexpr std::size_t kParties = 16;

    // G_0 ‖ … ‖ G_{parties-1} and H_0 ‖ … ‖ H_{parties-1}: 64·parties points, party j's
    // generator i at 64j + i. Asking for more than 16 parties is a programming error.
    std::span<const Point> g(std::size_t parties) const;
    std::span<const Point> h(std::size_t parties) const;

    // Variable-time tables of the generators of the first parties, enough for the two outputs of
    // a transfer; the rest are used as plain points, so that the tables stay small enough for
    // the processor's caches. Same layout as g() and h().
    static constexpr std::size_t kTableParties = 2;
    std::span<const FixedBaseTable* const> g_tables() const { return g_table_refs_; }
    std::span<const FixedBaseTable* const> h_tables() const { return h_table_refs_; }

  private:
    friend const BulletproofGens& bulletproof_gens();
    BulletproofGens();

    std::vector<Point> g_;
    std::vector<Point> h_;
    std::vector<FixedBaseTable> g_tables_;
    std::vector<FixedBaseTable> h_tables_;
    std::vector<const FixedBaseTable*> g_table_refs_;
    std::vector<const FixedBaseTable*> h_table_refs_;
};

const BulletproofGens& bulletproof_gens();

namespace detail {
// How often each value was built in this process, for the tests that check it happens once.
std::size_t value_generator_builds();
std::size_t bulletproof_gens_builds();
}  // namespace detail

}  // namespace vorlen
