/*
 * Exercises the JSON parser, value tree and writer through their public functions, mostly with
 * tables of input and expected result run by one loop. The parse tests pin down what is accepted,
 * how numbers and duplicate keys are kept, and the exact wording and position of errors. Later
 * tests build values by hand or parse them, write them out and compare the text. Where a result is
 * used after a check, the check is an ASSERT, because reading a value out of a failed parse would
 * make the rest of the test meaningless.
 */
#include "util/json.hpp"

#include <optional>
#include <regex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vorlen {
namespace {

using namespace std::literals;
using Kind = JsonValue::Kind;
using NumberKind = JsonValue::NumberKind;

// The whole text has to match, and in this regex dialect the dot does not match a line break, so a
// message spread over two lines fails too. The pattern is static so that it is compiled once and
// not for each case.
bool ends_with_position(const std::string& text) {
    static const std::regex position(".* at line [0-9]+ column [0-9]+$");
    return std::regex_match(text, position);
}

// Builds arrays inside each other with an empty one in the middle: a depth of 2 gives [[]]. The
// depth counts arrays, so it compares directly with the parser's nesting limit.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, KeepsEveryMemberInDocumentOrder) {
    auto doc = json_parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(doc) << doc.error().full_text();
    // Three members, not two: the second "a" neither replaces the first nor is dropped. A lookup
    // by key yields the first match, so find("a") gives 1 although the last "a" holds 3, and count
    // is the way to notice the duplicate.
    ASSERT_EQ(doc->members().size(), 3u);
    EXPECT_EQ(doc->members()[0].key, "a");
    EXPECT_EQ(doc->members()[1].key, "b");
    EXPECT_EQ(doc->members()[2].key, "a");
    EXPECT_EQ(doc->members()[2].value.as_u64(), 3u);
    ASSERT_NE(doc->find("a"), nullptr);
    EXPECT_EQ(doc->find("a")->as_u64(), 1u);
    EXPECT_EQ(doc->find("c"), nullptr);
    EXPECT_EQ(doc->count("a"), 2u);
    EXPECT_EQ(doc->count("b"), 1u);
    EXPECT_EQ(doc->count("c"), 0u);
}

TEST(JsonParse, ComparesKeysAfterUnescaping) {
    auto doc = json_parse(R"({"f\u0065e":1,"caf\u00e9":"\u00e9\n"})");
    ASSERT_TRUE(doc) << doc.error().full_text();
    EXPECT_EQ(doc->count("fee"), 1u);
    ASSERT_NE(doc->find("caf\xc3\xa9"), nullptr);
    EXPECT_EQ(doc->find("caf\xc3\xa9")->as_string(), "\xc3\xa9\n");
}

TEST(JsonParse, KeepsNumbersByKind) {
    struct Case {
        std::string_view text;
        NumberKind kind;
        // Left empty for the other kinds, for which the loop does not call as_u64.
        std::optional<std::uint64_t> value;  // for unsigned numbers
        std::string_view raw;
    };
    // The rows sit on both sides of each limit. 18446744073709551615 is the largest 64-bit
    // unsigned value and one more becomes Other; -9223372036854775808 is the smallest signed value
    // and one less becomes Other. A fraction or exponent also gives Other, even where the value is
    // whole, as in 1.0 and 1e0. -0 counts as Negative, which keeps its sign.
    for (const auto& [text, kind, value, raw] : std::initializer_list<Case>{
             {"0", NumberKind::Unsigned, 0, "0"},
             {"18446744073709551615", NumberKind::Unsigned, 18446744073709551615u,
              "18446744073709551615"},
             {"18446744073709551616", NumberKind::Other, std::nullopt, "18446744073709551616"},
             {"-0", NumberKind::Negative, std::nullopt, "-0"},
             {"-1", NumberKind::Negative, std::nullopt, "-1"},
             {"-9223372036854775808", NumberKind::Negative, std::nullopt, "-9223372036854775808"},
             {"-9223372036854775809", NumberKind::Other, std::nullopt, "-9223372036854775809"},
             {"1.0", NumberKind::Other, std::nullopt, "1.0"},
             {"1e0", NumberKind::Other, std::nullopt, "1e0"},
             {"1E+2", NumberKind::Other, std::nullopt, "1E+2"},
             {"-0.5e-3", NumberKind::Other, std::nullopt, "-0.5e-3"},
         }) {
        auto doc = json_parse(text);
        ASSERT_TRUE(doc) << text << ": " << doc.error().full_text();
        ASSERT_EQ(doc->kind(), Kind::Number) << text;
        EXPECT_EQ(doc->number_kind(), kind) << text;
        if (value) {
            EXPECT_EQ(doc->as_u64(), *value) << text;
        }
        // The source spelling survives for each kind: 1E+2 keeps its capital letter and plus sign.
        // This is what lets a number too large for 64 bits be written back without loss.
        EXPECT_EQ(doc->number_text(), raw) << text;
    }
}

