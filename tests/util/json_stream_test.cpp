/*
 * Holds the streaming JSON scanner to the behaviour of the scanner that has the whole text in
 * memory. Trace turns the events of either one into lines; by_stream runs a text through the
 * streaming scanner twice, in one piece and byte by byte, and by_text runs the other scanner, so a
 * test only has to compare the two outcomes. Later tests cover what matters for a stream alone:
 * how little memory it holds, how far it reads before it gives up, and when it asks the handler
 * for a string limit.
 */
#include "util/json_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/alloc_counter.hpp"
#include "util/json.hpp"

namespace vorlen {
namespace {

using namespace std::literals;

// Every event as a line of text, with where it began; strings are given a limit of `limit`.
class Trace final : public JsonStreamEvents {
  public:
    // Without an argument the limit is the largest size_t, which no text here comes near.
    explicit Trace(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit_(limit) {}

    std::vector<std::string> lines;

    std::size_t string_limit() const override { return limit_; }
    bool null(JsonPosition at) override { return note("null", at); }
    bool boolean(bool value, JsonPosition at) override {
        return note(value ? "true" : "false", at);
    }
    bool number_unsigned(std::uint64_t value, JsonPosition at) override {
        return note(fmt::format("u {}", value), at);
    }
    // The kind is written as its number beside the raw text, so two scans that agree on the digits
    // but not on the kind still give different lines.
    bool number_raw(JsonValue::NumberKind kind, std::string& raw, JsonPosition at) override {
        return note(fmt::format("raw {} {}", static_cast<int>(kind), raw), at);
    }
    bool string(std::string& text, JsonPosition at) override { return note("s " + text, at); }
    bool start_object(JsonPosition at) override { return note("{", at); }
    bool key(std::string& text, JsonPosition at) override { return note("k " + text, at); }
    // The end events come without a position, so both end lines show 0:0 and differ only in their
    // bracket.
    bool end_object() override { return note("}", {0, 0}); }
    bool start_array(JsonPosition at) override { return note("[", at); }
    bool end_array() override { return note("]", {0, 0}); }

  private:
    // Answers true to each event so that the scan goes on to its end or to its first fault.
    bool note(std::string what, JsonPosition at) {
        lines.push_back(fmt::format("{} @{}:{}", what, at.line, at.column));
        return true;
    }
    std::size_t limit_;
};

// A source that hands its text over a byte at a time, and counts the bytes taken from it.
class CountingSource final : public JsonByteSource {
  public:
    explicit CountingSource(std::string_view text) : text_(text) {}
    // An empty span marks the end of the text. Until then the returned span points into the viewed
    // text, which must therefore outlive the source, and taken_ moves on as the byte is handed
    // out.
    std::span<const std::uint8_t> next_chunk() override {
        if (taken_ == text_.size()) return {};
        return {reinterpret_cast<const std::uint8_t*>(text_.data() + taken_++), 1};
    }
    std::size_t taken() const { return taken_; }

