// A wallet's two secret scalars, how they are derived (seed entropy, recovery words, spend-key
// hex), its public keys and their address text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/group.hpp"
#include "util/error.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kRecoveryWordCount = 24;
inline constexpr std::size_t kAddressTextLength = 95;
inline constexpr std::uint8_t kAddressVersion = 0xA8;

// The secrets of one wallet. Every copy wipes all three fields when it goes.
struct WalletKeys {
    // The BIP-39 entropy the keys came from; absent for keys made from a spend secret.
    std::optional<std::array<std::uint8_t, kSeedBytes>> seed;
    Scalar spend;
    // Always hash_to_scalar("vrl_view_key", spend).
    Scalar view;

    WalletKeys() = default;
    WalletKeys(const WalletKeys&) = default;
    WalletKeys& operator=(const WalletKeys&) = default;
    ~WalletKeys() { wipe(); }

    // Zeros the seed and both scalars; the seed is then absent.
    void wipe();

    friend bool operator==(const WalletKeys& a, const WalletKeys& b);
};

// The public keys: spend B = spend·G and view A = view·G.
struct WalletAddress {
    Point spend;
    Point view;

    friend bool operator==(const WalletAddress&, const WalletAddress&) = default;
};

WalletKeys keys_from_seed_entropy(std::span<const std::uint8_t, kSeedBytes> entropy);

// The spend secret as hexadecimal, taken as given (not trimmed). Errors, in this order: "Invalid
// byte 0xNN at position n" for a byte that is not UTF-8, "Odd number of digits", "Invalid
// character 'c' at position n" (both marked sensitive, since they quote the text; n counts
// characters from 0), "spend key must be 32 bytes", "spend key is not a canonical scalar".
Result<WalletKeys> keys_from_spend_key_hex(std::string_view text);

WalletAddress public_keys_from_secrets(const WalletKeys& keys);

// The recovery phrase as typed: cut at White_Space, "," and ";", each piece stripped at both ends
// of everything that is not a letter, lower-cased with the full Unicode mapping; empty pieces
// dropped. Bytes that are not UTF-8 read as U+FFFD.
std::vector<SecretText> split_phrase_words(std::string_view text);

// True when the normalized word is NOT one of the BIP-39 English words.
bool find_recovery_word(std::string_view word);

// Keys from 24 recovery words, or an error whose text is a sentence for the restore screen (marked
// sensitive when it quotes a word).
Result<WalletKeys> restore_keys_from_words(std::string_view phrase);

// The 95-character block base58 text, beginning with "V".
std::string address_text(const WalletAddress& address);

// The block base58 text, or a lower-case bech32m or bech32 text with the part "vrl"; White_Space
// around it is ignored.
Result<WalletAddress> parse_address(std::string_view text);

}  // namespace vorlen
