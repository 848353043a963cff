#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/edwards.hpp"
#include "crypto/group.hpp"
#include "fuzz_support.hpp"

// Points of other peers' transactions reach the variable-time decoder: it must accept, refuse
// and re-encode exactly as libdecaf does, and map bytes onto the same points.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 32) return 0;
    std::array<std::uint8_t, 32> bytes;
    std::memcpy(bytes.data(), data, bytes.size());
    const auto reference = vorlen::Point::decode(bytes);
    const auto mine = vorlen::edwards::decode(bytes);
    FUZZ_CHECK(reference.has_value() == mine.has_value());
    if (mine) FUZZ_CHECK(vorlen::edwards::encode(*mine) == bytes);
    if (size >= 64) {
        std::array<std::uint8_t, 64> wide;
        std::memcpy(wide.data(), data, wide.size());
        const auto mapped = vorlen::edwards::from_uniform_bytes(wide);
        FUZZ_CHECK(vorlen::edwards::encode(mapped) ==
                   vorlen::Point::from_uniform_bytes(wide).encode());
        if (mine) {
            const auto sum = vorlen::edwards::add(*mine, mapped);
            FUZZ_CHECK(vorlen::edwards::encode(sum) ==
                       (*reference + vorlen::Point::from_uniform_bytes(wide)).encode());
        }
    }
    return 0;
}
