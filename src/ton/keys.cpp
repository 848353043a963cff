/*
 * Turns a wallet seed into a TON mnemonic and its Ed25519 key pair, with no randomness, so the
 * same seed and network give the same keys. A hash of the seed becomes the first password; a loop
 * then stretches it into candidate words until a phrase passes the TON check and fails the BIP-39
 * one. The entropy of that phrase is finally stretched into the key seed. The tag, salts, round
 * counts and network ids all feed the result: changing one gives existing wallets other keys.
 */
#include "ton/keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "crypto/bip39_english.hpp"
#include "crypto/hash.hpp"
#include "crypto/mnemonic_kdf.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen::ton {

namespace {

constexpr std::string_view kWordsTag = "vrl_ton_words";
constexpr std::string_view kWordSalt = "TON mnemonic seed";
constexpr std::string_view kCheckSalt = "TON seed version";
constexpr std::string_view kKeySalt = "TON default seed";
constexpr std::uint32_t kWordRounds = 390;
constexpr std::uint32_t kKeyRounds = 100000;
constexpr std::size_t kWords = 24;
constexpr std::size_t kBitsPerWord = 11;
constexpr std::int32_t kMainGlobalId = -239;
constexpr std::int32_t kTestGlobalId = -3;

// The span only points at the text, so the text must outlive it.
ByteSpan bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The 24 words picked by the first 264 bits of `w`, most significant bit of byte 0 first, joined
// by single spaces.
SecretText phrase_of(const SecretBytes& w) {
    const auto words = bip39_english_words();
    // Starts with the 23 spaces between the 24 words.
    std::size_t length = kWords - 1;
    std::array<std::uint16_t, kWords> picked{};
    for (std::size_t k = 0; k < kWords; ++k) {
        std::uint16_t index = 0;
        for (std::size_t b = 0; b < kBitsPerWord; ++b) {
            const std::size_t p = k * kBitsPerWord + b;
            // Word 0 takes all of byte 0 and the top three bits of byte 1; word 1 starts at bit
            // 11, the fourth bit of byte 1. Eleven bits give at most 2047, and `w` must hold at
            // least 33 bytes.
            index = static_cast<std::uint16_t>(index << 1 | ((w[p / 8] >> (7 - p % 8)) & 1));
        }
        picked[k] = index;
        length += words[index].size();
    }
    SecretText phrase(length);
    std::size_t at = 0;
    for (std::size_t k = 0; k < kWords; ++k) {
        if (k > 0) phrase[at++] = ' ';
        const std::string_view word = words[picked[k]];
        std::memcpy(phrase.data() + at, word.data(), word.size());
        at += word.size();
    }
    // The indices reveal the phrase as fully as the words do.
    sodium_memzero(picked.data(), sizeof picked);
    return phrase;
}

#ifdef VORLEN_TEST_HOOKS
thread_local std::size_t derivations = 0;
thread_local std::size_t word_passes = 0;
#endif

}  // namespace

#ifdef VORLEN_TEST_HOOKS
std::size_t ton_derivations_on_this_thread() { return derivations; }
std::size_t ton_word_passes_of_last_derivation() { return word_passes; }
#endif

TonKeys ton_keys_from_seed(std::span<const std::uint8_t, kTonSeedBytes> seed, bool testnet) {
    // The first password: SHA-512 of the tag's length, the tag, the network's global id (both
    // little-endian) and the seed.
    std::array<std::uint8_t, 8> tag_length{};
    // Only the lowest length byte is set, here 13, which suffices for a tag shorter than 256
    // bytes.
    tag_length[0] = static_cast<std::uint8_t>(kWordsTag.size());
    // The cast gives two's complement: -239 becomes 0xFFFFFF11, hashed as 11 FF FF FF, and -3 is
    // hashed as FD FF FF FF.
    const auto id = static_cast<std::uint32_t>(testnet ? kTestGlobalId : kMainGlobalId);
    const std::array<std::uint8_t, 4> global_id{
        static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
        static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
    Hash64 h = sha512({ByteSpan(tag_length), bytes_of(kWordsTag), ByteSpan(global_id),
                       ByteSpan(seed.data(), seed.size())});
    SecretBytes password(h.size());
    std::copy(h.begin(), h.end(), password.data());
    sodium_memzero(h.data(), h.size());

    SecretText phrase;
    SecretBytes entropy;
#ifdef VORLEN_TEST_HOOKS
    ++derivations;
    word_passes = 0;
#endif
    // About one phrase in 256 has a zero first check byte, so hundreds of passes are normal. On
    // leaving the loop, `phrase` and `entropy` belong to the same accepted candidate.
    for (;;) {
#ifdef VORLEN_TEST_HOOKS
        ++word_passes;
#endif
        SecretBytes w = pbkdf2_sha512(password.span(), bytes_of(kWordSalt), kWordRounds);
        phrase = phrase_of(w);
        entropy = ton_mnemonic_entropy(bytes_of(phrase.view()));
        const SecretBytes check = pbkdf2_sha512(entropy.span(), bytes_of(kCheckSalt), kWordRounds);
        const bool basic_seed = check[0] == 0;
        // TON words must never pass for the wallet's own recovery words.
        if (basic_seed &&
            !bip39_checksum_matches(std::span<const std::uint8_t, kBip39MnemonicBytes>(
                w.data(), kBip39MnemonicBytes))) {
            break;
        }
        // A rejected candidate's leading bytes become the next password, which keeps the search
        // repeatable.
        SecretBytes next(kBip39MnemonicBytes);
        std::copy_n(w.data(), kBip39MnemonicBytes, next.data());
        password = std::move(next);
    }

    SecretBytes key_seed = pbkdf2_sha512(entropy.span(), bytes_of(kKeySalt), kKeyRounds);
    TonKeys keys;
    keys.mnemonic = WipedString(phrase.view());
    keys.testnet = testnet;
    std::copy_n(key_seed.data(), keys.secret_seed.size(), keys.secret_seed.data());
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    // libsodium's secret key contains the seed, so this temporary is wiped once the public key is
    // out.
    crypto_sign_seed_keypair(keys.public_key.data(), secret_key.data(), keys.secret_seed.data());
    sodium_memzero(secret_key.data(), secret_key.size());
    return keys;
}

std::optional<TonKeys> ton_keys_for(const WalletKeys& keys, bool testnet) {
    if (!keys.seed) return std::nullopt;
    return ton_keys_from_seed(*keys.seed, testnet);
}

}  // namespace vorlen::ton
