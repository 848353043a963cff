// The project's one JSON document type, its parser and its compact writer.
//
// A document keeps what the consensus readers must see: every member of every object in document
// order with duplicates kept, unsigned integers exact over the whole 64-bit range, and the raw text
// of every other number. Each value remembers the line and column where it began, so that errors
// found after parsing can still point into the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vorlen {

struct JsonMember;

// Where a token began in a text, 1-based, counting bytes.
struct JsonPosition {
    std::uint32_t line;
    std::uint32_t column;
};

class JsonValue {
public:
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
    // Unsigned: digits only, exact. Negative: an integer with a minus sign ("-0" included).
    // Other: fractions, exponents and integers above 2^64 - 1. The last two keep their raw text.
    enum class NumberKind : std::uint8_t { Unsigned, Negative, Other };

    JsonValue() noexcept : unsigned_(0) {}
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(JsonValue&& other) noexcept;
    JsonValue(const JsonValue&) = delete;
    JsonValue& operator=(const JsonValue&) = delete;
    // Never recurses, however deep the value is nested.
    ~JsonValue();

    static JsonValue boolean(bool value);
    static JsonValue number(std::uint64_t value);
    static JsonValue signed_number(std::int64_t value);
    // A negative or other number as its text was written; an unsigned `kind` is taken as other.
    static JsonValue raw_number(NumberKind kind, std::string text);
    static JsonValue string(std::string text);
    static JsonValue array();
    static JsonValue object();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    // Meaningful for numbers only.
    NumberKind number_kind() const { return number_kind_; }

    // Each accessor requires the matching kind; asking a value of another kind is a program fault
    // and throws std::logic_error.
    bool as_bool() const;
    std::uint64_t as_u64() const;     // an unsigned number
    std::string number_text() const;  // any number, as written in the text
    const std::string& as_string() const;
    std::span<const JsonValue> items() const;
    std::span<const JsonMember> members() const;

    void push_back(JsonValue item);
    void add_member(std::string key, JsonValue value);
    // The same with where the key began, for documents that a reader of its own builds.
    void add_member(std::string key, JsonPosition key_at, JsonValue value);
    // Where the value began, for documents that a reader of its own builds.
    void set_position(JsonPosition at) {
        line_ = at.line;
        column_ = at.column;
    }

    // The first member named `key`, or null when there is none or this is not an object.
    const JsonValue* find(std::string_view key) const;
    // The number of members named `key`.
    std::size_t count(std::string_view key) const;

    // Where the value began in the parsed text, 1-based, counting bytes; 0 for built values.
    std::uint32_t line() const { return line_; }
    std::uint32_t column() const { return column_; }

private:
    friend class JsonBuilder;

    void release() noexcept;
    void take(JsonValue& other) noexcept;
    void move_out_containers(std::vector<JsonValue>& pending) noexcept;

    Kind kind_ = Kind::Null;
    NumberKind number_kind_ = NumberKind::Unsigned;
    std::uint32_t line_ = 0;
    std::uint32_t column_ = 0;
    union {
        bool boolean_;
        std::uint64_t unsigned_;
        std::string* text_;  // strings, and the raw text of negative and other numbers
        std::vector<JsonValue>* items_;
        std::vector<JsonMember>* members_;
    };
};

struct JsonMember {
    std::string key;         // unescaped
    std::uint32_t line = 0;  // where the key began
    std::uint32_t column = 0;
    JsonValue value;
};

// Parses a whole document: only whitespace may surround the value. Refuses comments, a leading
// byte-order mark and nesting deeper than 64 arrays and objects. Errors end with
// " at line L column C".
Result<JsonValue> json_parse(std::string_view text);

// Parses the one value that starts at `pos` (after whitespace) and, on success, leaves `pos` just
// behind it; whatever follows is not looked at. Positions in values and errors count from the start
// of `text`.
Result<JsonValue> json_parse_value(std::string_view text, std::size_t& pos);

// The tokens of one JSON text in document order, each value and key with where it began, for
// readers that want no document. A syntax fault or nesting deeper than 64 levels ends the scan
// where it occurs. A handler refuses the text by setting `refusal` and returning false.
class JsonEvents {
public:
    virtual ~JsonEvents() = default;
    virtual bool null(JsonPosition at) = 0;
    virtual bool boolean(bool value, JsonPosition at) = 0;
    virtual bool number_unsigned(std::uint64_t value, JsonPosition at) = 0;
    // Negative and other numbers, with their raw text.
    virtual bool number_raw(JsonValue::NumberKind kind, std::string& raw, JsonPosition at) = 0;
    virtual bool string(std::string& text, JsonPosition at) = 0;
    virtual bool start_object(JsonPosition at) = 0;
    virtual bool key(std::string& text, JsonPosition at) = 0;
    virtual bool end_object() = 0;
    virtual bool start_array(JsonPosition at) = 0;
    virtual bool end_array() = 0;

    std::optional<Error> refusal;
};

// Feeds the value at `pos` to `events` and, on success, leaves `pos` just behind it. With `whole`,
// only whitespace may follow the value.
Result<void> json_scan(std::string_view text, std::size_t& pos, bool whole, JsonEvents& events);

// Appends the compact text of `value`: no whitespace, members in their order.
void json_write(const JsonValue& value, std::string& out);
// Appends `text` as a quoted string; '"', '\\' and control characters are escaped, other UTF-8 is
// written unchanged.
void json_write_string(std::string_view text, std::string& out);

// How control characters are escaped: each as \u00XX (json_write_string's form), or backspace,
// form feed, line feed, carriage return and tab as \b \f \n \r \t and the others as \u00XX.
enum class JsonControlEscapes : std::uint8_t { Unicode, Short };
void json_write_string(std::string_view text, JsonControlEscapes escapes, std::string& out);
// For writers that measure first and write into a buffer of their own: the quoted text's size,
// and the quoted text placed at `out`, which must have room for exactly that many bytes; gives
// the end of what was written.
std::size_t json_quoted_size(std::string_view text, JsonControlEscapes escapes);
char* json_write_quoted(std::string_view text, JsonControlEscapes escapes, char* out);

// What a value is, for "invalid type: {found}, expected ..." texts: null, boolean, integer (with or
// without sign), number (any other), string, array or object.
std::string_view json_type_name(const JsonValue& value);
// An error whose text is `message` followed by " at line L column C" of `value`.
Error json_error_at(const JsonValue& value, std::string_view message);
Error json_error_at(JsonPosition at, std::string_view message);

}  // namespace vorlen
