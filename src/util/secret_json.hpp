// The project's reader for JSON texts that hold secrets: a recursive-descent reader straight over
// the input bytes, with no document and no buffer of its own. A string is decoded only into the
// caller's string, reserved once at a size its raw length bounds so that it never moves (and
// leaves no copy behind when the caller wipes it); skipped values are never decoded at all.
//
// Each step returns false on failure and keeps the first error, which ends with " at line L
// column C" of where it was found. Typed reads name what they found as "integer `5`", "string
// \"x\"", "boolean `true`", "floating point `1.5`", "sequence", "map" or "null".
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace vorlen {

// `text` as a JSON string, quotes included: '"', '\\' and control characters escaped.
std::string quoted_json_text(std::string_view text);

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names);

// The shape of a record: its name in errors, its keys in order, which keys may be missing from
// the object form, and the fewest values its positional form may hold.
struct Shape {
    std::string_view name;
    std::span<const std::string_view> keys;
    // Bit i stands for keys[i], so a shape can have at most 32 keys. Only the object form looks at
    // these bits; the list form goes by `fewest`.
    std::uint32_t optional = 0;
    std::size_t fewest = 0;
};

namespace secret_json {

// Lists and objects at this level are refused; the outermost value is level 1.
inline constexpr int kDepthLimit = 128;

inline constexpr std::uint64_t kU32Max = 0xffffffffu;
inline constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace secret_json

// The typed reads peek past white space, choose a branch from the first byte and leave pos_ just
// after the value. After a failure pos_ and depth_ stay wherever they were, so reading cannot be
// resumed and only the error is of use. A caller reads one outermost value and then calls
// finish().
class SecretJsonReader {
  public:
    explicit SecretJsonReader(std::string_view in) : in_(in) {}

    // Where the reader stands, as a byte offset into the text, and that offset as a line and a
    // column (1-based, counting bytes).
    std::size_t offset() const { return pos_; }
    std::pair<std::size_t, std::size_t> line_column(std::size_t at) const;

    // Before any failure this is a placeholder, so it means something only after a step returned
    // false.
    Error error() const { return error_ ? *error_ : Error("no error"); }

    bool fail(std::string message) { return fail_at(pos_, std::move(message)); }

    // Returns false in every case, so that a caller can report and leave in one statement. The
    // position is computed only for the first error, because line_column() walks the text from its
    // start.
    bool fail_at(std::size_t at, std::string message) {
        if (!error_) {
            const auto [line, column] = line_column(at);
            error_.emplace(fmt::format("{} at line {} column {}", message, line, column));
        }
        return false;
    }
    // Keeps `error` as the first one when none came before it.
    bool fail_with(Error error) {
        // The error is kept as given; unlike fail_at(), this adds no position to it.
        if (!error_) error_ = std::move(error);
        return false;
    }

