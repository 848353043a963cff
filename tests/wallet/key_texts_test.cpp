/*
 * Checks the texts that stand for a wallet's keys and the way back from them: recovery words, the
 * view key in hex, and the pair of address and view key that gives a view-only wallet. Most tests
 * build their keys from entropy of one repeated byte, so calling the same helper again yields the
 * same keys to compare with. The last test builds key objects inside a buffer of its own and reads
 * the raw bytes once the destructor has run.
 */
#include "wallet/key_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <vector>

#include "ton/keys.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

WalletKeys keys_of(std::uint8_t fill) {
    std::array<std::uint8_t, kSeedBytes> entropy;
    entropy.fill(fill);
    return keys_from_seed_entropy(entropy);
}

// Three rounds of eight words make 24; the cut keeps the text up to its last space, so the 24th
// word goes and `last` takes its place. With "legal ... useful" and "title" the text ends in
// "worth title". The final word differs from the pattern because in BIP39 it also carries the
// checksum.
std::string times_three(std::string_view eight_words, std::string_view last) {
    std::string text;
    for (int i = 0; i < 3; ++i) text.append(i ? " " : "").append(eight_words);
    return text.substr(0, text.rfind(' ') + 1).append(last);
}

std::string repeated(std::string_view word, std::string_view last) {
    std::string text;
    for (int i = 0; i < 23; ++i) text.append(word).append(" ");
    return text.append(last);
}

TEST(RecoveryWordsText, PublishedBip39Vectors) {
    struct Case {
        std::uint8_t fill;
        std::string words;
    };
    for (const auto& c : std::initializer_list<Case>{
             {0x00, repeated("abandon", "art")},
             {0xff, repeated("zoo", "vote")},
             {0x7f, times_three("legal winner thank year wave sausage worth useful", "title")},
             {0x80,
              times_three("letter advice cage absurd amount doctor acoustic avoid", "bless")}}) {
        const auto words = recovery_words_text(keys_of(c.fill));
        // The cast prints the fill as a number; a std::uint8_t would go to the stream as a
        // character.
        ASSERT_TRUE(words) << int(c.fill);
        EXPECT_EQ(words->view(), c.words) << int(c.fill);
        // The words bring the same keys back.
        const auto restored = restore_keys_from_words(words->view());
        ASSERT_TRUE(restored) << int(c.fill);
        EXPECT_TRUE(*restored == keys_of(c.fill)) << int(c.fill);
    }
}

TEST(RecoveryWordsText, KeysWithoutSeedHaveNoWordsAndNoTonKeys) {
    // These keys start from a spend key alone, 64 digits for 32 bytes. Words encode the seed,
    // which cannot be computed back from the spend key, so the result must be empty.
    const auto keys = keys_from_spend_key_hex(std::string(64, '0'));
    ASSERT_TRUE(keys);
    EXPECT_FALSE(recovery_words_text(*keys));
    // Reaching the TON derivation would stop the process.
    EXPECT_FALSE(ton::ton_keys_for(*keys, false));
    EXPECT_FALSE(ton::ton_keys_for(*keys, true));
}

TEST(ViewKeyText, LowerCaseHexOfTheViewSecret) {
    const WalletKeys keys = keys_of(0x5a);
    const SecretText text = view_key_text(keys);
    EXPECT_EQ(text.view(), hex_encode(keys.view.encode()));
    EXPECT_EQ(text.size(), 64u);
    // The comparison with hex_encode would still hold if both sides turned to upper case, so the
    // digits are checked by themselves.
    EXPECT_TRUE(std::all_of(text.view().begin(), text.view().end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
}

TEST(ParseViewKey, ChecksInOrder) {
    const WalletKeys keys = keys_of(0x5a);
    const std::string address = address_text(wallet_public_keys(keys));
    const std::string view(view_key_text(keys).view());
    std::string upper = view;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    // A well-formed key of a different wallet passes the checks of length, hex and value, and
    // fails only when compared with the address.
    const std::string other_view(view_key_text(keys_of(0x5b)).view());
    struct Case {
        std::string name, address, key, expected;
    };
    // The expected texts fix the order of the checks. An odd count such as 63 fails as hex, while
    // the even counts 62, 66 and 0 get the message about length. The key with a space inside is 31
    // + 1 + 32 = 64 characters, so only the space is wrong. 64 times f is good hex of the right
    // length and is still refused as a key.
    const std::vector<Case> cases = {
        {"as shown", address, view, "ok"},
        {"spaces and line feeds around", " \n" + address + "\t ", "  " + view + "\n", "ok"},
        {"no-break space around", "\u00a0" + address, view + "\u3000", "ok"},
        {"upper case", address, upper, "ok"},
        {"62 digits", address, view.substr(0, 62), "a view key has 64 characters"},
        {"66 digits", address, view + "00", "a view key has 64 characters"},
        {"empty", address, "", "a view key has 64 characters"},
        {"63 digits", address, view.substr(0, 63), "the view key is not valid hex"},
        {"a space inside", address, view.substr(0, 31) + " " + view.substr(32),
         "the view key is not valid hex"},
        {"64 f", address, std::string(64, 'f'), "this is not a view key"},
        {"another wallet's key", address, other_view,
         "this view key does not belong to this address"},
        {"not an address", "V123", view, parse_address("V123").error().full_text()},
    };
    for (const auto& c : cases) {
        const auto got = parse_view_key(c.address, c.key);
        EXPECT_EQ(got ? std::string("ok") : got.error().full_text(), c.expected) << c.name;
        if (got) {
            EXPECT_TRUE(got->view == keys.view) << c.name;
            EXPECT_TRUE(got->address == wallet_public_keys(keys)) << c.name;
        }
    }
}

TEST(WalletPublicKeys, BothSecretsTimesTheBase) {
    const WalletKeys keys = keys_of(0x21);
    const WalletAddress address = wallet_public_keys(keys);
    EXPECT_TRUE(address.spend == mul_base(keys.spend));
    EXPECT_TRUE(address.view == mul_base(keys.view));
}

// Destroying a value in place leaves no byte of its secrets in its memory.
template <class T, class Make>
void expect_destruction_wipes(Make make) {
    alignas(T) std::array<unsigned char, sizeof(T)> buffer{};
    T* value = new (buffer.data()) T(make());
    // Without this guard a value made of zeros would pass the check below even if its destructor
    // wiped nothing.
    ASSERT_TRUE(std::any_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b != 0; }));
    // Public points are not secret; only the bytes outside them must read zero.
    std::size_t public_start = 0, public_size = 0;
    if constexpr (std::is_same_v<T, ViewOnlyKeys>) {
        public_start = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(&value->address) -
                                                buffer.data());
        public_size = sizeof(WalletAddress);
    }
    value->~T();
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        // For WalletKeys start and size both stay 0, so no byte is skipped and the whole object
        // must read zero.
        if (i >= public_start && i < public_start + public_size) continue;
        EXPECT_EQ(buffer[i], 0) << "byte " << i;
    }
}

TEST(KeysInMemory, DestroyedInPlaceLeaveZeros) {
    expect_destruction_wipes<WalletKeys>([] { return keys_of(0x77); });
    expect_destruction_wipes<ViewOnlyKeys>([] {
        const WalletKeys keys = keys_of(0x78);
        auto view =
            parse_view_key(address_text(wallet_public_keys(keys)), view_key_text(keys).view());
        // The lambda returns a value, where a gtest ASSERT cannot be used; the exception fails the
        // test instead.
        if (!view) throw std::logic_error(view.error().full_text());
        return std::move(*view);
    });
}

}  // namespace
}  // namespace vorlen
