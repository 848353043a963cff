/*
 * Checks what stands between a typed TON payment and its signature: the form is parsed into a
 * request, the request is held against the wallet's balances, and the network's time is held
 * against the local clock. The three checks share no state, so each test calls its function
 * directly, apart from the funds test, which gets its requests from a small helper instead of the
 * parser. Most tests walk a table of named rows and print the row's name when one fails. Refusals
 * are compared as whole texts, so rewording a message means changing it here too.
 */
#include "ton/payments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen::ton {
namespace {

// Every byte of the account id is 0x5c. The addresses typed in the form tests are written from
// this constant, so a parsed destination can be compared with it directly.
const TonAddress kDest{0, [] {
                           Bytes32 id{};
                           id.fill(0x5c);
                           return id;
                       }()};

// Skips the parser, so a funds test can use combinations the form refuses, such as USDT without an
// amount. The first flag of to_friendly and the `true` in `dest` both say bounceable and have to
// agree, as they do in a parsed request.
TonSendRequest request_of(Asset asset, std::optional<Coins> amount) {
    return TonSendRequest{.amount = amount,
                          .address_text = kDest.to_friendly(true, false),
                          .comment = std::nullopt,
                          .dest = {kDest, true},
                          .asset = asset};
}

// Rows with two faults fix the order of the checks: "nonsense" with "abc" must report the address,
// and an overlong comment with "abc" must report the comment. The amount is therefore judged last.
TEST(ParseTonSendForm, ReadsAddressCommentAndAmountInThatOrder) {
    const std::string main_text = kDest.to_friendly(true, false);
    const std::string test_text = kDest.to_friendly(false, true);
    // One byte over the limit of 123; the next test accepts exactly 123.
    const std::string long_comment(124, 'x');
    const std::string nine =
        "Type the amount as a number with a dot, e.g. 1.5 (at most 9 decimals).";
    const std::string six =
        "Type the amount as a number with a dot, e.g. 1.5 (at most 6 decimals).";
    const std::string long_text =
        "A comment can be at most 123 bytes (letters with accents take two or three).";
    // Taken from the address parser itself, so the row proves that the form passes this error on
    // unchanged, whatever its wording.
    const std::string test_only_text = parse_ton_send_address(test_text, false).error().full_text();
    struct Case {
        const char* name;
        Asset asset;
        std::string address;
        // No value and an empty text differ: without a value GRAM means "send all" and USDT is
        // refused, while "" is a number that cannot be read.
        std::optional<std::string_view> amount;
        std::string comment;
        std::string error;
    };
    // The decimals allowed depend on the asset: 0.0000000001 has ten where GRAM takes nine, and
    // 0.0000001 has seven where USDT takes six. "0.0" is a well-formed number, so it gets the
    // message about zero instead of the one about format.
    for (const auto& c : std::initializer_list<Case>{
             {"comma for GRAM", Asset::Gram, main_text, "1,5", "", nine},
             {"comma for USDT", Asset::Usdt, main_text, "1,5", "", six},
             {"ten decimals for GRAM", Asset::Gram, main_text, "0.0000000001", "", nine},
             {"seven decimals for USDT", Asset::Usdt, main_text, "0.0000001", "", six},
             {"letters", Asset::Gram, main_text, "abc", "", nine},
             {"empty amount", Asset::Gram, main_text, "", "", nine},
             {"zero", Asset::Gram, main_text, "0.0", "", "Type an amount above 0."},
             {"USDT without an amount", Asset::Usdt, main_text, std::nullopt, "",
              "Type the amount of USDT to send."},
             {"test address on the main network", Asset::Gram, test_text, "1", "", test_only_text},
             {"bad address before a bad amount", Asset::Gram, "nonsense", "abc", "",
              parse_ton_send_address("nonsense", false).error().full_text()},
             {"long comment before a bad amount", Asset::Gram, main_text, "abc", long_comment,
              long_text},
         }) {
        const auto got = parse_ton_send_form(false, c.asset, c.address, c.amount, c.comment);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().full_text(), c.error) << c.name;
    }
}

