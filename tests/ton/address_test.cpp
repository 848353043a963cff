/*
 * Checks the text forms of TON addresses: the friendly form with flags and checksum, the raw form,
 * and the stricter form accepted for sending coins. Most tests are tables that pair an input with
 * the exact text or error expected, so the wording shown to users and the order of the checks are
 * fixed too. Refusals that depend on the tag or the length use base64 built by hand, because the
 * encoder can't produce them. The last test passes random addresses through a separate
 * implementation in both directions and needs the Node tools.
 */
#include "ton/address.hpp"

#include <array>
#include <random>
#include <string>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/ton_oracle.hpp"
#include "ton/crc.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace vorlen::ton {
namespace {

// The factor 0x31 is odd, so the 32 bytes all differ (5, 0x36, 0x67 and so on) and a swapped or
// shifted byte changes the address.
TonAddress sample_address(std::int8_t workchain = 0) {
    TonAddress address;
    address.workchain = workchain;
    for (std::size_t i = 0; i < 32; ++i) address.account_id[i] = static_cast<std::uint8_t>(0x31 * i + 5);
    return address;
}

// Success becomes "ok", so one table can hold accepted and refused inputs side by side.
template <class T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().full_text();
}

// The 36 bytes of a friendly text with any tag, with a correct checksum.
std::array<std::uint8_t, 36> friendly_bytes(std::uint8_t tag, const TonAddress& address) {
    // The layout is tag, workchain, 32 bytes of account id and two bytes of checksum. These 36
    // bytes make exactly 48 base64 characters, with no padding.
    std::array<std::uint8_t, 36> bytes{};
    bytes[0] = tag;
    bytes[1] = static_cast<std::uint8_t>(address.workchain);
    std::copy(address.account_id.begin(), address.account_id.end(), bytes.begin() + 2);
    // The checksum covers the first 34 bytes, so it has to be computed after they are filled in.
    // Its high byte is stored first.
    const std::uint16_t crc = crc16_xmodem(ByteSpan(bytes).first(34));
    bytes[34] = static_cast<std::uint8_t>(crc >> 8);
    bytes[35] = static_cast<std::uint8_t>(crc);
    return bytes;
}

// The second letter is Q only for workchain 0. Tag 0x11 followed by 0x00 gives the six-bit groups
// 000100 and 010000, which are E and Q. Workchain -1 would put ones into the second group and
// change the letter.
TEST(TonAddress, FriendlyPrefixesOfTheFourFlagPairs) {
    struct Case {
        bool bounceable, test_only;
        std::string_view prefix;
    };
    for (const auto& c : std::initializer_list<Case>{
             {true, false, "EQ"}, {false, false, "UQ"}, {true, true, "kQ"}, {false, true, "0Q"}}) {
        const std::string text = sample_address().to_friendly(c.bounceable, c.test_only);
        EXPECT_EQ(text.size(), 48u);
        EXPECT_EQ(text.substr(0, 2), c.prefix);
        auto parsed = parse_friendly_ton_address(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().full_text();
        EXPECT_EQ(*parsed, (FriendlyTonAddress{sample_address(), c.bounceable, c.test_only})) << text;
    }
}

TEST(TonAddress, StandardAlphabetParsesAndEveryTypoIsCaught) {
    // Workchain -1 puts 0xFF in the text, so both alphabets differ in it.
    const TonAddress address = sample_address(-1);
    const std::string text = address.to_friendly(true, false);
    const auto bytes = friendly_bytes(0x11, address);
    const std::string standard = base64_encode(bytes, false);
    // If both alphabets gave the same text, the parse below would prove nothing about the standard
    // one, so the test stops here.
    ASSERT_NE(standard, text);
    EXPECT_EQ(parse_friendly_ton_address(standard).value(), (FriendlyTonAddress{address, true, false}));

    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Tries all 63 wrong characters at each of the 48 positions, 3024 typos in all. One character
    // covers six neighbouring bits, and a 16-bit CRC catches every error burst that short. A typo
    // in the first character also changes the tag but must still be reported as a typo, so the
    // checksum has to be checked before the tag.
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (char c : alphabet) {
            if (c == text[at]) continue;
            std::string typo = text;
            typo[at] = c;
            EXPECT_EQ(error_text(parse_friendly_ton_address(typo)), "the address has a typo (wrong checksum)")
                << typo;
        }
    }
}

