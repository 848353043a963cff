/*
 * Takes lines off a buffered byte stream, either whole as a string or chunk by chunk through a
 * source, and writes the requests, answers and payload texts that such lines carry. Both ways of
 * taking a line move the same start and end marks of the LineReader, so bytes read past one line
 * feed wait there for the next line. The writers pick names by variant index and fields by table
 * from message_forms.hpp, so the order of those tables decides the order of the output. The
 * payload helpers pair a byte codec with hexadecimal text.
 */
#include "wallet_interface/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include "ledger/tx_json.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"
#include "wallet_interface/message_forms.hpp"

namespace vorlen::wi {

// ---- Line framing

Result<std::optional<std::string>> read_line_limited(LineReader& reader, std::size_t limit) {
    std::string line;
    std::size_t taken = 0;  // bytes of this line so far, a line feed included
    // Tells a stream that ended before this line, which gives none, from a last line without a
    // line feed, which is returned.
    bool any = false;
    for (;;) {
        if (reader.start_ == reader.end_) {
            auto got = reader.source_.read_some(reader.buffer_);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) {
                if (!any) return std::optional<std::string>{};
                break;
            }
            reader.start_ = 0;
            reader.end_ = *got;
        }
        any = true;
        const auto first = reader.buffer_.begin() + static_cast<std::ptrdiff_t>(reader.start_);
        const auto last = reader.buffer_.begin() + static_cast<std::ptrdiff_t>(reader.end_);
        const auto feed = std::find(first, last, std::uint8_t{'\n'});
        const bool has_feed = feed != last;
        const std::size_t wanted =
            static_cast<std::size_t>((has_feed ? feed + 1 : last) - first);
        // The one byte beyond the limit is for the line feed. With a limit of 4, "abcd" and its
        // feed take 5 bytes and pass, while "abcde" fills the room before its feed and is refused.
        // The room is at least 1, because the loop goes on only while taken <= limit.
        const std::size_t room = limit + 1 - taken;
        const std::size_t take = std::min(wanted, room);
        line.append(reinterpret_cast<const char*>(&*first), take);
        reader.start_ += take;
        taken += take;
        if (has_feed && take == wanted) {
            line.pop_back();
            break;
        }
        if (taken > limit) return fail("line too long");
    }
    // Checked on the whole line, since a character's bytes may be split between two fills of the
    // buffer.
    if (!is_valid_utf8(line)) return fail("the line is not valid UTF-8");
    return std::optional<std::string>(std::move(line));
}

// Makes sure that at least one unread byte is buffered. Both a failed read and the end of the
// stream set ended_, so the source is not read again for this line; only the failure leaves an
// error behind.
bool LineSource::fill() {
    if (reader_.start_ != reader_.end_) return true;
    auto got = reader_.source_.read_some(reader_.buffer_);
    if (!got) {
        read_error_ = std::move(got.error());
        ended_ = true;
        return false;
    }
    if (*got == 0) {
        ended_ = true;
        return false;
    }
    reader_.start_ = 0;
    reader_.end_ = *got;
    return true;
}

// To be asked before the first next_chunk: after an empty line's feed has been taken, taken_ is
// still 0 and ended_ is set, which would read as the end of the stream. Bytes that fill() reads
// here stay buffered for next_chunk.
Result<bool> LineSource::at_end_of_stream() {
    if (taken_ > 0) return false;
    if (!ended_ && fill()) return false;
    if (read_error_) return std::unexpected(*read_error_);
    return true;
}

std::span<const std::uint8_t> LineSource::next_chunk() {
    if (ended_ || !fill()) return {};
    const std::uint8_t* first = reader_.buffer_.data() + reader_.start_;
    const std::size_t available = reader_.end_ - reader_.start_;
    const auto* feed = static_cast<const std::uint8_t*>(std::memchr(first, '\n', available));
    std::size_t length = feed != nullptr ? static_cast<std::size_t>(feed - first) : available;
    // A byte past the limit that is not the line feed: the line is too long.
    if (length > limit_ - taken_) {
        // With a limit of 10 and 8 bytes taken, 5 more are cut to 2. The subtraction cannot wrap,
        // because this cut keeps taken_ at or below limit_.
        length = limit_ - taken_;
        too_long_ = true;
        ended_ = true;
    }
    reader_.start_ += length;
    taken_ += length;
    if (!too_long_ && feed != nullptr) {
        // The feed is stepped over but not counted in taken_, so a line of exactly limit_ bytes
        // passes, and the reader stands at the next line's first byte.
        ++reader_.start_;
        ended_ = true;
    }
    for (std::size_t i = 0; i < length; ++i) {
        utf8_.add(first[i]);
        if (watch_) watch_(first[i]);
    }
    // Points into the reader's buffer, so the bytes must be used before the next fill overwrites
    // them.
    return {first, length};
}

