/*
 * Reads a spend key from hex. Refusals must be known texts, and only those that quote the input
 * may be marked sensitive; accepted keys must encode back to the same digits.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "ledger/keys.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vorlen::as_string({data, size});
    auto keys = vorlen::keys_from_spend_key_hex(text);
    if (!keys) {
        const vorlen::Error& error = keys.error();
        const std::string message = error.full_text();
        const bool character = message.starts_with("Invalid character '") ||
                               message.starts_with("Invalid byte 0x");
        // The message may quote a piece of the input, which can be any bytes, and must still be
        // valid UTF-8.
        FUZZ_CHECK(vorlen::is_valid_utf8(message));
        FUZZ_CHECK(character || message == "Odd number of digits" ||
                   message == "spend key must be 32 bytes" ||
                   message == "spend key is not a canonical scalar");
        FUZZ_CHECK(character == error.is_sensitive());
        return 0;
    }
    // A bare spend key has no recovery seed behind it.
    FUZZ_CHECK(!keys->seed.has_value());
    // The encoder writes small letters, so "AB" in the input has to be compared as "ab".
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    FUZZ_CHECK(vorlen::hex_encode(keys->spend.encode()) == lower);
    auto again = vorlen::keys_from_spend_key_hex(lower);
    FUZZ_CHECK(again && *again == *keys);
    return 0;
}
