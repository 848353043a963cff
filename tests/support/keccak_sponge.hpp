// SHA3-256 and SHAKE256 on the project's own Keccak permutation, so that tests can check the
// permutation against OpenSSL and derive generators independently of the library's SHAKE path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/keccak.hpp"
#include "util/bytes.hpp"

namespace vorlen::test_support {

inline std::vector<std::uint8_t> keccak_sponge(ByteSpan input, std::size_t rate,
                                               std::uint8_t domain, std::size_t out_len) {
    KeccakState st{};
    std::size_t pos = 0;
    for (std::uint8_t byte : input) {
        st[pos++] ^= byte;
        if (pos == rate) {
            keccak_f1600(st);
            pos = 0;
        }
    }
    st[pos] ^= domain;
    st[rate - 1] ^= 0x80;
    keccak_f1600(st);
    std::vector<std::uint8_t> out;
    out.reserve(out_len);
    pos = 0;
    while (out.size() < out_len) {
        if (pos == rate) {
            keccak_f1600(st);
            pos = 0;
        }
        out.push_back(st[pos++]);
    }
    return out;
}

inline std::vector<std::uint8_t> own_sha3_256(ByteSpan input) {
    return keccak_sponge(input, 136, 0x06, 32);
}

inline std::vector<std::uint8_t> own_shake256(ByteSpan input, std::size_t out_len) {
    return keccak_sponge(input, 136, 0x1f, out_len);
}

}  // namespace vorlen::test_support