TEST(JsonParse, RefusesWhatIsNotStrictJson) {
    struct Case {
        std::string_view name;
        // Owned, not a view, because nested(65) and the long run of brackets are temporaries that
        // a view would not keep alive through the loop.
        std::string text;
    };
    // Each text breaks one rule of strict JSON or of UTF-8. The last row, 100000 open brackets,
    // has to end in an ordinary error as well; a parser using one stack frame per bracket with no
    // limit could run out of stack there.
    for (const auto& [name, text] : std::initializer_list<Case>{
             {"trailing comma in array", "[1,]"},
             {"trailing comma in object", R"({"a":1,})"},
             {"comment", "/* x */[]"},
             {"line comment", "[] // x"},
             {"leading zero", "01"},
             {"plus sign", "+1"},
             {"bare fraction", ".5"},
             {"NaN", "NaN"},
             {"Infinity", "[Infinity]"},
             {"two documents", "[] []"},
             {"empty input", ""},
             {"whitespace only", " \t\r\n"},
             {"byte-order mark", "\xEF\xBB\xBF[]"},
             {"lone high surrogate", R"("\ud800")"},
             {"lone low surrogate", R"(["\udc00"])"},
             {"invalid UTF-8 byte", "[\"a\xff\"]"},
             {"overlong UTF-8", "\"\xc0\xaf\""},
             {"raw control character", "\"a\x01\""},
             {"unquoted key", "{a:1}"},
             {"single quotes", "['a']"},
             {"missing comma", "[1 2]"},
             {"unclosed", R"({"a":[1)"},
             {"bad escape", R"("\x")"},
             {"65 levels", nested(65)},
             {"100000 brackets", std::string(100000, '[')},
         }) {
        auto doc = json_parse(text);
        ASSERT_FALSE(doc) << name;
        const std::string error = doc.error().full_text();
        // The position is required even for empty input, where there is no character to point at.
        EXPECT_TRUE(ends_with_position(error)) << name << ": " << error;
        // This is the marker that nlohmann::json puts into its exception messages; errors have to
        // carry the parser's own wording instead.
        EXPECT_EQ(error.find("json.exception"), std::string::npos) << name << ": " << error;
    }
}

TEST(JsonParse, LimitsNestingTo64Levels) {
    EXPECT_TRUE(json_parse(nested(64)));
    std::string objects;
    // Objects and arrays count towards the same limit: 63 objects plus the array at the centre
    // make exactly 64 levels, which still passes.
    for (int i = 0; i < 63; ++i) objects += R"({"k":)";
    objects += "[]" + std::string(63, '}');
    EXPECT_TRUE(json_parse(objects)) << "63 objects around an array";
    auto deep = json_parse(nested(65));
    ASSERT_FALSE(deep);
    // The fault is placed at the bracket that goes one level too deep, the 65th character, and not
    // at the end of the input.
    EXPECT_EQ(deep.error().full_text(),
              "syntax error: nested deeper than 64 levels at line 1 column 65");
}

