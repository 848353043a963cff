/*
 * Pins the JSON form of transactions in both directions: the exact text the writer emits, and what
 * the readers accept or refuse with which message and position. Most reading tests go through
 * read_both(), which runs the direct text reader and the reader over a parsed document on the same
 * input and requires the same outcome. Inputs are assembled from raw JSON fragments, so a test can
 * drop, repeat, reorder or spoil a single member of one sample transaction. The later tests cover
 * random round trips, the list of transactions in a pool file, and the caps that stop a list while
 * it is being scanned.
 */
#include "ledger/tx_json.hpp"

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorlen {
namespace {

constexpr std::uint64_t kMaxU64 = 18446744073709551615u;

// Writes the array without spaces, exactly as the writer does, so the result can be compared with
// written text as well as read. bytes_text(2, 7) gives [7,7], and a count of 0 gives [].
std::string bytes_text(std::size_t count, unsigned value) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::to_string(value);
    return text + "]";
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
    std::array<std::uint8_t, N> bytes;
    bytes.fill(value);
    return bytes;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// Members are a list of pairs and not a map, so their order is kept and a key may occur twice.
// Keys and values go in unescaped: a value must already be JSON text, and a key may carry its own
// escape sequence.
std::string object_text(const Members& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // The text is longer than the opening brace once a member has been added, so the comma
        // goes before every member but the first.
        if (text.size() > 1) text += ",";
        text += "\"" + key + "\":" + value;
    }
    return text + "}";
}

// The members of a small transfer and the record they stand for.
Members sample_members() {
    // The order here is the writer's field order, because WritesTheGoldenTexts compares the joined
    // text byte for byte. Nearly every field is filled with its own number, so a reader or writer
    // that swaps two fields of the same type is noticed.
    return {
        {"version", "1"},
        {"coinbase", "null"},
        {"inputs", R"([{"ring":[1,2,3],"key_image":)" + bytes_text(32, 1) + R"(,"pseudo_out":)" +
                       bytes_text(32, 2) + "}]"},
        {"outputs", R"([{"key":)" + bytes_text(32, 3) + R"(,"commitment":)" + bytes_text(32, 4) +
                        R"(,"enc_amount":)" + bytes_text(8, 5) + "}]"},
        {"tx_public", bytes_text(32, 6)},
        {"fee", "7"},
        {"range_proof", "[8,9]"},
        {"signatures", R"([{"c0":)" + bytes_text(32, 10) + R"(,"s":[)" + bytes_text(32, 11) +
                           R"(],"d":)" + bytes_text(32, 12) + "}]"},
    };
}

// Must stay in step with sample_members(), value by value. `coinbase` is left unset, which
// corresponds to the null there.
Transaction sample_transaction() {
    Transaction tx;
    tx.version = 1;
    TxInput input;
    input.ring = {1, 2, 3};
    input.key_image = filled<32>(1);
    input.pseudo_out = filled<32>(2);
    tx.inputs.push_back(input);
    TxOutput output;
    output.key = filled<32>(3);
    output.commitment = filled<32>(4);
    output.enc_amount = filled<8>(5);
    tx.outputs.push_back(output);
    tx.tx_public = filled<32>(6);
    tx.fee = 7;
    tx.range_proof = {8, 9};
    RingSignature signature;
    signature.c0 = filled<32>(10);
    signature.s = {filled<32>(11)};
    signature.d = filled<32>(12);
    tx.signatures.push_back(signature);
    return tx;
}

// Works on its own copy, so the caller's list is unchanged. A key that does not occur changes
// nothing and raises no complaint, so a misspelled key would leave a test running on the plain
// sample.
Members with(Members members, const std::string& key, const std::string& value) {
    for (auto& member : members) {
        if (member.first == key) member.second = value;
    }
    return members;
}

Members without(Members members, const std::string& key) {
    std::erase_if(members, [&](const auto& member) { return member.first == key; });
    return members;
}

// Appends without looking for an existing key, which is how the tests produce duplicate members.
Members plus(Members members, const std::string& key, const std::string& value) {
    members.emplace_back(key, value);
    return members;
}

// Reads `text` through the text reader and through a parsed document; both must agree.
template <class Record, class FromText, class FromContent>
Result<Record> read_both(const std::string& text, FromText from_text, FromContent from_content,
                         std::string_view name) {
    std::size_t pos = 0;
    auto through_text = from_text(text, pos);
    // The second route needs the whole text to be valid JSON, so faults in the syntax itself
    // cannot be tested through this helper. Such cases call the list reader directly in
    // ReadsOneArrayOfTransactions.
    auto doc = json_parse(text);
    EXPECT_TRUE(doc) << name << ": " << doc.error().full_text();
    // Without a document there is nothing to compare. The expectation above has already recorded
    // the failure, so the text reader's result is simply passed on.
    if (!doc) return through_text;
    auto through_content = from_content(*doc);
    EXPECT_EQ(through_text.has_value(), through_content.has_value()) << name;
    if (through_text && through_content) {
        // The position is checked on success alone; what it holds after a refusal is covered by
        // TextReadersLeaveThePositionBehindTheValue.
        EXPECT_EQ(pos, text.size()) << name;
    } else if (!through_text && !through_content) {
        // The full text includes line and column, so the parsed document has to remember where its
        // values and keys stood in the source.
        EXPECT_EQ(through_text.error().full_text(), through_content.error().full_text()) << name;
    }
    return through_text;
}

Result<Transaction> read_tx_both(const std::string& text, std::string_view name) {
    return read_both<Transaction>(text, json_read_transaction, transaction_from_content, name);
}

std::string written(const Transaction& tx) {
    std::string text;
    json_write_transaction(tx, text);
    return text;
}

TEST(TxJsonWrite, WritesTheGoldenTexts) {
    std::string coinbase;
    json_write_coinbase(Coinbase{12, 5}, coinbase);
    EXPECT_EQ(coinbase, R"({"height":12,"amount":5})");
    EXPECT_EQ(coinbase.size(), 24u);

    EXPECT_EQ(written(sample_transaction()), object_text(sample_members()));
    // Repeats the beginning as a literal, so a mistake shared by the writer and the helpers that
    // build the expected text cannot hide.
    EXPECT_TRUE(written(sample_transaction())
                    .starts_with(R"({"version":1,"coinbase":null,"inputs":[{"ring":[1,)"));

    Transaction mined;
    mined.version = 1;
    mined.coinbase = Coinbase{3, kMaxU64};
    // An output without any values set is written as zero bytes. The empty lists still appear as
    // [] and are not left out, and the largest 64-bit amount stays a bare number with all its
    // digits.
    mined.outputs.push_back(TxOutput{});
    const std::string mined_text = written(mined);
    EXPECT_EQ(mined_text,
              R"({"version":1,"coinbase":{"height":3,"amount":18446744073709551615},"inputs":[],)"
              R"("outputs":[{"key":)" +
                  bytes_text(32, 0) + R"(,"commitment":)" + bytes_text(32, 0) +
                  R"(,"enc_amount":)" + bytes_text(8, 0) + R"(}],"tx_public":)" +
                  bytes_text(32, 0) + R"(,"fee":0,"range_proof":[],"signatures":[]})");
}

TEST(TxJsonWrite, WritesValuesAsPlainDecimals) {
    struct Case {
        std::string_view name;
        Transaction tx;
        std::string expected_part;
    };
    Transaction byte255 = sample_transaction();
    byte255.tx_public[0] = 255;
    Transaction fee0 = sample_transaction();
    fee0.fee = 0;
    Transaction fee_max = sample_transaction();
    fee_max.fee = kMaxU64;
    Transaction zeros = sample_transaction();
    zeros.tx_public = {};
    // Each expected part ends with a comma, so the value has to stop right there: a fee written as
    // 0.0 would not match `"fee":0,`. In the second row only the first byte was changed, hence 255
    // followed by 6.
    for (const auto& [name, tx, expected_part] : std::initializer_list<Case>{
             {"32 zero bytes", zeros, "\"tx_public\":" + bytes_text(32, 0) + ","},
             {"byte 255", byte255, R"("tx_public":[255,6,)"},
             {"fee 0", fee0, R"("fee":0,)"},
             {"fee 2^64-1", fee_max, R"("fee":18446744073709551615,)"},
         }) {
        const std::string text = written(tx);
        EXPECT_NE(text.find(expected_part), std::string::npos) << name << ": " << text;
        for (char c : text) {
            // Rules out spaces, line breaks, control characters and anything beyond ASCII. The
            // cast matters where plain char is unsigned; where it is signed, bytes from 0x80 up
            // are negative and already fail the first half.
            ASSERT_TRUE(c > ' ' && static_cast<unsigned char>(c) < 0x80) << name;
        }
    }
}

// Accepted means well-formed, not valid on the ledger: a version of 2 or a coinbase next to
// ordinary inputs reads without complaint. An absent coinbase gives the same record as null, and a
// record may also be given as an array of its values in field order.
TEST(TxJsonRead, ReadsObjectsByTheirMembers) {
    const Transaction sample = sample_transaction();
    Members reordered = sample_members();
    std::reverse(reordered.begin(), reordered.end());
    Transaction no_coinbase = sample;
    Transaction version2 = sample;
    version2.version = 2;
    Transaction fee_max = sample;
    fee_max.fee = kMaxU64;
    Transaction with_coinbase = sample;
    with_coinbase.coinbase = Coinbase{12, 5};
    struct Case {
        std::string_view name;
        Members members;
        Transaction expected;
    };
    // The nested value of the unknown key contains a member called `fee` of the wrong type. It
    // must be skipped as a whole; a reader that looked inside would refuse it or report a
    // duplicate.
    for (const auto& [name, members, expected] : std::initializer_list<Case>{
             {"members in field order", sample_members(), sample},
             {"members reversed", reordered, sample},
             {"unknown key holding a nested value",
              plus(sample_members(), "extra", R"({"a":[1,{"b":null}],"c":"x","fee":"no"})"),
              sample},
             {"unknown key first",
              [] {
                  Members m = sample_members();
                  // Putting the stranger first makes the reader skip nested arrays and a number
                  // with a fraction and an exponent before it has seen any known field.
                  m.insert(m.begin(), {"note", "[[[-1.5e3]]]"});
                  return m;
              }(),
              sample},
             {"no coinbase", without(sample_members(), "coinbase"), no_coinbase},
             {"version 2", with(sample_members(), "version", "2"), version2},
             {"fee 2^64-1", with(sample_members(), "fee", "18446744073709551615"), fee_max},
             {"coinbase object", with(sample_members(), "coinbase", R"({"amount":5,"height":12})"),
              with_coinbase},
             {"coinbase as array", with(sample_members(), "coinbase", "[12,5]"), with_coinbase},
             {"escaped key",
              [] {
                  Members m = without(sample_members(), "fee");
                  m.emplace_back("f\\u0065e", "7");
                  return m;
              }(),
              sample},
         }) {
        auto got = read_tx_both(object_text(members), name);
        ASSERT_TRUE(got) << name << ": " << got.error().full_text();
        EXPECT_TRUE(transactions_equal(*got, expected)) << name;
    }
}

// Two kinds of message are told apart. A number that does not fit gives "invalid value" and is
// quoted as it was written, so -0, 7.0 and 1e0 are refused although they are whole; another JSON
// type gives "invalid type". A wrong array length is reported with the real count, even when it is
// too long.
TEST(TxJsonRead, RefusesBadObjectsNamingTheFault) {
    // Sixty-four hex digits would spell 32 bytes, but a string is no substitute for the array of
    // numbers.
    const std::string hex32(64, 'a');
    struct Case {
        std::string_view name;
        Members members;
        std::string error_start;
    };
    // A coinbase of null counts as seen, so giving it again is a duplicate, although leaving it
    // out entirely is fine. When several fields are missing, the first in field order is named:
    // without version and fee, the message speaks of version.
    for (const auto& [name, members, error_start] : std::initializer_list<Case>{
             {"fee twice", plus(sample_members(), "fee", "7"), "duplicate field `fee`"},
             {"coinbase null then again", plus(sample_members(), "coinbase", "null"),
              "duplicate field `coinbase`"},
             {"fee and f\\u0065e", plus(sample_members(), "f\\u0065e", "7"),
              "duplicate field `fee`"},
             {"no fee", without(sample_members(), "fee"), "missing field `fee`"},
             {"neither version nor fee", without(without(sample_members(), "fee"), "version"),
              "missing field `version`"},
             {"tx_public of 31", with(sample_members(), "tx_public", bytes_text(31, 1)),
              "invalid length 31, expected an array of 32 bytes"},
             {"tx_public of 33", with(sample_members(), "tx_public", bytes_text(33, 1)),
              "invalid length 33, expected an array of 32 bytes"},
             {"tx_public as hex", with(sample_members(), "tx_public", "\"" + hex32 + "\""),
              "invalid type: string, expected an array of 32 bytes"},
             {"byte 256", with(sample_members(), "range_proof", "[1,256]"),
              "invalid value: 256, expected u8"},
             {"byte -1", with(sample_members(), "range_proof", "[-1]"),
              "invalid value: -1, expected u8"},
             {"byte 1.0", with(sample_members(), "range_proof", "[1.0]"),
              "invalid value: 1.0, expected u8"},
             {"byte 1e0", with(sample_members(), "range_proof", "[1e0]"),
              "invalid value: 1e0, expected u8"},
             {"byte as string", with(sample_members(), "range_proof", R"(["7"])"),
              "invalid type: string, expected u8"},
             {"byte as null", with(sample_members(), "range_proof", "[null]"),
              "invalid type: null, expected u8"},
             {"range proof as base64", with(sample_members(), "range_proof", R"("CAk=")"),
              "invalid type: string, expected a sequence"},
             {"version 256", with(sample_members(), "version", "256"),
              "invalid value: 256, expected u8"},
             {"fee 2^64", with(sample_members(), "fee", "18446744073709551616"),
              "invalid value: 18446744073709551616, expected u64"},
             {"fee -0", with(sample_members(), "fee", "-0"), "invalid value: -0, expected u64"},
             {"fee 7.0", with(sample_members(), "fee", "7.0"), "invalid value: 7.0, expected u64"},
             {"fee true", with(sample_members(), "fee", "true"),
              "invalid type: boolean, expected u64"},
             {"ring index 2^64",
              with(sample_members(), "inputs",
                   R"([{"ring":[18446744073709551616],"key_image":)" + bytes_text(32, 1) +
                       R"(,"pseudo_out":)" + bytes_text(32, 2) + "}]"),
              "invalid value: 18446744073709551616, expected u64"},
             {"string as input", with(sample_members(), "inputs", R"(["x"])"),
              "invalid type: string, expected struct TxInput"},
             {"inputs as object", with(sample_members(), "inputs", "{}"),
              "invalid type: object, expected a sequence"},
             {"output as number", with(sample_members(), "outputs", "[5]"),
              "invalid type: integer, expected struct TxOutput"},
             {"signature as 1.5", with(sample_members(), "signatures", "[1.5]"),
              "invalid type: number, expected struct RingSignature"},
             {"coinbase as string", with(sample_members(), "coinbase", R"("none")"),
              "invalid type: string, expected struct Coinbase"},
             {"coinbase array of 1", with(sample_members(), "coinbase", "[12]"),
              "invalid length 1, expected struct Coinbase with 2 elements"},
             {"coinbase without amount", with(sample_members(), "coinbase", R"({"height":1})"),
              "missing field `amount`"},
             {"enc_amount of 7",
              with(sample_members(), "outputs",
                   R"([{"key":)" + bytes_text(32, 3) + R"(,"commitment":)" + bytes_text(32, 4) +
                       R"(,"enc_amount":)" + bytes_text(7, 5) + "}]"),
              "invalid length 7, expected an array of 8 bytes"},
             {"enc_amount of 9",
              with(sample_members(), "outputs",
                   R"([{"key":)" + bytes_text(32, 3) + R"(,"commitment":)" + bytes_text(32, 4) +
                       R"(,"enc_amount":)" + bytes_text(9, 5) + "}]"),
              "invalid length 9, expected an array of 8 bytes"},
             {"response of 31 bytes",
              with(sample_members(), "signatures",
                   R"([{"c0":)" + bytes_text(32, 10) + R"(,"s":[)" + bytes_text(31, 11) +
                       R"(],"d":)" + bytes_text(32, 12) + "}]"),
              "invalid length 31, expected an array of 32 bytes"},
         }) {
        auto got = read_tx_both(object_text(members), name);
        ASSERT_FALSE(got) << name;
        const std::string error = got.error().full_text();
        // The column depends on how long the members before the fault are, so only the line is
        // fixed here. Exact positions are checked in ErrorsPointAtTheFaultyValue.
        EXPECT_TRUE(error.starts_with(error_start + " at line 1 column ")) << name << ": " << error;
    }
}

TEST(TxJsonRead, ErrorsPointAtTheFaultyValue) {
    // On the second line the key takes columns 1 to 8, the colon 9, the space 10 and the bracket
    // 11, so the string begins at 12. The many missing fields are not mentioned, because the bad
    // element is met before the object ends.
    const std::string text = "{\"version\":1,\n\"inputs\": [\"x\"]}";
    auto got = read_tx_both(text, "string as input");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(),
              "invalid type: string, expected struct TxInput at line 2 column 12");

    // A duplicate is reported where the second key begins, at its opening quote after two spaces,
    // and not at its value.
    auto duplicate = read_tx_both("{\"fee\":1,\n  \"fee\":2}", "duplicate");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().full_text(), "duplicate field `fee` at line 2 column 3");

    // A missing field has no place of its own, so the position is that of the object's opening
    // brace, here after two spaces.
    auto missing = read_tx_both("  {\"fee\":1}", "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(), "missing field `version` at line 1 column 3");

    auto wrong = read_tx_both(R"("tx")", "string");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().full_text(),
              "invalid type: string, expected struct Transaction at line 1 column 1");
}

