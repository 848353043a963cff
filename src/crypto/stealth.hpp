// One-time output keys, amount commitments and encrypted amounts: what a sender derives for each
// output it pays, and what the owner recomputes to recognise, read and later spend it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/edwards.hpp"
#include "crypto/group.hpp"

namespace vorlen {

using EncAmount = std::array<std::uint8_t, 8>;

// Everything the sender knows about one output it creates. `k` and `mask` are secrets.
struct DerivedOutput {
    Scalar k;     // output scalar, hash of the shared point and the output's index
    Point key;    // one-time key P = k·G + B
    Scalar mask;  // commitment mask
    EncAmount enc_amount;
    Point commitment;  // amount·H + mask·G
};

// The amount and mask behind an owned output's commitment.
struct OutputOpening {
    std::uint64_t amount = 0;
    Scalar mask;
};

// k = hash_to_scalar("vrl_derive", c(S), u32le(index)) for the shared point S = r·A = a·R.
Scalar output_scalar(const Point& shared, std::uint32_t index);
// The same from the shared point's encoding, for a scan that encodes it once per transaction.
Scalar output_scalar(std::span<const std::uint8_t, kPointBytes> shared_encoding,
                     std::uint32_t index);
Scalar output_mask(const Scalar& k);
std::uint64_t amount_pad(const Scalar& k);
// The same XOR encrypts and decrypts.
EncAmount encrypt_amount(std::uint64_t amount, const Scalar& k);
std::uint64_t decrypt_amount(const EncAmount& enc_amount, const Scalar& k);
Point amount_commitment(std::uint64_t amount, const Scalar& mask);

// Output `index` of a transfer with secret r, paid to the address (spend_public B, view_public A).
DerivedOutput derive_output(const Scalar& r, const Point& spend_public, const Point& view_public,
                            std::uint64_t amount, std::uint32_t index);
// The single output of a coinbase: index 0, mask 1, and the amount in clear, as it is public.
DerivedOutput derive_coinbase_output(const Scalar& r, const Point& spend_public,
                                     const Point& view_public, std::uint64_t amount);

// k when output `index` of the transaction with public key R pays to (a, B), else nothing.
std::optional<Scalar> derive_and_check_output_key(const Scalar& view_secret,
                                                  const Point& spend_public, const Point& tx_public,
                                                  std::uint32_t index, const Point& output_key);

// The test of a scan: whether k·G + B is an output's key, for the one spend key B of the
// matcher. The k are secret and are multiplied in constant time: four at a time in the AVX2
// lanes, two at a time in those of AVX-512 IFMA, one at a time with libdecaf elsewhere. Safe to
// share between threads.
class OutputKeyMatcher {
  public:
    explicit OutputKeyMatcher(const Point& spend_public);

    // Entry i is whether k[i]·G + B is the point keys[i] encodes; a key that is no point matches
    // nothing. The spans must have equal lengths (a mismatch throws std::invalid_argument).
    std::vector<bool> match(std::span<const Scalar> k,
                            std::span<const std::array<std::uint8_t, kPointBytes>> keys) const;
    // The same for keys the caller decoded with edwards::decode_many (nothing stands for bytes
    // that are no point), with their square roots beside others'. Only on processors with vector
    // lanes: elsewhere it throws std::logic_error.
    std::vector<bool> match_decoded(std::span<const Scalar> k,
                                    std::span<const std::optional<edwards::ExtPoint>> keys) const;

  private:
    // The AVX2 form of match: (k/2)·G + B/2 doubles to k·G + B, whose encoding, compared with the
    // key's bytes, costs a share of one inversion for all the keys where decoding each key costs
    // a square root.
    std::vector<bool> match_doubled(
        std::span<const Scalar> k,
        std::span<const std::array<std::uint8_t, kPointBytes>> keys) const;

    Point spend_public_;
    edwards::CachedPoint spend_cached_;
    edwards::CachedPoint half_spend_cached_;  // of B/2
};

// Reads the amount of an owned transfer output and checks it against the commitment.
std::optional<OutputOpening> open_output(const Scalar& k, const EncAmount& enc_amount,
                                         const Point& commitment);
// A coinbase output opens with its public amount and mask 1.
std::optional<OutputOpening> open_coinbase_output(std::uint64_t amount, const Point& commitment);

// x = k + b, the secret of the one-time key: x·G = P.
Scalar one_time_secret(const Scalar& k, const Scalar& spend_secret);
// I = x·hash_to_point(c(P)), the same whichever ring spends the output.
Point key_image(const Scalar& one_time_secret, const Point& output_key);

}  // namespace vorlen