TEST(JsonParse, ErrorsNameTheLineAndColumnOfTheFault) {
    struct Case {
        // Rows containing a NUL byte use the sv suffix, which takes the length from the literal. A
        // view made from a plain character pointer would end at the NUL and test a shorter text
        // without any sign of it.
        std::string_view text;
        std::string_view error;
    };
    for (const auto& [text, error] : std::initializer_list<Case>{
             {R"({"a":})", "syntax error: unexpected '}' at line 1 column 6"},
             {"{\n  \"a\": }", "syntax error: unexpected '}' at line 2 column 8"},
             {"[1,]", "syntax error: unexpected ']' at line 1 column 4"},
             {"", "syntax error: unexpected end of input at line 1 column 1"},
             {"[1", "syntax error: unexpected end of input at line 1 column 3"},
             {"[] []", "syntax error: trailing characters at line 1 column 4"},
             {"\xEF\xBB\xBF[]", "syntax error: unexpected byte-order mark at line 1 column 1"},
             {"[\n\"a\xff\"]",
              "syntax error: invalid string: ill-formed UTF-8 byte at line 2 "
              "column 3"},
             {"[1e999]", "syntax error: number out of range at line 1 column 2"},
             // A raw NUL byte is a fault wherever it stands, never the end of the input.
             {"{}\0x"sv, "syntax error: unexpected NUL byte at line 1 column 3"},
             {"[1]\0]"sv, "syntax error: unexpected NUL byte at line 1 column 4"},
             {"1\0"sv, "syntax error: unexpected NUL byte at line 1 column 2"},
             {"{} \0"sv, "syntax error: unexpected NUL byte at line 1 column 4"},
             {"[\"a\0b\"]"sv, "syntax error: unexpected NUL byte at line 1 column 4"},
             {"[1,\0]"sv, "syntax error: unexpected NUL byte at line 1 column 4"},
             {"{\n\"k\":tr\0ue}"sv, "syntax error: unexpected NUL byte at line 2 column 7"},
             {"\0"sv, "syntax error: unexpected NUL byte at line 1 column 1"},
             {"[1 2]\0"sv, "syntax error: unexpected number literal at line 1 column 4"},
         }) {
        auto doc = json_parse(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error().full_text(), error) << text;
    }
}

TEST(JsonParse, EachValueKnowsWhereItBegan) {
    const std::string text =
        "[1,\n {\"k\" :\t[true, \"s\"],\r\n \"n\":-2.5}, null ,18446744073709551615]";
    auto doc = json_parse(text);
    ASSERT_TRUE(doc) << doc.error().full_text();
    const auto items = doc->items();
    ASSERT_EQ(items.size(), 4u);
    struct Case {
        std::string_view name;
        const JsonValue* value;
        std::uint32_t line, column;
    };
    const auto& object = items[1];
    const auto inner = object.members()[0].value.items();
    for (const auto& [name, value, line, column] : std::initializer_list<Case>{
             {"root", &*doc, 1, 1},
             {"1", &items[0], 1, 2},
             {"object", &object, 2, 2},
             {"array in object", &object.members()[0].value, 2, 9},
             {"true", &inner[0], 2, 10},
             {"\"s\"", &inner[1], 2, 16},
             {"-2.5", &object.members()[1].value, 3, 6},
             {"null", &items[2], 3, 13},
             {"largest u64", &items[3], 3, 19},
         }) {
        EXPECT_EQ(value->line(), line) << name;
        EXPECT_EQ(value->column(), column) << name;
    }
    // A member has a position of its own, that of its key: "k" begins at column 3, while its
    // value, checked above, begins at column 9.
    EXPECT_EQ(object.members()[0].line, 2u);
    EXPECT_EQ(object.members()[0].column, 3u);
    EXPECT_EQ(object.members()[1].line, 3u);
    EXPECT_EQ(object.members()[1].column, 2u);
}

TEST(JsonParseValue, LeavesThePositionBehindTheValue) {
    struct Case {
        std::string_view text;
        std::size_t from;
        std::size_t behind;
    };
    // Blanks before the value are skipped, but nothing behind it is consumed or judged. In the
    // first row the object covers offsets 2 to 10, so the position ends at 11, before the blank
    // and the comma. For the same reason a NUL behind a finished value is no error here, although
    // json_parse refuses it.
    for (const auto& [text, from, behind] : std::initializer_list<Case>{
             {R"(  {"a":[1]} , 5)", 0, 11},
             {"[1,2]]", 0, 5},
             {"x 12,3", 1, 4},
             {"-1.5e3]", 0, 6},
             {"7", 0, 1},
             {R"("a\"b"x)", 0, 6},
             {"null,", 0, 4},
             {"[] []", 2, 5},
             {"7\0x"sv, 0, 1},
             {"[\"a\"]\0"sv, 0, 5},
         }) {
        // The call moves the position it is given, so each case works on a copy of its start.
        std::size_t pos = from;
        auto value = json_parse_value(text, pos);
        ASSERT_TRUE(value) << text << ": " << value.error().full_text();
        EXPECT_EQ(pos, behind) << text;
    }
    std::size_t pos = 1;
    auto bad = json_parse_value("[\n{,", pos);
    ASSERT_FALSE(bad);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(bad.error().full_text(), "syntax error: unexpected ',' at line 2 column 2");
    // Here the NUL stands inside an unfinished array, so unlike the rows above it is a fault.
    pos = 0;
    auto cut = json_parse_value("[1,\0]"sv, pos);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().full_text(), "syntax error: unexpected NUL byte at line 1 column 4");
}

