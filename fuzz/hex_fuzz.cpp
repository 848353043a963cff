/*
 * Decodes text as hex and checks that a success survives encoding and decoding again.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto bytes = vorlen::hex_decode(text);
    if (!bytes) {
        const std::string message = bytes.error().full_text();
        FUZZ_CHECK(message == "Odd number of digits" || message.starts_with("Invalid character '"));
        return 0;
    }
    // Bytes are compared, not text, so a change of letter case in the encoding does not matter.
    auto again = vorlen::hex_decode(vorlen::hex_encode(*bytes));
    FUZZ_CHECK(again && *again == *bytes);
    return 0;
}
