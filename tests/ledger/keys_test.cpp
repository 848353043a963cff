/*
 * Tests the way from typed text to wallet keys and addresses, and the exact wording of refusals.
 * Recovery words are split and normalized, turned into 32 bytes of entropy and then into a spend
 * key, from which the view key follows; a spend key in hex joins that path later, so its result
 * carries no seed. Expected values come from published vectors, from direct hash calls, or from
 * small base58 and bech32 writers kept here to build inputs with a wrong version, length or key.
 * Most tests loop over a local table of independent cases, so a new case is one more row.
 */
#include "ledger/keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crypto/bip39_english.hpp"
#include "crypto/hash.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace vorlen {
namespace {

// Puts the space before every word but the first, so 23 words give 22 spaces and nothing to trim
// at either end; n = 0 gives an empty string.
std::string repeat_words(std::string_view word, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.append(i ? " " : "").append(word);
    return text;
}

// 24 words, all "abandon" except the one at `position` (from 1).
std::string phrase_with(std::size_t position, std::string_view word) {
    std::string text;
    // A position outside 1 to 24 matches no word and leaves 24 times "abandon".
    for (std::size_t i = 1; i <= 24; ++i)
        text.append(i > 1 ? " " : "").append(i == position ? word : "abandon");
    return text;
}

// Copies each word into its own string, so the result does not depend on the split's temporary
// result and compares directly with a table of plain strings.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& w : split_phrase_words(text)) out.emplace_back(w.view());
    return out;
}

// Asks for the error only when there is one, so it can be streamed into a failure message
// whichever way the result went.
std::string error_text(const Result<WalletKeys>& r) { return r ? "ok" : r.error().full_text(); }
std::string error_text(const Result<WalletAddress>& r) { return r ? "ok" : r.error().full_text(); }

// ---- word list and normalization --------------------------------------------------------------

TEST(RecoveryWords, CommittedListIsTheReferenceList) {
    const auto words = bip39_english_words();
    // ASSERT, because front() and back() below need a non-empty list. 2048 is 2^11: each word
    // stands for 11 bits, and 24 words give 264 bits, which is 256 of entropy and 8 of checksum.
    ASSERT_EQ(words.size(), 2048u);
    EXPECT_EQ(words.front(), "abandon");
    EXPECT_EQ(words.back(), "zoo");
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
    // Sorting puts equal words side by side, so finding no equal neighbours proves that no word
    // occurs twice. is_sorted alone would accept duplicates.
    EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
    std::string file;
    // The digest covers one word per line with a line feed after the last word too; another
    // separator or a missing final line feed would change it.
    for (auto w : words) file.append(w).append("\n");
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(file.data()),
                       file.size());
    EXPECT_EQ(hex_encode(digest),
              "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

TEST(RecoveryWords, FindTellsMissingWords) {
    struct Case {
        std::string_view word;
        bool missing;
    };
    // The lookup answers true for a word that is not in the list. It takes the word exactly as
    // given: a prefix ("zo"), a capital or a trailing space counts as missing, so callers have to
    // normalize first.
    for (const auto& [word, missing] : std::initializer_list<Case>{
             {"abandon", false}, {"zoo", false}, {"wrist", false}, {"zo", true}, {"", true},
             {"abandonx", true}, {"Abandon", true}, {"zoo ", true}}) {
        EXPECT_EQ(find_recovery_word(word), missing) << word;
    }
}

// Normalizing lowers the case, splits on white space and trims what is not a letter from both ends
// of a piece. Digits and apostrophes between letters stay, and a piece without letters disappears,
// which is how list numbers such as "1." drop out.
TEST(RecoveryWords, SplitNormalizes) {
    struct Case {
        std::string name, text;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"numbering, capitals, separators",
         "1. Abandon,\n2.\tABOUT;\u00a0x\u3000y", {"abandon", "about", "x", "y"}},
        {"numbered list", "1. Abandon, 2. ABOUT;", {"abandon", "about"}},
        {"guillemets", "\u00abword\u00bb", {"word"}},
        {"curly quotes", "\u201cword\u201d", {"word"}},
        {"full stop", "word.", {"word"}},
        {"straight quotes", "\"word\"", {"word"}},
        {"digit inside", "ab1c", {"ab1c"}},
        {"apostrophe inside", "o'clock", {"o'clock"}},
        {"kelvin sign", "\u212Aey", {"key"}},
        {"dotted capital I, full mapping", "\u0130x", {"i\u0307x"}},
        {"accented", "ab\u00c4ndon", {"ab\u00e4ndon"}},
        {"no letters", "1. 2, ; -- 42", {}},
        {"empty", "", {}},
        {"bad utf-8 at the end is trimmed", "abandon\xff", {"abandon"}},
        {"bad utf-8 inside stays as U+FFFD", "aban\xff" "don", {"aban\xef\xbf\xbd" "don"}},
    };
    for (const auto& c : cases) EXPECT_EQ(words_of(c.text), c.words) << c.name;
}