TEST(JsonValue, DestroysAndWritesDeepValuesWithoutRecursion) {
    // Deep enough that one stack frame per level would overflow the stack under the sanitizers.
    constexpr std::size_t depth = 100000;
    // Built by hand because the parser stops at 64 levels. The destructor is tested without an
    // assertion: root goes out of scope at the end of the test, and that has to succeed for all
    // the levels.
    JsonValue root = JsonValue::array();
    JsonValue* innermost = &root;
    std::string expected = "[";
    for (std::size_t i = 0; i < depth; ++i) {
        // Even steps put an object into an array, odd steps put an array into that object, so
        // innermost changes kind each time. The last step, 99999, is odd and leaves an array in
        // the middle.
        if (i % 2 == 0) {
            innermost->push_back(JsonValue::object());
            // The accessor gives const access only. Casting it away is allowed because root itself
            // is not const, and the pointer stays good because no outer container gets another
            // child afterwards.
            innermost = const_cast<JsonValue*>(&innermost->items().back());
            expected += "{";
        } else {
            innermost->add_member("k", JsonValue::array());
            innermost = const_cast<JsonValue*>(&innermost->members().back().value);
            expected += "\"k\":[";
        }
    }
    // Closes the levels from the inside out. The test compares before it decrements, so the body
    // sees 99999 down to 0 and the unsigned index is never used after wrapping. The bracket of
    // root is added separately.
    for (std::size_t i = depth; i-- > 0;) expected += i % 2 == 0 ? "}" : "]";
    expected += "]";
    std::string text;
    json_write(root, text);
    // Compared as a bool so that a failure reports two sizes instead of printing both texts, which
    // are 400002 bytes long when correct.
    EXPECT_TRUE(text == expected) << "written " << text.size() << " bytes, expected "
                                  << expected.size();
}

TEST(JsonValue, MoveAssignsAPartOfItself) {
    auto doc = json_parse(R"([[1,[2]],3])");
    ASSERT_TRUE(doc);
    JsonValue value = std::move(*doc);
    // The source [1,[2]] is stored inside the value being assigned to. An assignment that
    // destroyed the old contents before taking over the source would read freed memory, so the
    // source has to be moved out first.
    value = std::move(const_cast<JsonValue&>(value.items()[0]));
    std::string text;
    json_write(value, text);
    EXPECT_EQ(text, "[1,[2]]");
}

TEST(JsonWrite, WritesCompactText) {
    JsonValue object = JsonValue::object();
    // Members come out in the order they were added, "b" before "a", and the repeated "a" is
    // written twice. Neither sorting nor merging is allowed.
    object.add_member("b", JsonValue::number(18446744073709551615u));
    object.add_member("a", JsonValue::signed_number(-7));
    JsonValue list = JsonValue::array();
    // A default-constructed value is null.
    list.push_back(JsonValue());
    list.push_back(JsonValue::boolean(true));
    list.push_back(JsonValue::boolean(false));
    list.push_back(JsonValue::number(0));
    list.push_back(JsonValue::object());
    list.push_back(JsonValue::array());
    object.add_member("a", std::move(list));
    object.add_member("q\"", JsonValue::string("x"));
    std::string text;
    json_write(object, text);
    EXPECT_EQ(text, R"({"b":18446744073709551615,"a":-7,"a":[null,true,false,0,{},[]],"q\"":"x"})");
}

TEST(JsonWrite, EscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    for (const auto& [text, written] : std::initializer_list<Case>{
             {"", R"("")"},
             {"a\"b", R"("a\"b")"},
             {"a\\b", R"("a\\b")"},
             {std::string_view("\x00", 1), R"("\u0000")"},
             {"\x01", R"("\u0001")"},
             {"\n\t\x1f", R"("\u000a\u0009\u001f")"},
             {"\x7f", "\"\x7f\""},
             {"\xc3\xa9", "\"\xc3\xa9\""},
             {"\xf0\x9f\x98\x80/", "\"\xf0\x9f\x98\x80/\""},
         }) {
        // The leading character shows that the function appends and leaves earlier contents alone.
        std::string out = "=";
        json_write_string(text, out);
        EXPECT_EQ(out, "=" + std::string(written)) << written;
    }
}

