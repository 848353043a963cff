/*
 * Turns a plaintext into the bytes of a sealed file and back with libsodium. To read, a caller
 * derives the key from the spend secret, loads the file and hands both to open_sealed_bytes; to
 * write, it passes the same key and associated data to seal_bytes and stores the result itself.
 * Nothing is kept between calls, so a different tag or associated data on either side makes
 * opening fail.
 */
#include "wallet/sealed_file.hpp"

#include <sodium.h>

#include <cerrno>

#include "crypto/hash.hpp"
#include "util/context.hpp"
#include "util/file_io.hpp"

namespace vorlen {

// libsodium takes the nonce and key as bare pointers, so a size mismatch would go unnoticed at run
// time; here it stops the build.
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kSealedNonceBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kSealedTagBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kSealedKeyBytes);

WipedBytes sealed_file_key(std::string_view tag, const WalletKeys& keys) {
    auto spend = keys.spend.encode();
    Hash32 hash = tagged_hash(tag, {ByteSpan(spend)});
    WipedBytes key{ByteSpan(hash)};
    sodium_memzero(spend.data(), spend.size());
    sodium_memzero(hash.data(), hash.size());
    return key;
}

Result<std::optional<Bytes>> read_sealed_file(const std::filesystem::path& path,
                                              std::uint64_t max_length) {
    auto opened = open_whole_file(path, max_length);
    if (!opened) {
        // Success with an empty optional, distinct from an existing file of zero bytes, which
        // gives an empty Bytes.
        if (opened.error().code == ENOENT) return std::optional<Bytes>();
        return std::unexpected(std::move(opened.error().error));
    }
    Bytes bytes(static_cast<std::size_t>(opened->length));
    if (auto read = opened->file.read_exact_at(0, bytes); !read)
        return std::unexpected(context_reading(path).wrap(std::move(read.error())));
    return std::optional<Bytes>(std::move(bytes));
}

Result<SecretBytes> open_sealed_bytes(const std::filesystem::path& path, ByteSpan file,
                                      ByteSpan key, std::string_view associated_data) {
    // The records file and the swaps file word this alike.
    if (file.size() <= kSealedNonceBytes)
        return std::unexpected(context_records_damaged(path).error());
    const ByteSpan nonce = file.first(kSealedNonceBytes);
    const ByteSpan sealed = file.subspan(kSealedNonceBytes);
    // A 20-byte file leaves 8 bytes after the nonce, too few for a tag, and the subtraction below
    // would wrap. A 28-byte file passes and holds an empty plaintext.
    if (sealed.size() < kSealedTagBytes || key.size() != kSealedKeyBytes)
        return std::unexpected(foreign_swap_record_error(path));
    SecretBytes plaintext(sealed.size() - kSealedTagBytes);
    unsigned long long length = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            plaintext.data(), &length, nullptr, sealed.data(), sealed.size(),
            as_bytes(associated_data).data(), associated_data.size(), nonce.data(),
            key.data()) != 0) {
        return std::unexpected(foreign_swap_record_error(path));
    }
    return plaintext;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code failed;
    // An error here, as when neither file exists yet, is not final: the resolved paths are
    // compared next.
    if (std::filesystem::equivalent(a, b, failed)) return true;
    const auto canonical_a = std::filesystem::weakly_canonical(a, failed);
    if (failed) return a.lexically_normal() == b.lexically_normal();
    const auto canonical_b = std::filesystem::weakly_canonical(b, failed);
    if (failed) return a.lexically_normal() == b.lexically_normal();
    return canonical_a == canonical_b;
}

Result<Bytes> seal_bytes(ByteSpan plaintext, ByteSpan key, std::string_view associated_data) {
    if (key.size() != kSealedKeyBytes) return fail("encryption failed");
    Bytes file(kSealedNonceBytes + plaintext.size() + kSealedTagBytes);
    // The nonce must be in place before the encryption, which reads it from the front of this
    // buffer and writes behind it.
    randombytes_buf(file.data(), kSealedNonceBytes);
    unsigned long long length = 0;
    const int sealed = crypto_aead_chacha20poly1305_ietf_encrypt(
        file.data() + kSealedNonceBytes, &length, plaintext.data(), plaintext.size(),
        as_bytes(associated_data).data(), associated_data.size(), nullptr, file.data(),
        key.data());
    if (sealed != 0) return fail("encryption failed");
    return file;
}

}  // namespace vorlen
