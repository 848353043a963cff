/*
 * Derives TON keys from fixed seeds and compares them with three yardsticks: the TON rules worked
 * out again here with PBKDF2 and libsodium, the repository's own BIP-39 checks, and a JavaScript
 * oracle run through Node. A derivation is wrapped with its inputs, so a test can hand the same
 * seed and network to the oracle and match the answers by position. Pass counts are compared where
 * the build has the test hooks. One committed seed covers the rare branch in which a phrase is
 * passed over, and the last test covers keys that hold no seed.
 */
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
#include "support/ton_json.hpp"
#include "support/ton_oracle.hpp"
#include "ton/wallet.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

// A full derivation costs about 300,000 HMAC-SHA512 runs, and ctest runs every test in a process of
// its own: the tests below share their derivations within a test and keep to about a dozen.

namespace vorlen::ton {
namespace {

ByteSpan bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes the low eight bits of one generator draw per byte. The C++ standard fixes the output of
// mt19937_64, so a seed number gives the same bytes on every platform.
std::array<std::uint8_t, kTonSeedBytes> seeded_seed(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::array<std::uint8_t, kTonSeedBytes> bytes{};
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Cuts at each single space and keeps empty pieces, so a doubled or trailing space shows up as an
// extra word and spoils the count of 24.
std::vector<std::string> words_of(std::string_view phrase) {
    std::vector<std::string> words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = phrase.find(' ', start);
        // For the last word `space` is npos and the length is far too large; substr cuts it at the
        // end of the phrase.
        words.emplace_back(phrase.substr(start, space - start));
        if (space == std::string_view::npos) return words;
        start = space + 1;
    }
}

// The 264 bits the 24 words stand for.
std::array<std::uint8_t, kBip39MnemonicBytes> bits_of_words(std::string_view phrase) {
    // The binary search below relies on this list being sorted.
    const auto list = bip39_english_words();
    std::array<std::uint8_t, kBip39MnemonicBytes> bits{};
    std::size_t at = 0;
    for (const std::string& word : words_of(phrase)) {
        const auto found = std::lower_bound(list.begin(), list.end(), word);
        // An unknown word is reported, but the loop goes on with the place where it would have
        // stood. The end test comes first, because the end iterator must not be read.
        EXPECT_TRUE(found != list.end() && *found == word) << word;
        const auto index = static_cast<unsigned>(found - list.begin());
        // Each word gives 11 bits, highest first, and 24 words fill 264 bits or 33 bytes; a longer
        // phrase would write past the array. Index 3 as the first word sets bits 9 and 10, which
        // makes the second byte 0x60.
        for (int b = 10; b >= 0; --b, ++at) {
            if ((index >> b) & 1)
                bits[at / 8] = static_cast<std::uint8_t>(bits[at / 8] | (0x80u >> (at % 8)));
        }
    }
    return bits;
}

// Keeps the inputs beside the result, so that the oracle can be asked about the same seed and
// network later.
struct Derived {
    std::string name;
    std::array<std::uint8_t, kTonSeedBytes> seed{};
    bool testnet = false;
    TonKeys keys;
    // The passes of the word loop, where the build counts them.
    std::size_t passes = 0;
};

Derived derive(std::string name, const std::array<std::uint8_t, kTonSeedBytes>& seed,
               bool testnet) {
    Derived derived{std::move(name), seed, testnet, ton_keys_from_seed(seed, testnet), 0};
#ifdef VORLEN_TEST_HOOKS
    // Must be read before another derivation runs, since it speaks of the last one. Without the
    // hooks `passes` stays 0 and is not compared.
    derived.passes = ton_word_passes_of_last_derivation();
#endif
    return derived;
}

// What the TON oracle says of the words of `seed` on a network: the same loop written again in
// JavaScript, and the standard deterministic TON loop.
struct WordLoops {
    // Where the loop that skips BIP-39 phrases stopped, and after how many passes.
    std::string words;
    std::size_t passes = 0;
    // Where the standard loop stopped, and whether that phrase also satisfies the BIP-39 checksum.
    // If it does, the two loops must part.
    std::string standard_words;
    bool standard_passes_bip39 = false;
};

// Asks about the whole batch in one run of the oracle. Results carry no name of their own, so
// result i belongs to derived[i].
std::vector<WordLoops> oracle_word_loops(const std::vector<const Derived*>& derived) {
    std::string cases = "[";
    for (const Derived* d : derived) {
        // The text starts as a lone bracket, so a length above 1 means that a case already stands
        // before this one.
        if (cases.size() > 1) cases += ",";
        cases += fmt::format(R"({{"seed":"{}","testnet":{}}})", hex_encode(d->seed), d->testnet);
    }
    cases += "]";
    auto answer = test_support::run_ton_oracle("word_loops", cases);
    EXPECT_TRUE(answer) << answer.error().full_text();
    std::vector<WordLoops> loops;
    // The caller gets an empty list and has to check its size before indexing.
    if (!answer) return loops;
    for (const JsonValue& result : answer->items()) {
        loops.push_back({result.find("words")->as_string(), result.find("passes")->as_u64(),
                         result.find("standard_words")->as_string(),
                         result.find("standard_passes_bip39")->as_bool()});
    }
    EXPECT_EQ(loops.size(), derived.size());
    return loops;
}

// Four seeds, both networks: the words are 24 list words joined by single spaces, pass the basic
// TON seed test, fail the BIP-39 checksum (so the restore refuses them with the TON hint), give the
// returned key pair by the standard TON rules, and agree with other TON software.
TEST(TonKeys, WordsAreAStandardTonMnemonicThatIsNeverARecoveryPhrase) {
    const auto list = bip39_english_words();
    std::vector<Derived> derived;
    for (const std::uint64_t seed_number : {1u, 2u, 3u, 4u}) {
        // Main network first, then test network, for each seed: an odd index is the test network
        // twin of the one before it.
        for (const bool testnet : {false, true}) {
            derived.push_back(
                derive(fmt::format("seed {} {}", seed_number, testnet ? "test" : "main"),
                       seeded_seed(seed_number), testnet));
        }
    }
    // The same input must give the same phrase and key pair every time, since the words are not
    // stored anywhere in this test.
    const TonKeys again = ton_keys_from_seed(derived[0].seed, derived[0].testnet);
    EXPECT_EQ(again.mnemonic.view(), derived[0].keys.mnemonic.view());
    EXPECT_EQ(again.secret_seed, derived[0].keys.secret_seed);
    EXPECT_EQ(again.public_key, derived[0].keys.public_key);

    for (std::size_t i = 0; i < derived.size(); ++i) {
        const Derived& d = derived[i];
        const TonKeys& keys = d.keys;
        EXPECT_EQ(keys.testnet, d.testnet) << d.name;
        // The network goes into the derivation, so one seed must not give the same words on both
        // networks.
        if (i % 2 == 1) {
            EXPECT_NE(keys.mnemonic.view(), derived[i - 1].keys.mnemonic.view()) << d.name;
        }
        const std::string_view phrase = keys.mnemonic.view();
        EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23) << d.name;
        const auto words = words_of(phrase);
        ASSERT_EQ(words.size(), 24u) << d.name;
        for (const auto& word : words) {
            EXPECT_TRUE(std::binary_search(list.begin(), list.end(), word))
                << d.name << ": " << word;
        }
        // Were the checksum to match, the restore would accept these words as a recovery phrase
        // and open a different wallet.
        EXPECT_FALSE(bip39_checksum_matches(bits_of_words(phrase))) << d.name;

        const SecretBytes entropy = ton_mnemonic_entropy(bytes_of(phrase));
        // The basic seed test wants a zero first byte from this short PBKDF2 run, which about one
        // phrase in 256 gives.
        const SecretBytes check = pbkdf2_sha512(entropy.span(), bytes_of("TON seed version"), 390);
        EXPECT_EQ(check[0], 0) << d.name << ": not a basic TON seed";
        const SecretBytes key_seed =
            pbkdf2_sha512(entropy.span(), bytes_of("TON default seed"), 100000);
        // Compares as many bytes as the secret seed has; the rest of the PBKDF2 output is not
        // used.
        EXPECT_TRUE(std::equal(keys.secret_seed.begin(), keys.secret_seed.end(), key_seed.data()))
            << d.name;
        std::array<std::uint8_t, 32> public_key{};
        std::array<std::uint8_t, 64> secret_key{};
        // Libsodium computes the Ed25519 public key afresh from the seed, independently of the one
        // returned.
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), keys.secret_seed.data());
        EXPECT_EQ(public_key, keys.public_key) << d.name;

