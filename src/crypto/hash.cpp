/*
 * Streams byte parts into SHA3-256 through OpenSSL and into SHA-512 through libsodium, and turns
 * SHA-512 digests into scalars and group points. The two runners, sha3_256_of and sha512_of, own
 * the hash context and hand an update callback to a feeding function, so the tagged and untagged
 * hashes differ only in what they feed. feed_tagged writes the tag header for both hashes and for
 * ScalarStreams, which keeps a half-fed state and finishes copies of it. Point hashing stands
 * apart: it puts a fixed prefix before the input instead of a length-prefixed tag.
 */
#include "crypto/hash.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vorlen {

namespace {

constexpr std::string_view kHashToPointPrefix = "Vorlen hash2pt";

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// OpenSSL fails here only when it cannot allocate or the provider is missing: a broken
// installation, not a condition any caller could handle.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("SHA3-256 failed in ") + what);
}

// Feeds the tag's length, the tag and the parts into `update`.
template <class Update>
void feed_tagged(std::string_view tag, std::span<const ByteSpan> parts, Update&& update) {
    std::array<std::uint8_t, 8> length;
    const std::uint64_t size = tag.size();
    // Written byte by byte so the stream does not depend on the host's byte order: a 14-character
    // tag gives 0e followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
    update(ByteSpan(length));
    update(as_bytes(tag));
    // Part boundaries leave no mark in the stream: "ab" then "c" hashes like "a" then "bc".
    for (ByteSpan part : parts) update(part);
}

template <class Feed>
Hash32 sha3_256_of(Feed&& feed) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    require(ctx != nullptr, "EVP_MD_CTX_new");
    require(EVP_DigestInit_ex(ctx.get(), EVP_sha3_256(), nullptr) == 1, "EVP_DigestInit_ex");
    feed([&](ByteSpan part) {
        // An empty span may carry a null pointer; skipping it keeps that from OpenSSL and changes
        // nothing in the digest.
        if (part.empty()) return;
        require(EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1, "EVP_DigestUpdate");
    });
    Hash32 digest;
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size(),
            "EVP_DigestFinal_ex");
    return digest;
}

// The state is wiped afterwards: these streams carry seeds and secret scalars.
template <class Feed>
Hash64 sha512_of(Feed&& feed) {
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    feed([&](ByteSpan part) { crypto_hash_sha512_update(&state, part.data(), part.size()); });
    Hash64 digest;
    crypto_hash_sha512_final(&state, digest.data());
    sodium_memzero(&state, sizeof state);
    return digest;
}

}  // namespace

Hash32 sha3_256(std::span<const ByteSpan> parts) {
    return sha3_256_of([&](auto&& update) {
        for (ByteSpan part : parts) update(part);
    });
}

Hash32 sha3_256(std::initializer_list<ByteSpan> parts) {
    return sha3_256(std::span<const ByteSpan>(parts.begin(), parts.size()));
}

Hash64 sha512(std::span<const ByteSpan> parts) {
    return sha512_of([&](auto&& update) {
        for (ByteSpan part : parts) update(part);
    });
}

Hash64 sha512(std::initializer_list<ByteSpan> parts) {
    return sha512(std::span<const ByteSpan>(parts.begin(), parts.size()));
}

Hash32 tagged_hash(std::string_view tag, std::span<const ByteSpan> parts) {
    return sha3_256_of([&](auto&& update) { feed_tagged(tag, parts, update); });
}

Hash32 tagged_hash(std::string_view tag, std::initializer_list<ByteSpan> parts) {
    return tagged_hash(tag, std::span<const ByteSpan>(parts.begin(), parts.size()));
}

Scalar hash_to_scalar(std::string_view tag, std::span<const ByteSpan> parts) {
    // All 64 bytes go into the reduction: a 512-bit value modulo a group order of about 2^252 is
    // uniform but for a negligible bias, which 32 bytes would not give.
    Hash64 wide = sha512_of([&](auto&& update) { feed_tagged(tag, parts, update); });
    Scalar scalar = Scalar::from_wide(wide);
    sodium_memzero(wide.data(), wide.size());
    return scalar;
}

Scalar hash_to_scalar(std::string_view tag, std::initializer_list<ByteSpan> parts) {
    return hash_to_scalar(tag, std::span<const ByteSpan>(parts.begin(), parts.size()));
}

ScalarStreams::ScalarStreams(std::string_view tag, std::initializer_list<ByteSpan> common) {
    crypto_hash_sha512_init(&state_);
    feed_tagged(tag, std::span<const ByteSpan>(common.begin(), common.size()),
                [&](ByteSpan part) { crypto_hash_sha512_update(&state_, part.data(), part.size()); });
}

ScalarStreams::~ScalarStreams() { sodium_memzero(&state_, sizeof state_); }

Scalar ScalarStreams::finish(std::initializer_list<ByteSpan> parts) const {
    // Works on a copy, so state_ stays just after the common parts and finish can be called again
    // for the next stream.
    crypto_hash_sha512_state state = state_;
    for (ByteSpan part : parts) crypto_hash_sha512_update(&state, part.data(), part.size());
    Hash64 wide;
    crypto_hash_sha512_final(&state, wide.data());
    sodium_memzero(&state, sizeof state);
    Scalar scalar = Scalar::from_wide(wide);
    sodium_memzero(wide.data(), wide.size());
    return scalar;
}

namespace {

// Joins prefix and input in one buffer because crypto_hash_sha512 takes a single message. The
// prefix has a fixed length, so it needs no length in front.
Hash64 hash_to_point_digest(ByteSpan bytes) {
    Bytes input;
    input.reserve(kHashToPointPrefix.size() + bytes.size());
    input.insert(input.end(), kHashToPointPrefix.begin(), kHashToPointPrefix.end());
    input.insert(input.end(), bytes.begin(), bytes.end());
    Hash64 wide;
    crypto_hash_sha512(wide.data(), input.data(), input.size());
    return wide;
}

}  // namespace

Point hash_to_point(ByteSpan bytes) {
    return Point::from_uniform_bytes(hash_to_point_digest(bytes));
}

edwards::ExtPoint hash_to_point_vartime(ByteSpan bytes) {
    return edwards::from_uniform_bytes(hash_to_point_digest(bytes));
}

std::vector<edwards::ExtPoint> hash_to_points_vartime(std::span<const ByteSpan> inputs) {
    std::vector<std::array<std::uint8_t, 64>> digests;
    digests.reserve(inputs.size());
    for (const ByteSpan bytes : inputs) digests.push_back(hash_to_point_digest(bytes));
    // Sized up front because from_uniform_bytes_many writes into a span; out[i] belongs to
    // inputs[i].
    std::vector<edwards::ExtPoint> out(inputs.size());
    edwards::from_uniform_bytes_many(digests, out);
    return out;
}

}  // namespace vorlen