// ---- restore ----------------------------------------------------------------------------------

constexpr std::string_view kTonPhrase =
    "harbor just mean olive pride road slender sweet ugly wise art brush collect digital exact "
    "gadget humor legal more parent rack science spend ticket";

// The refusals come in stages: the number of words, then each word against the list, then the
// checksum over the whole set. Only the messages that quote a typed word are marked sensitive; a
// word count or the advice on order gives nothing of the phrase away.
TEST(RestoreKeys, RefusalsSayWhatToDo) {
    // Given when all 24 words are known but the checksum fails. For 24 times "abandon" the entropy
    // is all zero and its checksum byte is 0x66, so the last word would have to be number 102
    // counted from 0, "art", and not number 0.
    const std::string order =
        "These are all recovery words, but not this set in this order. Check the order, and "
        "whether a word was swapped.";
    struct Case {
        std::string name, phrase, message;
        bool sensitive;
    };
    const std::vector<Case> cases = {
        {"23 words", repeat_words("abandon", 23),
         "That is 23 words, but the recovery phrase has 24.", false},
        {"1 word", "abandon", "That is 1 words, but the recovery phrase has 24.", false},
        {"25 words", repeat_words("abandon", 25),
         "That is 25 words, but the recovery phrase has 24.", false},
        {"accented third word", phrase_with(3, "ab\u00e4ndon"),
         "Word 3 (\"ab\u00e4ndon\") is not one of the recovery words. Check its spelling. It has "
         "accents: switch off any typing tool that adds them.",
         true},
        {"misspelt fifth word", phrase_with(5, "abandonn"),
         "Word 5 (\"abandonn\") is not one of the recovery words. Check its spelling.", true},
        {"bad utf-8 inside a word", phrase_with(2, "aban\xff" "don"),
         "Word 2 (\"aban\xef\xbf\xbd" "don\") is not one of the recovery words. Check its "
         "spelling. It has accents: switch off any typing tool that adds them.",
         true},
        {"24 x abandon", repeat_words("abandon", 24), order, false},
        {"TON wallet words", std::string(kTonPhrase),
         order + " If these are the TON wallet words the app showed you: they cannot bring back "
                 "the wallet, type its own recovery phrase.",
         false},
    };
    for (const auto& c : cases) {
        const auto got = restore_keys_from_words(c.phrase);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().full_text(), c.message) << c.name;
        EXPECT_EQ(got.error().is_sensitive(), c.sensitive) << c.name;
        // A sensitive error must hide its text when logged, or a word of the recovery phrase would
        // end up in a log file.
        if (c.sensitive) {
            EXPECT_EQ(got.error().loggable_text(), Error::kSecretPlaceholder) << c.name;
        }
    }
}

