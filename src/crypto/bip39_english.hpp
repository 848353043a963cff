// The BIP-39 English word list, compiled into the program so that no file has to be found at run
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorlen {

inline constexpr std::size_t kBip39WordCount = 2048;

// The 2048 words in the list's own order, which is byte-wise sorted; a word's index is its 11-bit
// value in a mnemonic.
std::span<const std::string_view, kBip39WordCount> bip39_english_words();

// The bits of 24 words: 256 bits of entropy, then 8 bits of checksum.
inline constexpr std::size_t kBip39MnemonicBytes = 33;

// Whether the last byte is the first byte of SHA-256 over the 32 entropy bytes: the BIP-39
// checksum of a 24-word phrase.
bool bip39_checksum_matches(std::span<const std::uint8_t, kBip39MnemonicBytes> bits);

}  // namespace vorlen