TEST(TonAddress, FriendlyTextRefusals) {
    const std::string text = sample_address().to_friendly(false, false);
    std::string star = text, space = text;
    star[10] = '*';
    space[20] = ' ';
    // 34 bytes take 46 characters and "==".
    const std::string cut_34 = base64_encode(Bytes(34, 0x11), true);
    ASSERT_EQ(cut_34.size(), 48u);
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // The length is checked first and nothing is trimmed, so surrounding spaces are a length
    // error. The tag cases have a correct checksum, so only the tag can decide them, and 0xd1
    // shows that the helper itself builds acceptable texts.
    for (const auto& c : std::vector<Case>{
             {"47 bytes", text.substr(0, 47), "a TON address is 48 characters"},
             {"49 bytes", text + "A", "a TON address is 48 characters"},
             {"spaces around", " " + text + " ", "a TON address is 48 characters"},
             {"empty", "", "a TON address is 48 characters"},
             {"a star inside", star, "not a TON address: not base64"},
             {"a space inside", space, "not a TON address: not base64"},
             {"46 characters and ==", cut_34, "not a TON address"},
             {"tag 0x12", base64_encode(friendly_bytes(0x12, sample_address()), true),
              "not a TON address (unknown tag)"},
             {"tag 0x92", base64_encode(friendly_bytes(0x92, sample_address()), true),
              "not a TON address (unknown tag)"},
             {"tag 0xd1", base64_encode(friendly_bytes(0xd1, sample_address()), true), "ok"},
         }) {
        EXPECT_EQ(error_text(parse_friendly_ton_address(c.text)), c.expected) << c.name;
    }
}

TEST(TonAddress, RawForm) {
    const std::string hex(64, 'a');
    const std::string upper(64, 'C');
    Bytes32 aa{}, cc{};
    aa.fill(0xaa);
    cc.fill(0xcc);
    struct Case {
        std::string text;
        std::string expected;  // the raw text written back, or the error
    };
    // The workchain is a signed 8-bit number with at most one sign, so -128 and 127 pass while
    // -129 and 128 don't. A plus sign, leading zeros and capital hex digits are accepted but
    // disappear when the address is written back. Positions in hash errors count from the start of
    // the hash, and a second colon belongs to the hash.
    for (const auto& c : std::vector<Case>{
             {"-1:" + hex, "-1:" + hex},
             {"+0:" + hex, "0:" + hex},
             {"0:" + upper, "0:" + std::string(64, 'c')},
             {"-128:" + hex, "-128:" + hex},
             {"127:" + hex, "127:" + hex},
             {"-0:" + hex, "0:" + hex},
             {"007:" + hex, "7:" + hex},
             {"128:" + hex, "not a raw address: bad workchain: number too large"},
             {"-129:" + hex, "not a raw address: bad workchain: number too large"},
             {":" + hex, "not a raw address: bad workchain: empty number"},
             {"+:" + hex, "not a raw address: bad workchain: empty number"},
             {"-:" + hex, "not a raw address: bad workchain: empty number"},
             {"-+1:" + hex, "not a raw address: bad workchain: invalid digit"},
             {"+-1:" + hex, "not a raw address: bad workchain: invalid digit"},
             {"--1:" + hex, "not a raw address: bad workchain: invalid digit"},
             {"++1:" + hex, "not a raw address: bad workchain: invalid digit"},
             {"1x:" + hex, "not a raw address: bad workchain: invalid digit"},
             {" 0:" + hex, "not a raw address: bad workchain: invalid digit"},
             {"0:" + hex.substr(1), "not a raw address: the hash is 64 hex digits"},
             {"0:" + hex + "a", "not a raw address: the hash is 64 hex digits"},
             {"0:" + hex + " ", "not a raw address: the hash is 64 hex digits"},
             {"0:" + hex.substr(0, 10) + "g" + hex.substr(11),
              "not a raw address: bad hash: Invalid character 'g' at position 10"},
             {"0:" + hex.substr(0, 63) + ":", "not a raw address: bad hash: Invalid character ':' at position 63"},
             {hex, "not a raw address"},
             {"", "not a raw address"},
         }) {
        // Writing the parsed address back checks the workchain and the hash in one comparison.
        auto parsed = parse_raw_ton_address(c.text);
        EXPECT_EQ(parsed ? parsed->to_raw() : parsed.error().full_text(), c.expected) << c.text;
    }
}

