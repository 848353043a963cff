#include "ton/keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bip39_english.hpp"
#include "crypto/mnemonic_kdf.hpp"
#include "ledger/keys.hpp"
#include "support/ton_oracle.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace vorlen::ton {
namespace {

ByteSpan bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::array<std::uint8_t, kTonSeedBytes> seeded_seed(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::array<std::uint8_t, kTonSeedBytes> bytes{};
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

std::vector<std::string> words_of(std::string_view phrase) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = phrase.find(' ', start);
        words.emplace_back(phrase.substr(start, space - start));
        if (space == std::string_view::npos) return words;
        start = space + 1;
    }
}

// Two seeds, both networks: the words are 24 list words joined by single spaces, pass the basic
// TON seed test, fail the BIP-39 checksum (so the restore refuses them with the TON hint), and
// their standard TON key seed and Ed25519 key pair are the ones returned.
TEST(TonKeys, WordsAreAStandardTonMnemonicThatIsNeverARecoveryPhrase) {
    const auto list = bip39_english_words();
    for (const std::uint64_t seed_number : {1u, 2u}) {
        const auto seed = seeded_seed(seed_number);
        std::array<std::string, 2> phrases;
        for (const bool testnet : {false, true}) {
            const std::string name =
                "seed " + std::to_string(seed_number) + (testnet ? " test" : " main");
            const TonKeys keys = ton_keys_from_seed(seed, testnet);
            EXPECT_EQ(keys.testnet, testnet) << name;
            const std::string_view phrase = keys.mnemonic.view();
            phrases[testnet] = std::string(phrase);
            EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23) << name;
            const auto words = words_of(phrase);
            ASSERT_EQ(words.size(), 24u) << name;
            for (const auto& word : words) {
                EXPECT_TRUE(std::binary_search(list.begin(), list.end(), word)) << name << word;
            }

            const SecretBytes entropy = ton_mnemonic_entropy(bytes_of(phrase));
            const SecretBytes check =
                pbkdf2_sha512(entropy.span(), bytes_of("TON seed version"), 390);
            EXPECT_EQ(check[0], 0) << name << ": not a basic TON seed";
            const SecretBytes key_seed =
                pbkdf2_sha512(entropy.span(), bytes_of("TON default seed"), 100000);
            EXPECT_TRUE(
                std::equal(keys.secret_seed.begin(), keys.secret_seed.end(), key_seed.data()))
                << name;
            std::array<std::uint8_t, 32> public_key{};
            std::array<std::uint8_t, 64> secret_key{};
            crypto_sign_seed_keypair(public_key.data(), secret_key.data(), keys.secret_seed.data());
            EXPECT_EQ(public_key, keys.public_key) << name;

            const auto restored = restore_keys_from_words(phrase);
            ASSERT_FALSE(restored) << name;
            EXPECT_NE(restored.error().full_text().find("These are all recovery words, but not "
                                                        "this set in this order."),
                      std::string::npos)
                << name;
            EXPECT_NE(restored.error().full_text().find("If these are the TON wallet words"),
                      std::string::npos)
                << name;
        }
        EXPECT_NE(phrases[0], phrases[1]) << "seed " << seed_number;
    }
}

// Another TON wallet importing the words without a password finds them valid and arrives at the
// same key pair.
TEST(TonKeys, OtherTonWalletsReadTheWordsAsTheSameKeys) {
    VORLEN_REQUIRE_NODE_TOOLS();
    std::vector<TonKeys> derived;
    std::string cases = "[";
    for (const std::uint64_t seed_number : {5u, 6u}) {
        for (const bool testnet : {false, true}) {
            derived.push_back(ton_keys_from_seed(seeded_seed(seed_number), testnet));
            if (cases.size() > 1) cases += ",";
            cases += "{\"words\":\"" + std::string(derived.back().mnemonic.view()) + "\"}";
        }
    }
    cases += "]";
    auto answer = test_support::run_ton_oracle("mnemonics", cases);
    ASSERT_TRUE(answer) << answer.error().full_text();
    ASSERT_EQ(answer->items().size(), derived.size());
    for (std::size_t i = 0; i < derived.size(); ++i) {
        const JsonValue& result = answer->items()[i];
        EXPECT_TRUE(result.find("valid")->as_bool()) << i;
        EXPECT_EQ(result.find("public_key")->as_string(), hex_encode(derived[i].public_key)) << i;
        EXPECT_EQ(result.find("secret_seed")->as_string(), hex_encode(derived[i].secret_seed)) << i;
    }
}

TEST(TonKeys, SameSeedGivesTheSameKeysEveryTime) {
    const auto seed = seeded_seed(3);
    const TonKeys first = ton_keys_from_seed(seed, false);
    const TonKeys again = ton_keys_from_seed(seed, false);
    EXPECT_EQ(first.mnemonic.view(), again.mnemonic.view());
    EXPECT_EQ(first.secret_seed, again.secret_seed);
    EXPECT_EQ(first.public_key, again.public_key);
}

TEST(TonKeys, OnlyKeysWithASeedHaveTonKeys) {
    const auto without = keys_from_spend_key_hex(std::string(64, '0'));
    ASSERT_TRUE(without);
    EXPECT_FALSE(ton_keys_for(*without, false));
    EXPECT_FALSE(ton_keys_for(*without, true));

    const auto seed = seeded_seed(4);
    const WalletKeys with = keys_from_seed_entropy(seed);
    const auto derived = ton_keys_for(with, true);
    ASSERT_TRUE(derived);
    const TonKeys direct = ton_keys_from_seed(seed, true);
    EXPECT_EQ(derived->mnemonic.view(), direct.mnemonic.view());
    EXPECT_EQ(derived->public_key, direct.public_key);
    EXPECT_TRUE(derived->testnet);
}

}  // namespace
}  // namespace vorlen::ton
