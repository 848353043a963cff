/*
 * Reads JSON text into JsonValue trees or a stream of events, and writes trees back as compact
 * text. For reading, json_scan cuts the input at the first NUL byte and runs nlohmann's SAX parser
 * over it; a SaxAdapter stamps values and keys with their start and hands them to a JsonEvents
 * handler. JsonBuilder is the handler behind json_parse and json_parse_value. The adapter and the
 * iterators share one read pointer, from which token positions and the end of the value are
 * derived. Writing walks the tree with an explicit stack and sends strings through one escaper.
 */
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_detail.hpp"

namespace vorlen {

namespace json_detail {

Error error_at(std::string_view message, JsonPosition where) {
    return Error(fmt::format("{} at line {} column {}", message, where.line, where.column));
}

// Our own short text for nlohmann's parse errors, which come as
// "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while parsing
// value - unexpected '}'; expected '[', '{', or a literal".
std::string syntax_error_text(const nlohmann::detail::exception& ex) {
    // Id 406 is nlohmann's number overflow; its message has no "syntax error" part to cut from, so
    // it is worded here.
    if (ex.id == 406) return "syntax error: number out of range";
    const std::string_view what = ex.what();
    // The reason stands behind the first " - " after "syntax error"; searching from there passes
    // over the position prefix. The message quoted above becomes "syntax error: unexpected '}'".
    const auto syntax = what.find("syntax error");
    const auto dash = syntax == std::string_view::npos ? syntax : what.find(" - ", syntax);
    if (dash == std::string_view::npos) return "syntax error";
    std::string_view detail = what.substr(dash + 3);
    // A lexer error quotes the bytes it read last. That tail is dropped along with anything behind
    // it, such as an expectation.
    if (const auto last = detail.find("; last read: "); last != std::string_view::npos) {
        detail = detail.substr(0, last);
    } else {
        // A complete value was followed by another token, as in "1 2", so the text names the
        // surplus and not the token found.
        if (detail.ends_with("; expected end of input")) return "syntax error: trailing characters";
        if (const auto semi = detail.find("; expected "); semi != std::string_view::npos) {
            detail = detail.substr(0, semi);
        }
    }
    return fmt::format("syntax error: {}", detail);
}

}  // namespace json_detail

namespace {

using json_detail::error_at;
using json_detail::kMaxNesting;
using json_detail::syntax_error_text;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `wanted` carries its own article: "an array" gives "json value is not an array".
[[noreturn]] void wrong_kind(const char* wanted) {
    throw std::logic_error(fmt::format("json value is not {}", wanted));
}

// Saturates at 4294967295, so a position in a huge text sticks at the maximum and does not wrap
// round to a small, misleading number.
std::uint32_t clamp_u32(std::size_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Line and column of the byte at `offset` (or of the end of the text), both 1-based.
JsonPosition line_column_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {clamp_u32(line), clamp_u32(offset - line_start + 1)};
}

// A raw NUL byte is never part of JSON text, also not inside a string; nlohmann's lexer would
// take it for the end of the input.
Error nul_error(std::string_view text, std::size_t offset) {
    return error_at("syntax error: unexpected NUL byte", line_column_of(text, offset));
}

// The length of the JSON number at the start of `text` (the text is known to hold one).
std::size_t number_length(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    };
    if (i < text.size() && text[i] == '-') ++i;
    // JSON allows no digit after a leading zero, so "01" measures 1 and the '1' is left to
    // whatever follows. "-0.5e+3," measures 7.
    if (i < text.size() && text[i] == '0')
        ++i;
    else
        digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        digits();
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        digits();
    }
    return i;
}

