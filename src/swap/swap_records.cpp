#include "swap/swap_records.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "util/utf8.hpp"

namespace vorlen::swap {

namespace {

constexpr std::array<std::string_view, 2> kRoleNames{"Seller", "Buyer"};
constexpr std::array<std::string_view, 2> kAssetNames{"Gram", "Usdt"};
constexpr std::array<std::string_view, 3> kOutcomeNames{"Swapped", "Refunded", "Abandoned"};
constexpr std::array<std::string_view, 13> kStateNames{
    "Offered", "WaitFunding", "LockingVrl", "VrlLocked",  "Claiming",  "Funding",  "FundingJettons",
    "WaitLock", "SettingReady", "WaitClaim", "Refunding", "Sweeping", "Done"};

constexpr std::array<std::string_view, 6> kDealKeys{"network",    "vrl",      "asset",
                                                    "ton_amount", "timeout1", "timeout2"};
constexpr std::array<std::string_view, 4> kSideKeys{"spend", "view", "proof", "ton"};
constexpr std::array<std::string_view, 4> kOfferKeys{"id", "role", "deal", "side"};
constexpr std::array<std::string_view, 2> kAcceptKeys{"id", "side"};
constexpr std::array<std::string_view, 4> kPendingKeys{"what", "seqno", "valid_until", "boc"};
constexpr std::array<std::string_view, 15> kSwapKeys{
    "id",    "role",    "deal",   "spend",    "view",    "mine", "theirs", "ton",
    "state", "pending", "vrl_tx", "revealed", "created", "log",  "taken"};

// ---- Writing -------------------------------------------------------------------------------
// Every record is written twice: once into a counter, then into a buffer of exactly that size.

struct Measure {
    std::size_t size = 0;
    void put(char) { ++size; }
    void put(std::string_view text) { size += text.size(); }
};

struct Fill {
    char* at;
    char* end;
    void put(char c) {
        if (at == end) throw std::logic_error("the swap JSON writer measured too little");
        *at++ = c;
    }
    void put(std::string_view text) {
        if (text.size() > static_cast<std::size_t>(end - at)) {
            throw std::logic_error("the swap JSON writer measured too little");
        }
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
};

template <class Out>
void write_text(Out& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.put('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case 0x08: out.put("\\b"); break;
            case 0x0c: out.put("\\f"); break;
            case 0x0a: out.put("\\n"); break;
            case 0x0d: out.put("\\r"); break;
            case 0x09: out.put("\\t"); break;
            default:
                if (c < 0x20) {
                    out.put("\\u00");
                    out.put(kHex[c >> 4]);
                    out.put(kHex[c & 0x0f]);
                } else {
                    out.put(ch);
                }
        }
    }
    out.put('"');
}

// Digits on the stack: writing allocates nothing but the output.
template <class Out>
void write_number(Out& out, ton::Coins value) {
    char digits[40];
    char* p = std::end(digits);
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    out.put(std::string_view(p, static_cast<std::size_t>(std::end(digits) - p)));
}

template <class Out>
void write_key(Out& out, std::string_view key, bool first = false) {
    if (!first) out.put(',');
    write_text(out, key);
    out.put(':');
}

template <class Out>
void write_deal(Out& out, const Deal& deal) {
    out.put('{');
    write_key(out, kDealKeys[0], true);
    write_text(out, deal.network);
    write_key(out, kDealKeys[1]);
    write_number(out, deal.vrl);
    write_key(out, kDealKeys[2]);
    write_text(out, kAssetNames[static_cast<std::size_t>(deal.asset)]);
    write_key(out, kDealKeys[3]);
    write_number(out, deal.ton_amount);
    write_key(out, kDealKeys[4]);
    write_number(out, deal.timeout1);
    write_key(out, kDealKeys[5]);
    write_number(out, deal.timeout2);
    out.put('}');
}

template <class Out>
void write_side(Out& out, const Side& side) {
    out.put('{');
    write_key(out, kSideKeys[0], true);
    write_text(out, side.spend);
    write_key(out, kSideKeys[1]);
    write_text(out, side.view);
    write_key(out, kSideKeys[2]);
    write_text(out, side.proof);
    write_key(out, kSideKeys[3]);
    write_text(out, side.ton);
    out.put('}');
}

template <class Out>
void write_offer(Out& out, const Offer& offer) {
    out.put('{');
    write_key(out, kOfferKeys[0], true);
    write_text(out, offer.id);
    write_key(out, kOfferKeys[1]);
    write_text(out, kRoleNames[static_cast<std::size_t>(offer.role)]);
    write_key(out, kOfferKeys[2]);
    write_deal(out, offer.deal);
    write_key(out, kOfferKeys[3]);
    write_side(out, offer.side);
    out.put('}');
}

template <class Out>
void write_accept(Out& out, const Accept& accept) {
    out.put('{');
    write_key(out, kAcceptKeys[0], true);
    write_text(out, accept.id);
    write_key(out, kAcceptKeys[1]);
    write_side(out, accept.side);
    out.put('}');
}

template <class Out>
void write_pending(Out& out, const Pending& pending) {
    out.put('{');
    write_key(out, kPendingKeys[0], true);
    write_text(out, pending.what);
    write_key(out, kPendingKeys[1]);
    write_number(out, pending.seqno);
    write_key(out, kPendingKeys[2]);
    write_number(out, pending.valid_until);
    write_key(out, kPendingKeys[3]);
    write_text(out, pending.boc);
    out.put('}');
}

template <class Out>
void write_state(Out& out, const SwapState& state) {
    if (state.kind != SwapState::Done) {
        write_text(out, kStateNames[state.kind]);
        return;
    }
    out.put('{');
    write_key(out, kStateNames[SwapState::Done], true);
    write_text(out, kOutcomeNames[static_cast<std::size_t>(state.outcome)]);
    out.put('}');
}

template <class Out>
void write_swap(Out& out, const Swap& swap) {
    out.put('{');
    write_key(out, kSwapKeys[0], true);
    write_text(out, swap.id);
    write_key(out, kSwapKeys[1]);
    write_text(out, kRoleNames[static_cast<std::size_t>(swap.role)]);
    write_key(out, kSwapKeys[2]);
    write_deal(out, swap.deal);
    write_key(out, kSwapKeys[3]);
    write_text(out, swap.spend.view());
    write_key(out, kSwapKeys[4]);
    write_text(out, swap.view.view());
    write_key(out, kSwapKeys[5]);
    write_text(out, swap.mine);
    write_key(out, kSwapKeys[6]);
    if (swap.theirs) write_side(out, *swap.theirs); else out.put("null");
    write_key(out, kSwapKeys[7]);
    write_text(out, swap.ton);
    write_key(out, kSwapKeys[8]);
    write_state(out, swap.state);
    write_key(out, kSwapKeys[9]);
    if (swap.pending) write_pending(out, *swap.pending); else out.put("null");
    write_key(out, kSwapKeys[10]);
    if (swap.vrl_tx) write_text(out, *swap.vrl_tx); else out.put("null");
    write_key(out, kSwapKeys[11]);
    if (swap.revealed) write_text(out, swap.revealed->view()); else out.put("null");
    write_key(out, kSwapKeys[12]);
    write_number(out, swap.created);
    write_key(out, kSwapKeys[13]);
    out.put('[');
    for (std::size_t i = 0; i < swap.log.entries.size(); ++i) {
        if (i > 0) out.put(',');
        out.put('[');
        write_number(out, swap.log.entries[i].time);
        out.put(',');
        write_text(out, swap.log.entries[i].text);
        out.put(']');
    }
    out.put(']');
    write_key(out, kSwapKeys[14]);
    if (swap.taken) {
        out.put('[');
        write_text(out, swap.taken->what);
        out.put(',');
        write_number(out, swap.taken->time);
        out.put(']');
    } else {
        out.put("null");
    }
    out.put('}');
}

template <class Write>
std::string write_to_string(Write&& write) {
    Measure measure;
    write(measure);
    std::string text(measure.size, '\0');
    Fill fill{text.data(), text.data() + text.size()};
    write(fill);
    if (fill.at != fill.end) throw std::logic_error("the swap JSON writer measured too much");
    return text;
}

// ---- Reading -------------------------------------------------------------------------------

// Lists and objects at this level are refused; the outermost value is level 1.
constexpr int kDepthLimit = 128;

constexpr std::uint64_t kU32Max = 0xffffffffu;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
    if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    std::string text = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

// The shape of a record: its name in errors, its keys in order, which keys may be missing from
// the object form, and the fewest values its positional form may hold.
struct Shape {
    std::string_view name;
    std::span<const std::string_view> keys;
    std::uint32_t optional = 0;
    std::size_t fewest = 0;
};

// A recursive-descent reader over the input bytes. Each step returns false on failure and keeps
// the first error, which carries the line and column where it was found.
class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}

