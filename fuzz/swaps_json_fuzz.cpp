#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "swap/swap_records.hpp"
#include "util/bytes.hpp"

// The plaintext of a swaps file. What is read writes back to a text that reads as the same swaps
// and writes again to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlen;
    auto swaps = swap::parse_swaps_json(as_string(ByteSpan(data, size)));
    if (!swaps) {
        FUZZ_CHECK(!swaps.error().full_text().empty());
        return 0;
    }
    const SecretText written = swap::swaps_to_json(*swaps);
    auto again = swap::parse_swaps_json(written.view());
    FUZZ_CHECK(again && *again == *swaps);
    FUZZ_CHECK(swap::swaps_to_json(*again).view() == written.view());
    return 0;
}