TEST(TxJsonRead, ReadsEveryRecordInArrayForm) {
    const std::string b32 = bytes_text(32, 1);
    const std::string b8 = bytes_text(8, 2);
    // Gives the eight fields in order, with version, public key, fee and the last two lists fixed.
    // `extra` goes in before the closing bracket, so ",0" turns it into an array of nine.
    auto tx_array = [&](const std::string& coinbase, const std::string& inputs,
                        const std::string& outputs, const std::string& extra) {
        return "[1," + coinbase + "," + inputs + "," + outputs + "," + b32 + ",0,[],[]" + extra +
               "]";
    };
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::string> error;  // none: accepted
    };
    const std::string tx_long = "struct Transaction with 8 elements";
    const std::string input_long = "struct TxInput with 3 elements";
    const std::string output_long = "struct TxOutput with 3 elements";
    const std::string signature_long = "struct RingSignature with 3 elements";
    const std::string coinbase_long = "struct Coinbase with 2 elements";
    // These three texts are left without their closing bracket, so a case can either close the
    // record or append one more element first. Inside a transaction, "]]" then closes the record
    // and the list around it.
    const std::string input_ok = "[[5,6]," + b32 + "," + b32;
    const std::string output_ok = "[" + b32 + "," + b32 + "," + b8;
    const std::string signature_ok = "[" + b32 + ",[" + b32 + "]," + b32;
    // Ends after the range proof, so the signatures are the missing eighth element.
    const std::string seven = "[1,null,[],[]," + b32 + ",0,[]]";
    auto tx_case = [&](std::string_view name, std::string text, std::optional<std::string> error) {
        return Case{name, std::move(text), std::move(error)};
    };
    // The nested faults sit inside a transaction of the right length, so the message has to name
    // the inner record and its own element count.
    for (const auto& [name, text, error] : std::initializer_list<Case>{
             tx_case("transaction of 8, no coinbase", tx_array("null", "[]", "[]", ""),
                     std::nullopt),
             tx_case("transaction of 8 with coinbase",
                     tx_array(R"({"height":1,"amount":2})", "[]", "[]", ""), std::nullopt),
             tx_case("transaction of 8 with coinbase array", tx_array("[1,2]", "[]", "[]", ""),
                     std::nullopt),
             tx_case("transaction of 7", seven, "invalid length 7, expected " + tx_long),
             tx_case("transaction of 9", tx_array("null", "[]", "[]", ",0"),
                     "invalid length 9, expected " + tx_long),
             tx_case("input of 3 inside", tx_array("null", "[" + input_ok + "]]", "[]", ""),
                     std::nullopt),
             tx_case("input of 2 inside", tx_array("null", "[[[5]," + b32 + "]]", "[]", ""),
                     "invalid length 2, expected " + input_long),
             tx_case("input of 4 inside", tx_array("null", "[" + input_ok + ",0]]", "[]", ""),
                     "invalid length 4, expected " + input_long),
             tx_case("output of 3 inside", tx_array("null", "[]", "[" + output_ok + "]]", ""),
                     std::nullopt),
             tx_case("output of 2 inside",
                     tx_array("null", "[]", "[[" + b32 + "," + b32 + "]]", ""),
                     "invalid length 2, expected " + output_long),
             tx_case("output of 4 inside", tx_array("null", "[]", "[" + output_ok + ",0]]", ""),
                     "invalid length 4, expected " + output_long),
             tx_case("coinbase of 3", tx_array("[1,2,3]", "[]", "[]", ""),
                     "invalid length 3, expected " + coinbase_long),
         }) {
        auto got = read_tx_both(text, name);
        ASSERT_EQ(got.has_value(), !error.has_value())
            << name << ": " << (got ? std::string("accepted") : got.error().full_text());
        if (error) {
            EXPECT_TRUE(got.error().full_text().starts_with(*error + " at line 1 column "))
                << name << ": " << got.error().full_text();
        }
    }

    // Each record read on its own, by its own readers.
    auto check = [](auto result, std::optional<std::string> error, std::string_view name) {
        // A failed assertion leaves just this lambda, so the remaining cases of the calling loop
        // still run.
        ASSERT_EQ(result.has_value(), !error.has_value())
            << name << ": " << (result ? std::string("accepted") : result.error().full_text());
        if (error) {
            // Here the record is the entire text, so the position is known to be column 1 and the
            // message is compared in full.
            EXPECT_EQ(result.error().full_text(), *error) << name;
        }
    };
    struct RecordCase {
        std::string_view name;
        std::string text;
        std::optional<std::string> error;
    };
    // A wrong number of elements is reported at the start of the record and not at the surplus
    // element. An empty ring in the short case is no fault in itself.
    for (const auto& [name, text, error] : std::initializer_list<RecordCase>{
             {"input of 3", input_ok + "]", std::nullopt},
             {"input of 2", "[[]," + b32 + "]",
              "invalid length 2, expected " + input_long + " at line 1 column 1"},
             {"input of 4", input_ok + ",[]]",
              "invalid length 4, expected " + input_long + " at line 1 column 1"},
         }) {
        check(read_both<TxInput>(text, json_read_tx_input, tx_input_from_content, name), error,
              name);
    }
    for (const auto& [name, text, error] : std::initializer_list<RecordCase>{
             {"output of 3", output_ok + "]", std::nullopt},
             {"output of 2", "[" + b32 + "," + b32 + "]",
              "invalid length 2, expected " + output_long + " at line 1 column 1"},
             {"output of 4", output_ok + ",1]",
              "invalid length 4, expected " + output_long + " at line 1 column 1"},
         }) {
        check(read_both<TxOutput>(text, json_read_tx_output, tx_output_from_content, name), error,
              name);
    }
    // A signature without responses is accepted, since the reader does not compare their number
    // with any ring.
    for (const auto& [name, text, error] : std::initializer_list<RecordCase>{
             {"signature of 3", signature_ok + "]", std::nullopt},
             {"signature with no responses", "[" + b32 + ",[]," + b32 + "]", std::nullopt},
             {"signature of 2", "[" + b32 + ",[]]",
              "invalid length 2, expected " + signature_long + " at line 1 column 1"},
             {"signature of 4", signature_ok + ",[]]",
              "invalid length 4, expected " + signature_long + " at line 1 column 1"},
         }) {
        check(read_both<RingSignature>(text, json_read_ring_signature, ring_signature_from_content,
                                       name),
              error, name);
    }
    // Read on its own, a coinbase must be present: null is refused here, while as a member of a
    // transaction it means that there is none.
    for (const auto& [name, text, error] : std::initializer_list<RecordCase>{
             {"coinbase of 2", "[12,5]", std::nullopt},
             {"coinbase object", R"({"height":12,"amount":5})", std::nullopt},
             {"coinbase of 1", "[12]",
              "invalid length 1, expected " + coinbase_long + " at line 1 column 1"},
             {"coinbase of 3", "[12,5,0]",
              "invalid length 3, expected " + coinbase_long + " at line 1 column 1"},
             {"coinbase null", "null",
              "invalid type: null, expected struct Coinbase at line 1 column 1"},
         }) {
        check(read_both<Coinbase>(text, json_read_coinbase, coinbase_from_content, name), error,
              name);
    }
}