        // The restore must fail, and its message must carry both the ordinary finding and the hint
        // about TON words.
        const auto restored = restore_keys_from_words(phrase);
        ASSERT_FALSE(restored) << d.name;
        const std::string text = restored.error().full_text();
        EXPECT_NE(text.find("These are all recovery words, but not this set in this order."),
                  std::string::npos)
            << d.name << ": " << text;
        EXPECT_NE(text.find("If these are the TON wallet words"), std::string::npos) << d.name;
    }

    // Stands after the checks that need no oracle, so those have already run when Node is asked
    // for.
    VORLEN_REQUIRE_NODE_TOOLS();
    // @ton/crypto reads the words as a valid mnemonic without a password with the same key pair.
    std::string cases = "[";
    for (const Derived& d : derived) {
        if (cases.size() > 1) cases += ",";
        cases += fmt::format(R"({{"words":{}}})", test_support::json_text(d.keys.mnemonic.view()));
    }
    cases += "]";
    auto answer = test_support::run_ton_oracle("mnemonics", cases);
    ASSERT_TRUE(answer) << answer.error().full_text();
    ASSERT_EQ(answer->items().size(), derived.size());
    for (std::size_t i = 0; i < derived.size(); ++i) {
        const JsonValue& result = answer->items()[i];
        EXPECT_TRUE(result.find("valid")->as_bool()) << derived[i].name;
        EXPECT_EQ(result.find("public_key")->as_string(), hex_encode(derived[i].keys.public_key))
            << derived[i].name;
        EXPECT_EQ(result.find("secret_seed")->as_string(), hex_encode(derived[i].keys.secret_seed))
            << derived[i].name;
    }

    // The loop written again from its description finds the same words after as many passes; the
    // standard TON loop finds them too, unless it stopped at a phrase that passes BIP-39.
    std::vector<const Derived*> all;
    for (const Derived& d : derived) all.push_back(&d);
    const std::vector<WordLoops> loops = oracle_word_loops(all);
    ASSERT_EQ(loops.size(), derived.size());
    for (std::size_t i = 0; i < derived.size(); ++i) {
        const Derived& d = derived[i];
        EXPECT_EQ(loops[i].words, d.keys.mnemonic.view()) << d.name;
#ifdef VORLEN_TEST_HOOKS
        EXPECT_EQ(loops[i].passes, d.passes) << d.name;
#endif
        // The standard loop stops at its first phrase that passes the basic test. If that phrase
        // also passes BIP-39, the derivation has gone on to a later one, so the words must differ.
        if (!loops[i].standard_passes_bip39) {
            EXPECT_EQ(loops[i].standard_words, d.keys.mnemonic.view()) << d.name;
        } else {
            EXPECT_NE(loops[i].standard_words, d.keys.mnemonic.view()) << d.name;
        }
    }

    // Another TON wallet derives the same wallet v4 address for the key.
    cases = "[";
    for (const Derived& d : derived) {
        if (cases.size() > 1) cases += ",";
        cases += fmt::format(R"({{"public_key":"{}","testnet":{}}})", hex_encode(d.keys.public_key),
                             d.testnet);
    }
    cases += "]";
    auto wallets = test_support::run_ton_oracle("wallets", cases);
    ASSERT_TRUE(wallets) << wallets.error().full_text();
    ASSERT_EQ(wallets->items().size(), derived.size());
    for (std::size_t i = 0; i < derived.size(); ++i) {
        const Derived& d = derived[i];
        const JsonValue& result = wallets->items()[i];
        EXPECT_EQ(result.find("wallet_id")->as_u64(), kWalletV4SubwalletId) << d.name;
        EXPECT_EQ(d.keys.wallet_address().to_raw(), result.find("address")->as_string()) << d.name;
        const std::string text = ton_wallet_address_text(d.keys);
        EXPECT_EQ(text, result.find("text")->as_string()) << d.name;
        // A non-bounceable address starts with the tag 0x51 and workchain byte 0, which base64
        // writes as "UQ". The test network adds 0x80 to the tag, and 0xD1 gives "0Q".
        EXPECT_EQ(text.substr(0, 2), d.testnet ? "0Q" : "UQ") << d.name;
    }
}