// The bytes still pass through the UTF-8 check and watch_. It stops at the limit as well, so the
// rest of an overlong line stays in the stream.
void LineSource::drain() {
    while (!next_chunk().empty()) {
    }
}

std::optional<Error> LineSource::fault() const {
    if (read_error_) return read_error_;
    if (too_long_) return Error("line too long");
    // A chunk may end in the middle of a character, so an unfinished one is a fault only once the
    // line has ended.
    if (utf8_.failed() || (ended_ && !utf8_.complete()))
        return Error("the line is not valid UTF-8");
    return std::nullopt;
}

// ---- Texts from the other side

namespace {

// Unicode Cc and the bidirectional embeddings, overrides and isolates: what could move the
// cursor, clear the window or make a text read backwards.
bool is_hidden_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The lead byte tells the length and each byte after it carries six bits: U+2026 becomes E2 80 A6.
void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string clean_node_text(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size();) {
        // Ill-formed bytes read as U+FFFD, which is what gets written for them.
        const CodePoint point = code_point_at(text, at);
        at += point.length;
        if (is_hidden_control(point.value)) continue;
        // Tested only when another visible character turns up, so a text of exactly kNodeTextLimit
        // code points gets no ellipsis. Removed controls do not count towards the limit.
        if (kept == kNodeTextLimit) {
            out += "\u2026";
            break;
        }
        append_utf8(point.value, out);
        ++kept;
    }
    return out;
}

// ---- Writing JSON

namespace {

// `,"key":`, without the comma before the first member of an object.
void put_key(std::string_view key, std::string& out, bool first = false) {
    if (!first) out += ',';
    json_write_string(key, out);
    out += ':';
}

template <class T>
void put_value(const T& value, std::string& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        json_write_string(value, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

template <class Answer>
void put_fields(const Answer& answer, std::string& out) {
    bool first = true;
    for (const forms::AnswerField<Answer>& field : forms::fields_of(answer)) {
        std::visit(
            [&](auto member) {
                const auto& value = answer.*member;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                    // Leaving here skips the clearing of `first` below, so a field that is left
                    // out puts no stray comma before the next one.
                    if (!value) return;
                    put_key(field.key, out, first);
                    put_value(*value, out);
                } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
                    put_key(field.key, out, first);
                    if (value)
                        put_value(*value, out);
                    else
                        out += "null";
                } else {
                    put_key(field.key, out, first);
                    put_value(value, out);
                }
                first = false;
            },
            field.member);
    }
}

}  // namespace

std::string request_json(const Request& request) {
    std::string out = "{";
    put_key(forms::key_of(forms::RequestKey::Method), out, true);
    // The index picks the name, so kMethods must follow the order of the variant's alternatives;
    // the static_assert beside it compares only the counts. A CompactBlocksRequest with start 5
    // gives {"method":"compact_blocks","start":5}.
    json_write_string(forms::kMethods[request.method.index()], out);
    if (const auto* asked = std::get_if<CompactBlocksRequest>(&request.method)) {
        put_key(forms::key_of(forms::RequestKey::Start), out);
        fmt::format_to(std::back_inserter(out), "{}", asked->start);
    }
    if (const auto* submit = std::get_if<SubmitTxRequest>(&request.method)) {
        put_key(forms::key_of(forms::RequestKey::Tx), out);
        json_write_transaction(submit->tx, out);
    }
    if (!request.proof.empty()) {
        put_key(forms::key_of(forms::RequestKey::Proof), out);
        json_write_string(request.proof, out);
    }
    out += '}';
    return out;
}

std::string response_json(const Response& response, const AnswerSeal& seal) {
    std::string out = "{";
    put_key(forms::kAnswers[response.index()], out, true);
    out += '{';
    std::visit([&](const auto& answer) { put_fields(answer, out); }, response);
    const std::array<const std::string*, 2> sealed = {&seal.nonce, &seal.proof};
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        if (sealed[i]->empty()) continue;
        // The leading comma is right because each answer type has a field that is written in every
        // case, such as "hash" in Submitted.
        put_key(forms::kSealKeys[i], out);
        json_write_string(*sealed[i], out);
    }
    out += "}}";
    return out;
}

// ---- Payloads

std::string status_hex(const Status& status) { return hex_encode(status_to_bytes(status)); }

std::string compact_blocks_hex(std::span<const CompactBlock> blocks) {
    return hex_encode(compact_blocks_to_bytes(blocks));
}

// Fails with the decoder's own error in either step: text that is not hexadecimal, or bytes that
// do not form a Status.
Result<Status> status_from_hex(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_status(ByteSpan(*bytes));
}

Result<std::vector<CompactBlock>> compact_blocks_from_hex(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes) return std::unexpected(bytes.error());
    return decode_compact_blocks(ByteSpan(*bytes));
}

}  // namespace vorlen::wi
