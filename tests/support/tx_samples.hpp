// Small builders of consensus records for tests: fixed shapes with recognisable bytes, and seeded
// random shapes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>

#include "ledger/tx.hpp"

namespace vorlen::test_support {

// Encoded pieces for hand-built byte strings.
inline Bytes u32le(std::uint32_t value) {
    Bytes out;
    append_u32(out, value);
    return out;
}

inline Bytes u64le(std::uint64_t value) {
    Bytes out;
    append_u64(out, value);
    return out;
}

// Joins the parts in the order given. The spans only view their bytes, so those must stay alive
// until the call returns; temporaries created in the call expression do.
inline Bytes concat(std::initializer_list<ByteSpan> parts) {
    Bytes out;
    for (ByteSpan part : parts) append_bytes(out, part);
    return out;
}

inline Bytes32 filled32(std::uint8_t value) {
    Bytes32 bytes;
    bytes.fill(value);
    return bytes;
}

// Takes one generator draw for each byte and keeps its low 8 bits, so a call moves `rng` on by 32
// steps. Adding or removing a call changes the values that follow for the same seed.
inline Bytes32 random32(std::mt19937_64& rng) {
    Bytes32 bytes;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng());
    return bytes;
}

// The pieces are filled with consecutive byte values, so a misplaced one is easy to spot: seed 100
// with 16 responses gives 100, 101, then 102 to 117. Values wrap at 256, so they repeat beyond 254
// responses.
inline RingSignature sample_signature(std::size_t responses, std::uint8_t seed) {
    RingSignature signature{filled32(seed), {}, filled32(static_cast<std::uint8_t>(seed + 1))};
    for (std::size_t i = 0; i < responses; ++i) {
        signature.s.push_back(filled32(static_cast<std::uint8_t>(seed + 2 + i)));
    }
    return signature;
}

inline TxInput sample_input(std::size_t ring_size, std::uint8_t seed) {
    TxInput input{{}, filled32(seed), filled32(static_cast<std::uint8_t>(seed + 1))};
    // Indices ascend in steps of 7: seed 10 gives 10000, 10007, 10014.
    for (std::size_t i = 0; i < ring_size; ++i) input.ring.push_back(1000 * seed + 7 * i);
    return input;
}

inline TxOutput sample_output(std::uint8_t seed) {
    return {filled32(seed), filled32(static_cast<std::uint8_t>(seed + 1)),
            {seed, 2, 3, 4, 5, 6, 7, 8}};
}

// A transfer of k inputs with rings and signatures of `ring` members and two outputs.
inline Transaction sample_transfer(std::size_t k, std::size_t ring, std::size_t proof_len) {
    Transaction tx;
    tx.version = 1;
    for (std::size_t i = 0; i < k; ++i) {
        // An input uses the bytes seed and seed + 1, so a step of 3 keeps neighbours distinct: 10
        // and 11, then 13 and 14.
        tx.inputs.push_back(sample_input(ring, static_cast<std::uint8_t>(10 + 3 * i)));
        tx.signatures.push_back(sample_signature(ring, static_cast<std::uint8_t>(100 + 5 * i)));
    }
    tx.outputs = {sample_output(200), sample_output(210)};
    tx.tx_public = filled32(0x52);
    tx.fee = 123456789;
    for (std::size_t i = 0; i < proof_len; ++i) {
        // The bytes count up from 0 and wrap, so byte 256 is 0 again.
        tx.range_proof.push_back(static_cast<std::uint8_t>(i));
    }
    return tx;
}

inline Transaction sample_coinbase(std::uint64_t height) {
    Transaction tx;
    tx.version = 1;
    tx.coinbase = Coinbase{height, 285192790};
    tx.outputs = {sample_output(0x40)};
    tx.tx_public = filled32(0x41);
    return tx;
}

inline BlockHeader sample_header() {
    // The two long hexadecimal values have eight different bytes each, which makes a wrong byte
    // order visible.
    return {1, 0x0102030405060708, filled32(0xaa), 1765000000, filled32(0xbb), 0xfedcba9876543210};
}

// random_transaction indexes this with pick(4), so the array must keep at least four entries, and
// a fifth would not be drawn.
inline constexpr std::size_t kRingShapes[] = {0, 1, 16, 300};
inline constexpr std::size_t kProofShapes[] = {0, 736, 5000};

// A random transaction of up to three inputs, outputs and signatures each, whose rings and
// response lists have sizes drawn from kRingShapes.
inline Transaction random_transaction(std::mt19937_64& rng, bool with_coinbase,
                                      std::size_t proof_len) {
    constexpr auto& kRings = kRingShapes;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    Transaction tx;
    tx.version = static_cast<std::uint8_t>(rng());
    // Braced initialisers are evaluated left to right, so the draws land in the same fields on
    // every run with the same seed.
    if (with_coinbase) tx.coinbase = Coinbase{rng(), rng()};
    for (std::size_t i = 0, n = pick(4); i < n; ++i) {
        TxInput input{{}, random32(rng), random32(rng)};
        for (std::size_t j = 0, r = kRings[pick(4)]; j < r; ++j) input.ring.push_back(rng());
        tx.inputs.push_back(std::move(input));
    }
    for (std::size_t i = 0, n = pick(4); i < n; ++i) {
        TxOutput output{random32(rng), random32(rng), {}};
        for (auto& byte : output.enc_amount) byte = static_cast<std::uint8_t>(rng());
        tx.outputs.push_back(output);
    }
    tx.tx_public = random32(rng);
    tx.fee = rng();
    for (std::size_t i = 0; i < proof_len; ++i) {
        tx.range_proof.push_back(static_cast<std::uint8_t>(rng()));
    }
    // The signature count is drawn independently of the input count, so three inputs may come with
    // no signature. The result has a varied shape but is not a valid transaction.
    for (std::size_t i = 0, n = pick(4); i < n; ++i) {
        RingSignature signature{random32(rng), {}, random32(rng)};
        for (std::size_t j = 0, r = kRings[pick(4)]; j < r; ++j) {
            signature.s.push_back(random32(rng));
        }
        tx.signatures.push_back(std::move(signature));
    }
    return tx;
}

}  // namespace vorlen::test_support