TEST(ParseTonSendForm, TrimsAndKeepsWhatThePaymentNeeds) {
    const std::string main_text = kDest.to_friendly(false, false);
    const std::string test_text = kDest.to_friendly(true, true);
    struct Case {
        const char* name;
        bool testnet;
        Asset asset;
        std::string address;
        std::optional<std::string_view> amount;
        std::string comment;
        std::optional<Coins> want_amount;
        std::string want_address;
        // Read from the typed address, not chosen by the form: `main_text` is written as
        // non-bounceable here and `test_text` as bounceable.
        bool bounceable;
        std::optional<std::string> want_comment;
        std::string amount_text;
    };
    // Amounts become whole units: 1.5 GRAM is 1.5 * 10^9 = 1'500'000'000, 2 USDT is 2 * 10^6 =
    // 2'000'000, and 0.000001 USDT is a single unit. A comment of spaces trims down to no comment
    // at all, not to an empty one.
    for (const auto& c : std::initializer_list<Case>{
             {"GRAM send all", false, Asset::Gram, main_text, std::nullopt, "   ", std::nullopt,
              main_text, false, std::nullopt, "all the GRAM in this wallet"},
             {"spaces around everything", false, Asset::Gram, "  " + main_text + "\t", " 1.5 ",
              " hi ", Coins{1'500'000'000}, main_text, false, "hi", "1.5 GRAM"},
             {"USDT", false, Asset::Usdt, main_text, "2", "", Coins{2'000'000}, main_text, false,
              std::nullopt, "2 USDT"},
             {"test network", true, Asset::Usdt, test_text, "0.000001", "", Coins{1}, test_text,
              true, std::nullopt, "0.000001 USDT"},
             {"123-byte comment", false, Asset::Gram, main_text, "1", std::string(123, 'y'),
              Coins{1'000'000'000}, main_text, false, std::string(123, 'y'), "1 GRAM"},
         }) {
        const auto got = parse_ton_send_form(c.testnet, c.asset, c.address, c.amount, c.comment);
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full_text();
        EXPECT_EQ(got->amount.has_value(), c.want_amount.has_value()) << c.name;
        // A send-all row has no amount on either side, so neither optional may be dereferenced.
        if (got->amount && c.want_amount) {
            EXPECT_TRUE(*got->amount == *c.want_amount) << c.name;
        }
        EXPECT_EQ(got->address_text, c.want_address) << c.name;
        EXPECT_EQ(got->dest, std::pair(kDest, c.bounceable)) << c.name;
        EXPECT_EQ(got->comment, c.want_comment) << c.name;
        EXPECT_EQ(got->asset, c.asset) << c.name;
        EXPECT_EQ(got->amount_text(), c.amount_text) << c.name;
    }
}

// A GRAM payment must leave 10'000'000 units: 1'000'000'000 from 1'010'000'000 just fits, and one
// unit less fails. Sending all needs more than that reserve, as exactly 0.01 GRAM would leave
// nothing to send. USDT needs 60'000'000 units of GRAM, but its own balance is checked first, so
// the row short of both names USDT.
TEST(CheckTonSendFunds, KeepsTheFeeReservesAndChecksUsdtFirst) {
    // The top of the 128-bit range. Adding the reserve to it would wrap around to 9'999'999, which
    // any large balance covers, so the row with this amount fails if the check adds without care.
    const Coins max = ~Coins{0};
    const std::string not_enough_gram =
        "Not enough GRAM: this wallet has {} GRAM, and about 0.01 GRAM stays for TON's fee. To "
        "send "
        "everything, send all the GRAM: the fee then comes out of it.";
    // Fills a copy, so the pattern keeps its "{}" for the next row. The marker must stay in the
    // pattern, since replace throws when find returns npos.
    const auto gram_text = [&](std::string_view balance) {
        std::string text = not_enough_gram;
        text.replace(text.find("{}"), 2, balance);
        return text;
    };
    struct Case {
        const char* name;
        Asset asset;
        std::optional<Coins> amount;
        Coins gram;
        Coins usdt;
        std::string error;  // empty: accepted
    };
    for (const auto& c : std::initializer_list<Case>{
             {"send all, 0.01 GRAM", Asset::Gram, std::nullopt, 10'000'000, 0,
              "This wallet has too little GRAM to send any."},
             {"send all, 0.010000001 GRAM", Asset::Gram, std::nullopt, 10'000'001, 0, ""},
             {"1 GRAM from 1.01", Asset::Gram, Coins{1'000'000'000}, 1'010'000'000, 0, ""},
             {"1 GRAM from 1.009999999", Asset::Gram, Coins{1'000'000'000}, 1'009'999'999, 0,
              gram_text("1.009999999")},
             {"the largest amount", Asset::Gram, max, max, 0,
              gram_text("340282366920938463463374607431.768211455")},
             {"just under the largest with the reserve", Asset::Gram, max - 10'000'000, max, 0, ""},
             {"5 USDT from 4 with 0.01 GRAM", Asset::Usdt, Coins{5'000'000}, 10'000'000, 4'000'000,
              "Not enough USDT: this wallet has 4 USDT."},
             {"USDT with 0.059999999 GRAM", Asset::Usdt, Coins{5'000'000}, 59'999'999, 5'000'000,
              "Sending USDT takes about 0.06 GRAM for TON's fees (most of it comes back), and this "
              "wallet has 0.059999999 GRAM. Get a little GRAM first."},
             {"USDT with 0.06 GRAM", Asset::Usdt, Coins{5'000'000}, 60'000'000, 5'000'000, ""},
             {"USDT without an amount", Asset::Usdt, std::nullopt, max, max,
              "Type the amount of USDT to send."},
         }) {
        const auto got = check_ton_send_funds(request_of(c.asset, c.amount), c.gram, c.usdt);
        EXPECT_EQ(got.has_value(), c.error.empty()) << c.name;
        // An unexpected refusal also fails here, which prints the error's text beside the row's
        // name.
        if (!got) {
            EXPECT_EQ(got.error().full_text(), c.error) << c.name;
        }
    }
}

constexpr std::uint64_t kLocal = 1'700'000'000;

// `minutes` is the gap rounded up to whole minutes.
std::string apart_text(std::uint64_t minutes) {
    return "the TON network's time and this computer's clock are " + std::to_string(minutes) +
           " minutes apart, so nothing is signed. Make sure this computer sets its time "
           "automatically, then try again";
}

// A gap of up to 300 s either way is accepted and gives the network's time, not the local one. A
// network time of 0 means none is known, and then the local time is used as it is. Minutes round
// up: 301 s and 360 s both read as 6, 361 s as 7.
TEST(CheckTonClock, SignsWithTheNetworkTimeWithinFiveMinutes) {
    struct Case {
        const char* name;
        std::uint64_t local;
        std::uint64_t network;
        std::optional<std::uint64_t> time;
        std::uint64_t minutes;
    };
    // For gaps this close to 2^64, rounding up by adding 59 before dividing by 60 would wrap and
    // report 0 minutes.
    constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
    for (const auto& c : std::initializer_list<Case>{
             {"no network time", kLocal, 0, kLocal, 0},
             {"no network time, clock before 1970", 0, 0, 0, 0},
             {"300 s ahead", kLocal, kLocal + 300, kLocal + 300, 0},
             {"300 s behind", kLocal, kLocal - 300, kLocal - 300, 0},
             {"301 s ahead", kLocal, kLocal + 301, std::nullopt, 6},
             {"360 s behind", kLocal, kLocal - 360, std::nullopt, 6},
             {"361 s ahead", kLocal, kLocal + 361, std::nullopt, 7},
             {"clock before 1970", 0, 1'000'000'000, std::nullopt, 16'666'667},
             {"network at the top", 0, kMax64, std::nullopt, 307'445'734'561'825'861},
             {"clock at the top", kMax64, 1, std::nullopt, 307'445'734'561'825'861},
         }) {
        const auto got = check_ton_clock(c.network, [&] { return c.local; });
        // Must stop the test on a mismatch, because the lines below dereference both optionals or
        // read the error on the strength of it.
        ASSERT_EQ(got.has_value(), c.time.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(*got, *c.time) << c.name;
        } else {
            EXPECT_EQ(got.error().full_text(), apart_text(c.minutes)) << c.name;
        }
    }
}

TEST(CheckTonClock, DefaultsToThisComputersClock) {
    // The check reads the clock again a moment later. Ten seconds ahead is far enough inside the
    // limit for a slow run to pass, yet differs from the local time, so the result shows which of
    // the two was returned.
    const std::uint64_t now = system_clock_seconds();
    const auto got = check_ton_clock(now + 10);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, now + 10);
}

}  // namespace
}  // namespace vorlen::ton