TEST(TxJsonRead, TextReadersLeaveThePositionBehindTheValue) {
    const std::string tx_text = written(sample_transaction());
    // The prefix takes five bytes: two letters, a space, a line break and a space. Reading starts
    // at offset 2, skips the whitespace, and ends right behind the closing brace; the rest is not
    // looked at, although it is not valid JSON.
    const std::string text = "xx \n " + tx_text + " , rest";
    std::size_t pos = 2;
    auto tx = json_read_transaction(text, pos);
    ASSERT_TRUE(tx) << tx.error().full_text();
    EXPECT_TRUE(transactions_equal(*tx, sample_transaction()));
    EXPECT_EQ(pos, 5 + tx_text.size());

    pos = 0;
    // The surplus bracket belongs to whatever surrounds the value, so it is left for the caller at
    // offset 5.
    auto coinbase = json_read_coinbase("[1,2]]", pos);
    ASSERT_TRUE(coinbase);
    EXPECT_EQ(pos, 5u);

    // A refusal must leave the position where it was. Columns count from the start of the text and
    // not from the starting offset, so offset 3 is reported as column 4.
    pos = 3;
    auto bad = json_read_transaction("[] {\"fee\":1}", pos);
    ASSERT_FALSE(bad);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(bad.error().full_text(), "missing field `version` at line 1 column 4");
}

