#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "util/bytes.hpp"
#include "wallet/amount.hpp"

// Amounts are typed into the send tab and the swap form, and arrive in pasted swap offers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto amount = vorlen::parse_amount(text);
    if (!amount) {
        const std::string message = amount.error().full_text();
        FUZZ_CHECK(message == "at most 8 decimal places" || message == "empty amount" ||
                   message == "invalid amount" || message == "amount too large");
        return 0;
    }
    const std::string shown = vorlen::format_amount(*amount);
    auto again = vorlen::parse_amount(shown);
    FUZZ_CHECK(again && *again == *amount);
    FUZZ_CHECK(text.find_first_not_of("+0123456789.") == std::string::npos);
    return 0;
}