TEST(RestoreKeys, ZeroEntropyVectorInAnyLayout) {
    const std::array<std::uint8_t, 32> zero{};
    // Derived straight from the entropy, without any words, so the comparison below tests the
    // decoding of the phrase and not just that it repeats itself.
    const WalletKeys expected = keys_from_seed_entropy(zero);
    const std::string plain = repeat_words("abandon", 23) + " art";
    std::string decorated;
    // Varies case and separator by word number: word 4 becomes "4. ABANDON, " and word 5 becomes
    // "5. Abandon" with a line feed. Numbers, commas and line breaks must all vanish in the split
    // for the count to come out at 24.
    for (int i = 1; i <= 23; ++i)
        decorated +=
            std::to_string(i) + ". " + (i % 2 ? "Abandon" : "ABANDON") + (i % 5 ? ", " : "\n");
    decorated += "24. \u201cArt\u201d;\r\n";
    struct Case {
        std::string name, phrase;
    };
    for (const auto& c : std::vector<Case>{{"plain", plain},
                                           {"decorated", decorated},
                                           {"white space around", "\u3000\t" + plain + " \n"}}) {
        const auto got = restore_keys_from_words(c.phrase);
        ASSERT_TRUE(got) << c.name << ": " << error_text(got);
        EXPECT_TRUE(*got == expected) << c.name;
        // The seed must be the 32 bytes of entropy themselves, without the checksum byte that the
        // last word also carries.
        EXPECT_EQ(got->seed, std::optional(zero)) << c.name;
    }
}

// The view key depends on the spend key alone, so exporting the spend key as hex and reading it
// back must give the same view key as the phrase. Restoring twice also shows that nothing random
// enters the derivation.
TEST(RestoreKeys, ViewMatchesTheSpendKeyHexRoute) {
    // BIP-39 vector for entropy 7f7f...7f.
    const std::string phrase =
        "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
        "worth useful legal winner thank year wave sausage worth title";
    const auto first = restore_keys_from_words(phrase);
    const auto second = restore_keys_from_words(phrase);
    ASSERT_TRUE(first && second) << error_text(first);
    EXPECT_TRUE(*first == *second);
    std::array<std::uint8_t, 32> entropy;
    entropy.fill(0x7f);
    EXPECT_EQ(first->seed, std::optional(entropy));
    const auto from_hex = keys_from_spend_key_hex(hex_encode(first->spend.encode()));
    ASSERT_TRUE(from_hex) << error_text(from_hex);
    EXPECT_TRUE(from_hex->view == first->view);
}

// ---- keys -------------------------------------------------------------------------------------

TEST(WalletKeysTest, SeedDerivationAndWipe) {
    std::array<std::uint8_t, 32> entropy;
    // Bytes 0 to 31 all differ, so a swapped or dropped byte would change the derived key.
    for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(i);
    WalletKeys keys = keys_from_seed_entropy(entropy);
    // Spells out the derivation with its labels. Wallets restored from a phrase depend on these
    // exact strings and on the input being the raw entropy; changing either gives other keys and
    // so another address.
    EXPECT_TRUE(keys.spend == hash_to_scalar("vrl_seed_spend_key", {ByteSpan(entropy)}));
    const auto spend = keys.spend.encode();
    // The view key hashes the encoded spend key and not the entropy, which is what lets a wallet
    // be rebuilt from the spend key alone.
    EXPECT_TRUE(keys.view == hash_to_scalar("vrl_view_key", {ByteSpan(spend)}));
    // Has to come before wipe(), which sets both secrets to zero.
    const WalletAddress address = public_keys_from_secrets(keys);
    EXPECT_TRUE(address.spend == mul_base(keys.spend));
    EXPECT_TRUE(address.view == mul_base(keys.view));
    keys.wipe();
    EXPECT_FALSE(keys.seed.has_value());
    EXPECT_TRUE(keys.spend == Scalar::zero());
    EXPECT_TRUE(keys.view == Scalar::zero());
}

