#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "swap/swap_records.hpp"
#include "util/bytes.hpp"

// The JSON of a pasted answer. What is read writes back to a text that reads as the same answer
// and writes again to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlen;
    auto accept = swap::accept_from_json(as_string(ByteSpan(data, size)));
    if (!accept) {
        FUZZ_CHECK(!accept.error().full_text().empty());
        return 0;
    }
    const std::string written = swap::accept_to_json(*accept);
    auto again = swap::accept_from_json(written);
    FUZZ_CHECK(again && *again == *accept);
    FUZZ_CHECK(swap::accept_to_json(*again) == written);
    return 0;
}