    Error error() const { return error_ ? *error_ : Error("no error"); }

    bool fail(std::string message) { return fail_at(pos_, std::move(message)); }

    bool fail_at(std::size_t at, std::string message) {
        if (!error_) {
            std::size_t line = 1;
            std::size_t line_start = 0;
            for (std::size_t i = 0; i < at && i < in_.size(); ++i) {
                if (in_[i] == '\n') {
                    ++line;
                    line_start = i + 1;
                }
            }
            error_.emplace(fmt::format("{} at line {} column {}", message, line,
                                       at - line_start + 1));
        }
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

    bool expect(char wanted, std::string_view message) {
        char c;
        if (!peek(c)) return false;
        if (c != wanted) return fail(std::string(message));
        ++pos_;
        return true;
    }

    bool finish() {
        skip_white_space();
        if (pos_ != in_.size()) return fail("trailing characters");
        return true;
    }

    bool enter() {
        if (++depth_ >= kDepthLimit) return fail("recursion limit exceeded");
        return true;
    }
    void leave() { --depth_; }

    // At a quote. When `out` is given the text is decoded into it; the raw length bounds the
    // decoded one, so `out` is reserved once and never moves (it may hold a secret).
    bool read_string(std::string* out) {
        ++pos_;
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
        std::size_t run = pos_;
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
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                ++pos_;
                continue;
            }
            if (!flush()) return false;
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
                    run = pos_;
                    continue;
                }
                default: pos_ -= 1; return fail("invalid escape");
            }
            if (out) out->push_back(plain);
            run = pos_;
        }
        if (!flush()) return false;
        pos_ = end + 1;
        return true;
    }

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
        const std::size_t start = pos_;
        auto digits = [&]() {
            if (pos_ >= in_.size()) return fail("unexpected end of input");
            if (!is_digit(in_[pos_])) return fail("invalid number");
            while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
            return true;
        };
        number = Number{};
        if (in_[pos_] == '-') {
            number.negative = true;
            ++pos_;
        }
        if (pos_ < in_.size() && in_[pos_] == '0') {
            ++pos_;
            if (pos_ < in_.size() && is_digit(in_[pos_])) return fail("invalid number");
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
        number.text = in_.substr(start, pos_ - start);
        return true;
    }

    // What a value is, for "invalid type" errors: a scalar is read whole, of a list or an object
    // only the first byte is looked at.
    bool describe(std::string& found) {
        char c;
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
                found = "string " + write_to_string([&](auto& out) { write_text(out, text); });
                return true;
            }
            case '[': found = "sequence"; return true;
            case '{': found = "map"; return true;
            default: break;
        }
        if (c != '-' && !is_digit(c)) return fail("expected value");
        Number number;
        if (!read_number(number)) return false;
        if (number.whole && (number.negative || fits_u64(number.text))) {
            found = fmt::format("integer `{}`", number.text);
            return true;
        }
        return float_text(number.text, found);
    }

    // Points at the start of the value.
    bool invalid_type(std::string_view expected) {
        skip_white_space();
        const std::size_t start = pos_;
        std::string found;
        if (!describe(found)) return false;
        return fail_at(start, fmt::format("invalid type: {}, expected {}", found, expected));
    }

    bool read_uint(std::uint64_t& value, std::uint64_t max, std::string_view type) {
        char c;
        if (!peek(c)) return false;
        if (c != '-' && !is_digit(c)) return invalid_type(type);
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
        std::from_chars(number.text.data(), number.text.data() + number.text.size(), parsed);
        if (parsed > max) {
            return fail_at(start,
                           fmt::format("invalid value: integer `{}`, expected {}", parsed, type));
        }
        value = parsed;
        return true;
    }

    bool read_u64(std::uint64_t& value) { return read_uint(value, kU64Max, "u64"); }
    bool read_u32(std::uint32_t& value) {
        std::uint64_t wide = 0;
        if (!read_uint(wide, kU32Max, "u32")) return false;
        value = static_cast<std::uint32_t>(wide);
        return true;
    }

    // A plain run of digits up to 2^128 − 1.
    bool read_ton_amount(ton::Coins& value) {
        char c;
        if (!peek(c)) return false;
        if (c == '-') return fail("number out of range");
        if (!is_digit(c)) return fail("invalid number");
        ton::Coins parsed = 0;
        if (c == '0') {
            ++pos_;
            if (pos_ < in_.size() && is_digit(in_[pos_])) return fail("invalid number");
        } else {
            constexpr ton::Coins kMax = ~ton::Coins{0};
            while (pos_ < in_.size() && is_digit(in_[pos_])) {
                const auto d = static_cast<ton::Coins>(in_[pos_] - '0');
                if (parsed > (kMax - d) / 10) return fail("number out of range");
                parsed = parsed * 10 + d;
                ++pos_;
            }
        }
        if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) {
            return fail("invalid number");
        }
        value = parsed;
        return true;
    }

    bool read_text(std::string& out) {
        char c;
        if (!peek(c)) return false;
        if (c != '"') return invalid_type("a string");
        return read_string(&out);
    }

    // True (and consumed) when the next value is null.
    bool next_is_null(bool& is_null) {
        char c;
        if (!peek(c)) return false;
        is_null = c == 'n';
        return !is_null || literal("null");
    }

    bool skip_value() {
        char c;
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
        if (c != '-' && !is_digit(c)) return fail("expected value");
        Number number;
        return read_number(number);
    }

    template <class ReadItem>
    bool read_list(std::string_view expected, ReadItem&& read_item) {
        char c;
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
            if (!read_item()) return false;
            if (!peek(c)) return false;
            ++pos_;
            if (c == ']') break;
            if (c != ',') {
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
        char c;
        if (!peek(c)) return false;
        if (c != '[') return invalid_type(kExpected);
        ++pos_;
        if (!enter()) return false;
        std::size_t count = 0;
        for (; count < 2; ++count) {
            if (!peek(c)) return false;
            if (c == ']') {
                ++pos_;
                return fail(fmt::format("invalid length {}, expected {}", count, kExpected));
            }
            if (count > 0 && !expect(',', "expected `,` or `]`")) return false;
            if (!(count == 0 ? first() : second())) return false;
        }
        if (!close_list()) return false;
        leave();
        return true;
    }

    template <class ReadField>
    bool read_record(const Shape& shape, ReadField&& read_field) {
        char c;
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
        char c;
        if (!peek(c)) return false;
        if (c == '"') {
            if (!variant_name(names, index)) return false;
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
        if (!expect('}', "expected `}`")) return false;
        leave();
        return true;
    }

  private:
    static bool fits_u64(std::string_view digits) {
        std::uint64_t ignored = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ignored);
        return ec == std::errc{} && end == digits.data() + digits.size();
    }

    bool float_text(std::string_view text, std::string& found) {
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size()) {
            return fail("number out of range");
        }
        char buffer[64];
        const auto written = std::to_chars(std::begin(buffer), std::end(buffer), value);
        std::string shown(std::begin(buffer), written.ptr);
        if (shown.find_first_of(".e") == std::string::npos) shown += ".0";
        found = fmt::format("floating point `{}`", shown);
        return true;
    }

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
        for (index = 0; index < names.size(); ++index) {
            if (names[index] == name) return true;
        }
        return fail(fmt::format("unknown variant `{}`, {}", name, one_of(names)));
    }

    // After the last value a list may hold: its closing bracket.
    bool close_list() {
        char c;
        if (!peek(c)) return false;
        if (c == ',') return fail("trailing characters");
        if (c != ']') return fail("expected `,` or `]`");
        ++pos_;
        return true;
    }

    bool skip_list() {
        ++pos_;
        if (!enter()) return false;
        char c;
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
        char c;
        if (!peek(c)) return false;
        if (c == '}') {
            ++pos_;
            leave();
            return true;
        }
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
        std::uint32_t seen = 0;
        char c;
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
        char c;
        for (; count < shape.keys.size(); ++count) {
            if (!peek(c)) return false;
            if (c == ']') break;
            if (count > 0 && !expect(',', "expected `,` or `]`")) return false;
            if (!read_field(count)) return false;
        }
        if (!close_list()) return false;
        if (count < shape.fewest) {
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                    shape.name, shape.keys.size()));
        }
        leave();
        return true;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::optional<Error> error_;
};

