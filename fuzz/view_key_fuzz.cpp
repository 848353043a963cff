/*
 * Splits the input into an address and a view key and opens a view-only pair from them. A refusal
 * must give a known message. On success the secret must produce the address's public view key, and
 * parsing the address alone must give the same address.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "util/bytes.hpp"
#include "wallet/key_texts.hpp"

// A view-only wallet is opened from a pasted address and view key. The input holds both,
// separated by the first zero byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlen;
    const auto text = as_string({data, size});
    const auto split = text.find('\0');
    // Without a zero byte split is npos, so the whole text becomes the address and the key is
    // empty. Later zero bytes stay in the key.
    const std::string_view address = text.substr(0, split);
    const std::string_view key = split == std::string_view::npos ? "" : text.substr(split + 1);
    auto view = parse_view_key(address, key);
    if (!view) {
        const std::string message = view.error().full_text();
        FUZZ_CHECK(message == "the view key is not valid hex" ||
                   message == "a view key has 64 characters" ||
                   message == "this is not a view key" ||
                   message == "this view key does not belong to this address" ||
                   message.starts_with("invalid address") || message.starts_with("address ") ||
                   message == "unsupported address format");
        return 0;
    }
    FUZZ_CHECK(mul_base(view->view) == view->address.view);
    auto parsed = parse_address(address);
    FUZZ_CHECK(parsed && *parsed == view->address);
    return 0;
}
