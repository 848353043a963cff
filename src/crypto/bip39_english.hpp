// The BIP-39 English word list, compiled into the program so that no file has to be found at run
// time.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace vorlen {

inline constexpr std::size_t kBip39WordCount = 2048;

// The 2048 words in the list's own order, which is byte-wise sorted; a word's index is its 11-bit
// value in a mnemonic.
std::span<const std::string_view, kBip39WordCount> bip39_english_words();

}  // namespace vorlen