template <class T, class Read>
bool read_optional(Reader& reader, std::optional<T>& value, Read&& read) {
    bool is_null = false;
    if (!reader.next_is_null(is_null)) return false;
    if (is_null) {
        value.reset();
        return true;
    }
    value.emplace();
    return read(*value);
}

template <class Enum, std::size_t N>
bool read_plain_enum(Reader& reader, std::string_view type,
                     const std::array<std::string_view, N>& names, Enum& value) {
    std::size_t index = 0;
    if (!reader.read_variant(type, names, N, index, [] { return false; })) return false;
    value = static_cast<Enum>(index);
    return true;
}

bool read_state(Reader& reader, SwapState& state) {
    std::size_t index = 0;
    SwapOutcome outcome = SwapOutcome::Swapped;
    if (!reader.read_variant("SwapState", kStateNames, SwapState::Done, index, [&] {
            return read_plain_enum(reader, "SwapOutcome", kOutcomeNames, outcome);
        })) {
        return false;
    }
    state = index == SwapState::Done ? SwapState::done(outcome)
                                     : SwapState(static_cast<SwapState::Kind>(index));
    return true;
}

bool read_deal(Reader& reader, Deal& deal) {
    return reader.read_record({"Deal", kDealKeys, 0, kDealKeys.size()}, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_text(deal.network);
            case 1: return reader.read_u64(deal.vrl);
            case 2: return read_plain_enum(reader, "Asset", kAssetNames, deal.asset);
            case 3: return reader.read_ton_amount(deal.ton_amount);
            case 4: return reader.read_u32(deal.timeout1);
            default: return reader.read_u32(deal.timeout2);
        }
    });
}