TEST(SpendKeyHex, RefusalsAndTexts) {
    struct Case {
        std::string name, text, message;
        bool sensitive;
    };
    const std::vector<Case> cases = {
        {"63 characters", std::string(63, 'z'), "Odd number of digits", false},
        {"63 valid digits", std::string(63, '0'), "Odd number of digits", false},
        {"starts with z", "z" + std::string(63, '0'), "Invalid character 'z' at position 0", true},
        {"starts with a space", " " + std::string(63, '0'),
         "Invalid character ' ' at position 0", true},
        {"bad second digit of a pair", "0" + std::string(1, 'g') + std::string(62, 'a'),
         "Invalid character 'g' at position 1", true},
        {"trailing newline", std::string(62, '1') + "\n" + "1",
         "Invalid character '\n' at position 62", true},
        // Characters are counted, not bytes: 64 characters in 65 bytes.
        {"multi-byte character", std::string(60, '1') + "\u00e4" + "111",
         "Invalid character '\u00e4' at position 60", true},
        {"00\u00e9 and 61 zeros", "00\u00e9" + std::string(61, '0'),
         "Invalid character '\u00e9' at position 2", true},
        {"63 characters in 64 bytes", std::string(62, '0') + "\u00e9", "Odd number of digits",
         false},
        {"a lone 0xff", "\xff", "Invalid byte 0xff at position 0", true},
        {"0xff after a character", "0\u00e9\xff" + std::string(61, '0'),
         "Invalid byte 0xff at position 2", true},
        {"cut-off sequence at the end", std::string(63, '0') + "\xc3",
         "Invalid byte 0xc3 at position 63", true},
        {"62 digits", std::string(62, '0'), "spend key must be 32 bytes", false},
        {"empty", "", "spend key must be 32 bytes", false},
        {"64 x f", std::string(64, 'f'), "spend key is not a canonical scalar", false},
        {"the group order",
         "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
         "spend key is not a canonical scalar", false},
    };
    for (const auto& c : cases) {
        const auto got = keys_from_spend_key_hex(c.text);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().full_text(), c.message) << c.name;
        EXPECT_EQ(got.error().is_sensitive(), c.sensitive) << c.name;
        // A byte that is not valid UTF-8 has to be written out as "0xff"; copied raw, it would
        // make the message itself invalid.
        EXPECT_TRUE(is_valid_utf8(got.error().full_text())) << c.name;
    }
}

// The hex route gives the same two keys as the seed route but leaves the seed empty, since the
// spend key is a hash of the entropy and cannot be turned back into it.
TEST(SpendKeyHex, EitherCaseGivesTheSeedKeysWithoutSeed) {
    std::array<std::uint8_t, 32> entropy;
    entropy.fill(0x42);
    const WalletKeys seeded = keys_from_seed_entropy(entropy);
    std::string lower = hex_encode(seeded.spend.encode());
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    for (const auto& text : {lower, upper}) {
        const auto got = keys_from_spend_key_hex(text);
        ASSERT_TRUE(got) << text << ": " << error_text(got);
        EXPECT_FALSE(got->seed.has_value()) << text;
        EXPECT_TRUE(got->spend == seeded.spend) << text;
        EXPECT_TRUE(got->view == seeded.view) << text;
    }
}

// ---- addresses --------------------------------------------------------------------------------

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Test-side block base58 writer, for byte strings the library never writes.
std::string block_base58(ByteSpan bytes) {
    // Digits needed for a block of 0 to 8 bytes, the smallest width that holds every value. One
    // byte needs 2, as 58 < 256 < 58^2, and 8 bytes need 11, as 58^10 < 2^64 < 58^11.
    constexpr std::size_t kWidth[] = {0, 2, 3, 5, 6, 7, 9, 10, 11};
    std::string out;
    // The 69 bytes of an address make eight full blocks and one of 5 bytes, so the text has 8 * 11
    // + 7 = 95 characters.
    for (std::size_t start = 0; start < bytes.size(); start += 8) {
        const auto block = bytes.subspan(start, std::min<std::size_t>(8, bytes.size() - start));
        std::uint64_t v = 0;
        for (auto b : block) v = v << 8 | b;
        std::string digits(kWidth[block.size()], '1');
        // Fills from the right and runs over the full width even after v reaches 0, so leading
        // zeros become '1' and the width stays fixed. The single byte 58 gives "21": 58 % 58 is
        // digit 0, then 1 is left.
        for (std::size_t i = digits.size(); i-- > 0; v /= 58) digits[i] = kBase58[v % 58];
        out += digits;
    }
    return out;
}

// 69 address bytes with the given version and a correct checksum.
std::string base58_address(std::uint8_t version, ByteSpan spend, ByteSpan view) {
    Bytes bytes{version};
    bytes.insert(bytes.end(), spend.begin(), spend.end());
    bytes.insert(bytes.end(), view.begin(), view.end());
    // Hashed before the checksum is appended, so it covers the 65 bytes of version and keys; the
    // first 4 bytes of the digest follow them.
    const Hash32 digest = sha3_256({ByteSpan(bytes)});
    bytes.insert(bytes.end(), digest.begin(), digest.begin() + 4);
    return block_base58(bytes);
}