// Found by tools/ton-oracle/find-bip39-seed.js: on the main network the first phrase of this
// seed that passes the basic TON seed test also passes the BIP-39 checksum.
constexpr std::string_view kSeedWithBip39FirstPhrase =
    "9f3e2aa62c2719e0bd42a2469aa184b2fddd7448f18d7e39099c496620175dfd";

TEST(TonKeys, PhraseThatPassesBip39IsPassedOver) {
    VORLEN_REQUIRE_NODE_TOOLS();
    const auto seed_bytes = hex_decode(kSeedWithBip39FirstPhrase);
    // The copy below fills a fixed array, so the length has to be right first.
    ASSERT_TRUE(seed_bytes && seed_bytes->size() == kTonSeedBytes);
    std::array<std::uint8_t, kTonSeedBytes> seed{};
    std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
    // The seed was searched for on the main network; on the other one the loop would see different
    // phrases.
    const Derived derived = derive("committed seed", seed, false);
    const std::vector<WordLoops> loops = oracle_word_loops({&derived});
    ASSERT_EQ(loops.size(), 1u);
    // Guards the premise: without a standard phrase that passes BIP-39, the comparisons below
    // would not show the skipping.
    EXPECT_TRUE(loops[0].standard_passes_bip39) << "the seed no longer shows the case";
    EXPECT_NE(loops[0].standard_words, derived.keys.mnemonic.view());
    EXPECT_EQ(loops[0].words, derived.keys.mnemonic.view());
#ifdef VORLEN_TEST_HOOKS
    EXPECT_EQ(loops[0].passes, derived.passes);
#endif
    // Confirms the oracle's verdict with the C++ checksum, so both sides mean the same thing by
    // passing.
    EXPECT_TRUE(bip39_checksum_matches(bits_of_words(loops[0].standard_words)));
    EXPECT_FALSE(bip39_checksum_matches(bits_of_words(derived.keys.mnemonic.view())));
}