// Hands bytes to nlohmann's lexer one at a time and publishes how far it has read, so that the
// builder can tell where each value began.
class TrackedIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedIterator() = default;
    // `shared` must outlive this iterator and its copies, since all of them publish through the
    // same pointer.
    TrackedIterator(const char* at, const char** shared) : at_(at), shared_(shared) {}

    reference operator*() const { return *at_; }
    // Publishes the address behind the byte just consumed, so `*shared_` points one past the last
    // byte the lexer has taken.
    TrackedIterator& operator++() {
        *shared_ = ++at_;
        return *this;
    }
    TrackedIterator operator++(int) {
        TrackedIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedIterator& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    const char** shared_ = nullptr;
};

}  // namespace

// ---- JsonValue ----

JsonValue::JsonValue(JsonValue&& other) noexcept : unsigned_(0) { take(other); }

// Assigning a value to itself changes nothing; any other source is left null.
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this value; take it out before letting go of the old content.
        JsonValue incoming(std::move(other));
        release();
        take(incoming);
    }
    return *this;
}

JsonValue::~JsonValue() { release(); }

// Expects this value to own nothing, since the old payload is overwritten and not freed. The
// source becomes null, so exactly one value owns the heap storage afterwards; it keeps its line
// and column.
void JsonValue::take(JsonValue& other) noexcept {
    kind_ = other.kind_;
    number_kind_ = other.number_kind_;
    line_ = other.line_;
    column_ = other.column_;
    // Every member of the payload is a plain scalar or pointer: copy whichever is in use.
    static_assert(sizeof(unsigned_) >= sizeof(text_));
    std::memcpy(static_cast<void*>(&unsigned_), static_cast<const void*>(&other.unsigned_),
                sizeof(unsigned_));
    other.kind_ = Kind::Null;
    other.unsigned_ = 0;
}

// Moves every child that still holds children into `pending`, then frees this value's own
// storage, so that no destructor below it has anything left to recurse into.
void JsonValue::move_out_containers(std::vector<JsonValue>& pending) noexcept {
    // Leaves and empty containers stay behind and die with the vector. For [[1],2,[]] only [1]
    // goes to `pending`.
    auto keep = [&](JsonValue& child) {
        if ((child.kind_ == Kind::Array && !child.items_->empty()) ||
            (child.kind_ == Kind::Object && !child.members_->empty())) {
            pending.push_back(std::move(child));
        }
    };
    if (kind_ == Kind::Array) {
        for (JsonValue& item : *items_) keep(item);
        delete items_;
    } else if (kind_ == Kind::Object) {
        for (JsonMember& member : *members_) keep(member.value);
        delete members_;
    }
    kind_ = Kind::Null;
    unsigned_ = 0;
}

void JsonValue::release() noexcept {
    switch (kind_) {
        case Kind::Null:
        case Kind::Boolean:
            break;
        case Kind::Number:
            // Unsigned numbers sit in the union itself; Negative and Other own a heap string.
            if (number_kind_ != NumberKind::Unsigned) delete text_;
            break;
        case Kind::String:
            delete text_;
            break;
        case Kind::Array:
        case Kind::Object: {
            // Works through the tree with a list on the heap in place of recursion, so deep
            // nesting cannot exhaust the call stack. Each round empties one container and queues
            // its non-empty child containers; `next` is already null when its destructor runs.
            std::vector<JsonValue> pending;
            move_out_containers(pending);
            while (!pending.empty()) {
                JsonValue next = std::move(pending.back());
                pending.pop_back();
                next.move_out_containers(pending);
            }
            break;
        }
    }
    kind_ = Kind::Null;
    unsigned_ = 0;
}

JsonValue JsonValue::boolean(bool value) {
    JsonValue v;
    v.kind_ = Kind::Boolean;
    v.boolean_ = value;
    return v;
}

JsonValue JsonValue::number(std::uint64_t value) {
    JsonValue v;
    v.kind_ = Kind::Number;
    v.number_kind_ = NumberKind::Unsigned;
    v.unsigned_ = value;
    return v;
}

