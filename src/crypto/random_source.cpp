/*
 * Draws random bytes from libsodium and shapes them into 64-bit integers and uniform scalars, each
 * through the fill of the source in use.
 */
#include "crypto/random_source.hpp"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlen {

RandomSource::result_type RandomSource::operator()() {
    std::array<std::uint8_t, sizeof(result_type)> bytes{};
    fill(bytes);
    result_type value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

void OsRandom::fill(std::span<std::uint8_t> out) {
    // A function-local static, so libsodium is initialised once even when threads race here; a
    // repeated sodium_init returns 1, which also passes.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        std::fputs("libsodium could not be initialised\n", stderr);
        std::abort();
    }
    randombytes_buf(out.data(), out.size());
}

OsRandom& os_random() {
    static OsRandom source;
    return source;
}

Scalar random_scalar(RandomSource& source) {
    std::array<std::uint8_t, kUniformBytes> wide{};
    source.fill(wide);
    Scalar scalar = Scalar::from_wide(wide);
    sodium_memzero(wide.data(), wide.size());
    return scalar;
}

}  // namespace vorlen