// Test-side bech32 / bech32m writer (BIP-173, BIP-350), padding the last group with zeros.
std::string bech32_encode(std::string_view hrp, ByteSpan data, std::uint32_t constant) {
    constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    constexpr std::uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::vector<std::uint8_t> values;
    // Bits already written out are never masked off. At most 4 bits wait between bytes, so the old
    // ones just move up and fall out of the 32-bit value.
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto b : data) {
        acc = acc << 8 | b;
        bits += 8;
        while (bits >= 5) values.push_back(static_cast<std::uint8_t>(acc >> (bits -= 5) & 31));
    }
    // 65 bytes are 520 bits, exactly 104 groups, and need no padding. 64 bytes leave 2 bits over,
    // which move up by 3 into a last group.
    if (bits > 0) values.push_back(static_cast<std::uint8_t>(acc << (5 - bits) & 31));
    // The 30-bit remainder that BIP-173 defines: the top five bits are taken off before the shift,
    // and each one that is set mixes in its generator value.
    const auto polymod = [&](const std::vector<std::uint8_t>& vs) {
        std::uint32_t chk = 1;
        for (auto v : vs) {
            const std::uint32_t top = chk >> 25;
            chk = (chk & 0x1ffffff) << 5 ^ v;
            for (int i = 0; i < 5; ++i)
                if (top >> i & 1) chk ^= kGen[i];
        }
        return chk;
    };
    std::vector<std::uint8_t> stream;
    // The checksum covers the prefix as the high bits of its characters, a zero, then their low
    // five bits, so an address moved to another prefix does not verify.
    for (char c : hrp) stream.push_back(static_cast<std::uint8_t>(c >> 5));
    stream.push_back(0);
    for (char c : hrp) stream.push_back(static_cast<std::uint8_t>(c & 31));
    stream.insert(stream.end(), values.begin(), values.end());
    // Six zero symbols hold the place of the checksum while the remainder is computed; without
    // them the result would not fit a reader that checks the full string.
    stream.insert(stream.end(), 6, 0);
    const std::uint32_t mod = polymod(stream) ^ constant;
    std::string out = std::string(hrp) + "1";
    for (auto v : values) out += kAlphabet[v];
    // The highest five bits come first, at shift 25 for i = 0 and shift 0 for i = 5.
    for (int i = 0; i < 6; ++i) out += kAlphabet[mod >> (5 * (5 - i)) & 31];
    return out;
}

// Only this final constant separates the two variants, so the same payload gives texts that differ
// in the last six characters alone.
constexpr std::uint32_t kBech32m = 0x2bc830a3;
constexpr std::uint32_t kBech32 = 1;

// The standard fixes the output of mt19937_64, so a seed gives the same address on every platform
// and a failing seed can be run again. The two arrays must be filled in this order for that.
WalletAddress sample_address(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::array<std::uint8_t, 64> u1, u2;
    for (auto& b : u1) b = static_cast<std::uint8_t>(rng());
    for (auto& b : u2) b = static_cast<std::uint8_t>(rng());
    return {Point::from_uniform_bytes(u1), Point::from_uniform_bytes(u2)};
}

// One leading byte and two 32-byte keys, 65 bytes in all. Parsing accepts 0 as the leading byte,
// and the refusal cases pass 1.
Bytes bech32_payload(const WalletAddress& a, std::uint8_t first = 0) {
    Bytes bytes{first};
    const auto b = a.spend.encode();
    const auto v = a.view.encode();
    bytes.insert(bytes.end(), b.begin(), b.end());
    bytes.insert(bytes.end(), v.begin(), v.end());
    return bytes;
}

TEST(Address, TextRoundTrips) {
    for (std::uint64_t seed = 0; seed < 1000; ++seed) {
        const WalletAddress address = sample_address(seed);
        const std::string text = address_text(address);
        // The length is checked first, so reading text[0] cannot meet an empty string.
        ASSERT_EQ(text.size(), kAddressTextLength) << seed;
        ASSERT_EQ(text[0], 'V') << seed;
        const auto parsed = parse_address(text);
        ASSERT_TRUE(parsed) << seed << ": " << error_text(parsed);
        ASSERT_TRUE(*parsed == address) << seed;
    }
    // The smallest and largest point encodings still begin with "V".
    EXPECT_EQ(address_text(WalletAddress{})[0], 'V');
}

