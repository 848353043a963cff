/*
 * Parses a bag of cells from raw bytes: a refusal must be a known parser text with no cause, and a
 * root goes through check_boc_round_trip.
 */
#include <cstddef>
#include <cstdint>

#include "boc_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto root = vorlen::ton::boc_parse({data, size});
    if (!root) {
        FUZZ_CHECK(root.error().cause() == nullptr);
        FUZZ_CHECK(vorlen::fuzz::is_boc_parse_text(root.error().message()));
        return 0;
    }
    vorlen::fuzz::check_boc_round_trip(*root);
    return 0;
}
