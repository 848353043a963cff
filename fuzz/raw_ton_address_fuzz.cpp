/*
 * Parses text as a raw TON address and checks the shape of each refusal, both the outer message
 * and its cause. An accepted address must survive to_raw and a second parse.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ton/address.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto parsed = vorlen::ton::parse_raw_ton_address(text);
    if (!parsed) {
        const vorlen::Error& error = parsed.error();
        const std::string& outer = error.message();
        // The outer message is compared without its cause, which is then checked by itself against
        // the number parser's texts.
        if (outer == "not a raw address: bad workchain") {
            FUZZ_CHECK(error.cause() != nullptr);
            const std::string inner = error.cause()->full_text();
            FUZZ_CHECK(inner == "empty number" || inner == "invalid digit" || inner == "number too large");
        } else if (outer == "not a raw address: bad hash") {
            // The hex fault must be the innermost error, so message() alone holds its whole text.
            FUZZ_CHECK(error.cause() != nullptr && error.cause()->cause() == nullptr);
            FUZZ_CHECK(error.cause()->message().starts_with("Invalid character "));
        } else {
            // The remaining refusals are found without a lower parser, so they carry no cause.
            FUZZ_CHECK(error.cause() == nullptr);
            FUZZ_CHECK(outer == "not a raw address" || outer == "not a raw address: the hash is 64 hex digits");
        }
        return 0;
    }
    FUZZ_CHECK(vorlen::ton::parse_raw_ton_address(parsed->to_raw()).value() == *parsed);
    return 0;
}
