// A stand-in for the wallet file's Argon2id, so that every input runs in microseconds whatever
// settings it names. For fuzzing and the seed corpus only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/hash.hpp"
#include "wallet/wallet_file.hpp"

inline vorlen::Result<vorlen::SecretBytes> cheap_file_key(vorlen::ByteSpan password,
                                                          vorlen::ByteSpan salt,
                                                          std::uint32_t memory_kib,
                                                          std::uint32_t passes) {
    const std::array<std::uint8_t, 8> settings = {
        static_cast<std::uint8_t>(memory_kib),       static_cast<std::uint8_t>(memory_kib >> 8),
        static_cast<std::uint8_t>(memory_kib >> 16), static_cast<std::uint8_t>(memory_kib >> 24),
        static_cast<std::uint8_t>(passes),           static_cast<std::uint8_t>(passes >> 8),
        static_cast<std::uint8_t>(passes >> 16),     static_cast<std::uint8_t>(passes >> 24)};
    // The real derivation refuses short salts; so does this one, so that path stays reachable.
    if (salt.size() < 8) return vorlen::fail("key derivation failed: salt is too short");
    const vorlen::Hash64 digest = vorlen::sha512({password, salt, vorlen::ByteSpan(settings)});
    vorlen::SecretBytes key(vorlen::kFileKeyBytes);
    std::copy_n(digest.begin(), vorlen::kFileKeyBytes, key.data());
    return key;
}
