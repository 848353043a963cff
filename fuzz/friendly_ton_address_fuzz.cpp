/*
 * Parses text as a friendly TON address and accepts only a fixed set of refusal texts. A parsed
 * address is written out again and must read back equal.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "ton/address.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto parsed = vorlen::ton::parse_friendly_ton_address(text);
    if (!parsed) {
        const std::string error = parsed.error().full_text();
        FUZZ_CHECK(error == "a TON address is 48 characters" || error == "not a TON address: not base64" ||
                   error == "not a TON address" || error == "the address has a typo (wrong checksum)" ||
                   error == "not a TON address (unknown tag)");
        return 0;
    }
    // Both flags go back in from the parsed value, so the comparison below covers them as well as
    // the address.
    const std::string written = parsed->address.to_friendly(parsed->bounceable, parsed->test_only);
    FUZZ_CHECK(written.size() == vorlen::ton::kFriendlyTonAddressChars);
    FUZZ_CHECK(vorlen::ton::parse_friendly_ton_address(written).value() == *parsed);
    return 0;
}