// The result is merely well-formed: a coinbase can stand beside inputs, and the number of
// signatures need not match them. That is enough for JSON, and it also produces empty lists and
// absent values. The same generator state gives the same transaction, so a failing round can be
// repeated.
Transaction random_transaction(std::mt19937_64& rng) {
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    auto u64 = [&]() -> std::uint64_t {
        // Each branch has about a quarter of the draws. Purely random 64-bit numbers would almost
        // never hit 0, the maximum, or anything short.
        switch (pick(4)) {
            case 0:
                return 0;
            case 1:
                return kMaxU64;
            case 2:
                return pick(1000);
            default:
                return rng();
        }
    };
    auto bytes32 = [&] {
        std::array<std::uint8_t, 32> b;
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    Transaction tx;
    tx.version = static_cast<std::uint8_t>(rng());
    // The braces guarantee that the first u64() call is evaluated before the second; as ordinary
    // function arguments their order would be open, and the same seed could give different
    // records.
    if (pick(2)) tx.coinbase = Coinbase{u64(), u64()};
    // The count is drawn once, when the loop starts, so there are 0 to 3 inputs, and in the same
    // way 0 to 19 ring members each.
    for (std::uint64_t i = pick(4); i > 0; --i) {
        TxInput input;
        for (std::uint64_t j = pick(20); j > 0; --j) input.ring.push_back(u64());
        input.key_image = bytes32();
        input.pseudo_out = bytes32();
        tx.inputs.push_back(input);
    }
    for (std::uint64_t i = pick(3); i > 0; --i) {
        TxOutput output;
        output.key = bytes32();
        output.commitment = bytes32();
        for (auto& x : output.enc_amount) x = static_cast<std::uint8_t>(rng());
        tx.outputs.push_back(output);
    }
    tx.tx_public = bytes32();
    tx.fee = u64();
    // Up to 799 bytes, so values of one, two and three digits all occur in a long list.
    for (std::uint64_t i = pick(800); i > 0; --i)
        tx.range_proof.push_back(static_cast<std::uint8_t>(rng()));
    for (std::uint64_t i = pick(4); i > 0; --i) {
        RingSignature signature;
        signature.c0 = bytes32();
        for (std::uint64_t j = pick(17); j > 0; --j) signature.s.push_back(bytes32());
        signature.d = bytes32();
        tx.signatures.push_back(signature);
    }
    return tx;
}

// Every round uses both reading routes on the written text. They are checked against the original
// transaction, which is stricter than checking them against each other.
TEST(TxJsonRead, RandomTransactionsReadBackEqual) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 40; ++round) {
        const Transaction tx = random_transaction(rng);
        const std::string text = written(tx);
        std::size_t pos = 0;
        auto through_text = json_read_transaction(text, pos);
        ASSERT_TRUE(through_text) << round << ": " << through_text.error().full_text();
        EXPECT_TRUE(transactions_equal(*through_text, tx)) << "round " << round;
        EXPECT_EQ(pos, text.size()) << "round " << round;
        auto doc = json_parse(text);
        ASSERT_TRUE(doc) << round;
        auto through_content = transaction_from_content(*doc);
        ASSERT_TRUE(through_content) << round << ": " << through_content.error().full_text();
        EXPECT_TRUE(transactions_equal(*through_content, tx)) << "round " << round;
    }
}