TEST(Address, AcceptedForms) {
    const WalletAddress address = sample_address(7);
    const std::string text = address_text(address);
    const Bytes payload = bech32_payload(address);
    const std::string bech32m = bech32_encode("vrl", payload, kBech32m);
    const std::string bech32 = bech32_encode("vrl", payload, kBech32);
    // 3 characters of prefix, the separator, 104 data symbols and 6 of checksum.
    ASSERT_EQ(bech32m.size(), 114u);
    struct Case {
        std::string name, text;
    };
    for (const auto& c : std::vector<Case>{
             {"base58", text},
             {"bech32m", bech32m},
             {"bech32", bech32},
             {"spaces and line feed around", "  " + text + "\n"},
             {"nbsp and ideographic space around", "\u00a0" + text + "\u3000"},
             {"white space around bech32m", "\t" + bech32m + "\r\n"},
         }) {
        const auto parsed = parse_address(c.text);
        ASSERT_TRUE(parsed) << c.name << ": " << error_text(parsed);
        EXPECT_TRUE(*parsed == address) << c.name;
    }
}

TEST(Address, Refusals) {
    const WalletAddress address = sample_address(11);
    const std::string text = address_text(address);
    const auto spend = address.spend.encode();
    const auto view = address.view.encode();
    const Bytes payload = bech32_payload(address);
    const std::string bech32m = bech32_encode("vrl", payload, kBech32m);
    std::string upper = bech32m;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    std::string broken = bech32m;
    // Swaps in another letter of the bech32 alphabet, so the text still parses and only the
    // checksum can fail.
    broken.back() = broken.back() == 'q' ? 'p' : 'q';
    // One letter of the data part in upper case.
    std::string mixed = bech32m;
    // Position 4 is the first one after "vrl1". The set holds the letters of the alphabet without
    // its digits, which have no upper case.
    const auto letter = mixed.find_first_of("qpzryxgftvdwsjnkhceuaml", 4);
    mixed[letter] = static_cast<char>(std::toupper(mixed[letter]));
    auto high_bit = spend;
    // Keys are little-endian, so bit 255 is the top bit of byte 31.
    high_bit[31] |= 0x80;
    Bytes payload_66 = payload;
    payload_66.push_back(0);
    Bytes high_payload = payload;
    // Byte 0 of the payload is the leading byte, so the spend key fills 1 to 32 and its last byte
    // is at 32.
    high_payload[32] |= 0x80;

    // The first text is for input that decodes as base58 but is not an address, the second for
    // input that cannot be decoded. 94 characters end in a piece of 6, a valid width for 4 bytes;
    // 96 end in a piece of 8, which no block length has.
    const std::string not_vorlen = "address is not a Vorlen address";
    const std::string not_vorlen_text = "invalid address: not a Vorlen address";
    const std::string parsing = "invalid address: parsing failed";
    const std::string checksum = "invalid address: no valid bech32 or bech32m checksum";
    const std::string unsupported = "unsupported address format";
    const std::string invalid_key = "address contains an invalid key";
    // Without its last character the 6-character piece must still fit in 4 bytes, which holds
    // when the view key's last byte is below 58; otherwise the piece overflows and the other
    // text is given.
    std::string short_text;
    // The last block is the view key's last byte and the 4 checksum bytes. Cutting the last digit
    // divides it by 58, and the quotient stays below 2^32 exactly when that byte is at most 57.
    for (std::uint64_t seed = 100; short_text.empty(); ++seed) {
        const WalletAddress a = sample_address(seed);
        if (a.view.encode()[31] < 58) short_text = address_text(a).substr(0, 94);
    }
    const auto with = [&](std::size_t at, char c) {
        std::string t = text;
        t[at] = c;
        return t;
    };
    struct Case {
        std::string name, text, message;
    };
    // The bases are valid, so a row shows which check speaks first. Bech32 input is parsed, then
    // its checksum is tested, then prefix, leading byte and length, and last the keys. That is why
    // the key rows carry correct checksums, and why a prefix of 84 characters, one above the
    // BIP-173 limit of 83, already fails in parsing.
    const std::vector<Case> cases = {
        {"empty", "", not_vorlen},
        {"white space only", " \n\u3000", not_vorlen},
        {"94 characters", short_text, not_vorlen},
        {"version 0xA7", base58_address(0xA7, spend, view), not_vorlen},
        {"96 characters", text + "2", not_vorlen_text},
        {"inner space", text.substr(0, 40) + " " + text.substr(40), not_vorlen_text},
        {"a 0", with(30, '0'), not_vorlen_text},
        {"an O", with(30, 'O'), not_vorlen_text},
        {"an I", with(30, 'I'), not_vorlen_text},
        {"an l", with(30, 'l'), not_vorlen_text},
        {"piece worth 2^64 or more", "zzzzzzzzzzz" + text.substr(11), not_vorlen_text},
        {"bech32m in upper case", upper, not_vorlen_text},
        {"b after the separator", bech32m.substr(0, 20) + "b" + bech32m.substr(21), parsing},
        {"i after the separator", bech32m.substr(0, 20) + "i" + bech32m.substr(21), parsing},
        {"o after the separator", bech32m.substr(0, 20) + "o" + bech32m.substr(21), parsing},
        {"no separator", "vrlqqqqqqqqqqqq", parsing},
        {"mixed case", mixed, parsing},
        {"hrp too long", "vrl" + std::string(81, 'x') + "1qqqqqqqqqq", parsing},
        {"control character in hrp", "vrl\x01" "1qqqqqq", parsing},
        {"broken checksum", broken, checksum},
        {"too short after separator", "vrl1qqqqq", checksum},
        {"1024 characters", bech32_encode("vrlx", Bytes(633, 0), kBech32m), checksum},
        {"1023 characters", bech32_encode("vrl", Bytes(633, 0), kBech32m), unsupported},
        {"hrp vrlx", bech32_encode("vrlx", payload, kBech32m), unsupported},
        {"first data byte 1", bech32_encode("vrl", bech32_payload(address, 1), kBech32m),
         unsupported},
        {"64 data bytes", bech32_encode("vrl", ByteSpan(payload).first(64), kBech32m),
         unsupported},
        {"66 data bytes", bech32_encode("vrl", payload_66, kBech32m), unsupported},
        {"base58 key with bit 255 set", base58_address(0xA8, high_bit, view), invalid_key},
        {"bech32m key with bit 255 set", bech32_encode("vrl", high_payload, kBech32m),
         invalid_key},
        {"bech32 key with bit 255 set", bech32_encode("vrl", high_payload, kBech32),
         invalid_key},
    };
    for (const auto& c : cases) {
        const auto got = parse_address(c.text);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().full_text(), c.message) << c.name;
    }
    // Proves the lengths that two rows rely on: 633 bytes are 5064 bits or 1013 symbols, and with
    // prefix, separator and checksum that makes 1024 or 1023. The longer text is refused at the
    // checksum step although its checksum is correct.
    EXPECT_EQ(bech32_encode("vrlx", Bytes(633, 0), kBech32m).size(), 1024u);
    EXPECT_EQ(bech32_encode("vrl", Bytes(633, 0), kBech32m).size(), 1023u);
}

TEST(Address, EverySingleCharacterChangeIsCaught) {
    const std::string text = address_text(sample_address(3));
    // Past the first piece the version byte stays; a step of one digit keeps every piece in range.
    for (std::size_t at = 11; at < text.size(); ++at) {
        std::string changed = text;
        const auto digit = kBase58.find(changed[at]);
        // 'z' is digit 57 and has no successor, so it steps down to 'y'; the other digits step up
        // by one. Four checksum bytes would miss a change about once in 2^32, and the fixed seed
        // keeps the outcome the same on every run.
        changed[at] = kBase58[digit == 57 ? 56 : digit + 1];
        const auto got = parse_address(changed);
        ASSERT_FALSE(got) << at;
        EXPECT_EQ(got.error().full_text(), "invalid address: a character is wrong or missing")
            << at;
    }
}

}  // namespace
}  // namespace vorlen
