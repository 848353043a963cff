/*
 * Checks the two key derivations for mnemonics: PBKDF2 against a published vector, and the TON
 * entropy against OpenSSL's HMAC-SHA512, with the mnemonic text as the key and an empty message.
 */
#include "crypto/mnemonic_kdf.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <vector>

#include "util/hex.hpp"

namespace vorlen {
namespace {

TEST(MnemonicKdf, Pbkdf2Sha512PublishedVector) {
    const SecretBytes out = pbkdf2_sha512(as_bytes("password"), as_bytes("salt"), 1);
    EXPECT_EQ(hex_encode(out.span()),
              "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
              "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce");
}

TEST(MnemonicKdf, TonEntropyIsHmacSha512OfEmptyMessage) {
    // Lengths on both sides of the HMAC block size (128), where long keys are hashed first.
    std::mt19937 rng(5);
    // Steps of 13 run from 0 to 299 and pass the block size between 117 and 130, so both the
    // padded and the hashed form of the key occur.
    for (std::size_t length = 0; length <= 300; length += 13) {
        std::vector<std::uint8_t> text(length);
        for (auto& b : text) b = static_cast<std::uint8_t>(rng());
        std::array<std::uint8_t, 64> expected{};
        unsigned int expected_length = 0;
        // Gives HMAC a valid address for a message of length 0; the byte itself is not read.
        const std::uint8_t empty = 0;
        ASSERT_NE(HMAC(EVP_sha512(), text.data(), static_cast<int>(text.size()), &empty, 0,
                       expected.data(), &expected_length),
                  nullptr);
        ASSERT_EQ(expected_length, 64u);
        const SecretBytes got = ton_mnemonic_entropy(text);
        EXPECT_EQ(hex_encode(got.span()), hex_encode(expected)) << "length " << length;
    }
}

}  // namespace
}  // namespace vorlen
