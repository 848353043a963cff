#include "util/json_stream.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_detail.hpp"

namespace vorlen {

// Its own namespace: the files of this layer compile in batches, beside json.cpp's helpers.
namespace json_stream_parts {
namespace {

using json_detail::error_at;
using json_detail::kMaxNesting;
using json_detail::syntax_error_text;

std::uint32_t clamp_u32(std::size_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

bool is_separator(std::uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == ',' ||
           byte == ':';
}

bool is_number_char(std::uint8_t byte) {
    return (byte >= '0' && byte <= '9') || byte == '-' || byte == '+' || byte == '.' ||
           byte == 'e' || byte == 'E';
}

// Takes the source's bytes for nlohmann's lexer one at a time and watches them go by: where the
// next token begins, how long the string or number under way has grown, and the faults that the
// lexer would not see (a NUL byte, which it takes for the end; a byte-order mark, which it skips)
// or would see only once a string or number is held whole. A fault ends the text at once.
class Cursor {
public:
    Cursor(JsonByteSource& source, JsonStreamEvents& events) : source_(source), events_(events) {}

    bool at_end() {
        if (!fetched_) fetch();
        return ended_;
    }
    char current() const { return static_cast<char>(byte_); }
    void advance() { fetched_ = false; }

    // Where the token that an event reports now began; the next one begins after it.
    JsonPosition take_start() {
        const std::size_t start = start_.value_or(fetched_count_);
        start_.reset();
        return position_of(start);
    }
    void forget_start() { start_.reset(); }

    JsonPosition position_of(std::size_t offset) const {
        if (offset < line_start_) return {clamp_u32(line_), 1};
        return {clamp_u32(line_), clamp_u32(offset - line_start_ + 1)};
    }
    std::optional<Error>& fault() { return fault_; }
    bool ended() const { return ended_; }
    std::size_t number_start() const { return number_at_; }

    // The last byte the lexer took, which it read only to see a root number end; the trailing
    // check looks at it again.
    void offer_last_again() { again_ = true; }

    // The next byte as it is, for the trailing check, with its offset; none at the end.
    std::optional<std::pair<std::uint8_t, std::size_t>> next_raw() {
        if (again_) {
            again_ = false;
            return std::pair{byte_, fetched_count_ - 1};
        }
        if (ended_) return std::nullopt;
        const std::optional<std::uint8_t> byte = source_.next_byte();
        if (!byte) {
            ended_ = true;
            return std::nullopt;
        }
        count_lines(*byte, fetched_count_);
        return std::pair{*byte, fetched_count_++};
    }

private:
    enum class State : std::uint8_t { Outside, InString, Escape };

    void count_lines(std::uint8_t byte, std::size_t offset) {
        if (byte == '\n') {
            ++line_;
            line_start_ = offset + 1;
        }
    }

    void fetch() {
        fetched_ = true;
        if (ended_) return;
        const std::optional<std::uint8_t> byte = source_.next_byte();
        if (!byte) {
            ended_ = true;
            return;
        }
        const std::size_t offset = fetched_count_++;
        count_lines(*byte, offset);
        byte_ = *byte;
        if (byte_ == 0) return stop(error_at("syntax error: unexpected NUL byte", position_of(offset)));
        if (offset < 3) {
            constexpr std::uint8_t kMark[] = {0xEF, 0xBB, 0xBF};
            mark_ = mark_ && byte_ == kMark[offset];
            if (mark_ && offset == 2)
                return stop(error_at("syntax error: unexpected byte-order mark", position_of(0)));
        }
        watch(offset);
    }

    void stop(Error error) {
        fault_ = std::move(error);
        ended_ = true;
    }

    void watch(std::size_t offset) {
        switch (state_) {
            case State::Outside:
                if (!start_ && !is_separator(byte_)) start_ = offset;
                if (byte_ == '"') {
                    state_ = State::InString;
                    string_bytes_ = 0;
                    string_limit_ = events_.string_limit();
                    string_at_ = offset;
                    number_run_ = 0;
                    return;
                }
                if (!is_number_char(byte_)) {
                    number_run_ = 0;
                    return;
                }
                if (number_run_ == 0) number_at_ = offset;
                if (++number_run_ > kJsonNumberLimit) {
                    return stop(error_at(
                        fmt::format("number too long: more than {} characters", kJsonNumberLimit),
                        position_of(number_at_)));
                }
                return;
            case State::InString:
                if (byte_ == '"') {
                    state_ = State::Outside;
                    return;
                }
                if (byte_ == '\\') state_ = State::Escape;
                break;
            case State::Escape:
                state_ = State::InString;
                break;
        }
        if (++string_bytes_ > string_limit_) {
            stop(error_at(fmt::format("string too long: more than {} bytes", string_limit_),
                          position_of(string_at_)));
        }
    }

    JsonByteSource& source_;
    JsonStreamEvents& events_;
    std::uint8_t byte_ = 0;
    bool fetched_ = false;
    bool ended_ = false;
    bool again_ = false;
    bool mark_ = true;
    std::size_t fetched_count_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::optional<std::size_t> start_;
    State state_ = State::Outside;
    std::size_t string_bytes_ = 0;
    std::size_t string_limit_ = 0;
    std::size_t string_at_ = 0;
    std::size_t number_run_ = 0;
    std::size_t number_at_ = 0;
    std::optional<Error> fault_;
};

// What nlohmann's lexer reads through: every comparison with the end asks the cursor, which
// fetches the next byte when it has none.
class CursorIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    CursorIterator() = default;
    explicit CursorIterator(Cursor* cursor) : cursor_(cursor) {}

    char operator*() const { return cursor_->current(); }
    CursorIterator& operator++() {
        cursor_->advance();
        return *this;
    }
    CursorIterator operator++(int) {
        CursorIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CursorIterator& other) const { return is_end() == other.is_end(); }

private:
    bool is_end() const { return cursor_ == nullptr || cursor_->at_end(); }
    Cursor* cursor_ = nullptr;
};

// nlohmann's SAX calls as JsonEvents, each value and key stamped with where it began, nesting
// held to its limit and syntax faults worded as json_scan words them.
class StreamAdapter {
public:
    StreamAdapter(Cursor& cursor, JsonEvents& events) : cursor_(cursor), events_(events) {}