bool read_side(Reader& reader, Side& side) {
    return reader.read_record({"Side", kSideKeys, 0, kSideKeys.size()}, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_text(side.spend);
            case 1: return reader.read_text(side.view);
            case 2: return reader.read_text(side.proof);
            default: return reader.read_text(side.ton);
        }
    });
}

bool read_offer(Reader& reader, Offer& offer) {
    return reader.read_record({"Offer", kOfferKeys, 0, kOfferKeys.size()}, [&](std::size_t field) {
        switch (field) {
            case 0: return reader.read_text(offer.id);
            case 1: return read_plain_enum(reader, "Role", kRoleNames, offer.role);
            case 2: return read_deal(reader, offer.deal);
            default: return read_side(reader, offer.side);
        }
    });
}

bool read_accept(Reader& reader, Accept& accept) {
    return reader.read_record({"Accept", kAcceptKeys, 0, kAcceptKeys.size()},
                              [&](std::size_t field) {
                                  if (field == 0) return reader.read_text(accept.id);
                                  return read_side(reader, accept.side);
                              });
}

bool read_pending(Reader& reader, Pending& pending) {
    return reader.read_record({"Pending", kPendingKeys, 0, kPendingKeys.size()},
                              [&](std::size_t field) {
                                  switch (field) {
                                      case 0: return reader.read_text(pending.what);
                                      case 1: return reader.read_u32(pending.seqno);
                                      case 2: return reader.read_u64(pending.valid_until);
                                      default: return reader.read_text(pending.boc);
                                  }
                              });
}

