#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "swap/swap_records.hpp"
#include "util/bytes.hpp"

// The JSON of a pasted offer. What is read writes back to a text that reads as the same offer and
// writes again to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlen;
    auto offer = swap::offer_from_json(as_string(ByteSpan(data, size)));
    if (!offer) {
        FUZZ_CHECK(!offer.error().full_text().empty());
        return 0;
    }
    const std::string written = swap::offer_to_json(*offer);
    auto again = swap::offer_from_json(written);
    FUZZ_CHECK(again && *again == *offer);
    FUZZ_CHECK(swap::offer_to_json(*again) == written);
    return 0;
}