    void skip_white_space() {
        while (pos_ < in_.size() &&
               (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\r' || in_[pos_] == '\n')) {
            ++pos_;
        }
    }

    // The next byte after white space, not consumed.
    bool peek(char& c) {
        skip_white_space();
        if (pos_ >= in_.size()) return fail("unexpected end of input");
        c = in_[pos_];
        return true;
    }

    // On a mismatch the unexpected byte is not consumed, so the error points at it.
    bool expect(char wanted, std::string_view message) {
        char c = 0;
        if (!peek(c)) return false;
        if (c != wanted) return fail(std::string(message));
        ++pos_;
        return true;
    }

    // To be called after the outermost value: the reads stop at the end of their value, so without
    // this the text `1 2` would pass as 1.
    bool finish() {
        skip_white_space();
        if (pos_ != in_.size()) return fail("trailing characters");
        return true;
    }

    bool enter() {
        // Bounds the recursion, and so the stack, for deeply nested input: 127 open levels pass
        // and the 128th fails. Each successful exit from a list or object must pair this with
        // leave(); failing exits need not, since the reader is finished then.
        if (++depth_ >= secret_json::kDepthLimit) return fail("recursion limit exceeded");
        return true;
    }
    void leave() { --depth_; }

    // At a quote. When `out` is given the text is decoded into it; the raw length bounds the
    // decoded one, so `out` is reserved once and never moves (it may hold a secret).
    bool read_string(std::string* out) {
        ++pos_;
        // Finds the closing quote before decoding anything. A backslash skips the byte after it
        // too, so an escaped quote does not end the string. For a\"b between the quotes the raw
        // length is 4, which is reserved, and 3 bytes are decoded.
        std::size_t end = pos_;
        for (;;) {
            if (end >= in_.size()) {
                pos_ = in_.size();
                return fail("unexpected end of input");
            }
            if (in_[end] == '"') break;
            end += in_[end] == '\\' ? 2 : 1;
        }
        if (out) {
            out->clear();
            out->reserve(end - pos_);
        }
        // Start of the bytes not yet copied. Unescaped text is copied in whole runs, when an
        // escape or the end is reached.
        std::size_t run = pos_;
        // Checks the run even when `out` is null, so a skipped string is held to the same rules as
        // a decoded one. Runs break only at ASCII bytes, so a multi-byte character is never cut in
        // two by the check.
        auto flush = [&]() {
            const std::string_view piece = in_.substr(run, pos_ - run);
            if (!is_valid_utf8(piece)) {
                pos_ = run;
                return fail("invalid UTF-8 in a string");
            }
            if (out) out->append(piece);
            return true;
        };
        while (pos_ < end) {
            const auto c = static_cast<unsigned char>(in_[pos_]);
            // The comparison is on unsigned char: as a signed char, the bytes of a multi-byte
            // character would be negative and be taken for control characters.
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                ++pos_;
                continue;
            }
            if (!flush()) return false;
            // In range without a check: the scan above stepped over each backslash together with
            // its partner, so the partner lies before `end`.
            const char escape = in_[pos_ + 1];
            pos_ += 2;
            char plain = 0;
            switch (escape) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!hex4(end, code)) return false;
                    if (code >= 0xdc00 && code <= 0xdfff) {
                        return fail("lone trailing surrogate in hex escape");
                    }
                    if (code >= 0xd800 && code <= 0xdbff) {
                        std::uint32_t low = 0;
                        if (pos_ + 2 > end || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
                            return fail("lone leading surrogate in hex escape");
                        }
                        pos_ += 2;
                        if (!hex4(end, low)) return false;
                        if (low < 0xdc00 || low > 0xdfff) {
                            return fail("lone leading surrogate in hex escape");
                        }
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    }
                    if (out) append_utf8(*out, code);
                    // The escape is appended already, so the next run starts after it; the
                    // `continue` skips the push of `plain`, which is only for the one-letter
                    // escapes.
                    run = pos_;
                    continue;
                }
                // Steps back one byte so that the error points at the letter after the backslash.
                default: pos_ -= 1; return fail("invalid escape");
            }
            if (out) out->push_back(plain);
            run = pos_;
        }
        if (!flush()) return false;
        pos_ = end + 1;
        return true;
    }

    // Compares byte by byte so that the error points at the first wrong one. It does not look at
    // what follows the word: `nullx` passes here and fails in whatever reads next.
    bool literal(std::string_view word) {
        for (const char c : word) {
            if (pos_ >= in_.size()) return fail("unexpected end of input");
            if (in_[pos_] != c) return fail("expected value");
            ++pos_;
        }
        return true;
    }

    struct Number {
        std::string_view text;
        bool negative = false;
        bool whole = true;  // no fraction, no exponent
    };

    // At a minus sign or a digit: one number of the JSON grammar.
    bool read_number(Number& number) {
        // The caller must have peeked: in_[pos_] is read below without a bounds check.
        const std::size_t start = pos_;
        // At least one digit is required, which refuses `-`, `1.` and `1e`.
        auto digits = [&]() {
            if (pos_ >= in_.size()) return fail("unexpected end of input");
            if (!secret_json::is_digit(in_[pos_])) return fail("invalid number");
            while (pos_ < in_.size() && secret_json::is_digit(in_[pos_])) ++pos_;
            return true;
        };
        number = Number{};
        if (in_[pos_] == '-') {
            number.negative = true;
            ++pos_;
        }
        if (pos_ < in_.size() && in_[pos_] == '0') {
            ++pos_;
            // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
            if (pos_ < in_.size() && secret_json::is_digit(in_[pos_])) return fail("invalid number");
        } else if (!digits()) {
            return false;
        }
        if (pos_ < in_.size() && in_[pos_] == '.') {
            ++pos_;
            number.whole = false;
            if (!digits()) return false;
        }
        if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            number.whole = false;
            if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (!digits()) return false;
        }
        // A view into the input, valid as long as the input is; no digits are copied.
        number.text = in_.substr(start, pos_ - start);
        return true;
    }

    // What a value is, for "invalid type" errors: a scalar is read whole, of a list or an object
    // only the first byte is looked at.
    bool describe(std::string& found) {
        char c = 0;
        if (!peek(c)) return false;
        switch (c) {
            case 'n':
                if (!literal("null")) return false;
                found = "null";
                return true;
            case 't':
                if (!literal("true")) return false;
                found = "boolean `true`";
                return true;
            case 'f':
                if (!literal("false")) return false;
                found = "boolean `false`";
                return true;
            case '"': {
                std::string text;
                if (!read_string(&text)) return false;
                found = "string " + quoted_json_text(text);
                return true;
            }
            case '[': found = "sequence"; return true;
            case '{': found = "map"; return true;
            default: break;
        }
        if (c != '-' && !secret_json::is_digit(c)) return fail("expected value");
        Number number;
        if (!read_number(number)) return false;
        // A whole number too large for 64 bits is described as floating point; a negative one
        // stays an integer whatever its size.
        if (number.whole && (number.negative || fits_u64(number.text))) {
            found = fmt::format("integer `{}`", number.text);
            return true;
        }
        return float_text(number.text, found);
    }

    // Points at the start of the value.
    bool invalid_type(std::string_view expected) {
        // White space goes first so that `start` is the value itself, since describe() moves pos_
        // past a scalar. If the value is malformed, describe() fails first and its error is kept:
        // `tru` where a string is expected gives "unexpected end of input", not a type error.
        skip_white_space();
        const std::size_t start = pos_;
        std::string found;
        if (!describe(found)) return false;
        return fail_at(start, fmt::format("invalid type: {}, expected {}", found, expected));
    }

    // Sorts failures into two kinds: a value that is no whole number in 64 bits has an invalid
    // type, a negative or too large one an invalid value. For u32, `1.0` gives "invalid type:
    // floating point `1.0`" and 4294967296 gives "invalid value". `value` is written only on
    // success.
    bool read_uint(std::uint64_t& value, std::uint64_t max, std::string_view type) {
        char c = 0;
        if (!peek(c)) return false;
        if (c != '-' && !secret_json::is_digit(c)) return invalid_type(type);
        const std::size_t start = pos_;
        Number number;
        if (!read_number(number)) return false;
        std::string found;
        if (!number.whole || (!number.negative && !fits_u64(number.text))) {
            if (!float_text(number.text, found)) return false;
            return fail_at(start, fmt::format("invalid type: {}, expected {}", found, type));
        }
        if (number.negative) {
            return fail_at(start, fmt::format("invalid value: integer `{}`, expected {}",
                                              number.text, type));
        }
        std::uint64_t parsed = 0;
        // The result needs no check: fits_u64() has already parsed these same digits in full.
        std::from_chars(number.text.data(), number.text.data() + number.text.size(), parsed);
        if (parsed > max) {
            return fail_at(start,
                           fmt::format("invalid value: integer `{}`, expected {}", parsed, type));
        }
        value = parsed;
        return true;
    }

    bool read_u64(std::uint64_t& value) { return read_uint(value, secret_json::kU64Max, "u64"); }
    bool read_u32(std::uint32_t& value) {
        std::uint64_t wide = 0;
        if (!read_uint(wide, secret_json::kU32Max, "u32")) return false;
        value = static_cast<std::uint32_t>(wide);
        return true;
    }

    // A plain run of digits up to 2^128 − 1.
    bool read_u128(unsigned __int128& value) {
        // Accumulated by hand, with shorter errors than read_uint(): what was found is not named,
        // and a value that is no number gives "invalid number".
        char c = 0;
        if (!peek(c)) return false;
        if (c == '-') return fail("number out of range");
        if (!secret_json::is_digit(c)) return fail("invalid number");
        unsigned __int128 parsed = 0;
        if (c == '0') {
            ++pos_;
            if (pos_ < in_.size() && secret_json::is_digit(in_[pos_])) return fail("invalid number");
        } else {
            constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
            while (pos_ < in_.size() && secret_json::is_digit(in_[pos_])) {
                const auto d = static_cast<unsigned __int128>(in_[pos_] - '0');
                // Tests before multiplying, because the product would wrap unnoticed. The limit
                // ends in 5, so with all its other digits already in `parsed`, a last digit of 5
                // passes and a 6 is refused, with the error at that digit.
                if (parsed > (kMax - d) / 10) return fail("number out of range");
                parsed = parsed * 10 + d;
                ++pos_;
            }
        }
        // `12.0` and `1e3` are refused here rather than left as stray bytes for the next step to
        // trip over.
        if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) {
            return fail("invalid number");
        }
        value = parsed;
        return true;
    }

    bool read_text(std::string& out) {
        char c = 0;
        if (!peek(c)) return false;
        if (c != '"') return invalid_type("a string");
        return read_string(&out);
    }

    // True (and consumed) when the next value is null.
    bool next_is_null(bool& is_null) {
        char c = 0;
        if (!peek(c)) return false;
        // No other JSON value starts with n, so one byte decides. When it is not null, only white
        // space has been consumed and the caller can read the value next.
        is_null = c == 'n';
        return !is_null || literal("null");
    }

    // Skipping still checks the syntax, strings included. Nested lists and objects come back here
    // through skip_list() and skip_object(), whose enter() calls bound the depth.
    bool skip_value() {
        char c = 0;
        if (!peek(c)) return false;
        switch (c) {
            case '"': return read_string(nullptr);
            case 'n': return literal("null");
            case 't': return literal("true");
            case 'f': return literal("false");
            case '[': return skip_list();
            case '{': return skip_object();
            default: break;
        }
        if (c != '-' && !secret_json::is_digit(c)) return fail("expected value");
        Number number;
        return read_number(number);
    }

    // `read_item` must consume exactly one value and return false on failure. It is not called for
    // an empty list.
    template <class ReadItem>
    bool read_list(std::string_view expected, ReadItem&& read_item) {
        char c = 0;
        if (!peek(c)) return false;
        if (c != '[') return invalid_type(expected);
        ++pos_;
        if (!enter()) return false;
        if (!peek(c)) return false;
        if (c == ']') {
            ++pos_;
            leave();
            return true;
        }
        for (;;) {
            // After a comma a further item is required: in `[1,]` the callback is called at the
            // bracket and has to fail there, as the typed reads do.
            if (!read_item()) return false;
            if (!peek(c)) return false;
            ++pos_;
            if (c == ']') break;
            if (c != ',') {
                // Puts the byte back so that the error points at it and not behind it.
                --pos_;
                return fail("expected `,` or `]`");
            }
        }
        leave();
        return true;
    }

    // A list of exactly two values.
    template <class First, class Second>
    bool read_pair(First&& first, Second&& second) {
        constexpr std::string_view kExpected = "a tuple of size 2";
        char c = 0;
        if (!peek(c)) return false;
        if (c != '[') return invalid_type(kExpected);
        ++pos_;
        if (!enter()) return false;
        std::size_t count = 0;
        for (; count < 2; ++count) {
            if (!peek(c)) return false;
            if (c == ']') {
                ++pos_;
                // `[]` reports length 0 and `[1]` length 1; a third value is refused by
                // close_list() below.
                return fail(fmt::format("invalid length {}, expected {}", count, kExpected));
            }
            if (count > 0 && !expect(',', "expected `,` or `]`")) return false;
            if (!(count == 0 ? first() : second())) return false;
        }
        if (!close_list()) return false;
        leave();
        return true;
    }

    // Accepts a record as an object, with keys in any order, or as a list in the order of
    // shape.keys. `read_field` gets the index of the key in both forms and must consume that one
    // value.
    template <class ReadField>
    bool read_record(const Shape& shape, ReadField&& read_field) {
        char c = 0;
        if (!peek(c)) return false;
        if (c == '{') return read_record_object(shape, read_field);
        if (c == '[') return read_record_list(shape, read_field);
        return invalid_type(fmt::format("struct {}", shape.name));
    }

    // An enumeration: the variant name as a text, or an object of one key, the name, whose value
    // is null, or the variant's value for the one variant that carries one (`with_value`).
    template <class ReadValue>
    bool read_variant(std::string_view type, std::span<const std::string_view> names,
                      std::size_t with_value, std::size_t& index, ReadValue&& read_value) {
        char c = 0;
        if (!peek(c)) return false;
        if (c == '"') {
            if (!variant_name(names, index)) return false;
            // The bare name cannot supply the value this variant needs. A `with_value` of
            // names.size() or more matches no variant, so then every variant is without a value.
            if (index == with_value) {
                return fail("invalid type: unit variant, expected newtype variant");
            }
            return true;
        }
        if (c != '{') return invalid_type(fmt::format("enum {}", type));
        ++pos_;
        if (!enter()) return false;
        if (!peek(c)) return false;
        if (c != '"') return fail("expected a variant name");
        if (!variant_name(names, index)) return false;
        if (!expect(':', "expected `:`")) return false;
        if (index == with_value) {
            if (!read_value()) return false;
        } else {
            if (!peek(c)) return false;
            if (c != 'n') return invalid_type("unit");
            if (!literal("null")) return false;
        }
        // Only one key is allowed, so a comma here is an error as well.
        if (!expect('}', "expected `}`")) return false;
        leave();
        return true;
    }

  private:
    // For digits without a sign: from_chars takes no minus for an unsigned type, so callers test
    // for a negative number first.
    static bool fits_u64(std::string_view digits) {
        std::uint64_t ignored = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ignored);
        return ec == std::errc{} && end == digits.data() + digits.size();
    }

    // Shows the number in the shortest form that reads back as the same double, not as it was
    // written. One beyond the range of double, such as 1e400, fails here.
    bool float_text(std::string_view text, std::string& found) {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size()) {
            return fail("number out of range");
        }
        char buffer[64];
        const auto written = std::to_chars(std::begin(buffer), std::end(buffer), value);
        std::string shown(std::begin(buffer), written.ptr);
        // Keeps a whole value recognisable as floating point: `1e2` is printed as 100 and becomes
        // `100.0`.
        if (shown.find_first_of(".e") == std::string::npos) shown += ".0";
        found = fmt::format("floating point `{}`", shown);
        return true;
    }

    // `end` is the closing quote, so the four digits cannot run past the string. Each digit shifts
    // the earlier ones up by four bits: 00e9 ends as 14 * 16 + 9 = 0xe9.
    bool hex4(std::size_t end, std::uint32_t& code) {
        if (pos_ + 4 > end) return fail("unexpected end of hex escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = in_[pos_];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail("invalid escape");
            code = code * 16 + digit;
            ++pos_;
        }
        return true;
    }

    // The first byte carries the length mark and the top bits, each later byte six bits under
    // 0x80: 0xe9 becomes c3 a9. Surrogates must be ruled out or combined beforehand, as
    // read_string() does.
    static void append_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }

    bool variant_name(std::span<const std::string_view> names, std::size_t& index) {
        std::string name;
        if (!read_string(&name)) return false;
        // Leaves `index` at the match, or at names.size() when the name is unknown.
        for (index = 0; index < names.size(); ++index) {
            if (names[index] == name) return true;
        }
        return fail(fmt::format("unknown variant `{}`, {}", name, expected_one_of(names)));
    }

    // After the last value a list may hold: its closing bracket.
    bool close_list() {
        char c = 0;
        if (!peek(c)) return false;
        if (c == ',') return fail("trailing characters");
        if (c != ']') return fail("expected `,` or `]`");
        ++pos_;
        return true;
    }

    // Called at the opening bracket. skip_value() rejects a closing bracket as a value, so a
    // trailing comma fails.
    bool skip_list() {
        ++pos_;
        if (!enter()) return false;
        char c = 0;
        if (!peek(c)) return false;
        if (c == ']') {
            ++pos_;
            leave();
            return true;
        }
        for (;;) {
            if (!skip_value()) return false;
            if (!peek(c)) return false;
            if (c == ']') break;
            if (c != ',') return fail("expected `,` or `]`");
            ++pos_;
        }
        ++pos_;
        leave();
        return true;
    }

    bool skip_object() {
        ++pos_;
        if (!enter()) return false;
        char c = 0;
        if (!peek(c)) return false;
        if (c == '}') {
            ++pos_;
            leave();
            return true;
        }
        // A key is required after each comma, so `{"a":1,}` fails at the brace.
        for (;;) {
            if (!peek(c)) return false;
            if (c != '"') return fail("key must be a string");
            if (!read_string(nullptr)) return false;
            if (!expect(':', "expected `:`")) return false;
            if (!skip_value()) return false;
            if (!peek(c)) return false;
            if (c == '}') break;
            if (c != ',') return fail("expected `,` or `}`");
            ++pos_;
        }
        ++pos_;
        leave();
        return true;
    }

    template <class ReadField>
    bool read_record_object(const Shape& shape, ReadField& read_field) {
        ++pos_;
        if (!enter()) return false;
        // One bit for each key already read, laid out like shape.optional.
        std::uint32_t seen = 0;
        char c = 0;
        if (!peek(c)) return false;
        if (c == '}') {
            ++pos_;
        } else {
            for (;;) {
                if (!peek(c)) return false;
                if (c != '"') return fail("key must be a string");
                std::string key;
                if (!read_string(&key)) return false;
                if (!expect(':', "expected `:`")) return false;
                std::size_t field = 0;
                while (field < shape.keys.size() && shape.keys[field] != key) ++field;
                // Unknown keys are skipped, and may repeat; only the shape's own keys are refused
                // a second time, before `read_field` could overwrite the earlier value.
                if (field < shape.keys.size()) {
                    const std::uint32_t bit = std::uint32_t{1} << field;
                    if (seen & bit) return fail(fmt::format("duplicate field `{}`", key));
                    seen |= bit;
                    if (!read_field(field)) return false;
                } else if (!skip_value()) {
                    return false;
                }
                if (!peek(c)) return false;
                ++pos_;
                if (c == '}') break;
                if (c != ',') {
                    --pos_;
                    return fail("expected `,` or `}`");
                }
            }
        }
        leave();
        // Runs after the closing brace, as keys may come in any order. The first missing key in
        // shape order is reported; for a missing optional key `read_field` was never called, so
        // the caller must have set its default beforehand.
        for (std::size_t field = 0; field < shape.keys.size(); ++field) {
            const std::uint32_t bit = std::uint32_t{1} << field;
            if (!(seen & bit) && !(shape.optional & bit)) {
                return fail(fmt::format("missing field `{}`", shape.keys[field]));
            }
        }
        return true;
    }

    template <class ReadField>
    bool read_record_list(const Shape& shape, ReadField& read_field) {
        ++pos_;
        if (!enter()) return false;
        std::size_t count = 0;
        char c = 0;
        for (; count < shape.keys.size(); ++count) {
            if (!peek(c)) return false;
            if (c == ']') break;
            if (count > 0 && !expect(',', "expected `,` or `]`")) return false;
            if (!read_field(count)) return false;
        }
        // Reached at the bracket of a short list or after the last key's value; in the second case
        // a further value gives "trailing characters".
        if (!close_list()) return false;
        // Between `fewest` and the full number of keys the list is accepted, and `read_field` is
        // not called for the rest. The message names the full number.
        if (count < shape.fewest) {
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                    shape.name, shape.keys.size()));
        }
        leave();
        return true;
    }

    // Not owned: the text must outlive the reader.
    std::string_view in_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::optional<Error> error_;
};


}  // namespace vorlen
