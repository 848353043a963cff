/*
 * Creates, reads back and removes the owner's cookie file, and computes and compares the proofs
 * that both ends derive from the cookie. Both proofs go through one keyed routine and differ in
 * their label and in the bytes they cover. The returned cookie strings belong to the caller, and
 * so does wiping them.
 */
#include "wallet_interface/owner_cookie.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "crypto/random_source.hpp"
#include "util/atomic_file.hpp"
#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"

namespace vorlen::wi {

namespace {

// Far more than the cookie and its line feed; anything larger is not the node's file.
constexpr std::uint64_t kCookieFileLimit = 4096;

// True for an empty text as well, so the length has to be checked apart from this.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

}  // namespace

Result<std::string> write_owner_cookie(const std::filesystem::path& folder) {
    std::array<std::uint8_t, kOwnerCookieDigits / 2> secret{};
    os_random().fill(secret);
    std::string cookie = hex_encode(secret);
    // A plain memset could be dropped by the compiler, since the array is not read again;
    // sodium_memzero is not.
    sodium_memzero(secret.data(), secret.size());
    std::string text = cookie + "\n";
    auto written = write_file_atomically(folder / kOwnerCookieFileName, as_bytes(text));
    sodium_memzero(text.data(), text.size());
    if (!written) {
        sodium_memzero(cookie.data(), cookie.size());
        return std::unexpected(written.error());
    }
    return cookie;
}

Result<std::string> read_owner_cookie(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / kOwnerCookieFileName;
    auto opened = open_whole_file(path, kCookieFileLimit);
    if (!opened) return std::unexpected(opened.error().error);
    std::string text(opened->length, '\0');
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    if (auto read = opened->file.read_exact_at(0, bytes); !read)
        return std::unexpected(context_reading(path).wrap(read.error()));
    // Takes off one line feed only: 64 digits followed by two feeds leave 65 characters and count
    // as corrupt.
    if (text.ends_with('\n')) text.pop_back();
    if (text.size() != kOwnerCookieDigits || !is_lower_hex(text)) {
        sodium_memzero(text.data(), text.size());
        return std::unexpected(context_corrupt(path).error());
    }
    return text;
}

void remove_owner_cookie(const std::filesystem::path& folder, std::string_view cookie) {
    auto current = read_owner_cookie(folder);
    // A file that is absent, unreadable or malformed is not known to hold our cookie, so it is
    // left alone.
    if (!current) return;
    // The sizes are compared first because sodium_memcmp reads cookie.size() bytes from both
    // sides.
    const bool ours = current->size() == cookie.size() &&
                      sodium_memcmp(current->data(), cookie.data(), cookie.size()) == 0;
    sodium_memzero(current->data(), current->size());
    if (ours) (void)remove_file(folder / kOwnerCookieFileName);
}

namespace {

// The parts are hashed one after another without lengths or separators. That stays unambiguous
// because both labels have 13 characters and differ, and each part has 32 bytes: 45 bytes for the
// client's proof, 77 for the server's.
OwnerProof keyed_proof(std::string_view cookie, std::string_view label,
                       std::span<const ByteSpan> parts) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(cookie.data()),
                                cookie.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                                  label.size());
    for (const ByteSpan part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
    OwnerProof proof{};
    crypto_auth_hmacsha256_final(&state, proof.data());
    // The state is derived from the cookie, so it is wiped like the cookie itself.
    sodium_memzero(&state, sizeof state);
    return proof;
}

}  // namespace

OwnerProof client_proof(std::string_view cookie, const OwnerNonce& nonce) {
    const std::array<ByteSpan, 1> parts = {ByteSpan(nonce)};
    return keyed_proof(cookie, "vorlen client", parts);
}

// Covering the client's proof ties the answer to that proof, and the separate label keeps a
// client's proof from serving as the server's.
OwnerProof server_proof(std::string_view cookie, const OwnerNonce& nonce,
                        const OwnerProof& client) {
    const std::array<ByteSpan, 2> parts = {ByteSpan(nonce), ByteSpan(client)};
    return keyed_proof(cookie, "vorlen server", parts);
}

bool proof_matches(std::string_view given, const OwnerProof& expected) {
    const std::string wanted = hex_encode(expected);
    // Leaving early reveals only the length, which is fixed at 64 digits and no secret. Upper-case
    // digits do not match.
    if (given.size() != wanted.size()) return false;
    return sodium_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

}  // namespace vorlen::wi
