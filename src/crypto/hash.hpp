// The hash primitives of the ledger. Every use keeps to its own domain through an ASCII tag whose
// length comes first, so that no tag can be a prefix of another's stream.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include <sodium/crypto_hash_sha512.h>

#include "crypto/edwards.hpp"
#include "crypto/group.hpp"
#include "util/bytes.hpp"

namespace vorlen {

using Hash32 = std::array<std::uint8_t, 32>;
using Hash64 = std::array<std::uint8_t, 64>;

// FIPS 202 SHA3-256 (never Keccak-256) and SHA-512 over the parts one after another.
Hash32 sha3_256(std::span<const ByteSpan> parts);
Hash32 sha3_256(std::initializer_list<ByteSpan> parts);
Hash64 sha512(std::span<const ByteSpan> parts);
Hash64 sha512(std::initializer_list<ByteSpan> parts);

// SHA3-256 of the tag's length (8 bytes little-endian), the tag, then the parts with nothing
// between them.
Hash32 tagged_hash(std::string_view tag, std::span<const ByteSpan> parts);
Hash32 tagged_hash(std::string_view tag, std::initializer_list<ByteSpan> parts = {});

// The same stream through SHA-512, reduced modulo the group order.
Scalar hash_to_scalar(std::string_view tag, std::span<const ByteSpan> parts);
Scalar hash_to_scalar(std::string_view tag, std::initializer_list<ByteSpan> parts = {});

// hash_to_scalar for many streams under one tag that begin with the same parts: the tag and
// those parts are hashed once, and each stream then costs only the parts of its own.
class ScalarStreams {
  public:
    ScalarStreams(std::string_view tag, std::initializer_list<ByteSpan> common);
    ~ScalarStreams();  // wipes the state
    ScalarStreams(const ScalarStreams&) = delete;
    ScalarStreams& operator=(const ScalarStreams&) = delete;

    // hash_to_scalar(tag, {common…, parts…}).
    Scalar finish(std::initializer_list<ByteSpan> parts) const;

  private:
    crypto_hash_sha512_state state_;
};

// SHA-512 of "Vorlen hash2pt" followed directly by `bytes`, mapped onto the group with the
// ristretto255 one-way map: a point whose discrete logarithm nobody knows.
Point hash_to_point(ByteSpan bytes);
// The same point on edwards25519, for the variable-time checks on public data.
edwards::ExtPoint hash_to_point_vartime(ByteSpan bytes);
// Many of them at once, in order, with their square roots side by side.
std::vector<edwards::ExtPoint> hash_to_points_vartime(std::span<const ByteSpan> inputs);

}  // namespace vorlen
