#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cheap_file_key.hpp"
#include "fuzz_support.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "wallet/wallet_file.hpp"

// Wallet files come from disk, where anything may have been put. The first byte chooses the
// reader: even for the whole file (password "fuzz"), odd for a decrypted `Secret`, which the
// fuzzer could never reach through the authentication tag.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlen;
    if (size == 0) return 0;
    const ByteSpan rest(data + 1, size - 1);
    const ByteSpan password = as_bytes("fuzz");

    if (data[0] % 2 == 1) {
        auto secret = read_secret(rest);
        if (!secret) {
            FUZZ_CHECK(!secret.error().full_text().empty());
            return 0;
        }
        auto keys = keys_from_secret(*secret);
        if (!keys) {
            FUZZ_CHECK(!keys.error().full_text().empty());
            return 0;
        }
        // What is written reads back as the same keys.
        const SecretText written = write_secret(secret_for_keys(*keys));
        auto again = read_secret(as_bytes(written.view()));
        FUZZ_CHECK(again);
        auto keys_again = keys_from_secret(*again);
        FUZZ_CHECK(keys_again && *keys_again == *keys);
        return 0;
    }

    auto file = json_parse(as_string(rest));
    if (!file) return 0;
    auto keys = wallet_keys_from_file_json(*file, password, cheap_file_key);
    if (!keys) {
        FUZZ_CHECK(!keys.error().full_text().empty());
        return 0;
    }
    // A file written from the keys loads back as the same keys.
    const std::array<std::uint8_t, 16> salt{};
    const std::array<std::uint8_t, 12> nonce{};
    auto text = encrypted_file_text(*keys, password, salt, nonce, 8, 1, cheap_file_key);
    FUZZ_CHECK(text);
    auto rewritten = json_parse(*text);
    FUZZ_CHECK(rewritten);
    auto reloaded = wallet_keys_from_file_json(*rewritten, password, cheap_file_key);
    FUZZ_CHECK(reloaded && *reloaded == *keys);
    return 0;
}