TEST(TxJsonPool, ReadsOneArrayOfTransactions) {
    std::mt19937_64 rng(5);
    const Transaction first = random_transaction(rng);
    const Transaction second = random_transaction(rng);
    const std::string good = written(first);
    // Mixes line feeds, a carriage return and a tab around the values, in all the places where the
    // list reader has to skip whitespace.
    const std::string file = "\n [" + good + ",\r\n" + written(second) + "]\t\n";
    auto list = json_read_transaction_list(as_bytes(file));
    ASSERT_TRUE(list) << list.error().full_text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE(transactions_equal((*list)[0], first));
    EXPECT_TRUE(transactions_equal((*list)[1], second));

    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::string> error;  // none: an empty list
    };
    // Unlike the single-value readers, the list reader must consume its whole input. In the
    // trailing-comma row the bracket is column 1, the transaction fills the next good.size()
    // columns and the comma follows, so the fault is at good.size() + 3. The texts with a NUL byte
    // are given an explicit length, because a plain literal would end there.
    for (const auto& [name, text, error] : std::initializer_list<Case>{
             {"empty array", "[]", std::nullopt},
             {"whitespace around", " \t\r\n[ \n]\n ", std::nullopt},
             {"second value", "[] []", "syntax error: trailing characters at line 1 column 4"},
             {"trailing comma", "[" + good + ",]",
              fmt::format("syntax error: unexpected ']' at line 1 column {}", good.size() + 3)},
             {"top-level object", R"({"a":[]})",
              "invalid type: object, expected a sequence at line 1 column 1"},
             {"empty file", "", "syntax error: unexpected end of input at line 1 column 1"},
             {"whitespace only", "  \n",
              "syntax error: unexpected end of input at line 2 column 1"},
             {"byte-order mark", "\xEF\xBB\xBF[]",
              "syntax error: unexpected byte-order mark at line 1 column 1"},
             {"NUL after the array", std::string("[]\0xyz", 6),
              "syntax error: unexpected NUL byte at line 1 column 3"},
             {"NUL inside the array", "[" + good + std::string(",\0]", 3),
              fmt::format("syntax error: unexpected NUL byte at line 1 column {}", good.size() + 3)},
             {"one bad among good", "[" + good + ",\n" + good + ",\n" + written(second) + ",\n[1]]",
              "invalid length 1, expected struct Transaction with 8 elements at line 4 column 1"},
         }) {
        auto got = json_read_transaction_list(as_bytes(text));
        ASSERT_EQ(got.has_value(), !error.has_value()) << name;
        if (got) {
            EXPECT_TRUE(got->empty()) << name;
        } else {
            EXPECT_EQ(got.error().full_text(), *error) << name;
        }
    }
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// Drives the event reader directly, so caps can be chosen per test. The reader fills `tx` while
// the text is scanned; `tx` is declared first and so outlives it. After an error the partly filled
// transaction is dropped and the error alone is returned.
Result<Transaction> read_capped(std::string_view text, const TxListCaps& caps) {
    Transaction tx;
    auto reader = transaction_event_reader(tx, caps);
    std::size_t pos = 0;
    if (auto read = json_scan(text, pos, true, *reader); !read) return std::unexpected(read.error());
    return tx;
}