JsonValue JsonValue::signed_number(std::int64_t value) {
    // Non-negative values become Unsigned, so as_u64 works on them and a number has one
    // representation whichever factory built it.
    if (value >= 0) return number(static_cast<std::uint64_t>(value));
    JsonValue v;
    // The allocation comes before the kind is set, here and in the factories below. If it throws,
    // `v` is still null and its destructor does not try to delete an unset pointer.
    v.text_ = new std::string(fmt::format("{}", value));
    v.kind_ = Kind::Number;
    v.number_kind_ = NumberKind::Negative;
    return v;
}

JsonValue JsonValue::raw_number(NumberKind kind, std::string text) {
    JsonValue v;
    v.text_ = new std::string(std::move(text));
    v.kind_ = Kind::Number;
    // Unsigned would promise a payload in `unsigned_`, while this value holds a pointer; as_u64
    // would return the address as a number and release would not free the string.
    v.number_kind_ = kind == NumberKind::Unsigned ? NumberKind::Other : kind;
    return v;
}

JsonValue JsonValue::string(std::string text) {
    JsonValue v;
    v.text_ = new std::string(std::move(text));
    v.kind_ = Kind::String;
    return v;
}

JsonValue JsonValue::array() {
    JsonValue v;
    v.items_ = new std::vector<JsonValue>();
    v.kind_ = Kind::Array;
    return v;
}

JsonValue JsonValue::object() {
    JsonValue v;
    v.members_ = new std::vector<JsonMember>();
    v.kind_ = Kind::Object;
    return v;
}

bool JsonValue::as_bool() const {
    if (kind_ != Kind::Boolean) wrong_kind("a boolean");
    return boolean_;
}

std::uint64_t JsonValue::as_u64() const {
    // Numbers kept as text are refused even when their value is whole: 1.0 and 1e3 throw here.
    if (kind_ != Kind::Number || number_kind_ != NumberKind::Unsigned) {
        wrong_kind("an unsigned integer");
    }
    return unsigned_;
}

std::string JsonValue::number_text() const {
    if (kind_ != Kind::Number) wrong_kind("a number");
    // Formatting gives back the original digits, because JSON permits no leading zeros or plus
    // sign.
    if (number_kind_ == NumberKind::Unsigned) return fmt::format("{}", unsigned_);
    return *text_;
}

const std::string& JsonValue::as_string() const {
    if (kind_ != Kind::String) wrong_kind("a string");
    return *text_;
}

// The span looks into this value's vector; a later push_back may reallocate and leave it dangling.
// The same holds for members and add_member, and for pointers from find.
std::span<const JsonValue> JsonValue::items() const {
    if (kind_ != Kind::Array) wrong_kind("an array");
    return *items_;
}

std::span<const JsonMember> JsonValue::members() const {
    if (kind_ != Kind::Object) wrong_kind("an object");
    return *members_;
}

void JsonValue::push_back(JsonValue item) {
    if (kind_ != Kind::Array) wrong_kind("an array");
    items_->push_back(std::move(item));
}

void JsonValue::add_member(std::string key, JsonValue value) {
    // Position 0, 0 marks a key that was not read from a text.
    add_member(std::move(key), JsonPosition{0, 0}, std::move(value));
}

void JsonValue::add_member(std::string key, JsonPosition key_at, JsonValue value) {
    if (kind_ != Kind::Object) wrong_kind("an object");
    // Appends without looking for an equal key, so duplicates survive in the order they were
    // added.
    members_->push_back(JsonMember{std::move(key), key_at.line, key_at.column, std::move(value)});
}

