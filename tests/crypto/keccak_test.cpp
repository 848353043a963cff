/*
 * Tests Keccak by running SHA3-256 and SHAKE256 through the sponge of the test support and
 * comparing the output with a published digest and with OpenSSL. The length sweeps feed one
 * patterned input to both sides and report the input length on a mismatch.
 */
#include "crypto/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/keccak_sponge.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

std::vector<std::uint8_t> openssl_digest(const EVP_MD* md, ByteSpan input, std::size_t out_len,
                                         bool xof) {
    std::vector<std::uint8_t> out(out_len);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
    if (xof) {
        EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
    } else {
        unsigned int len = 0;
        // This call is not told the size of the buffer, so `out_len` must be at least the digest
        // size; the check below demands that they are equal.
        EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
        EXPECT_EQ(len, out_len);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

// Inputs of every length from 0 to 300 bytes, so that the padding lands at every position of the
// 136-byte rate, on both sides of a block boundary, and in a second and third block.
std::vector<std::uint8_t> patterned_input(std::size_t len) {
    std::vector<std::uint8_t> input(len);
    // Adding the length makes inputs of different lengths differ from their first byte, unless the
    // lengths are 256 apart. Length 3 gives 3, 10, 17.
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i * 7 + len);
    return input;
}

TEST(Keccak, Sha3OnOwnPermutationMatchesFipsVector) {
    EXPECT_EQ(hex_encode(test_support::own_sha3_256(as_bytes("abc"))),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Keccak, Sha3OnOwnPermutationMatchesOpenSslForLengths0To300) {
    for (std::size_t len = 0; len <= 300; ++len) {
        auto input = patterned_input(len);
        EXPECT_EQ(hex_encode(test_support::own_sha3_256(input)),
                  hex_encode(openssl_digest(EVP_sha3_256(), input, 32, false)))
            << "input length " << len;
    }
}

TEST(Keccak, Shake256OnOwnPermutationMatchesOpenSslFor4096BytesOut) {
    // At 136 bytes a block, 4096 bytes of output take 30 full blocks and 16 bytes of a 31st, so
    // the permutation is also checked over repeated squeezing.
    for (std::size_t len = 0; len <= 300; ++len) {
        auto input = patterned_input(len);
        EXPECT_EQ(test_support::own_shake256(input, 4096),
                  openssl_digest(EVP_shake256(), input, 4096, true))
            << "input length " << len;
    }
}

}  // namespace
}  // namespace vorlen