bool read_log(Reader& reader, SwapLog& log) {
    return reader.read_list("a sequence", [&] {
        LogEntry& entry = log.entries.emplace_back();
        return reader.read_pair([&] { return reader.read_u64(entry.time); },
                                [&] { return reader.read_text(entry.text); });
    });
}

// "theirs", "pending", "vrl_tx", "revealed" and "taken" may be missing from the object form; the
// positional form may leave off "taken".
constexpr std::uint32_t kSwapOptional = (1u << 6) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 14);

bool read_swap(Reader& reader, Swap& swap) {
    return reader.read_record(
        {"Swap", kSwapKeys, kSwapOptional, kSwapKeys.size() - 1}, [&](std::size_t field) {
            switch (field) {
                case 0: return reader.read_text(swap.id);
                case 1: return read_plain_enum(reader, "Role", kRoleNames, swap.role);
                case 2: return read_deal(reader, swap.deal);
                case 3: return reader.read_text(swap.spend.edit());
                case 4: return reader.read_text(swap.view.edit());
                case 5: return reader.read_text(swap.mine);
                case 6:
                    return read_optional(reader, swap.theirs,
                                         [&](Side& side) { return read_side(reader, side); });
                case 7: return reader.read_text(swap.ton);
                case 8: return read_state(reader, swap.state);
                case 9:
                    return read_optional(reader, swap.pending, [&](Pending& pending) {
                        return read_pending(reader, pending);
                    });
                case 10:
                    return read_optional(reader, swap.vrl_tx,
                                         [&](std::string& text) { return reader.read_text(text); });
                case 11:
                    return read_optional(reader, swap.revealed, [&](WipedString& text) {
                        return reader.read_text(text.edit());
                    });
                case 12: return reader.read_u64(swap.created);
                case 13: return read_log(reader, swap.log);
                default:
                    return read_optional(reader, swap.taken, [&](TakenStep& taken) {
                        return reader.read_pair([&] { return reader.read_text(taken.what); },
                                                [&] { return reader.read_u64(taken.time); });
                    });
            }
        });
}