TEST(TonAddress, SendAddress) {
    const TonAddress address = sample_address();
    const std::string main_text = address.to_friendly(false, false);
    const std::string bounceable_text = address.to_friendly(true, false);
    const std::string test_text = address.to_friendly(false, true);
    const std::string masterchain = sample_address(-1).to_friendly(true, false);
    std::string typo = main_text;
    // The replacement always differs from the character that was there, so the text is sure to
    // contain a typo.
    typo[30] = typo[30] == 'A' ? 'B' : 'A';
    // One text serves both networks: an address outside the basechain is refused on the test
    // network too.
    const std::string basechain = "This address is not on TON's basechain, where every wallet and exchange is.";
    struct Case {
        std::string name;
        std::string text;
        bool testnet;
        std::string expected;  // "ok bounceable" / "ok" / the error
    };
    // White space around the address is dropped, including the Unicode kinds U+00A0 and U+3000,
    // and if nothing else is left the user is asked for an address. The raw form is refused even
    // when it is well formed. The network rule works one way: a test-only address is refused on
    // the main network, but a main address is accepted on the test network.
    for (const auto& c : std::vector<Case>{
             {"blank", " \t\u00a0\n", false, "Type or paste the TON address to send to."},
             {"raw form", "0:" + std::string(64, '0'), false,
              "Use the address in its usual form, starting with UQ, EQ, 0Q or kQ: the raw form has no "
              "checksum to catch typos."},
             {"test-only on main", test_text, false,
              "This address is for TON's test network, where coins have no value. Ask for a normal TON "
              "address."},
             {"workchain -1", masterchain, false, basechain},
             {"workchain -1 on testnet", masterchain, true, basechain},
             {"typo", typo, false, "This is not a valid TON address: the address has a typo (wrong checksum)."},
             {"47 characters", main_text.substr(1), false,
              "This is not a valid TON address: a TON address is 48 characters."},
             {"a star inside", "*" + main_text.substr(1), false, "This is not a valid TON address: not a TON address."},
             {"main address", main_text, false, "ok"},
             {"with white space around", "\u3000 " + bounceable_text + "\r\n", false, "ok bounceable"},
             {"main address on testnet", main_text, true, "ok"},
             {"test-only on testnet", test_text, true, "ok"},
         }) {
        auto parsed = parse_ton_send_address(c.text, c.testnet);
        std::string got;
        if (!parsed) {
            got = parsed.error().full_text();
        } else {
            // The result is a pair of the address and its bounceable flag. The flag matters to the
            // sender, so it has to survive the parse.
            EXPECT_EQ(parsed->first, address) << c.name;
            got = parsed->second ? "ok bounceable" : "ok";
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(TonAddress, InvalidAddressErrorQuotesOnlyTheOutermostText) {
    // The full text of this error would read "not a TON address: not base64". Only the outer part
    // may reach the user, without the technical cause.
    const Error inner = Error("not base64").wrap("not a TON address");
    EXPECT_EQ(invalid_ton_address_error(inner).full_text(), "This is not a valid TON address: not a TON address.");
}

TEST(TonAddressOracle, TextsAgreeWithTonCoreBothWays) {
    VORLEN_REQUIRE_NODE_TOOLS();
    // Each run uses new random addresses. The trace prints the seed with any failure, so the same
    // addresses can be produced again.
    const std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    // Besides the two usual workchains this takes both ends of the signed 8-bit range. With 1000
    // addresses, each value is used 250 times.
    constexpr std::array<std::int8_t, 4> kWorkchains = {0, -1, -128, 127};
    constexpr std::array<std::pair<bool, bool>, 4> kFlags = {
        {{false, false}, {true, false}, {false, true}, {true, true}}};
    std::vector<TonAddress> addresses(1000);
    // All addresses go to the oracle as one JSON array, so the external program is started once
    // and not a thousand times.
    std::string cases = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        TonAddress& a = addresses[i];
        a.workchain = kWorkchains[i % kWorkchains.size()];
        for (auto& b : a.account_id) b = static_cast<std::uint8_t>(rng());
        std::vector<std::string> friendly;
        // The friendly texts are written in the order of kFlags. The checks below find each answer
        // by the same index, so the two orders must stay equal.
        for (auto [bounceable, test_only] : kFlags) friendly.push_back('"' + a.to_friendly(bounceable, test_only) + '"');
        cases += fmt::format(R"({}{{"workchain":{},"hash":"{}","friendly":[{}],"raw":"{}"}})", i ? "," : "",
                             static_cast<int>(a.workchain), hex_encode(a.account_id), fmt::join(friendly, ","),
                             a.to_raw());
    }
    cases += "]";
    auto answer = test_support::run_ton_oracle("addresses", cases);
    ASSERT_TRUE(answer) << answer.error().full_text();
    // The loop below indexes the answers by address number, so a short answer has to stop the test
    // here.
    ASSERT_EQ(answer->items().size(), addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const TonAddress& a = addresses[i];
        const JsonValue& result = answer->items()[i];
        const std::string raw = result.find("raw")->as_string();
        // Both directions are checked: our text must equal theirs, and our parser must read theirs
        // back to the same address.
        EXPECT_EQ(a.to_raw(), raw) << i;
        EXPECT_EQ(parse_raw_ton_address(raw).value(), a) << raw;
        const JsonValue& parsed_raw = *result.find("parsed_raw");
        EXPECT_EQ(parsed_raw.find("hash")->as_string(), hex_encode(a.account_id)) << raw;
        for (std::size_t f = 0; f < kFlags.size(); ++f) {
            const auto [bounceable, test_only] = kFlags[f];
            const std::string theirs = result.find("friendly")->items()[f].as_string();
            EXPECT_EQ(a.to_friendly(bounceable, test_only), theirs) << i << " flags " << f;
            auto ours_of_theirs = parse_friendly_ton_address(theirs);
            ASSERT_TRUE(ours_of_theirs) << theirs << ": " << ours_of_theirs.error().full_text();
            EXPECT_EQ(*ours_of_theirs, (FriendlyTonAddress{a, bounceable, test_only})) << theirs;
            const JsonValue& read = result.find("parsed_friendly")->items()[f];
            EXPECT_EQ(read.find("hash")->as_string(), hex_encode(a.account_id)) << theirs;
            EXPECT_EQ(read.find("bounceable")->as_bool(), bounceable) << theirs;
            EXPECT_EQ(read.find("test_only")->as_bool(), test_only) << theirs;
            // @ton/core reads only the byte 0xFF as a negative workchain (-1); any other byte
            // comes back unsigned, so -128 reads as 128. The byte is what must agree.
            const int their_workchain = std::stoi(read.find("workchain")->number_text());
            // Comparing as bytes makes their 128 and our -128 equal, since both are 0x80.
            EXPECT_EQ(static_cast<std::uint8_t>(their_workchain), static_cast<std::uint8_t>(a.workchain))
                << theirs;
        }
        // In the raw form the workchain is a signed decimal number, so here the values must be
        // equal as written, -128 included.
        EXPECT_EQ(parsed_raw.find("workchain")->number_text(), std::to_string(a.workchain)) << raw;
    }
}

}  // namespace
}  // namespace vorlen::ton
