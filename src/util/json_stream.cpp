/*
 * Reads one JSON value by recursive descent from bytes that arrive in chunks, and tells a handler
 * of each key, value, start and end as it is reached. The reader turns chunks into single bytes
 * and counts offsets and lines; the parser looks one byte ahead with peek(), takes bytes with
 * get() and calls the handler, and a false from any step unwinds the whole descent. A fault can
 * rest in the reader, in the parser or in the handler's refusal, and json_scan_stream picks the
 * one to give once the descent is over. Lines and columns are worked out from offsets, and only
 * for the current line and the one before it, so a fault has to be placed soon after its byte is
 * read.
 */
#include "util/json_stream.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "util/json_detail.hpp"
#include "util/utf8.hpp"

namespace vorlen {

// Its own namespace: the files of this layer compile in batches, beside json.cpp's helpers.
namespace json_stream_parts {
namespace {

using json_detail::error_at;
using json_detail::kMaxNesting;

// Lies outside 0 to 255, so no byte can be taken for it, and is_digit, is_space and hex_value all
// turn it down without a test of their own.
constexpr int kEnd = -1;

// Offsets and lines are counted in size_t; a value too large for a position sticks at 4294967295
// instead of wrapping round to a small one.
std::uint32_t clamp_u32(std::size_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives -1 for anything that is not a hex digit, the end of the text included; hex4 relies on that
// sign.
int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What the lexer of json.cpp calls each control character when it refuses one in a string.
std::string control_character_text(int c) {
    // Indexed by the byte itself, so `c` must be 0 to 31. string_token rules out the end of the
    // text, which is -1, before it calls here.
    static constexpr std::array<const char*, 32> kNames = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
        "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    std::string short_form;
    switch (c) {
        case 0x08:
            short_form = " or \\b";
            break;
        case 0x09:
            short_form = " or \\t";
            break;
        case 0x0A:
            short_form = " or \\n";
            break;
        case 0x0C:
            short_form = " or \\f";
            break;
        case 0x0D:
            short_form = " or \\r";
            break;
        default:
            break;
    }
    return fmt::format(
        "invalid string: control character U+{:04X} ({}) must be escaped to \\u{:04X}{}", c,
        kNames[static_cast<std::size_t>(c)], c, short_form);
}

// The source's bytes one at a time, with where each is. As the document parser counts, the end
// of the text takes a place of its own (an error there points just behind the last byte). A NUL
// byte, never part of JSON text, ends the text as a fault.
class Reader {
  public:
    explicit Reader(JsonByteSource& source) : source_(source) {}

    // Leaves the byte in place, so it may be called again and again. It may fetch a new chunk,
    // which ends the life of any view into the old one.
    int peek() {
        if (at_ == chunk_.size() && !refill()) return kEnd;
        const int c = chunk_[at_];
        if (c == 0 && nul_is_fault_) {
            // The NUL is not taken, so consumed_ is its own offset. Emptying the chunk and setting
            // ended_ make each later peek() give kEnd without asking the source again.
            fault_ = error_at("syntax error: unexpected NUL byte", position_of(consumed_));
            fault_offset_ = consumed_;
            ended_ = true;
            chunk_ = {};
            at_ = 0;
            return kEnd;
        }
        return c;
    }
    int get() {
        const int c = peek();
        if (c == kEnd) {
            // The end is counted once, as if it were a byte, so that consumed() - 1 names the
            // place just behind the text. For `[1` the count goes from 2 to 3, and the fault lands
            // at offset 2, column 3.
            if (!end_counted_) ++consumed_;
            end_counted_ = true;
            return c;
        }
        ++at_;
        if (c == '\n') {
            ++line_;
            previous_line_start_ = line_start_;
            // consumed_ is still the offset of the line feed here, so the new line begins one
            // further on. The old start is kept because a fault may yet be placed on the line feed
            // itself.
            line_start_ = consumed_ + 1;
        }
        ++consumed_;
        return c;
    }
    // Takes at once, and gives, up to `most` bytes of printable ASCII text that need no care in a
    // string: neither a quote nor a backslash.
    std::string_view take_plain(std::size_t most) {
        // An empty result does not mean the end of the text: the next byte may just not be plain.
        // A NUL, being below 0x20, stops the run too and is left for get() to judge.
        if (at_ == chunk_.size() && !refill()) return {};
        const std::size_t first = at_;
        const std::size_t last = std::min(chunk_.size(), at_ + most);
        while (at_ < last) {
            const std::uint8_t c = chunk_[at_];
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++at_;
        }
        // A run holds no line feed, so the line counters can stay as they are. The view points
        // into the chunk and must be copied before the next read.
        consumed_ += at_ - first;
        return {reinterpret_cast<const char*>(chunk_.data() + first), at_ - first};
    }
    // Bytes taken so far; the next byte's offset.
    std::size_t consumed() const { return consumed_; }
    // A line feed itself belongs to the line it ends.
    JsonPosition position_of(std::size_t offset) const {
        if (offset >= line_start_) return {clamp_u32(line_), clamp_u32(offset - line_start_ + 1)};
        if (line_ > 1 && offset >= previous_line_start_)
            return {clamp_u32(line_ - 1), clamp_u32(offset - previous_line_start_ + 1)};
        // The starts of earlier lines are not kept, so an offset further back gets the first
        // column of the current line.
        return {clamp_u32(line_), 1};
    }
    std::optional<Error>& fault() { return fault_; }
    std::size_t fault_offset() const { return fault_offset_; }
    // Ends the text with `fault`, unless a fault ended it already.
    void stop(Error fault) {
        // fault_offset_ is not set here. That does no harm for no_mark, the caller of this, since
        // it leaves no parser error whose offset would be compared with it.
        if (!fault_) fault_ = std::move(fault);
        ended_ = true;
        chunk_ = {};
        at_ = 0;
    }
    // From now on a NUL byte is a byte like any other.
    void let_nul_through() { nul_is_fault_ = false; }

  private:
    bool refill() {
        // A source that has given its empty chunk is not asked again. An empty chunk in the middle
        // of a text would cut it off there.
        if (ended_) return false;
        chunk_ = source_.next_chunk();
        at_ = 0;
        if (chunk_.empty()) ended_ = true;
        return !ended_;
    }

    // Borrowed: the source has to outlive the reader, and it owns the bytes that chunk_ points to.
    JsonByteSource& source_;
    std::span<const std::uint8_t> chunk_;
    std::size_t at_ = 0;
    bool ended_ = false;
    bool nul_is_fault_ = true;
    bool end_counted_ = false;
    std::size_t consumed_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::size_t previous_line_start_ = 0;
    std::optional<Error> fault_;
    // The offset of the NUL byte that ended the text; it has meaning only when peek() set the
    // fault.
    std::size_t fault_offset_ = 0;
};

// A recursive-descent reader of one JSON value, nesting at most kMaxNesting deep, that words its
// faults as json.cpp's parser does: "unexpected {token}" where a token may not stand, the lexer's
// own text where a token is malformed, each at the last byte read.
class Parser {
  public:
    Parser(Reader& in, JsonStreamEvents& events) : in_(in), events_(events) {}

    // A byte-order mark is refused before anything is read as JSON, and so is the start of one
    // that does not go on as one.
    bool no_mark() {
        constexpr std::array<int, 3> kMark = {0xEF, 0xBB, 0xBF};
        // When the first byte is not 0xEF nothing has been taken, and value() starts at offset 0.
        if (in_.peek() != kMark[0]) return true;
        in_.get();
        for (std::size_t i = 1; i < kMark.size(); ++i) {
            if (in_.peek() != kMark[i]) {
                in_.get();
                // The column is that of the byte that breaks the mark: 0xEF followed by `A` fails
                // with i = 1, at column 2.
                in_.stop(error_at("syntax error: invalid BOM; must be 0xEF 0xBB 0xBF if given",
                                  {1, clamp_u32(i + 1)}));
                return false;
            }
            in_.get();
        }
        in_.stop(error_at("syntax error: unexpected byte-order mark", {1, 1}));
        return false;
    }

    // The first byte alone decides what is read. Its offset is kept before the token is taken, so
    // that the event gets the token's start and not its end. Through container() this calls
    // itself, and the depth check there bounds the recursion.
    bool value() {
        skip_space();
        const std::size_t start = in_.consumed();
        switch (in_.peek()) {
            case '{':
                return container(start, true);
            case '[':
                return container(start, false);
            case '"': {
                std::string text;
                if (!string_token(text)) return false;
                return events_.string(text, at(start));
            }
            case 't':
            case 'f':
            case 'n':
                return literal(start, true);
            default:
                if (in_.peek() == '-' || is_digit(in_.peek())) return number(start, true);
                return unexpected();
        }
    }

    // Only whitespace may follow the value, up to the end of the text.
    bool rest() {
        // The value is complete, so a NUL from here on counts as a trailing character. One that
        // was already met while looking for the end of a root number has ended the text before
        // this call; json_scan_stream deals with that case.
        in_.let_nul_through();
        skip_space();
        if (in_.peek() == kEnd) return true;
        return fail("syntax error: trailing characters", in_.consumed());
    }

    std::optional<Error>& error() { return error_; }
    std::size_t error_offset() const { return error_offset_; }

  private:
    JsonPosition at(std::size_t offset) const { return in_.position_of(offset); }

    // Returns false in every case, so that a caller can return the call itself. A second call
    // would replace the first fault, hence callers leave at once.
    bool fail(std::string_view message, std::size_t offset) {
        error_ = error_at(message, at(offset));
        error_offset_ = offset;
        return false;
    }
    // A malformed token: at the byte that made it so (the end's place when the text ended).
    bool lexer_fault(std::string_view message) {
        // Callers must take the offending byte, or the end, with get() first. For `tx` two bytes
        // are taken, and the fault is at offset 1, column 2.
        return fail(fmt::format("syntax error: {}", message), in_.consumed() - 1);
    }

    void skip_space() {
        while (is_space(in_.peek())) in_.get();
    }

    bool container(std::size_t start, bool is_object) {
        // Checked before the bracket is taken, so the fault points at the bracket. With 64
        // containers open, the next one is refused before the handler hears of it.
        if (depth_ >= kMaxNesting) {
            return fail(fmt::format("syntax error: nested deeper than {} levels", kMaxNesting),
                        start);
        }
        in_.get();
        ++depth_;
        const char close = is_object ? '}' : ']';
        // A handler that says no leaves error_ empty; its reason is looked up in `refusal` by
        // json_scan_stream.
        if (!(is_object ? events_.start_object(at(start)) : events_.start_array(at(start))))
            return false;
        skip_space();
        // An empty container is accepted only here, right behind the opening bracket. After a
        // comma the loop wants another item, so `[1,]` fails with "unexpected ']'".
        if (in_.peek() == close) {
            in_.get();
            return end(is_object);
        }
        for (;;) {
            if (is_object) {
                skip_space();
                const std::size_t key_start = in_.consumed();
                if (in_.peek() != '"') return unexpected();
                std::string key;
                if (!string_token(key)) return false;
                // The handler gets the key before the colon is looked for, so it may hear of a key
                // whose value never comes.
                if (!events_.key(key, at(key_start))) return false;
                skip_space();
                if (in_.peek() != ':') return unexpected();
                in_.get();
            }
            if (!value()) return false;
            skip_space();
            const int next = in_.peek();
            if (next == ',') {
                in_.get();
                continue;
            }
            if (next == close) {
                in_.get();
                return end(is_object);
            }
            return unexpected();
        }
    }

    bool end(bool is_object) {
        // Depth counts open containers, not those seen: `[[],[]]` never gets past 2.
        --depth_;
        return is_object ? events_.end_object() : events_.end_array();
    }

    // The token here may not stand here: it is read whole, so that the fault is the one a
    // malformed token gives, else "unexpected {its name}" at its last byte.
    bool unexpected() {
        skip_space();
        const std::size_t start = in_.consumed();
        const int c = in_.peek();
        std::string_view name;
        switch (c) {
            case kEnd:
                // Takes the end, so that consumed() - 1 is the place behind the last byte.
                in_.get();
                return fail("syntax error: unexpected end of input", in_.consumed() - 1);
            case '{':
                name = "'{'";
                break;
            case '}':
                name = "'}'";
                break;
            case '[':
                name = "'['";
                break;
            case ']':
                name = "']'";
                break;
            case ':':
                name = "':'";
                break;
            case ',':
                name = "','";
                break;
            case '"': {
                std::string ignored;
                // A misplaced string is still held to the handler's limit, and a fault inside it
                // wins over the fault of its place.
                if (!string_token(ignored)) return false;
                return fail("syntax error: unexpected string literal", in_.consumed() - 1);
            }
            case 't':
            case 'f':
            case 'n': {
                // With `report` false the word is checked but the handler is not told of it;
                // number() below works the same way.
                if (!literal(start, false)) return false;
                const std::string text =
                    fmt::format("syntax error: unexpected {} literal", c == 't'   ? "true"
                                                                       : c == 'f' ? "false"
                                                                                  : "null");
                return fail(text, in_.consumed() - 1);
            }
            default:
                if (c == '-' || is_digit(c)) {
                    if (!number(start, false)) return false;
                    return fail("syntax error: unexpected number literal", in_.consumed() - 1);
                }
                in_.get();
                return lexer_fault("invalid literal");
        }
        in_.get();
        return fail(fmt::format("syntax error: unexpected {}", name), in_.consumed() - 1);
    }

    // The first byte only picks the word; the loop then takes it as the first letter, so a
    // mismatch can come from the second letter on. `trie` fails at its i, column 3. What follows a
    // whole word is left to the caller: the x of `truex` is the start of another token.
    bool literal(std::size_t start, bool report) {
        const int first = in_.peek();
        const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
        for (const char expected : word) {
            if (in_.get() != expected) return lexer_fault("invalid literal");
        }
        if (!report) return true;
        if (first == 'n') return events_.null(at(start));
        return events_.boolean(first == 't', at(start));
    }

    bool number(std::size_t start, bool report) {
        // Holds the number as written, since it may be passed on in that form and the conversions
        // below need it in one piece.
        std::string text;
        bool too_long = false;
        const auto take = [&] {
            text.push_back(static_cast<char>(in_.get()));
            // The flag goes up at the 41st character and stops digits(), so an endless run of
            // digits is neither stored nor read to its end.
            too_long = too_long || text.size() > kJsonNumberLimit;
        };
        const auto digits = [&] {
            while (!too_long && is_digit(in_.peek())) take();
        };
        const auto refuse_length = [&] {
            return fail(fmt::format("number too long: more than {} characters", kJsonNumberLimit),
                        start);
        };
        bool is_float = false;
        if (in_.peek() == '-') {
            take();
            if (!is_digit(in_.peek())) {
                in_.get();
                return lexer_fault("invalid number; expected digit after '-'");
            }
        }
        // A leading zero stands alone. In `[012]` the number is 0, and the 12 behind it is then
        // refused as an unexpected number literal.
        if (in_.peek() == '0')
            take();
        else
            digits();
        if (too_long) return refuse_length();
        if (in_.peek() == '.') {
            is_float = true;
            take();
            if (!is_digit(in_.peek())) {
                // The byte that should have been a digit is taken, because lexer_fault points at
                // the last byte taken.
                in_.get();
                return lexer_fault("invalid number; expected digit after '.'");
            }
            digits();
            if (too_long) return refuse_length();
        }
        if (in_.peek() == 'e' || in_.peek() == 'E') {
            is_float = true;
            take();
            if (in_.peek() == '+' || in_.peek() == '-') {
                take();
                if (!is_digit(in_.peek())) {
                    in_.get();
                    return lexer_fault("invalid number; expected digit after exponent sign");
                }
            } else if (!is_digit(in_.peek())) {
                in_.get();
                return lexer_fault("invalid number; expected '+', '-', or digit after exponent");
            }
            digits();
        }
        if (too_long) return refuse_length();
        // Shape and length are checked for a misplaced number too; only the conversion and the
        // event are skipped.
        if (!report) return true;
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (!is_float && text[0] != '-') {
            std::uint64_t value = 0;
            // A whole number above 18446744073709551615 does not fit and falls through to the end,
            // where it is passed on as text.
            if (const auto [end, fault] = std::from_chars(first, last, value);
                fault == std::errc() && end == last)
                return events_.number_unsigned(value, at(start));
        } else if (!is_float) {
            std::int64_t value = 0;
            if (const auto [end, fault] = std::from_chars(first, last, value);
                fault == std::errc() && end == last) {
                // `-0` converts to 0, which would print without its sign, so the text is set by
                // hand. Numbers below the range of int64_t fall through like the large ones above.
                std::string raw = value == 0 ? std::string("-0") : fmt::format("{}", value);
                return events_.number_raw(JsonValue::NumberKind::Negative, raw, at(start));
            }
        }
        // strtod serves only to test the range: `1e999` becomes infinity and is refused. What the
        // handler gets is the text as written, so `1.50` keeps its last zero.
        if (!std::isfinite(std::strtod(text.c_str(), nullptr)))
            return fail("syntax error: number out of range", start);
        return events_.number_raw(JsonValue::NumberKind::Other, text, at(start));
    }

    // A string token, its opening quote next; at most the handler's limit of bytes between the
    // quotes as written, checked as they come.
    bool string_token(std::string& out) {
        // A string that is too long is reported at its opening quote, however far the reading has
        // got.
        const std::size_t quote = in_.consumed();
        const std::size_t limit = events_.string_limit();
        in_.get();
        std::size_t taken = 0;
        // The next byte of the string's text, counted against its limit.
        const auto next = [&](int& c) {
            c = in_.get();
            if (c == '"' || c == kEnd) return true;
            if (++taken <= limit) return true;
            return fail(fmt::format("string too long: more than {} bytes", limit), quote);
        };
        for (;;) {
            // Plain text goes in runs, as many bytes as the limit leaves.
            if (taken <= limit) {
                // One byte more than the limit leaves is asked for, so that an overlong run shows
                // itself. With a limit of 3, `abcd` yields a run of 4 and is refused, while `abc`
                // stops at its closing quote with 3.
                const std::string_view run = in_.take_plain(limit - taken + 1);
                taken += run.size();
                if (taken > limit)
                    return fail(fmt::format("string too long: more than {} bytes", limit), quote);
                // Copied at once, as the next byte may come from a new chunk and the view would
                // then be stale.
                out.append(run);
            }
            int c = 0;
            if (!next(c)) return false;
            if (c == '"') return true;
            // Must come before the control character test: kEnd is -1, also below 0x20, and would
            // be used as an index into the table of names.
            if (c == kEnd) return lexer_fault("invalid string: missing closing quote");
            if (c < 0x20) return lexer_fault(control_character_text(c));
            if (c == '\\') {
                if (!escape(out, next)) return false;
                continue;
            }
            // Plain bytes get here when a run stopped at the end of a chunk and this is the first
            // byte of the next one.
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (!utf8_sequence(c, out, next)) return false;
        }
    }

    template <class Next>
    bool escape(std::string& out, Next& next) {
        int c = 0;
        if (!next(c)) return false;
        switch (c) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                // A text that ends right behind the backslash comes here as well, and the fault is
                // placed behind its last byte.
                return lexer_fault("invalid string: forbidden character after backslash");
        }
        int code = 0;
        if (!hex4(code, next)) return false;
        // The second half of a pair is read further down, together with its first half, so one met
        // here has no partner.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return lexer_fault(
                "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
        if (code >= 0xD800 && code <= 0xDBFF) {
            constexpr std::string_view kPair =
                "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
            int mark = 0;
            if (!next(mark)) return false;
            if (mark != '\\') return lexer_fault(kPair);
            if (!next(mark)) return false;
            if (mark != 'u') return lexer_fault(kPair);
            int low = 0;
            if (!hex4(low, next)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return lexer_fault(kPair);
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(code, out);
        return true;
    }

    template <class Next>
    bool hex4(int& code, Next& next) {
        code = 0;
        for (int i = 0; i < 4; ++i) {
            int c = 0;
            if (!next(c)) return false;
            const int digit = hex_value(c);
            if (digit < 0)
                return lexer_fault("invalid string: '\\u' must be followed by 4 hex digits");
            // For `00e9` the code goes 0, 0, 14, 14 * 16 + 9 = 233.
            code = code * 16 + digit;
        }
        return true;
    }

    // Expects a code up to 0x10FFFF that is no surrogate, which escape() has made sure of. 0xE9
    // becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
    static void append_utf8(int code, std::string& out) {
        const auto put = [&](int byte) { out.push_back(static_cast<char>(byte)); };
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xC0 | (code >> 6));
            put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            put(0xE0 | (code >> 12));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        } else {
            put(0xF0 | (code >> 18));
            put(0x80 | ((code >> 12) & 0x3F));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        }
    }

    // A sequence of two to four bytes whose first is `lead`, by the ranges of RFC 3629.
    template <class Next>
    bool utf8_sequence(int lead, std::string& out, Next& next) {
        constexpr std::string_view kIllFormed = "invalid string: ill-formed UTF-8 byte";
        Utf8Checker check;
        if (!check.add(static_cast<std::uint8_t>(lead))) return lexer_fault(kIllFormed);
        out.push_back(static_cast<char>(lead));
        // The checker tells when the sequence is whole. Bytes are appended as they come; if one is
        // refused, `out` keeps a broken sequence, but the false returned here stops the string
        // from reaching the handler.
        while (!check.complete()) {
            int c = 0;
            if (!next(c)) return false;
            // The end is tested before the cast, which would turn -1 into the byte 0xFF.
            if (c == kEnd || !check.add(static_cast<std::uint8_t>(c)))
                return lexer_fault(kIllFormed);
            out.push_back(static_cast<char>(c));
        }
        return true;
    }

    Reader& in_;
    JsonStreamEvents& events_;
    // Not lowered when a step fails, since nothing is parsed after that.
    std::size_t depth_ = 0;
    std::optional<Error> error_;
    std::size_t error_offset_ = 0;
};

}  // namespace
}  // namespace json_stream_parts

Result<void> json_scan_stream(JsonByteSource& source, JsonStreamEvents& events) {
    using namespace json_stream_parts;
    Reader reader(source);
    Parser parser(reader, events);
    // The order matters: a mark has to be refused before value() meets its bytes, and the rest is
    // looked at only behind a value that stood.
    const bool ok = parser.no_mark() && parser.value() && parser.rest();
    // The first fault in the text is the one given. A NUL byte the reader met ends the text
    // there, but the value before it may still be refused; one met just behind the value (as a
    // root number's end) is trailing.
    std::optional<Error>& fault = reader.fault();
    if (ok && !fault) return {};
    // In `5` followed by a NUL, the look past the digit meets the NUL, the number is still
    // reported, and rest() sees only the end. The NUL at offset 1 is then given as a trailing
    // character.
    if (ok) {
        return std::unexpected(json_detail::error_at("syntax error: trailing characters",
                                                     reader.position_of(reader.fault_offset())));
    }
    // Goes before the reader's fault: the handler may refuse a number whose end was found by
    // meeting a NUL, and the number comes first in the text.
    if (events.refusal) return std::unexpected(std::move(*events.refusal));
    // In `[1` followed by a NUL both offsets are 2, and the NUL is named rather than an unexpected
    // end. In `1e999` followed by one, the parser's fault at offset 0 lies before the NUL at 5 and
    // is kept.
    if (fault && (!parser.error() || parser.error_offset() >= reader.fault_offset()))
        return std::unexpected(std::move(*fault));
    if (parser.error()) return std::unexpected(std::move(*parser.error()));
    // Reached when a handler returned false without setting a refusal.
    return std::unexpected(json_detail::error_at("syntax error", reader.position_of(0)));
}

}  // namespace vorlen
