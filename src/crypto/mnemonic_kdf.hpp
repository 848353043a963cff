// The two primitives of the TON mnemonic scheme, shared by the recovery-word restore (which
// recognises TON wallet words typed in by mistake) and the TON client's own key derivation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/bytes.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen {

inline constexpr std::size_t kMnemonicKdfBytes = 64;

// HMAC-SHA512 keyed by `text` (the words joined by single spaces) over an empty message. Keys of
// any length are accepted.
SecretBytes ton_mnemonic_entropy(ByteSpan text);

// The first 64-byte block of PBKDF2-HMAC-SHA512. `iterations` must be at least 1.
SecretBytes pbkdf2_sha512(ByteSpan password, ByteSpan salt, std::uint32_t iterations);

}  // namespace vorlen
