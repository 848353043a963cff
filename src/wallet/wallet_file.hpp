// The wallet file: the wallet's secret keys as one small JSON document, encrypted under a password
// with a key from Argon2id and ChaCha20-Poly1305. Every operation reads or writes the file whole;
// nothing is kept between calls.
//
// Two forms are read. `EncryptedFile`, the only form written:
//   {"version": 2, "address": "V…", "kdf": "argon2id", "memory_kib": 65536, "passes": 3,
//    "salt": hex, "nonce": hex (12 bytes), "ciphertext": hex (encrypted `Secret` and its tag)}
// and the older `PlainFile`, {"spend_secret": hex} or ["hex"], read without a password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/group.hpp"
#include "ledger/keys.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen {

inline constexpr std::uint32_t kWalletFileVersion = 2;
inline constexpr std::uint32_t kWalletFileMemoryKib = 65536;
inline constexpr std::uint32_t kWalletFilePasses = 3;
inline constexpr std::size_t kWalletFileSaltBytes = 16;
inline constexpr std::size_t kWalletFileNonceBytes = 12;
inline constexpr std::size_t kFileKeyBytes = 32;
// The associated data of the encryption.
inline constexpr std::string_view kWalletFileAd = "vorlen wallet v2";
// The program writes files of well under 1 KiB; a larger one is refused before it is read.
inline constexpr std::uint64_t kMaxWalletFileBytes = 1 << 20;

// The plaintext of an `EncryptedFile`: one compact JSON object tagged by "kind", written first,
// with its fields as hexadecimal text; on reading, keys come in any order, unknown keys are
// skipped, and an array of the kind and its fields in order is accepted too.
struct Secret {
    // "seed": "entropy", the 32-byte BIP-39 entropy of the recovery words.
    struct Seed {
        static constexpr std::string_view kKind = "seed";
        SecretText entropy;
    };
    // "spend_key": "spend_secret"; the view secret is the one derived from it.
    struct SpendKey {
        static constexpr std::string_view kKind = "spend_key";
        SecretText spend_secret;
    };
    // "keys": "spend_secret", then "view_secret", a view secret of its own.
    struct Keys {
        static constexpr std::string_view kKind = "keys";
        SecretText spend_secret;
        SecretText view_secret;
    };
    std::variant<Seed, SpendKey, Keys> value;
};

// Loads the keys; the password is the UTF-8 text as typed (unused for a `PlainFile`). The address
// in the file must belong to the decrypted keys.
Result<WalletKeys> load_wallet_file(const std::filesystem::path& path, ByteSpan password);

// Writes the keys as a fresh `EncryptedFile` (new salt and nonce, 64 MiB, 3 passes), replacing the
// file whole.
Result<void> save_wallet_file(const WalletKeys& keys, const std::filesystem::path& path,
                              ByteSpan password);

// A new wallet from fresh entropy, saved at `path`. Never replaces anything: a path where
// something exists, or appears meanwhile, gives "{path} already exists".
Result<WalletKeys> create_wallet_file(const std::filesystem::path& path, ByteSpan password);

// The file as parsed JSON: "reading {path}" or "{path} is not a wallet file" around the cause,
// "{path} is not a file" (a folder, a FIFO, a device) or "{path} is larger than N bytes".
Result<JsonValue> read_wallet_file_json(const std::filesystem::path& path);

// True when the top-level value is an object with the key "version".
Result<bool> wallet_file_is_encrypted(const std::filesystem::path& path);

// The wallet's public address without the password: the "address" of an encrypted file, unchecked,
// or the public keys of a `PlainFile`.
Result<WalletAddress> wallet_file_address(const std::filesystem::path& path);

// Argon2id (version 0x13, one lane, 32 bytes, no secret and no associated data). Errors: "bad key
// derivation settings: {}" for too little memory or too few passes, else "key derivation failed:
// {}" (for a salt below 8 bytes, "salt is too short").
Result<SecretBytes> derive_file_key(ByteSpan password, ByteSpan salt, std::uint32_t memory_kib,
                                    std::uint32_t passes);

// A secret scalar from 64 hex digits of either case; `name` ("the spend key", "the view key")
// goes into the errors "corrupt wallet file: {} is not hex", "… must be 32 bytes" and "… is not a
// canonical scalar".
Result<Scalar> read_secret_field(std::string_view hex, std::string_view name);

bool addresses_equal(const WalletAddress& a, const WalletAddress& b);

// ---- The pieces of load and save, for tests and fuzzing ----

// The key derivation the pieces use; tests and fuzzing hand in a cheap stand-in.
using FileKeyDerivation = Result<SecretBytes> (*)(ByteSpan password, ByteSpan salt,
                                                  std::uint32_t memory_kib, std::uint32_t passes);

// Load from the parsed file (the steps after reading and parsing).
Result<WalletKeys> wallet_keys_from_file_json(const JsonValue& file, ByteSpan password,
                                              FileKeyDerivation derive = derive_file_key);

// The `Secret` in decrypted bytes; only white space may follow it. JSON reader errors only.
Result<Secret> read_secret(ByteSpan plaintext);
// The keys a `Secret` stands for, its fields checked (before the address check of a load).
Result<WalletKeys> keys_from_secret(const Secret& secret);
// The kind that saves the keys: "seed" when they carry a seed, "spend_key" when the view secret is
// the one derived from the spend secret, "keys" otherwise.
Secret secret_for_keys(const WalletKeys& keys);
// The compact JSON text, hex digits in lower case.
SecretText write_secret(const Secret& secret);

// The whole `EncryptedFile` text in its indented layout, ending in "}" without a line feed.
Result<std::string> encrypted_file_text(const WalletKeys& keys, ByteSpan password, ByteSpan salt,
                                        ByteSpan nonce, std::uint32_t memory_kib,
                                        std::uint32_t passes,
                                        FileKeyDerivation derive = derive_file_key);

}  // namespace vorlen
