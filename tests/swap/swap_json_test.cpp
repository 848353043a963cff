/*
 * Checks the JSON text of deals, offers, answers and swap lists in both directions: the exact
 * bytes written, the forms accepted on reading, and the error text with its line and column. The
 * builders at the top make one valid deal, a swap with its optional parts unset and one with them
 * set. Many refusal tests write such a value, change one spot in the text and parse the result, so
 * a failure points at that change. The last tests send random swaps through a write, a read and a
 * second write, and measure how much memory writing asks for.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/alloc_counter.hpp"
#include "swap/swap_records.hpp"

namespace vorlen::swap {
namespace {

// The text and sample_deal() hold the same values and have to change together, since tests compare
// one with the other. Tests also cut pieces such as "regtest" and 2500000000 out of it by search
// and fixed length, so a new value needs those lengths adjusted.
constexpr std::string_view kDealJson =
    R"({"network":"regtest","vrl":150000000,"asset":"Gram","ton_amount":2500000000,"timeout1":1800000000,"timeout2":1800003600})";
// The JSON reader accepts these one-letter values, so parsing alone says nothing about whether a
// key, proof or address is well formed.
constexpr std::string_view kSideJson = R"({"spend":"a","view":"b","proof":"c","ton":"d"})";

Deal sample_deal() { return Deal{"regtest", 150000000, Asset::Gram, 2500000000, 1800000000, 1800003600}; }

// Pastes the deal text in unchecked, so a caller can pass an array, a bare 5 or broken JSON and
// see how the offer reader responds. The deal sits one level inside the offer, which the nesting
// test counts on.
std::string offer_with_deal(std::string_view deal) {
    return std::string(R"({"id":"00","role":"Seller","deal":)") + std::string(deal) +
           R"(,"side":)" + std::string(kSideJson) + "}";
}

// theirs, pending, vrl_tx, revealed, log and taken keep their defaults here, and the checks for
// null and for an empty list rely on that. The repeated digits 1, 2 and 3 tell spend, view and ton
// apart, so two exchanged fields would show in the written text.
Swap bare_swap() {
    Swap swap;
    swap.id = "0123456789abcdef0123456789abcdef";
    swap.role = Role::Buyer;
    swap.deal = sample_deal();
    swap.spend = WipedString(std::string(64, '1'));
    swap.view = WipedString(std::string(64, '2'));
    swap.mine = "vorlen-swap-1:e30=";
    swap.ton = "0:" + std::string(64, '3');
    swap.state = SwapState::Funding;
    swap.created = 1700000000;
    return swap;
}

// Fills the parts that bare_swap() leaves unset. Tests that edit seqno, log or taken need this
// one: with pending null, for example, the text has no "seqno" key to replace.
Swap full_swap() {
    Swap swap = bare_swap();
    swap.theirs = Side{"a", "b", "c", "d"};
    swap.pending = Pending{"deploy", 7, 1800000100, "te6c"};
    swap.vrl_tx = "beef";
    swap.revealed = WipedString(std::string(64, '4'));
    swap.state = SwapState::done(SwapOutcome::Swapped);
    swap.log(1, "a");
    swap.taken = TakenStep{"claim", 5};
    return swap;
}

std::string write_one(const Swap& swap) {
    // The span covers the one swap in place, without a vector around it. The text is then copied
    // to a plain string because the SecretText that holds it ends with this function.
    const SecretText text = swaps_to_json(std::span<const Swap>(&swap, 1));
    return std::string(text.view());
}

// The list text of one swap with `from` replaced by `to` (which must occur once).
std::string edited(const Swap& swap, std::string_view from, std::string_view to) {
    std::string text = write_one(swap);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // If `from` is missing, at is npos and at + 1 wraps to 0, so this search runs over the whole
    // text and finds nothing either. Only the check above fails then.
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    // replace() at position npos would throw std::out_of_range, so after a failed search the text
    // goes back unchanged and the test continues.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Success becomes the text "ok", so one string comparison covers both outcomes: an unexpected
// success fails a starts_with check instead of asking for an error that isn't there.
std::string error_of(const Result<std::vector<Swap>>& result) {
    return result ? "ok" : result.error().full_text();
}
std::string error_of(const Result<Offer>& result) {
    return result ? "ok" : result.error().full_text();
}

// A swaps file's plaintext, an offer and an answer as earlier versions wrote them read back and
// are written again byte for byte: every kind of field, both escapes of control characters, a
// 128-bit amount and a finished state.
TEST(SwapJson, TextsOfEarlierVersionsAreWrittenAgainByteForByte) {
    const std::string hex_a(64, 'a');
    const std::string swaps =
        R"([{"id":"00112233445566778899aabbccddeeff","role":"Seller","deal":)"
        R"({"network":"regtest","vrl":150000000,"asset":"Gram","ton_amount":2500000000,)"
        R"("timeout1":1800000000,"timeout2":1800003600},"spend":")" + hex_a +
        R"(","view":")" + hex_a + R"(","mine":"vorlen-swap-1:e30=","theirs":null,"ton":"0:)" +
        hex_a +
        R"(","state":"WaitFunding","pending":null,"vrl_tx":null,"revealed":null,)"
        R"("created":1700000000,"log":[],"taken":null},)"
        R"({"id":"ffeeddccbbaa99887766554433221100","role":"Buyer","deal":)"
        R"({"network":"testnet","vrl":1,"asset":"Usdt",)"
        R"("ton_amount":340282366920938463463374607431768211455,"timeout1":1,"timeout2":4294967295},)"
        R"("spend":")" + hex_a + R"(","view":")" + hex_a +
        R"(","mine":"vorlen-swap-1:e30=","theirs":{"spend":"b","view":"c","proof":"d","ton":"e"},)"
        R"("ton":"0:)" + hex_a +
        R"(","state":{"Done":"Refunded"},"pending":{"what":"refund","seqno":4294967295,)"
        R"("valid_until":18446744073709551615,"boc":"te6c"},"vrl_tx":"beef","revealed":")" +
        hex_a +
        R"(","created":0,"log":[[1700000001,"keys exchanged"],)"
        R"([1700000002,"a \"quoted\" \\ line\nwith a tab\t, a bell \u0007, \u001f and )"
        "\xc3\xa9"
        R"("]],"taken":["refund",1700000003]}])";
    auto read = parse_swaps_json(swaps);
    ASSERT_TRUE(read) << error_of(read);
    ASSERT_EQ(read->size(), 2u);
    // Comparing the rewritten text with the input, and not just the parsed values, catches a
    // changed key order, an added space or another escape form, none of which a second parse would
    // notice.
    EXPECT_EQ(std::string(swaps_to_json(*read).view()), swaps);

    const std::string offer =
        R"({"id":"00112233445566778899aabbccddeeff","role":"Buyer","deal":)" +
        std::string(kDealJson) + R"(,"side":{"spend":")" + hex_a + R"(","view":")" + hex_a +
        R"(","proof":")" + hex_a + hex_a + R"(","ton":"0:)" + hex_a + R"("}})";
    auto read_offer = offer_from_json(offer);
    ASSERT_TRUE(read_offer) << error_of(read_offer);
    EXPECT_EQ(offer_to_json(*read_offer), offer);

    const std::string answer = R"({"id":"00112233445566778899aabbccddeeff","side":)" +
                               std::string(kSideJson) + "}";
    auto read_answer = accept_from_json(answer);
    ASSERT_TRUE(read_answer) << (read_answer ? "" : read_answer.error().full_text());
    EXPECT_EQ(accept_to_json(*read_answer), answer);
}

TEST(SwapJson, DealIsWrittenCompactInKeyOrderTheSameEveryTime) {
    EXPECT_EQ(deal_to_json(sample_deal()), kDealJson);
    EXPECT_EQ(deal_to_json(sample_deal()), deal_to_json(sample_deal()));

    auto keyed = offer_from_json(offer_with_deal(kDealJson));
    // A struct may also come as an array of its values in field order: network, vrl, asset,
    // ton_amount, timeout1, timeout2. Both forms have to give the same Deal, but the writer uses
    // the keyed one.
    auto positional = offer_from_json(
        offer_with_deal(R"(["regtest",150000000,"Gram",2500000000,1800000000,1800003600])"));
    // What follows << is evaluated only when the assertion fails, so error() isn't called on a
    // result that holds a value.
    ASSERT_TRUE(keyed) << keyed.error().full_text();
    ASSERT_TRUE(positional) << positional.error().full_text();
    EXPECT_EQ(keyed->deal, sample_deal());
    EXPECT_EQ(positional->deal, sample_deal());
    EXPECT_EQ(offer_to_json(*keyed), offer_with_deal(kDealJson));
}

TEST(SwapJson, SwapWritesEveryKeyWithAbsentValuesAsNull) {
    EXPECT_EQ(write_one(bare_swap()),
              std::string(R"([{"id":"0123456789abcdef0123456789abcdef","role":"Buyer","deal":)") +
                  std::string(kDealJson) + R"(,"spend":")" + std::string(64, '1') +
                  R"(","view":")" + std::string(64, '2') +
                  R"(","mine":"vorlen-swap-1:e30=","theirs":null,"ton":"0:)" +
                  std::string(64, '3') +
                  R"(","state":"Funding","pending":null,"vrl_tx":null,"revealed":null,"created":1700000000,"log":[],"taken":null}])");

    const std::string full = write_one(full_swap());
    // These are shapes bare_swap() can't show: a finished state is an object around its outcome,
    // pending and theirs are keyed objects, while log entries and taken are two-value arrays
    // without keys.
    for (std::string_view part : {R"("state":{"Done":"Swapped"})", R"("log":[[1,"a"]])",
                                  R"("taken":["claim",5])",
                                  R"("pending":{"what":"deploy","seqno":7,"valid_until":1800000100,"boc":"te6c"})",
                                  R"("theirs":{"spend":"a","view":"b","proof":"c","ton":"d"})"}) {
        EXPECT_NE(full.find(part), std::string::npos) << part;
    }
    auto back = parse_swaps_json(full);
    ASSERT_TRUE(back) << back.error().full_text();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], full_swap());
}

TEST(SwapJson, TextsEscapeOnlyQuoteBackslashAndControlBytes) {
    Deal deal = sample_deal();
    deal.network = "\x22\x5c\x08\x0c\x0a\x0d\x09\x01\x1f\x7f\x2f\xc3\xa9";
    const std::string json = deal_to_json(deal);
    EXPECT_TRUE(json.starts_with(
        "{\"network\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\",\"vrl\":"))
        << json;
    auto back = offer_from_json(offer_with_deal(json));
    ASSERT_TRUE(back) << back.error().full_text();
    EXPECT_EQ(back->deal, deal);
}

TEST(SwapJson, TextEscapesDecode) {
    struct Case {
        std::string_view json;  // the value of "network"
        std::string_view text;  // empty: refused with `error`
        std::string_view error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {R"("\u00e9\/\u20ac")", "\xc3\xa9/\xe2\x82\xac", ""},
             {R"("\ud834\udd1e")", "\xf0\x9d\x84\x9e", ""},
             {R"("\u0000")", std::string_view("\0", 1), ""},
             {R"("\ud834")", "", "lone leading surrogate in hex escape"},
             {R"("\udd1e")", "", "lone trailing surrogate in hex escape"},
             {R"("\x")", "", "invalid escape"},
             {R"("\u12")", "", "unexpected end of hex escape"},
             {"\"a\tb\"", "", "control character (\\u0000-\\u001F) found while parsing a string"},
             {"\"\xc3\"", "", "invalid UTF-8 in a string"},
             {"\"\xed\xa0\x80\"", "", "invalid UTF-8 in a string"},
         }) {
        std::string deal(kDealJson);
        // The 9 characters are regtest and its two quotes, so each case brings its own quotes and
        // can hold a malformed string.
        deal.replace(deal.find(R"("regtest")"), 9, c.json);
        auto offer = offer_from_json(offer_with_deal(deal));
        if (c.error.empty()) {
            ASSERT_TRUE(offer) << c.json << ": " << offer.error().full_text();
            EXPECT_EQ(offer->deal.network, c.text) << c.json;
        } else {
            ASSERT_FALSE(offer) << c.json;
            EXPECT_TRUE(offer.error().full_text().starts_with(std::string(c.error) + " at line 1"))
                << c.json << ": " << offer.error().full_text();
        }
    }
}

TEST(SwapJson, TonAmountIsABareNumberUpTo128Bits) {
    // 2^64 is the first amount that needs more than 64 bits and would come back as 0 if the upper
    // half were dropped. ~0 is the largest amount, 2^128 - 1.
    for (const ton::Coins amount : {ton::Coins{1} << 64, ~ton::Coins{0}, ton::Coins{0}}) {
        Deal deal = sample_deal();
        deal.ton_amount = amount;
        const std::string json = deal_to_json(deal);
        auto back = offer_from_json(offer_with_deal(json));
        ASSERT_TRUE(back) << json;
        EXPECT_TRUE(back->deal.ton_amount == amount) << json;
    }
    // The round trip above would also pass if writer and reader made the same mistake, so the
    // written digits are checked directly as well.
    Deal top = sample_deal();
    top.ton_amount = ~ton::Coins{0};
    EXPECT_NE(deal_to_json(top).find(R"("ton_amount":340282366920938463463374607431768211455,)"),
              std::string::npos);
    Deal above = sample_deal();
    above.ton_amount = ton::Coins{1} << 64;
    EXPECT_NE(deal_to_json(above).find(R"("ton_amount":18446744073709551616,)"), std::string::npos);

    struct Case {
        std::string_view value;
        std::string_view error;
    };
    // The number ending in 456 is 2^128, one above the largest amount. It and -1 are well-formed
    // numbers out of range; quotes, a leading zero, a fraction, an exponent and null are errors of
    // form.
    for (const auto& c : std::initializer_list<Case>{
             {R"("5")", "invalid number"},
             {"-1", "number out of range"},
             {"340282366920938463463374607431768211456", "number out of range"},
             {"012", "invalid number"},
             {"1.0", "invalid number"},
             {"1e3", "invalid number"},
             {"null", "invalid number"},
         }) {
        std::string deal(kDealJson);
        deal.replace(deal.find("2500000000"), 10, c.value);
        auto offer = offer_from_json(offer_with_deal(deal));
        ASSERT_FALSE(offer) << c.value;
        EXPECT_TRUE(offer.error().full_text().starts_with(std::string(c.error) + " at line 1 column"))
            << c.value << ": " << offer.error().full_text();
    }
}

TEST(SwapJson, WholeNumberFieldsTakeOnlyWholeNumbersInRange) {
    struct Case {
        std::string_view from;
        std::string_view to;
        std::string_view error;
    };
    // Unlike for ton_amount, most refusals here name the kind of value found. 1e3 counts as
    // floating point although it is whole, 2^64 in vrl is reported as floating point because it
    // exceeds u64, and -0 is refused like a negative integer. 01 breaks the number grammar itself.
    // An empty error marks the top values, 2^32 - 1 for seqno and 2^64 - 1 for created, which have
    // to be read.
    for (const auto& c : std::initializer_list<Case>{
             {R"("seqno":7)", R"("seqno":4294967296)", "invalid value: integer `4294967296`, expected u32"},
             {R"("seqno":7)", R"("seqno":4294967295)", ""},
             {R"("seqno":7)", R"("seqno":1.0)", "invalid type: floating point `1.0`, expected u32"},
             {R"("created":1700000000)", R"("created":-1)", "invalid value: integer `-1`, expected u64"},
             {R"("created":1700000000)", R"("created":-0)", "invalid value: integer `-0`, expected u64"},
             {R"("created":1700000000)", R"("created":1e3)", "invalid type: floating point `1000.0`, expected u64"},
             {R"("created":1700000000)", R"("created":"5")", R"(invalid type: string "5", expected u64)"},
             {R"("created":1700000000)", R"("created":null)", "invalid type: null, expected u64"},
             {R"("created":1700000000)", R"("created":true)", "invalid type: boolean `true`, expected u64"},
             {R"("created":1700000000)", R"("created":18446744073709551615)", ""},
             {R"("vrl":150000000)", R"("vrl":18446744073709551616)",
              "invalid type: floating point `18446744073709551616.0`, expected u64"},
             {R"("created":1700000000)", R"("created":01)", "invalid number"},
             {R"("timeout1":1800000000)", R"("timeout1":-5)", "invalid value: integer `-5`, expected u32"},
         }) {
        auto swaps = parse_swaps_json(edited(full_swap(), c.from, c.to));
        if (c.error.empty()) {
            EXPECT_TRUE(swaps) << c.to << ": " << error_of(swaps);
        } else {
            EXPECT_TRUE(error_of(swaps).starts_with(std::string(c.error) + " at line 1 column"))
                << c.to << ": " << error_of(swaps);
        }
    }
}

TEST(SwapJson, ObjectFormSkipsUnknownKeysAndNeedsEveryRequiredOneOnce) {
    std::string extra(kDealJson);
    // Position 1 is just after the opening brace, so the unknown key comes first and its nested
    // list and object have to be skipped whole before "network" is reached.
    extra.insert(1, R"("extra":[1,{"a":[]}],)");
    auto with_extra = offer_from_json(offer_with_deal(extra));
    ASSERT_TRUE(with_extra) << with_extra.error().full_text();
    EXPECT_EQ(with_extra->deal, sample_deal());

    std::string twice(kDealJson);
    // The inserted vrl is met first and the deal's own vrl is the duplicate. Neither value wins:
    // the text is refused.
    twice.insert(1, R"("vrl":1,)");
    EXPECT_TRUE(error_of(offer_from_json(offer_with_deal(twice)))
                    .starts_with("duplicate field `vrl` at line 1 column"));

    std::string upper(kDealJson);
    // Keys are matched by exact case, so "VRL" is skipped as an unknown key and vrl counts as
    // missing.
    upper.replace(upper.find(R"("vrl")"), 5, R"("VRL")");
    EXPECT_TRUE(error_of(offer_from_json(offer_with_deal(upper)))
                    .starts_with("missing field `vrl` at line 1 column"));

    // A missing taken reads as no step, while a missing log is an error even though an empty list
    // is a valid value. A field added to Swap later needs the first treatment if texts without it
    // must still be read.
    auto without_taken = parse_swaps_json(edited(full_swap(), R"(,"taken":["claim",5])", ""));
    ASSERT_TRUE(without_taken) << error_of(without_taken);
    EXPECT_FALSE((*without_taken)[0].taken);
    EXPECT_TRUE(error_of(parse_swaps_json(edited(full_swap(), R"("log":[[1,"a"]],)", "")))
                    .starts_with("missing field `log` at line 1 column"));

    auto theirs_missing = parse_swaps_json(edited(bare_swap(), R"("theirs":null,)", ""));
    auto theirs_null = parse_swaps_json(write_one(bare_swap()));
    ASSERT_TRUE(theirs_missing && theirs_null);
    EXPECT_EQ(*theirs_missing, *theirs_null);
    EXPECT_EQ((*theirs_null)[0], bare_swap());
}

TEST(SwapJson, PositionalSwapHoldsFifteenValuesOrFourteenWithoutTaken) {
    // The values follow Swap's field order, with one null more than the struct has fields.
    // positional(n) takes the first n, so n may be at most 16. Fourteen values end with the log,
    // thirteen end before it.
    const std::vector<std::string> values{
        R"("0123456789abcdef0123456789abcdef")", R"("Buyer")", std::string(kDealJson),
        "\"" + std::string(64, '1') + "\"",      "\"" + std::string(64, '2') + "\"",
        R"("vorlen-swap-1:e30=")",                "null",
        "\"0:" + std::string(64, '3') + "\"",    R"("Funding")",
        "null",                                   "null",
        "null",                                   "1700000000",
        "[]",                                     R"(["claim",5])",
        "null"};
    const auto positional = [&](std::size_t n) {
        std::string text = "[[";
        for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + values[i];
        return text + "]]";
    };
    auto fifteen = parse_swaps_json(positional(15));
    ASSERT_TRUE(fifteen) << error_of(fifteen);
    Swap expected = bare_swap();
    expected.taken = TakenStep{"claim", 5};
    EXPECT_EQ((*fifteen)[0], expected);

    auto fourteen = parse_swaps_json(positional(14));
    ASSERT_TRUE(fourteen) << error_of(fourteen);
    EXPECT_EQ((*fourteen)[0], bare_swap());

    // The message asks for 15 although 14 are enough. A sixteenth value isn't reported as a wrong
    // length: the reader is done after taken and meets a value where the closing bracket belongs.
    EXPECT_TRUE(error_of(parse_swaps_json(positional(13)))
                    .starts_with("invalid length 13, expected struct Swap with 15 elements at line 1"));
    EXPECT_TRUE(error_of(parse_swaps_json(positional(16))).starts_with("trailing characters at line 1"));
    EXPECT_TRUE(error_of(parse_swaps_json("[[]]"))
                    .starts_with("invalid length 0, expected struct Swap with 15 elements"));
}

TEST(SwapJson, EnumerationsTakeTheNameOrAnObjectOfOneName) {
    struct Case {
        std::string_view state;
        std::optional<SwapState> read;
        std::string_view error;
    };
    // A state without data may be its bare name or an object with the name as key and null as
    // value. Done carries an outcome, so "Done" alone is refused, and the outcome inside it may
    // again take either form. Names are matched by exact case, and a second key in the object is
    // an error.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"Offered":null})", SwapState(SwapState::Offered), ""},
             {R"("Sweeping")", SwapState(SwapState::Sweeping), ""},
             {R"({"Done":"Refunded"})", SwapState::done(SwapOutcome::Refunded), ""},
             {R"({"Done":{"Swapped":null}})", SwapState::done(SwapOutcome::Swapped), ""},
             {R"("Done")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
             {R"("Swept")", std::nullopt,
              "unknown variant `Swept`, expected one of `Offered`, `WaitFunding`, `LockingVrl`, "
              "`VrlLocked`, `Claiming`, `Funding`, `FundingJettons`, `WaitLock`, `SettingReady`, "
              "`WaitClaim`, `Refunding`, `Sweeping`, `Done`"},
             {R"("offered")", std::nullopt, "unknown variant `offered`"},
             {R"({"Offered":5})", std::nullopt, "invalid type: integer `5`, expected unit"},
             {R"({"Done":"Won"})", std::nullopt,
              "unknown variant `Won`, expected one of `Swapped`, `Refunded`, `Abandoned`"},
             {R"({"Offered":null,"Done":"Swapped"})", std::nullopt, "expected `}`"},
             {"5", std::nullopt, "invalid type: integer `5`, expected enum SwapState"},
         }) {
        auto swaps = parse_swaps_json(edited(bare_swap(), R"("state":"Funding")",
                                             std::string(R"("state":)") + std::string(c.state)));
        if (c.read) {
            ASSERT_TRUE(swaps) << c.state << ": " << error_of(swaps);
            EXPECT_EQ((*swaps)[0].state, *c.read) << c.state;
        } else {
            EXPECT_TRUE(error_of(swaps).starts_with(c.error)) << c.state << ": " << error_of(swaps);
        }
    }
    // With just two names to choose from, the message says "expected A or B" where the longer
    // lists above say "expected one of".
    auto role = parse_swaps_json(edited(bare_swap(), R"("role":"Buyer")", R"("role":"Maker")"));
    EXPECT_TRUE(error_of(role).starts_with("unknown variant `Maker`, expected `Seller` or `Buyer` at"))
        << error_of(role);
}

TEST(SwapJson, ListsAndTuplesHaveTheirShapes) {
    struct Case {
        std::string_view text;
        std::string_view error;  // "ok" when read
    };
    const std::string deal_as_five = offer_with_deal("5");
    // Columns count from 1, and an early end is placed one past the last character: column 2 for
    // "[" and column 1 for the empty text. Space, tab, CR and LF around the list are skipped; a
    // form feed or a byte order mark is not.
    for (const auto& c : std::initializer_list<Case>{
             {"[]\n", "ok"},
             {" \t\r\n[] \r\n", "ok"},
             {"[] []", "trailing characters at line 1 column 4"},
             {"", "unexpected end of input at line 1 column 1"},
             {"[", "unexpected end of input at line 1 column 2"},
             {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
             {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
             {"[1]", "invalid type: integer `1`, expected struct Swap at line 1 column 2"},
             {"[] ,", "trailing characters at line 1 column 4"},
             {"\f[]", "expected value at line 1 column 1"},
         }) {
        auto swaps = parse_swaps_json(c.text);
        EXPECT_EQ(error_of(swaps), c.error) << c.text;
        if (swaps) {
            EXPECT_TRUE(swaps->empty());
        }
    }
    EXPECT_TRUE(error_of(offer_from_json(deal_as_five))
                    .starts_with("invalid type: integer `5`, expected struct Deal at line 1"));
    // From here each edit spoils one value of a valid swap. A tuple with too few values gives a
    // length error, one with a value too many gives trailing characters, and exchanged values fail
    // at the first of them.
    EXPECT_TRUE(error_of(parse_swaps_json(edited(full_swap(), R"([[1,"a"]])", "[[1]]")))
                    .starts_with("invalid length 1, expected a tuple of size 2 at line 1"));
    EXPECT_TRUE(error_of(parse_swaps_json(edited(full_swap(), R"([[1,"a"]])", R"(["x"])")))
                    .starts_with(R"(invalid type: string "x", expected a tuple of size 2 at line 1)"));
    EXPECT_TRUE(error_of(parse_swaps_json(edited(full_swap(), R"([[1,"a"]])", R"([[1,"a",2]])")))
                    .starts_with("trailing characters at line 1"));
    EXPECT_TRUE(error_of(parse_swaps_json(edited(full_swap(), R"(["claim",5])", R"(["claim"])")))
                    .starts_with("invalid length 1, expected a tuple of size 2 at line 1"));
    EXPECT_TRUE(error_of(parse_swaps_json(edited(full_swap(), R"(["claim",5])", R"([5,"claim"])")))
                    .starts_with("invalid type: integer `5`, expected a string at line 1"));
    EXPECT_TRUE(error_of(parse_swaps_json(edited(full_swap(), R"("log":[[1,"a"]])", R"("log":{})")))
                    .starts_with("invalid type: map, expected a sequence at line 1"));
}

TEST(SwapJson, NestingStopsAtLevel128EvenInASkippedValue) {
    // The offer is level 1, its deal level 2, so the unknown key's lists start at level 3.
    const auto nested = [](std::size_t lists) {
        std::string deal(kDealJson);
        deal.insert(1, "\"deep\":" + std::string(lists, '[') + std::string(lists, ']') + ",");
        return offer_with_deal(deal);
    };
    // 125 lists starting at level 3 end at level 127, which is still read. One more list reaches
    // level 128 and is refused.
    auto level127 = offer_from_json(nested(125));
    EXPECT_TRUE(level127) << error_of(level127);
    EXPECT_TRUE(error_of(offer_from_json(nested(126))).starts_with("recursion limit exceeded at line 1"));
    // Far past the limit, the skipping stops as early, without running out of stack.
    EXPECT_TRUE(error_of(offer_from_json(nested(100000))).starts_with("recursion limit exceeded"));
}

TEST(SwapJson, ErrorsNameTheLineAndColumn) {
    const std::string text = "[\n  {\"id\": 5,\n   \"role\": \"Buyer\"}\n]";
    EXPECT_EQ(error_of(parse_swaps_json(text)), "invalid type: integer `5`, expected a string at line 2 column 10");
    const std::string third = "[\n{},\n  x]";
    EXPECT_EQ(error_of(parse_swaps_json(third)), "missing field `id` at line 2 column 3");
    const std::string bad = "[\n\n  x]";
    EXPECT_EQ(error_of(parse_swaps_json(bad)), "expected value at line 3 column 3");
}

std::string random_text(std::mt19937& rng) {
    // Each piece is complete UTF-8, so they can be joined in any order and stay readable; half a
    // character would be refused. The NUL is made by count because a string built from the literal
    // "\0" would be empty. "null", "[" and "}" check that text which looks like JSON stays text.
    static const std::vector<std::string> pieces{
        "a", "Z", "0", " ", "\"", "\\", "/", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9d\x84\x9e",
        "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f", "null", "[", "}"};
    std::string text;
    // Between 0 and 11 pieces, so empty texts occur too. An optional field set to an empty text
    // must not come back as null.
    const std::size_t n = rng() % 12;
    for (std::size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    return text;
}

Swap random_swap(std::mt19937& rng, std::size_t index) {
    const auto text = [&] { return random_text(rng); };
    // mt19937 yields 32 bits a call, so two calls fill a 64-bit value, and the amount below joins
    // two of those into 128 bits.
    const auto u64 = [&] { return (std::uint64_t{rng()} << 32) | rng(); };
    Swap swap;
    swap.id = text();
    swap.role = rng() % 2 ? Role::Seller : Role::Buyer;
    swap.deal = Deal{text(), u64(), rng() % 2 ? Asset::Gram : Asset::Usdt,
                     (ton::Coins{u64()} << 64) | u64(), static_cast<std::uint32_t>(rng()),
                     static_cast<std::uint32_t>(rng())};
    swap.spend = WipedString(text());
    swap.view = WipedString(text());
    swap.mine = text();
    if (rng() % 2) swap.theirs = Side{text(), text(), text(), text()};
    swap.ton = text();
    // index % 16 picks the state: 0 to 11 give a plain kind, 12 to 14 a finished state with
    // outcome 0 to 2, and 15 falls back to outcome 0. Index 29, for example, gives 13 and so
    // outcome 1. The bounds depend on the number and order of the enum values and have to move
    // when a state or outcome is added.
    swap.state = index % 16 < 12 ? SwapState(static_cast<SwapState::Kind>(index % 16))
                                 : SwapState::done(static_cast<SwapOutcome>(index % 16 - 12 < 3 ? index % 16 - 12 : 0));
    if (rng() % 2) swap.pending = Pending{text(), static_cast<std::uint32_t>(rng()), u64(), text()};
    if (rng() % 2) swap.vrl_tx = text();
    if (rng() % 2) swap.revealed = WipedString(text());
    swap.created = u64();
    for (std::size_t i = rng() % 4; i > 0; --i) swap.log(u64(), text());
    if (rng() % 2) swap.taken = TakenStep{text(), u64()};
    return swap;
}

TEST(SwapJson, RandomSwapListsReadBackEqualAndWriteTheSameBytes) {
    // With a fixed seed, repeated runs of one build draw the same lists, so a failing round can be
    // reproduced by its number.
    std::mt19937 rng(57);
    for (int round = 0; round < 60; ++round) {
        std::vector<Swap> swaps;
        for (std::size_t i = rng() % 5; i > 0; --i) swaps.push_back(random_swap(rng, rng()));
        // Using the round number as index walks through the sixteen state choices in turn, and
        // sixty rounds reach each at least three times. It also means that a list holds one to
        // five swaps.
        swaps.push_back(random_swap(rng, static_cast<std::size_t>(round)));
        const SecretText written = swaps_to_json(swaps);
        auto back = parse_swaps_json(written.view());
        ASSERT_TRUE(back) << round << ": " << error_of(back);
        EXPECT_EQ(*back, swaps) << round;
        EXPECT_EQ(swaps_to_json(*back).view(), written.view()) << round;
    }
    // The loop above adds at least one swap a round, so the empty list needs its own check.
    EXPECT_EQ(swaps_to_json(std::vector<Swap>{}).view(), "[]");
}

TEST(SwapJson, WritingASwapAllocatesOnlyItsOutput) {
    Swap swap = full_swap();
    // Long texts make repeated buffer growth visible. These 5000 characters and 40 log entries of
    // 100 come to 9000 before a single key or quote is added, which explains the lower bound on
    // size below.
    swap.mine = std::string(5000, 'm');
    for (int i = 0; i < 40; ++i) swap.log(static_cast<std::uint64_t>(i), std::string(100, 'l'));
    const std::vector<Swap> swaps{swap};
    std::size_t asked = 0;
    std::size_t size = 0;
    {
        // The swaps are built before the scope opens, and the two numbers are carried out of it,
        // so neither the setup nor the checks count towards the writing.
        test_support::AllocationScope scope;
        const SecretText text = swaps_to_json(swaps);
        asked = scope.bytes();
        size = text.size();
    }
    EXPECT_GT(size, 9000u);
    // The lower bound shows that the output's own allocation was counted. A buffer grown step by
    // step would ask for its earlier sizes too and go beyond size + 64, so the writer has to know
    // the length before it allocates, and a temporary string per field would show up as well.
    EXPECT_GE(asked, size);
    EXPECT_LE(asked, size + 64);
}

}  // namespace
}  // namespace vorlen::swap
