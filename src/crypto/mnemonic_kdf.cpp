#include "crypto/mnemonic_kdf.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <sodium.h>

namespace vorlen {

SecretBytes ton_mnemonic_entropy(ByteSpan text) {
    SecretBytes out(kMnemonicKdfBytes);
    crypto_auth_hmacsha512_state state;
    // libsodium wants a real pointer even for an empty key.
    static const std::uint8_t kNoKey = 0;
    crypto_auth_hmacsha512_init(&state, text.empty() ? &kNoKey : text.data(), text.size());
    crypto_auth_hmacsha512_update(&state, nullptr, 0);
    crypto_auth_hmacsha512_final(&state, out.data());
    // The state holds the key's padded hashes.
    sodium_memzero(&state, sizeof state);
    return out;
}

SecretBytes pbkdf2_sha512(ByteSpan password, ByteSpan salt, std::uint32_t iterations) {
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT32_MAX))
        throw std::invalid_argument("pbkdf2_sha512: iteration count out of range");
    SecretBytes out(kMnemonicKdfBytes);
    // OpenSSL takes int lengths; the callers' passwords and salts are short, but a longer one must
    // not wrap around.
    if (password.size() > static_cast<std::size_t>(INT32_MAX) ||
        salt.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("pbkdf2_sha512: input too long");
    const int ok = PKCS5_PBKDF2_HMAC(
        reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
        salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
        static_cast<int>(out.size()), out.data());
    if (ok != 1) throw std::runtime_error("pbkdf2_sha512: OpenSSL failed");
    return out;
}

}  // namespace vorlen
