// The fixed group generators of amount commitments and range proofs, built once per process and
// shared read-only by every thread.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "crypto/edwards.hpp"
#include "crypto/group.hpp"

namespace vorlen {

// H, the value base of amount commitments: the one-way map of SHA-512("Vorlen value generator H"),
// with no tag or prefix, so nobody knows its logarithm to G.
const Point& value_generator_h();
// The variable-time table of H, built with it.
const FixedBaseTable& value_generator_table();
// The odd multiples of H for the checks on edwards25519, of width kValueTableWidth.
inline constexpr unsigned kValueTableWidth = 8;
std::span<const edwards::AffineCached> value_generator_table_edwards();

// Generator vectors for aggregated range proofs of up to 16 values of 64 bits each.
class BulletproofGens {
  public:
    static constexpr std::size_t kBits = 64;
    static constexpr std::size_t kParties = 16;

    // G_0 ‖ … ‖ G_{parties-1} and H_0 ‖ … ‖ H_{parties-1}: 64·parties points, party j's
    // generator i at 64j + i. Asking for more than 16 parties is a programming error.
    std::span<const Point> g(std::size_t parties) const;
    std::span<const Point> h(std::size_t parties) const;

    // The same points on edwards25519, for the variable-time checks.
    std::span<const edwards::ExtPoint> g_edwards(std::size_t parties) const;
    std::span<const edwards::ExtPoint> h_edwards(std::size_t parties) const;

    // Tables of odd multiples of every generator, so that no generator of a proof of up to 16
    // values is a plain point. The first parties, enough for the two outputs of a transfer, have
    // wide tables built with the generators: generator k (same numbering as g()) for k below
    // kTabled, of width kTableWidth, 4 MiB in all. The later parties have narrower tables of
    // width kLaterTableWidth, built for a whole party when a proof first needs it: 256 KiB per
    // party, at most kLaterTableBytes for all fourteen.
    static constexpr std::size_t kTableParties = 2;
    static constexpr std::size_t kTabled = kTableParties * kBits;
    static constexpr unsigned kTableWidth = 9;
    static constexpr unsigned kLaterTableWidth = 6;
    static constexpr std::size_t kLaterTableBytes = (kParties - kTableParties) * kBits * 2 *
                                                    (std::size_t{1} << (kLaterTableWidth - 2)) *
                                                    sizeof(edwards::AffineCached);
    const edwards::AffineCached* g_table(std::size_t k) const {
        return &g_tables_[k << (kTableWidth - 2)];
    }
    const edwards::AffineCached* h_table(std::size_t k) const {
        return &h_tables_[k << (kTableWidth - 2)];
    }

    // The tables of generator k, for any k below 64·16, with their width; builds the tables of
    // k's party on first use. Safe to call from many threads at once.
    struct Tables {
        const edwards::AffineCached* g;
        const edwards::AffineCached* h;
        unsigned width;
    };
    Tables tables(std::size_t k) const;

  private:
    friend const BulletproofGens& bulletproof_gens();
    BulletproofGens();

    std::vector<Point> g_;
    std::vector<Point> h_;
    std::vector<edwards::ExtPoint> g_edwards_;
    std::vector<edwards::ExtPoint> h_edwards_;
    std::vector<edwards::AffineCached> g_tables_;
    std::vector<edwards::AffineCached> h_tables_;
    // Per later party: G's tables then H's, 64 generators each.
    struct LaterParty {
        std::once_flag built;
        std::vector<edwards::AffineCached> entries;
    };
    mutable std::array<LaterParty, kParties - kTableParties> later_;
};

const BulletproofGens& bulletproof_gens();

namespace detail {
// How often each value was built in this process, for the tests that check it happens once.
std::size_t value_generator_builds();
std::size_t bulletproof_gens_builds();
// How many later parties' tables were built in this process.
std::size_t later_party_table_builds();
}  // namespace detail

}  // namespace vorlen
