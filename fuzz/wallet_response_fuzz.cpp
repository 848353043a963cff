#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "wallet_interface/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto parsed = vorlen::wi::parse_wallet_response(line);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().full_text().empty());
        return 0;
    }
    // What was read is written in the fixed shape, and that shape reads back the same.
    const std::string written = vorlen::wi::response_json(*parsed);
    FUZZ_CHECK(written.find('\n') == std::string::npos);
    auto again = vorlen::wi::parse_wallet_response(written);
    FUZZ_CHECK(again && *again == *parsed);
    FUZZ_CHECK(vorlen::wi::response_json(*again) == written);
    return 0;
}
