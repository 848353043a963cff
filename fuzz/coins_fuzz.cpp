#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ton/coins.hpp"
#include "util/bytes.hpp"

// GRAM and USDT amounts are typed into the send form and the swap form, and arrive in pasted
// swap offers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the coin's decimals, the rest is the text.
    const unsigned decimals = data[0] % 2 == 0 ? 9 : 6;
    const auto text = vorlen::as_string({data + 1, size - 1});
    auto amount = vorlen::ton::parse_coins(text, decimals);
    if (!amount) {
        const std::string message = amount.error().full_text();
        FUZZ_CHECK(message.starts_with("not an amount: ") || message == "amount too large" ||
                   message == "at most 9 decimals" || message == "at most 6 decimals");
        return 0;
    }
    const std::string shown = vorlen::ton::format_coins(*amount, decimals);
    auto again = vorlen::ton::parse_coins(shown, decimals);
    FUZZ_CHECK(again && *again == *amount);
    return 0;
}
