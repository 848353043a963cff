// The project's random-generator adapter. Every draw that decides privacy (transaction secrets,
// pseudo masks, the output order, decoys) goes through a RandomSource, which production code
// always fills from the operating system; tests may pass a seeded or counting source.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "crypto/group.hpp"

namespace vorlen {

// A UniformRandomBitGenerator, so that it also drives the standard distributions and shuffles.
class RandomSource {
  public:
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;

    result_type operator()();
};

// libsodium's operating-system generator. A failing source stops the process inside libsodium.
class OsRandom final : public RandomSource {
  public:
    void fill(std::span<std::uint8_t> out) override;
};

// A shared instance; it has no state, so any thread may use it.
OsRandom& os_random();

// 64 bytes from the source, reduced modulo the group order.
Scalar random_scalar(RandomSource& source);

}  // namespace vorlen