  private:
    std::string_view text_;
    std::size_t taken_ = 0;
};

struct Outcome {
    std::vector<std::string> lines;
    std::string error;  // empty when it read
};

// The same whether the text comes whole or a byte at a time.
Outcome by_stream(std::string_view text,
                  std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    Trace trace(limit);
    JsonTextSource source(text);
    auto read = json_scan_stream(source, trace);
    Outcome whole{trace.lines, read ? std::string() : read.error().full_text()};
    // The second run gets a fresh trace with the same limit, so its lines can be compared one to
    // one with the first.
    Trace bytes(limit);
    CountingSource trickle(text);
    auto trickled = json_scan_stream(trickle, bytes);
    // Single bytes cut escapes, UTF-8 characters, numbers and words such as true at each possible
    // place. Because the check sits here, a scanner that loses state between chunks fails in
    // whichever test calls this, and the events before a fault are compared too.
    EXPECT_EQ(bytes.lines, whole.lines) << text;
    EXPECT_EQ(trickled ? std::string() : trickled.error().full_text(), whole.error) << text;
    return whole;
}

Outcome by_text(std::string_view text) {
    // This trace has no string limit, so by_text is only a fair match for by_stream when that is
    // called without one.
    Trace trace;
    std::size_t pos = 0;
    auto read = json_scan(text, pos, true, trace);
    return {trace.lines, read ? std::string() : read.error().full_text()};
}

TEST(JsonStream, GivesTheEventsAndPositionsOfTheTextScan) {
    // 18446744073709551615 is the largest value number_unsigned can carry, and the number after it
    // is one too big for it. The fifth text has line breaks between its tokens, so line numbers
    // and the restart of columns are compared as well.
    for (const std::string_view text : {
             R"({"method":"info","start":5,"tx":{"a":[1,2,[3,{}]],"b":null}})"sv,
             R"([true,false,null,-0,-12,1.5,1e3,18446744073709551615,18446744073709551616])"sv,
             R"(  { "a" : [ 1 , 2 ] , "b" : "c\u00e9\n" }  )"sv,
             "[[[[]]],[{}],{\"x\":[]}]"sv,
             "{\"a\":1,\n \"b\":\n [2]}"sv,
             "\"\\\"quoted\\\\\""sv,
             "7"sv,
             "[1]"sv,
             "{\"k\":1}"sv,
         }) {
        const Outcome stream = by_stream(text);
        const Outcome whole = by_text(text);
        // Both scans must succeed before the lines are compared, or two traces that broke off at
        // the same fault would pass as equal.
        EXPECT_EQ(stream.error, "") << text;
        EXPECT_EQ(whole.error, "") << text;
        EXPECT_EQ(stream.lines, whole.lines) << text;
    }
}

TEST(JsonStream, WordsEachFaultAsTheTextScanDoes) {
    // The texts are std::string made with the s suffix because some hold zero bytes, where a plain
    // literal would end early. Among the bad UTF-8, e0 80 80 is longer than its character needs,
    // ed a0 80 is a surrogate and f4 90 80 80 lies beyond U+10FFFF. The entries that start with ef
    // are whole, cut or broken byte order marks, none of which is skipped.
    for (const std::string& text : {
             ""s,
             "["s,
             "{\"a\"}"s,
             "[1,]"s,
             "tru"s,
             "[\"\\x\"]"s,
             "[\"\x01\"]"s,
             "01"s,
             "-"s,
             "\xEF\xBB\xBF{}"s,
             "[1\0]"s,
             "{\"a\":\"b\0c\"}"s,
             "[1e999]"s,
             "[\"\xff\"]"s,
             std::string(65, '[') + std::string(65, ']'),
             "{\"a\":1,}"s,
             "[1 2]"s,
             "{1:2}"s,
             "{\"a\" 1}"s,
             "{\"a\":1 \"b\":2}"s,
             "[1:2]"s,
             "[true false]"s,
             "[nul]"s,
             "[tx]"s,
             "[+1]"s,
             "[-]"s,
             "[-a]"s,
             "[1.]"s,
             "[1.e5]"s,
             "[1e]"s,
             "[1e+]"s,
             "[1E-x]"s,
             "[\"\\u12g4\"]"s,
             "[\"\\ud800\"]"s,
             "[\"\\ud800\\u0041\"]"s,
             "[\"\\ud800x\"]"s,
             "[\"\\udc00\"]"s,
             "[\"abc"s,
             "[\"\xc3\"]"s,
             "[\"\xe0\x80\x80\"]"s,
             "[\"\xed\xa0\x80\"]"s,
             "[\"\xf4\x90\x80\x80\"]"s,
             "[\"\x80\"]"s,
             "[\"\n\"]"s,
             "[\"\t\"]"s,
             "[\"\x1f\"]"s,
             "{\"a\":}"s,
             "{\"a\""s,
             "{\"a\":"s,
             "[1,"s,
             "{,}"s,
             "[,]"s,
             "]"s,
             "}"s,
             ":"s,
             "{\"a\":1]"s,
             "[1}"s,
             "{\"a\":[1,{\"b\":tru}]}"s,
             "\xef\xbb"s,
             "\xef\xbb\xbf"s,
             "\xef"s,
             "\xef\x41"s,
             "\xef\xbb\x41"s,
             "  \n  [1,\n  ]"s,
             "{0\0\0\x0c\0\0"s,
             "\xef\0\x9e\xbb\xbf\xe6]%"s,
             "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\" x]"s,
         }) {
        const Outcome stream = by_stream(text);
        const Outcome whole = by_text(text);
        // Equality alone would also hold if both scanners accepted the text, so a fault is
        // demanded first.
        EXPECT_NE(stream.error, "") << text;
        EXPECT_EQ(stream.error, whole.error) << text;
    }
    // 64 nested arrays are the deepest accepted; the 65 in the list above are one too many.
    EXPECT_EQ(by_stream(std::string(64, '[') + std::string(64, ']')).error, "");
}

// Escapes and UTF-8 read as the document parser reads them.
TEST(JsonStream, StringsReadAsTheTextScanReadsThem) {
    // The raw bytes in the second text include the borders of what UTF-8 allows: ed 9f bf is
    // U+D7FF, the last before the surrogates, ee 80 80 is U+E000, the first after them, and f4 8f
    // bf bf is U+10FFFF, the highest of all. The third text has an escape inside a key, which must
    // read as key.
    for (const std::string& text : {
             "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\u0000\"]"s,
             "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\"]"s,
             "{\"k\\u0065y\":\"\\u20AC\"}"s,
         }) {
        const Outcome stream = by_stream(text);
        const Outcome whole = by_text(text);
        EXPECT_EQ(stream.error, "") << text;
        EXPECT_EQ(stream.lines, whole.lines) << text;
    }
}

// Scanning a text keeps nothing of it but the value under way: a line of nothing but brackets
// holds no more than one that is short.
TEST(JsonStream, AStructureOfAnyLengthHoldsLittle) {
    // Grows to at least 4 MiB in whole groups that end in a comma; the closing 0 gives that last
    // comma a value to stand before.
    std::string text = "[";
    while (text.size() < (4u << 20)) text += "{},[],null,true,";
    text += "0]";
    // Trace would store a line for each event and swamp the measurement, so this handler accepts
    // everything and keeps nothing.
    class Silent final : public JsonStreamEvents {
      public:
        std::size_t string_limit() const override { return 64; }
        bool null(JsonPosition) override { return true; }
        bool boolean(bool, JsonPosition) override { return true; }
        bool number_unsigned(std::uint64_t, JsonPosition) override { return true; }
        bool number_raw(JsonValue::NumberKind, std::string&, JsonPosition) override { return true; }
        bool string(std::string&, JsonPosition) override { return true; }
        bool start_object(JsonPosition) override { return true; }
        bool key(std::string&, JsonPosition) override { return true; }
        bool end_object() override { return true; }
        bool start_array(JsonPosition) override { return true; }
        bool end_array() override { return true; }
    } silent;
    JsonTextSource source(text);
    // Opened after the text is built, so that only what the scan allocates is measured. The bound
    // of 4096 bytes is less than a thousandth of the text.
    test_support::AllocationScope scope;
    ASSERT_TRUE(json_scan_stream(source, silent));
    EXPECT_LT(scope.peak_bytes(), 4096u);
}

TEST(JsonStream, OnlyWhitespaceMayFollowTheValue) {
    // Columns count from 1 and point at the first byte that does not belong: in the first text x
    // is the fourth character, in the next two the number ends after one digit.
    EXPECT_EQ(by_stream("{} x").error, "syntax error: trailing characters at line 1 column 4");
    EXPECT_EQ(by_stream("5x").error, "syntax error: trailing characters at line 1 column 2");
    EXPECT_EQ(by_stream("5-").error, "syntax error: trailing characters at line 1 column 2");
    EXPECT_EQ(by_stream("\"a\"\"b\"").error,
              "syntax error: trailing characters at line 1 column 4");
    // A zero byte is data like any other here and neither ends the text nor counts as whitespace.
    EXPECT_EQ(by_stream("[]\0"s).error, "syntax error: trailing characters at line 1 column 3");
    EXPECT_EQ(by_stream("5\0"s).error, "syntax error: trailing characters at line 1 column 2");
    for (const std::string_view text : {"5 "sv, "{}\r\n\t  "sv, "5"sv, "\"x\" "sv})
        EXPECT_EQ(by_stream(text).error, "") << text;
}

// A string or number past its limit fails at its first byte too many, pointing at where it
// began, and nothing after that byte is taken from the source.
TEST(JsonStream, StringsAndNumbersEndAtTheirLimit) {
    // Exactly 64 bytes between the quotes still fit; the quotes do not count.
    const std::string fits = "[\"" + std::string(64, 'a') + "\"]";
    EXPECT_EQ(by_stream(fits, 64).error, "");
    // The error points at the opening quote, the fourth character, and not at the 65th letter
    // where the scan gave up.
    const std::string over = "[1,\"" + std::string(65, 'a') + "\"]";
    EXPECT_EQ(by_stream(over, 64).error, "string too long: more than 64 bytes at line 1 column 4");
    // An escape counts the bytes it is written with.
    EXPECT_EQ(by_stream("[\"" + std::string(62, 'a') + "\\n\"]", 64).error, "");
    // 63 letters and a two-byte escape make 65 written bytes and fail, although they would read as
    // only 64 characters.
    EXPECT_EQ(by_stream("[\"" + std::string(63, 'a') + "\\n\"]", 64).error,
              "string too long: more than 64 bytes at line 1 column 2");
    // Keys are held to the limit just as string values are.
    EXPECT_EQ(by_stream("{\"" + std::string(65, 'k') + "\":1}", 64).error,
              "string too long: more than 64 bytes at line 1 column 2");

    // A 1 and 39 zeros make 40 characters, the most a number may have; the next text has one zero
    // more. Numbers have this fixed limit of their own, whatever string_limit() says.
    const std::string forty = "[1" + std::string(kJsonNumberLimit - 1, '0') + "]";
    EXPECT_EQ(by_stream(forty).error, "");
    EXPECT_EQ(by_stream("[7,1" + std::string(kJsonNumberLimit, '0') + "]").error,
              "number too long: more than 40 characters at line 1 column 4");

    const std::string huge_string = "[\"" + std::string(4 << 20, 'a') + "\"]";
    CountingSource strings(huge_string);
    Trace trace(64);
    EXPECT_FALSE(json_scan_stream(strings, trace));
    // The bracket and the quote are 2 bytes, then come the 64 that fit and the one too many: 67
    // bytes taken out of more than 4 MiB.
    EXPECT_EQ(strings.taken(), 2u + 65u);
    const std::string huge_number = "[" + std::string(4 << 20, '9') + "]";
    CountingSource numbers(huge_number);
    EXPECT_FALSE(json_scan_stream(numbers, trace));
    // One bracket, 40 digits that fit and one too many make 42 bytes. A scanner that read on to
    // the end of the number before it complained would fail here.
    EXPECT_EQ(numbers.taken(), 1u + kJsonNumberLimit + 1u);
}

// Each string is asked its limit when its opening quote arrives, after the event before it: a
// handler can give a key one limit and the value after it another.
TEST(JsonStream, TheLimitIsAskedAfterTheEventBeforeIt) {
    // Allows 2 bytes for a key and 8 for a string that follows a key. key() raises the flag and
    // each value, including the start of an object or array, lowers it again. The end events need
    // not touch it, since the matching start has already lowered it.
    class KeyedLimits final : public JsonStreamEvents {
      public:
        std::size_t string_limit() const override { return after_key_ ? 8 : 2; }
        bool null(JsonPosition) override { return value(); }
        bool boolean(bool, JsonPosition) override { return value(); }
        bool number_unsigned(std::uint64_t, JsonPosition) override { return value(); }
        bool number_raw(JsonValue::NumberKind, std::string&, JsonPosition) override {
            return value();
        }
        bool string(std::string&, JsonPosition) override { return value(); }
        bool start_object(JsonPosition) override { return value(); }
        bool key(std::string&, JsonPosition) override {
            after_key_ = true;
            return true;
        }
        bool end_object() override { return true; }
        bool start_array(JsonPosition) override { return value(); }
        bool end_array() override { return true; }

      private:
        bool value() {
            after_key_ = false;
            return true;
        }
        bool after_key_ = false;
    };
    // In the first text the value is 8 bytes long and fits only if its limit is asked after key()
    // has run; asked earlier, it would get 2 and fail. In the last one the array lowers the flag,
    // so cd is measured as a key again.
    for (const auto& [text, fails] : std::initializer_list<std::pair<std::string_view, bool>>{
             {R"({"ab":"12345678","cd":1})", false},
             {R"({"ab":"123456789"})", true},
             {R"({"abc":"1"})", true},
             {R"({"ab":[1],"cd":"12345678"})", false},
         }) {
        // A new handler for each text, because a scan that fails on a value leaves the flag
        // raised.
        KeyedLimits limits;
        JsonTextSource source(text);
        EXPECT_EQ(!json_scan_stream(source, limits), fails) << text;
    }
}

}  // namespace
}  // namespace vorlen