template <class T, class Read>
Result<T> read_whole(std::string_view text, Read&& read) {
    Reader reader(text);
    T value{};
    if (!read(reader, value) || !reader.finish()) return std::unexpected(reader.error());
    return value;
}

}  // namespace

std::string SwapState::debug_name() const {
    if (kind != Done) return std::string(kStateNames[kind]);
    return fmt::format("Done({})", kOutcomeNames[static_cast<std::size_t>(outcome)]);
}

SwapTiming swap_timing(Network network) {
    if (network == Network::Regtest) return SwapTiming{60, 2, 300, 604800, 5};
    return SwapTiming{900, 10, 2700, 604800, 30};
}

bool operator==(const Swap& a, const Swap& b) {
    const auto same_secret = [](const std::optional<WipedString>& x,
                                const std::optional<WipedString>& y) {
        if (x.has_value() != y.has_value()) return false;
        return !x || x->view() == y->view();
    };
    return a.id == b.id && a.role == b.role && a.deal == b.deal && a.spend.view() == b.spend.view() &&
           a.view.view() == b.view.view() && a.mine == b.mine && a.theirs == b.theirs &&
           a.ton == b.ton && a.state == b.state && a.pending == b.pending && a.vrl_tx == b.vrl_tx &&
           same_secret(a.revealed, b.revealed) && a.created == b.created && a.log == b.log &&
           a.taken == b.taken;
}

SecretText swaps_to_json(std::span<const Swap> swaps) {
    const auto write = [&](auto& out) {
        out.put('[');
        for (std::size_t i = 0; i < swaps.size(); ++i) {
            if (i > 0) out.put(',');
            write_swap(out, swaps[i]);
        }
        out.put(']');
    };
    Measure measure;
    write(measure);
    SecretText text(measure.size);
    Fill fill{text.data(), text.data() + text.size()};
    write(fill);
    if (fill.at != fill.end) throw std::logic_error("the swap JSON writer measured too much");
    return text;
}

Result<std::vector<Swap>> parse_swaps_json(std::string_view text) {
    return read_whole<std::vector<Swap>>(text, [](Reader& reader, std::vector<Swap>& swaps) {
        return reader.read_list("a sequence",
                                [&] { return read_swap(reader, swaps.emplace_back()); });
    });
}

std::string deal_to_json(const Deal& deal) {
    return write_to_string([&](auto& out) { write_deal(out, deal); });
}

std::string offer_to_json(const Offer& offer) {
    return write_to_string([&](auto& out) { write_offer(out, offer); });
}

std::string accept_to_json(const Accept& accept) {
    return write_to_string([&](auto& out) { write_accept(out, accept); });
}

Result<Offer> offer_from_json(std::string_view text) { return read_whole<Offer>(text, read_offer); }

Result<Accept> accept_from_json(std::string_view text) {
    return read_whole<Accept>(text, read_accept);
}

}  // namespace vorlen::swap