// Each list of a transaction stops at the first element past its cap, named with where that
// element began; at the cap it reads as without caps.
TEST(TxJsonCaps, EachListEndsAtItsFirstElementTooMany) {
    const std::string text = object_text(sample_members());
    // These are exactly the sizes of the sample's lists, so lowering any one of them by one makes
    // that list, and no other, too long.
    const TxListCaps exact{.inputs = 1, .ring = 3, .outputs = 1, .signatures = 1, .responses = 1,
                           .range_proof = 2};
    auto read = read_capped(text, exact);
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(*read, sample_transaction());

    // Where the element too many begins: the first byte of the text after `before` in the list
    // that `list` starts.
    const auto column = [&](std::string_view list, std::string_view before) {
        // Searching from the list's key keeps an earlier match elsewhere from being taken. The
        // offset behind `before` is zero-based, hence the added one. For the ring, "1,2," leads to
        // the 3, the first member past a cap of 2.
        const std::size_t start = text.find(list);
        return text.find(before, start) + before.size() + 1;
    };
    struct Case {
        std::string name;
        TxListCaps caps;
        std::string error;
    };
    // Takes a pointer to a member, so one helper can lower any of the caps by one while the others
    // stay exact.
    const auto less = [&](auto field) {
        TxListCaps caps = exact;
        caps.*field -= 1;
        return caps;
    };
    // With a cap of 1 lowered to 0, the very first element is already too many, and the column is
    // the one right after the opening bracket. The number in the message is the cap, not the
    // length of the list.
    for (const auto& [name, caps, error] : std::vector<Case>{
             {"ring", less(&TxListCaps::ring),
              fmt::format("too many ring members: more than 2 at line 1 column {}",
                          column("\"ring\":[", "1,2,"))},
             {"inputs", less(&TxListCaps::inputs),
              fmt::format("too many inputs: more than 0 at line 1 column {}",
                          column("\"inputs\":", "["))},
             {"outputs", less(&TxListCaps::outputs),
              fmt::format("too many outputs: more than 0 at line 1 column {}",
                          column("\"outputs\":", "["))},
             {"signatures", less(&TxListCaps::signatures),
              fmt::format("too many signatures: more than 0 at line 1 column {}",
                          column("\"signatures\":", "["))},
             {"responses", less(&TxListCaps::responses),
              fmt::format("too many ring responses: more than 0 at line 1 column {}",
                          column("\"s\":", "["))},
             {"range proof", less(&TxListCaps::range_proof),
              fmt::format("too many range proof bytes: more than 1 at line 1 column {}",
                          column("\"range_proof\":", "[8,"))},
         }) {
        auto capped = read_capped(text, caps);
        ASSERT_FALSE(capped) << name;
        EXPECT_EQ(capped.error().full_text(), error) << name;
    }
    // The array form of a record has the same lists.
    const std::string as_array =
        "[1,null,[[[1,2,3]," + bytes_text(32, 1) + "," + bytes_text(32, 2) + "]],[]," +
        bytes_text(32, 6) + ",7,[8,9],[]]";
    auto array_ring = read_capped(as_array, less(&TxListCaps::ring));
    ASSERT_FALSE(array_ring);
    // The text starts with [1,null,[[[1,2,3], where the third opening bracket of the nested group
    // is column 11. The ring members therefore stand at columns 12, 14 and 16, and the last one
    // exceeds the cap of 2.
    EXPECT_EQ(array_ring.error().full_text(),
              "too many ring members: more than 2 at line 1 column 16");
}

}  // namespace
}  // namespace vorlen
