// The container of the files that hold the wallet's own records beside the wallet file (the
// records of payments and notes, the swaps, the TON messages in flight): a 12-byte random nonce,
// then the ChaCha20-Poly1305 (IETF) encryption of the plaintext with its 16-byte tag. Each file
// has its own key, made by tagged_hash from the spend secret under the file's tag, and its own
// associated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ledger/keys.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen {

inline constexpr std::size_t kSealedNonceBytes = 12;
inline constexpr std::size_t kSealedTagBytes = 16;
inline constexpr std::size_t kSealedKeyBytes = 32;

// tagged_hash(tag, spend secret); the copies of the secret are wiped.
WipedBytes sealed_file_key(std::string_view tag, const WalletKeys& keys);

// The whole file, or nothing when there is none. Only ENOENT means "none": any other failure
// might hide a file that a later write would replace. Errors: "reading {path}" around the system's
// error (a link loop, no access), "{path} is not a file" (a folder, a FIFO, a device),
// "{path} is larger than N bytes".
Result<std::optional<Bytes>> read_sealed_file(const std::filesystem::path& path,
                                              std::uint64_t max_length);

// The plaintext of a file's bytes. Errors: "{path} is damaged" for 12 bytes or fewer,
// foreign_swap_record_error when the tag does not verify (another wallet's key looks the same as
// damage).
Result<SecretBytes> open_sealed_bytes(const std::filesystem::path& path, ByteSpan file,
                                      ByteSpan key, std::string_view associated_data);

// A new nonce and the sealed plaintext: the bytes of a whole file. Error: "encryption failed".
Result<Bytes> seal_bytes(ByteSpan plaintext, ByteSpan key, std::string_view associated_data);

// Whether two paths name one file, under another spelling, a link or a name of the same inode
// included: a file beside the wallet must never be the wallet file itself. False when either is
// empty.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vorlen