// Both forms of control characters from the one escaper, through each of its three ways out:
// appended to a string, and measured, then placed into a buffer of exactly that size.
TEST(JsonWrite, ControlCharactersTakeTheFormAskedFor) {
    struct Case {
        std::string_view text;
        std::string_view unicode;
        std::string_view short_form;
    };
    for (const auto& [text, unicode, short_form] : std::initializer_list<Case>{
             {"", R"("")", R"("")"},
             {"plain text", R"("plain text")", R"("plain text")"},
             {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
             {"\b\f\n\r\t", R"("\u0008\u000c\u000a\u000d\u0009")", R"("\b\f\n\r\t")"},
             {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
              R"("\u0000\u0001\u001f")"},
             {"\x7f\xc3\xa9/", "\"\x7f\xc3\xa9/\"", "\"\x7f\xc3\xa9/\""},
         }) {
        for (const auto& [escapes, written] :
             {std::pair{JsonControlEscapes::Unicode, unicode},
              std::pair{JsonControlEscapes::Short, short_form}}) {
            std::string appended = "=";
            json_write_string(text, escapes, appended);
            EXPECT_EQ(appended, "=" + std::string(written)) << written;
            const std::size_t size = json_quoted_size(text, escapes);
            // Has to stop the test on a mismatch, because the next call writes into a buffer of
            // this size and cannot be told its length. The size includes both quotes, so an empty
            // string measures 2.
            ASSERT_EQ(size, written.size()) << written;
            std::string placed(size, '\0');
            // The returned pointer is one past the last byte written, so a caller can go on
            // writing from there.
            EXPECT_EQ(json_write_quoted(text, escapes, placed.data()), placed.data() + size)
                << written;
            EXPECT_EQ(placed, written);
        }
        std::string plain;
        json_write_string(text, plain);
        EXPECT_EQ(plain, unicode);
    }
}

TEST(JsonWrite, WritesBackWhatItParsed) {
    for (std::string_view text : {
             R"({"a":1,"b":[-0,1E+2,"\u0001\"\\",{"a":null}],"a":18446744073709551616})",
             R"([true,false,null,{},[],""])",
             R"("\u00e9")",
         }) {
        auto doc = json_parse(text);
        ASSERT_TRUE(doc) << text;
        std::string written;
        json_write(*doc, written);
        auto again = json_parse(written);
        ASSERT_TRUE(again) << written;
        std::string twice;
        json_write(*again, twice);
        EXPECT_EQ(written, twice) << text;
        // The doubled backslash searches for the escape as spelled in the source. Texts without it
        // have to come back byte for byte, including -0, 1E+2 and the number beyond 64 bits.
        if (text.find("\\u00e9") == std::string_view::npos) {
            EXPECT_EQ(written, text);
        }
    }
}

TEST(JsonValue, AccessorsOfTheWrongKindThrow) {
    JsonValue number = JsonValue::number(1);
    // Reading a value as the wrong kind throws, and so does as_u64 on a negative number, although
    // both are numbers. The key lookups below do not throw: on something that is not an object
    // they report no match.
    EXPECT_THROW((void)number.as_string(), std::logic_error);
    EXPECT_THROW((void)number.items(), std::logic_error);
    EXPECT_THROW((void)JsonValue::signed_number(-1).as_u64(), std::logic_error);
    EXPECT_EQ(number.find("a"), nullptr);
    EXPECT_EQ(number.count("a"), 0u);
}

TEST(JsonValue, NamesTypesForErrors) {
    struct Case {
        std::string_view text;
        std::string_view name;
    };
    // Numbers have two names: 1 and -1 are "integer", whatever their sign, and 1.5 is "number".
    for (const auto& [text, name] : std::initializer_list<Case>{{"null", "null"},
                                                                {"true", "boolean"},
                                                                {"1", "integer"},
                                                                {"-1", "integer"},
                                                                {"1.5", "number"},
                                                                {"\"x\"", "string"},
                                                                {"[]", "array"},
                                                                {"{}", "object"}}) {
        auto doc = json_parse(text);
        ASSERT_TRUE(doc) << text;
        EXPECT_EQ(json_type_name(*doc), name) << text;
    }
}

}  // namespace
}  // namespace vorlen
