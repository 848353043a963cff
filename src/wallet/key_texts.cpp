/*
 * Turns a wallet's seed and view secret into the texts a person copies down, and reads a typed
 * view key back, accepting it only when it gives the address's own view point. Secret bytes held
 * in plain arrays are zeroed by hand as soon as their next form exists, so a new early return must
 * not come before that step.
 */
#include "wallet/key_texts.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "crypto/bip39_english.hpp"
#include "util/unicode.hpp"

namespace vorlen {

namespace {

constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kViewKeyHexDigits = 64;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<SecretText> recovery_words_text(const WalletKeys& keys) {
    if (!keys.seed) return std::nullopt;
    // 256 bits of entropy and the first 8 bits of its SHA-256: 24 words of 11 bits.
    SecretBytes bits(kSeedBytes + 1);
    std::copy(keys.seed->begin(), keys.seed->end(), bits.data());
    SecretBytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), keys.seed->data(), keys.seed->size());
    bits[kSeedBytes] = digest[0];
    digest.wipe();

    SecretBuffer<std::uint16_t> indices(kRecoveryWordCount);
    for (std::size_t i = 0; i < kRecoveryWordCount; ++i) {
        std::uint16_t index = 0;
        for (std::size_t b = 0; b < kBitsPerWord; ++b) {
            const std::size_t p = i * kBitsPerWord + b;
            // Bits are taken from the highest down: bit p sits in byte p / 8 at shift 7 - p % 8.
            // The last word starts at p = 253, so it holds three bits of seed byte 31 and the
            // eight checksum bits of byte 32.
            index = static_cast<std::uint16_t>(index << 1 | ((bits[p / 8] >> (7 - p % 8)) & 1));
        }
        indices[i] = index;
    }
    bits.wipe();

    const auto words = bip39_english_words();
    // Starts at 23, one space between neighbouring words, so the buffer fits the text exactly.
    std::size_t size = kRecoveryWordCount - 1;
    for (std::size_t i = 0; i < kRecoveryWordCount; ++i) size += words[indices[i]].size();
    SecretText text(size);
    char* out = text.data();
    for (std::size_t i = 0; i < kRecoveryWordCount; ++i) {
        if (i > 0) *out++ = ' ';
        out = std::copy(words[indices[i]].begin(), words[indices[i]].end(), out);
    }
    return text;
}

SecretText view_key_text(const WalletKeys& keys) {
    auto bytes = keys.view.encode();
    // One byte more than the digits, because sodium_bin2hex also writes a terminating NUL;
    // truncate drops it.
    SecretText text(kViewKeyHexDigits + 1);
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    sodium_memzero(bytes.data(), bytes.size());
    text.truncate(kViewKeyHexDigits);
    return text;
}

Result<ViewOnlyKeys> parse_view_key(std::string_view address_text, std::string_view view_key_text) {
    auto address = parse_address(trim_white_space(address_text));
    if (!address) return std::unexpected(address.error());
    const std::string_view hex = trim_white_space(view_key_text);
    // Empty text passes this test and fails on its length; 63 digits fail here, being odd.
    if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), is_hex_digit))
        return fail("the view key is not valid hex");
    if (hex.size() != kViewKeyHexDigits) return fail("a view key has 64 characters");
    std::array<std::uint8_t, kScalarBytes> bytes;
    sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, nullptr, nullptr);
    auto view = Scalar::from_canonical(bytes);
    // Zeroed before the result is looked at, so the error return leaves no copy in this array
    // either.
    sodium_memzero(bytes.data(), bytes.size());
    if (!view) return fail("this is not a view key");
    if (!(mul_base(*view) == address->view))
        return fail("this view key does not belong to this address");
    return ViewOnlyKeys{*address, *view};
}

WalletAddress wallet_public_keys(const WalletKeys& keys) { return public_keys_from_secrets(keys); }

}  // namespace vorlen