// Linear search. For {"a":1,"a":2} it gives the value 1, while count gives 2. A member whose value
// is JSON null yields a pointer to that value, which tells it apart from a missing member.
const JsonValue* JsonValue::find(std::string_view key) const {
    if (kind_ != Kind::Object) return nullptr;
    for (const JsonMember& member : *members_) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

std::size_t JsonValue::count(std::string_view key) const {
    if (kind_ != Kind::Object) return 0;
    return static_cast<std::size_t>(std::count_if(
        members_->begin(), members_->end(), [&](const JsonMember& m) { return m.key == key; }));
}

// ---- Parser ----

namespace {

// Turns nlohmann's SAX calls into JsonEvents: stamps each value and key with where it began,
// enforces the nesting limit and words syntax errors our way. Besides the events it keeps the
// line count up to the start of the latest token, walking each byte once.
class SaxAdapter {
public:
    // `start` is where parsing begins and `nul` the offset of the first NUL from there, or npos.
    // Line counting begins at the head of `text` and not at `start`, so positions hold for the
    // whole text. `read_` and `resume_` are initialised from `base_`, which therefore has to stay
    // declared before them.
    SaxAdapter(std::string_view text, std::size_t start, std::size_t nul, JsonEvents& events)
        : text_(text),
          nul_(nul),
          base_(text.data() + start),
          read_(base_),
          resume_(base_),
          counted_(text.data()),
          line_start_(text.data()),
          events_(events) {}

    // Hands out the address of a member, so the adapter must stay in place while iterators use it.
    const char** read_position() { return &read_; }
    const char* base() const { return base_; }
    // Stays null unless the whole value is a number outside any container.
    const char* root_number_start() const { return root_number_start_; }
    std::optional<Error>& error() { return error_; }

    bool null() { return events_.null(stamp()); }
    bool boolean(bool value) { return events_.boolean(value, stamp()); }
    bool number_unsigned(std::uint64_t value) {
        const JsonPosition at = stamp_number();
        return events_.number_unsigned(value, at);
    }
    // Arrives only for a number with a minus sign, so a zero here was written "-0".
    bool number_integer(std::int64_t value) {
        const JsonPosition at = stamp_number();
        // The lexer passes just the value, so the text is rebuilt. That is exact because JSON
        // integers have one spelling; zero is the exception, as formatting would lose its sign.
        std::string raw = value == 0 ? std::string("-0") : fmt::format("{}", value);
        return events_.number_raw(JsonValue::NumberKind::Negative, raw, at);
    }
    // Besides fractions and exponents, integers that fit no 64-bit type arrive here, for example
    // 18446744073709551616. The double is ignored because it may have been rounded; the raw text
    // is copied since handlers take a string they may move from.
    bool number_float(double, const std::string& raw) {
        const JsonPosition at = stamp_number();
        std::string copy = raw;
        return events_.number_raw(JsonValue::NumberKind::Other, copy, at);
    }
    bool string(std::string& text) { return events_.string(text, stamp()); }
    bool binary(nlohmann::json::binary_t&) { return false; }  // JSON text never has these
    bool start_object(std::size_t) {
        const JsonPosition at = stamp();
        // The depth check comes first, so a container beyond the limit never reaches the handler.
        return deeper(at) && events_.start_object(at);
    }
    bool start_array(std::size_t) {
        const JsonPosition at = stamp();
        return deeper(at) && events_.start_array(at);
    }
    bool key(std::string& text) { return events_.key(text, stamp()); }
    bool end_object() {
        // Closing brackets are not stamped, and stamp does not skip them. Moving `resume_` past
        // the bracket here lets the next token's search begin behind it.
        resume_ = read_;
        --depth_;
        return events_.end_object();
    }
    bool end_array() {
        resume_ = read_;
        --depth_;
        return events_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        // `position` counts the bytes read from `base_`, including the offending one, hence the
        // minus one. In "[1,}" the brace is the fourth byte: offset 3, reported as column 4. The
        // line and column inside nlohmann's own message are not used, as they count from where
        // parsing began.
        std::size_t offset =
            static_cast<std::size_t>(base_ - text_.data()) + (position > 0 ? position - 1 : 0);
        // The lexer was given the text up to the first NUL byte; a fault at that end is the NUL.
        if (ex.id != 406 && offset >= nul_) {
            error_ = nul_error(text_, nul_);
            return false;
        }
        // A number too large for nlohmann is reported behind it; point at its first byte instead.
        if (ex.id == 406) {
            // Steps to just behind the number, then walks back over bytes a number can contain.
            // For "[1e999]" offset 5 becomes 6 and the walk stops at 1, giving column 2.
            offset = std::min(offset + 1, text_.size());
            while (offset > 0 && std::string_view("0123456789+-.eE").find(text_[offset - 1]) !=
                                     std::string_view::npos) {
                --offset;
            }
        }
        error_ = error_at(syntax_error_text(ex), line_column_of(text_, offset));
        return false;
    }

private:
    bool deeper(JsonPosition at) {
        // `depth_` counts the containers already open, so exactly kMaxNesting of them are accepted
        // and the next one is refused. The end handlers take the count down again.
        if (depth_ >= kMaxNesting) {
            error_ =
                Error(fmt::format("syntax error: nested deeper than {} levels at line {} column {}",
                                  kMaxNesting, at.line, at.column));
            return false;
        }
        ++depth_;
        return true;
    }

    JsonPosition stamp_number() {
        // stamp must run first, as it sets `last_start_`. At depth 0 the number is the entire
        // value, and json_scan needs its start to find its end.
        const JsonPosition at = stamp();
        if (depth_ == 0) root_number_start_ = last_start_;
        return at;
    }

    // Where the token just reported began. Between two tokens that report events there can be
    // only whitespace, commas and colons. The lexer may have read one byte beyond a number, which
    // is always such a separator or a closing bracket, so `resume_` never passes a start.
    JsonPosition stamp() {
        const char* start = resume_;
        while (start < read_ && (*start == ' ' || *start == '\t' || *start == '\n' ||
                                 *start == '\r' || *start == ',' || *start == ':')) {
            ++start;
        }
        // Counts the newlines between the previous token's start and this one. `counted_` moves
        // only forward, which keeps the total cost linear in the text.
        while (const void* nl =
                   std::memchr(counted_, '\n', static_cast<std::size_t>(start - counted_))) {
            ++line_;
            line_start_ = static_cast<const char*>(nl) + 1;
            counted_ = line_start_;
        }
        counted_ = start;
        resume_ = read_;
        last_start_ = start;
        return {clamp_u32(line_), clamp_u32(static_cast<std::size_t>(start - line_start_) + 1)};
    }

    std::string_view text_;
    std::size_t nul_;
    const char* base_;
    // Written by the TrackedIterators, not by this class: one past the last byte the lexer took.
    const char* read_;
    // Where the search for the next token's start begins.
    const char* resume_;
    // Newlines before this point are already in `line_`.
    const char* counted_;
    const char* line_start_;
    const char* last_start_ = nullptr;
    const char* root_number_start_ = nullptr;
    std::size_t line_ = 1;
    std::size_t depth_ = 0;
    JsonEvents& events_;
    std::optional<Error> error_;
};

}  // namespace

Result<void> json_scan(std::string_view text, std::size_t& pos, bool whole, JsonEvents& events) {
    // A `pos` beyond the end is treated as the end, which the parser then reports as missing
    // input.
    const std::size_t from = std::min(pos, text.size());
    // nlohmann's lexer skips a leading byte-order mark silently, so it has to be caught before
    // parsing.
    if (text.substr(from).starts_with(kByteOrderMark)) {
        return std::unexpected(
            error_at("syntax error: unexpected byte-order mark", line_column_of(text, from)));
    }
    // The parser is given the text only up to this byte, so that a NUL can be told apart from the
    // real end and reported as a fault.
    const std::size_t nul = text.find('\0', from);
    SaxAdapter adapter(text, from, nul, events);
    const char* end = text.data() + (nul == std::string_view::npos ? text.size() : nul);
    const bool ok =
        nlohmann::json::sax_parse(TrackedIterator(adapter.base(), adapter.read_position()),
                                  TrackedIterator(end, adapter.read_position()), &adapter,
                                  nlohmann::json::input_format_t::json, whole);
    if (!ok) {
        // The handler's own reason takes precedence, then the adapter's error. The rest covers a
        // handler that returned false without setting `refusal`; that is reported at the point
        // read so far.
        if (events.refusal) return std::unexpected(std::move(*events.refusal));
        if (adapter.error()) return std::unexpected(std::move(*adapter.error()));
        const auto offset = static_cast<std::size_t>(*adapter.read_position() - text.data());
        if (offset >= nul) return std::unexpected(nul_error(text, nul));
        return std::unexpected(error_at("syntax error", line_column_of(text, offset)));
    }
    // The parser saw the NUL as a clean end, so "1\0" would pass as a whole document without this.
    // When only one value is wanted, bytes behind it do not matter.
    if (whole && nul != std::string_view::npos) return std::unexpected(nul_error(text, nul));
    const char* behind = *adapter.read_position();
    // The lexer reads one byte past a number to see where it ends.
    if (const char* start = adapter.root_number_start()) {
        behind =
            start + number_length(std::string_view(start, static_cast<std::size_t>(end - start)));
    }
    // Set on success only; every error return above leaves the caller's `pos` as it was.
    pos = whole ? text.size() : static_cast<std::size_t>(behind - text.data());
    return {};
}

// Builds the document. The values of the open containers wait in one scratch list per kind; a
// container gets its own storage, allocated once at its exact size, when it closes.
class JsonBuilder final : public JsonEvents {
public:
    JsonValue& root() { return root_; }

    bool null(JsonPosition at) override { return place(JsonValue(), at); }
    bool boolean(bool value, JsonPosition at) override {
        return place(JsonValue::boolean(value), at);
    }
    bool number_unsigned(std::uint64_t value, JsonPosition at) override {
        return place(JsonValue::number(value), at);
    }
    bool number_raw(JsonValue::NumberKind kind, std::string& raw, JsonPosition at) override {
        // Strings and textual numbers own their text through the same pointer, so a string value
        // can be relabelled. `kind` must not be Unsigned, or release would not free the text; the
        // adapter passes Negative and Other.
        JsonValue v = JsonValue::string(std::move(raw));
        v.kind_ = JsonValue::Kind::Number;
        v.number_kind_ = kind;
        return place(std::move(v), at);
    }
    bool string(std::string& text, JsonPosition at) override {
        return place(JsonValue::string(std::move(text)), at);
    }
    bool start_object(JsonPosition at) override { return open(false, at); }
    bool start_array(JsonPosition at) override { return open(true, at); }
    bool key(std::string& text, JsonPosition at) override {
        // Held until the member's value arrives, since a member is stored complete with key and
        // value.
        key_ = std::move(text);
        key_at_ = at;
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

private:
    struct Open {
        bool is_array;
        std::size_t first;  // where its values begin in the scratch list
        JsonPosition at;
        std::string key;  // the member name it is the value of, in an object
        JsonPosition key_at;
    };

    bool place(JsonValue value, JsonPosition at) {
        // Set before the moves below, which carry the position along with the value.
        value.line_ = at.line;
        value.column_ = at.column;
        // With no container open, this is the document itself.
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (open_.back().is_array) {
            items_.push_back(std::move(value));
        } else {
            members_.push_back(
                JsonMember{std::move(key_), key_at_.line, key_at_.column, std::move(value)});
        }
        return true;
    }

    bool open(bool is_array, JsonPosition at) {
        // Records where this container's values will start in the shared list and puts its own
        // member key aside, because keys inside it overwrite `key_`. For an array element the
        // saved key has no meaning and is not used.
        open_.push_back(Open{is_array, is_array ? items_.size() : members_.size(), at,
                             std::move(key_), key_at_});
        return true;
    }

    bool close() {
        Open done = std::move(open_.back());
        open_.pop_back();
        JsonValue container;
        if (done.is_array) {
            container = JsonValue::array();
            // Everything from `first` to the end belongs to this container, as inner ones have
            // already collapsed into single values. In [1,[2,3],4] the inner array starts at index
            // 1: the list goes from 1,2,3 to 1, then to 1,[2,3].
            const auto first = items_.begin() + static_cast<std::ptrdiff_t>(done.first);
            container.items_->assign(std::make_move_iterator(first),
                                     std::make_move_iterator(items_.end()));
            // Removes the moved-out shells. The list keeps its capacity, so later containers can
            // reuse it.
            items_.erase(first, items_.end());
        } else {
            container = JsonValue::object();
            const auto first = members_.begin() + static_cast<std::ptrdiff_t>(done.first);
            container.members_->assign(std::make_move_iterator(first),
                                       std::make_move_iterator(members_.end()));
            members_.erase(first, members_.end());
        }
        // Brings back the key put aside by open, so that place can file the finished container
        // under it. In {"a":{"b":1}} `key_` last held "b" and must be "a" again.
        key_ = std::move(done.key);
        key_at_ = done.key_at;
        return place(std::move(container), done.at);
    }

    std::string key_;
    JsonPosition key_at_{0, 0};
    std::vector<Open> open_;
    std::vector<JsonValue> items_;
    std::vector<JsonMember> members_;
    JsonValue root_;
};

namespace {

// On failure the partly built values go down with the builder, and the caller gets only the error.
Result<JsonValue> parse_from(std::string_view text, std::size_t& pos, bool whole) {
    JsonBuilder builder;
    auto scanned = json_scan(text, pos, whole, builder);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return std::move(builder.root());
}

// The one string escaper of the project: '"' and '\\' behind a backslash, control characters as
// the escapes asked for, every other byte as it is. Plain runs go to the sink whole.
template <class Sink>
void escape_into(std::string_view text, JsonControlEscapes escapes, Sink& sink) {
    static constexpr char kHex[] = "0123456789abcdef";
    sink.put('"');
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As unsigned, UTF-8 bytes from 0x80 up compare above 0x20; a signed char would make them
        // negative and have them escaped as control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '"' && c != '\\' && c >= 0x20) continue;
        // Flushes the plain run before the special byte. For a"b the sink gets a, then \" and,
        // after the loop, b.
        sink.put(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        char short_form = 0;
        if (escapes == JsonControlEscapes::Short) {
            switch (c) {
                case 0x08: short_form = 'b'; break;
                case 0x0c: short_form = 'f'; break;
                case 0x0a: short_form = 'n'; break;
                case 0x0d: short_form = 'r'; break;
                case 0x09: short_form = 't'; break;
                default: break;
            }
        }
        // Quote and backslash take the two-character form in both modes.
        if (c == '"' || c == '\\') short_form = static_cast<char>(c);
        if (short_form != 0) {
            const char escape[2] = {'\\', short_form};
            sink.put(std::string_view(escape, 2));
        } else {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
            sink.put(std::string_view(escape, 6));
        }
    }
    sink.put(text.substr(plain_from));
    sink.put('"');
}

struct AppendSink {
    std::string& out;
    void put(char c) { out.push_back(c); }
    void put(std::string_view piece) { out.append(piece); }
};

// Runs through the same escaper as the writing sinks, so its count matches what they write: a"b
// gives 6, with both outer quotes and the backslash.
struct CountSink {
    std::size_t size = 0;
    void put(char) { ++size; }
    void put(std::string_view piece) { size += piece.size(); }
};

// Checks no bounds; the caller provides room for as many bytes as CountSink reports for the same
// text and escapes.
struct PlaceSink {
    char* at;
    void put(char c) { *at++ = c; }
    void put(std::string_view piece) {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (piece.empty()) return;
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
    }
};

void write_escaped(std::string_view text, std::string& out) {
    AppendSink sink{out};
    escape_into(text, JsonControlEscapes::Unicode, sink);
}

void write_u64(std::uint64_t value, std::string& out) {
    // The largest value, 18446744073709551615, has exactly 20 digits, so the conversion cannot run
    // out of room. No terminator is written; the end pointer bounds the append.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Writes a value that holds no children, or the opening bracket of one that does.
void write_head(const JsonValue& value, std::string& out) {
    switch (value.kind()) {
        case JsonValue::Kind::Null:
            out.append("null");
            break;
        case JsonValue::Kind::Boolean:
            out.append(value.as_bool() ? "true" : "false");
            break;
        case JsonValue::Kind::Number:
            if (value.number_kind() == JsonValue::NumberKind::Unsigned) {
                write_u64(value.as_u64(), out);
            } else {
                // Raw text goes out unchanged, so 1.0 stays 1.0 and -0 keeps its sign.
                out.append(value.number_text());
            }
            break;
        case JsonValue::Kind::String:
            write_escaped(value.as_string(), out);
            break;
        case JsonValue::Kind::Array:
            out.push_back('[');
            break;
        case JsonValue::Kind::Object:
            out.push_back('{');
            break;
    }
}

}  // namespace

Result<JsonValue> json_parse(std::string_view text) {
    std::size_t pos = 0;
    return parse_from(text, pos, true);
}

Result<JsonValue> json_parse_value(std::string_view text, std::size_t& pos) {
    return parse_from(text, pos, false);
}

// ---- Writer ----

void json_write_string(std::string_view text, std::string& out) { write_escaped(text, out); }

void json_write_string(std::string_view text, JsonControlEscapes escapes, std::string& out) {
    AppendSink sink{out};
    escape_into(text, escapes, sink);
}

std::size_t json_quoted_size(std::string_view text, JsonControlEscapes escapes) {
    CountSink sink;
    escape_into(text, escapes, sink);
    return sink.size;
}

char* json_write_quoted(std::string_view text, JsonControlEscapes escapes, char* out) {
    PlaceSink sink{out};
    escape_into(text, escapes, sink);
    return sink.at;
}

// Appends to `out` without clearing it. Nesting costs heap space in `open`, not call stack, so
// values built by hand beyond the parser's limit can be written too.
void json_write(const JsonValue& value, std::string& out) {
    struct Frame {
        const JsonValue* container;
        std::size_t next;
    };
    std::vector<Frame> open;
    auto enter = [&](const JsonValue& v) {
        write_head(v, out);
        if (v.kind() == JsonValue::Kind::Array || v.kind() == JsonValue::Kind::Object) {
            open.push_back({&v, 0});
        }
    };
    enter(value);
    while (!open.empty()) {
        const JsonValue& container = *open.back().container;
        // The index is advanced before enter runs, because enter may push a frame and move the
        // others. `container` refers to the value, not to its frame, and stays valid.
        const std::size_t index = open.back().next++;
        if (container.kind() == JsonValue::Kind::Array) {
            const auto items = container.items();
            // Also reached at once for an empty container, which gives [] or {}. For [1,[2]] the
            // outer frame waits at index 2 while the inner one writes 2 and its bracket, then
            // closes itself.
            if (index == items.size()) {
                out.push_back(']');
                open.pop_back();
                continue;
            }
            if (index > 0) out.push_back(',');
            enter(items[index]);
        } else {
            const auto members = container.members();
            if (index == members.size()) {
                out.push_back('}');
                open.pop_back();
                continue;
            }
            if (index > 0) out.push_back(',');
            write_escaped(members[index].key, out);
            out.push_back(':');
            enter(members[index].value);
        }
    }
}

std::string_view json_type_name(const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::Null:
            return "null";
        case JsonValue::Kind::Boolean:
            return "boolean";
        case JsonValue::Kind::Number:
            // Goes by the written form, not the value: -0 is an integer, while 1.0 and 1e2 are
            // numbers.
            return value.number_kind() == JsonValue::NumberKind::Other ? "number" : "integer";
        case JsonValue::Kind::String:
            return "string";
        case JsonValue::Kind::Array:
            return "array";
        case JsonValue::Kind::Object:
            return "object";
    }
    // Reached only if the kind holds none of the listed enumerators.
    return "value";
}

Error json_error_at(const JsonValue& value, std::string_view message) {
    return error_at(message, {value.line(), value.column()});
}

Error json_error_at(JsonPosition at, std::string_view message) { return error_at(message, at); }

}  // namespace vorlen
