/*
 * Checks that refused text gives one fixed error and that decoded bytes survive encoding and
 * decoding again.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto bytes = vorlen::base64_decode(text);
    if (!bytes) {
        FUZZ_CHECK(bytes.error().full_text() == "not base64");
        return 0;
    }
    for (bool url_safe : {false, true}) {
        // The decoder is not told which alphabet was used, so it must accept both.
        auto again = vorlen::base64_decode(vorlen::base64_encode(*bytes, url_safe));
        FUZZ_CHECK(again && *again == *bytes);
    }
    return 0;
}