TEST(TonKeys, OnlyKeysWithASeedHaveTonKeys) {
    const auto without = keys_from_spend_key_hex(std::string(64, '0'));
    ASSERT_TRUE(without);
#ifdef VORLEN_TEST_HOOKS
    // The counter may already stand above zero on this thread, so the test compares it before and
    // after.
    const std::size_t before = ton_derivations_on_this_thread();
#endif
    EXPECT_FALSE(ton_keys_for(*without, false));
    EXPECT_FALSE(ton_keys_for(*without, true));
#ifdef VORLEN_TEST_HOOKS
    // An empty result alone could also come from a derivation whose answer was thrown away; the
    // unchanged count rules that out.
    EXPECT_EQ(ton_derivations_on_this_thread(), before)
        << "keys without a seed reached the derivation";
#endif

    // The same seed goes two ways, through the wallet keys and straight into the derivation, and
    // both must end at the same TON keys.
    const auto seed = seeded_seed(5);
    const WalletKeys with = keys_from_seed_entropy(seed);
    const auto derived = ton_keys_for(with, true);
    ASSERT_TRUE(derived);
    const TonKeys direct = ton_keys_from_seed(seed, true);
    EXPECT_EQ(derived->mnemonic.view(), direct.mnemonic.view());
    EXPECT_EQ(derived->secret_seed, direct.secret_seed);
    EXPECT_EQ(derived->public_key, direct.public_key);
    EXPECT_TRUE(derived->testnet);
}

}  // namespace
}  // namespace vorlen::ton
