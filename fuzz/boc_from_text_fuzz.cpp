/*
 * Reads a bag of cells from text; a root that comes back must survive both the binary round trip
 * and a second one through boc_to_text.
 */
#include <cstddef>
#include <cstdint>

#include "boc_fuzz.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto root = vorlen::ton::boc_from_text(vorlen::as_string({data, size}));
    if (!root) {
        const std::string text = root.error().full_text();
        // Parser refusals must come without a cause; the base64 refusal is exempt from that.
        FUZZ_CHECK(text == "not a bag of cells: not base64" ||
                   (root.error().cause() == nullptr && vorlen::fuzz::is_boc_parse_text(text)));
        return 0;
    }
    vorlen::fuzz::check_boc_round_trip(*root);
    FUZZ_CHECK(vorlen::ton::boc_from_text(vorlen::ton::boc_to_text(*root)).value()->hash() == (*root)->hash());
    return 0;
}