    bool null() { return events_.null(cursor_.take_start()); }
    bool boolean(bool value) { return events_.boolean(value, cursor_.take_start()); }
    bool number_unsigned(std::uint64_t value) {
        return events_.number_unsigned(value, stamp_number());
    }
    // Arrives only for a number with a minus sign, so a zero here was written "-0".
    bool number_integer(std::int64_t value) {
        const JsonPosition at = stamp_number();
        std::string raw = value == 0 ? std::string("-0") : fmt::format("{}", value);
        return events_.number_raw(JsonValue::NumberKind::Negative, raw, at);
    }
    bool number_float(double, const std::string& raw) {
        const JsonPosition at = stamp_number();
        std::string copy = raw;
        return events_.number_raw(JsonValue::NumberKind::Other, copy, at);
    }
    bool string(std::string& text) { return events_.string(text, cursor_.take_start()); }
    bool binary(nlohmann::json::binary_t&) { return false; }  // JSON text never has these
    bool start_object(std::size_t) {
        const JsonPosition at = cursor_.take_start();
        return deeper(at) && events_.start_object(at);
    }
    bool start_array(std::size_t) {
        const JsonPosition at = cursor_.take_start();
        return deeper(at) && events_.start_array(at);
    }
    bool key(std::string& text) { return events_.key(text, cursor_.take_start()); }
    bool end_object() {
        cursor_.forget_start();
        --depth_;
        return events_.end_object();
    }
    bool end_array() {
        cursor_.forget_start();
        --depth_;
        return events_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        // The lexer's count includes the byte it failed on (or the end it met).
        std::size_t offset = position > 0 ? position - 1 : 0;
        // A number too large for nlohmann is reported behind it; point at its first byte instead.
        if (ex.id == 406) offset = cursor_.number_start();
        error_ = error_at(syntax_error_text(ex), cursor_.position_of(offset));
        return false;
    }

    std::optional<Error>& error() { return error_; }
    bool root_number_read_ahead() const { return root_number_read_ahead_; }

private:
    bool deeper(JsonPosition at) {
        if (depth_ >= kMaxNesting) {
            error_ =
                Error(fmt::format("syntax error: nested deeper than {} levels at line {} column {}",
                                  kMaxNesting, at.line, at.column));
            return false;
        }
        ++depth_;
        return true;
    }

    // The lexer reads one byte past a number to see where it ends, unless the text ended there.
    JsonPosition stamp_number() {
        if (depth_ == 0) root_number_read_ahead_ = !cursor_.ended();
        return cursor_.take_start();
    }

    Cursor& cursor_;
    JsonEvents& events_;
    std::size_t depth_ = 0;
    bool root_number_read_ahead_ = false;
    std::optional<Error> error_;
};

}  // namespace
}  // namespace json_stream_parts

Result<void> json_scan_stream(JsonByteSource& source, JsonStreamEvents& events) {
    using namespace json_stream_parts;
    Cursor cursor(source, events);
    StreamAdapter adapter(cursor, events);
    const bool ok = nlohmann::json::sax_parse(CursorIterator(&cursor), CursorIterator(), &adapter,
                                              nlohmann::json::input_format_t::json, false);
    // The cursor's own faults come first: they ended the text the lexer then failed on.
    if (cursor.fault()) return std::unexpected(std::move(*cursor.fault()));
    if (!ok) {
        if (events.refusal) return std::unexpected(std::move(*events.refusal));
        if (adapter.error()) return std::unexpected(std::move(*adapter.error()));
        return std::unexpected(json_detail::error_at("syntax error", cursor.position_of(0)));
    }
    if (adapter.root_number_read_ahead()) cursor.offer_last_again();
    while (const auto next = cursor.next_raw()) {
        const auto [byte, offset] = *next;
        if (byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n') continue;
        return std::unexpected(json_detail::error_at("syntax error: trailing characters",
                                                     cursor.position_of(offset)));
    }
    return {};
}

}  // namespace vorlen
