/*
 * Parses arbitrary text as a wallet address, requiring a known message on refusal and, on success,
 * a written form of fixed length starting with V that parses back to the same address.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ledger/keys.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto address = vorlen::parse_address(text);
    if (!address) {
        const std::string message = address.error().full_text();
        FUZZ_CHECK(message == "address is not a Vorlen address" ||
                   message == "invalid address: not a Vorlen address" ||
                   message == "invalid address: a character is wrong or missing" ||
                   message == "invalid address: parsing failed" ||
                   message == "invalid address: no valid bech32 or bech32m checksum" ||
                   message == "unsupported address format" ||
                   message == "address contains an invalid key");
        return 0;
    }
    const std::string written = vorlen::address_text(*address);
    FUZZ_CHECK(written.size() == vorlen::kAddressTextLength && written[0] == 'V');
    auto again = vorlen::parse_address(written);
    // The parsed addresses are compared, not the texts, so the input need not be spelled the way
    // address_text writes it.
    FUZZ_CHECK(again && *again == *address);
    return 0;
}
