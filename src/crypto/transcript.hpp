// Merlin transcripts (version 1.0) for the range proof's Fiat-Shamir challenges, on the part of
// STROBE-128 that Merlin uses. Any change here changes every challenge, so every proof made by
// another node would stop verifying.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/group.hpp"
#include "crypto/keccak.hpp"
#include "util/bytes.hpp"

namespace vorlen {

// STROBE-128 (version 1.0.2) cut down to what Merlin needs: no key, send, receive or transport
// operations. Its state depends on the prover's secrets and is wiped on destruction.
class Strobe128 {
  public:
    explicit Strobe128(ByteSpan protocol_label);
    Strobe128(const Strobe128&) = default;
    Strobe128& operator=(const Strobe128&) = default;
    ~Strobe128();

    // `more` continues the previous operation, which must have been of the same kind.
    void meta_ad(ByteSpan data, bool more);
    void ad(ByteSpan data, bool more);
    void prf(std::span<std::uint8_t> out, bool more);

  private:
    void absorb(ByteSpan data);
    void squeeze(std::span<std::uint8_t> out);
    void run_f();
    void begin_op(std::uint8_t flags, bool more);

    KeccakState state_{};
    std::uint8_t pos_ = 0;
    std::uint8_t pos_begin_ = 0;
    std::uint8_t cur_flags_ = 0;
};

class Transcript {
  public:
    explicit Transcript(std::string_view label);

    void append_message(std::string_view label, ByteSpan message);
    void append_u64(std::string_view label, std::uint64_t value);
    // Fills `out` (at most 2^32 - 1 bytes) with challenge bytes bound to everything appended.
    void challenge_bytes(std::string_view label, std::span<std::uint8_t> out);
    // 64 challenge bytes reduced modulo the group order, so the result is always canonical.
    Scalar challenge_scalar(std::string_view label);

  private:
    Strobe128 strobe_;
};

}  // namespace vorlen
