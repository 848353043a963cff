#include "wallet_interface/messages.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "crypto/random_source.hpp"
#include "ledger/tx_json.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace vorlen::wi {

// ---- Line framing

Result<std::optional<std::string>> read_line_limited(LineReader& reader, std::size_t limit) {
    std::string line;
    std::size_t taken = 0;  // bytes of this line so far, a line feed included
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
    if (!is_valid_utf8(line)) return fail("the line is not valid UTF-8");
    return std::optional<std::string>(std::move(line));
}

// ---- Texts from the other side

namespace {

// Unicode Cc and the bidirectional embeddings, overrides and isolates: what could move the
// cursor, clear the window or make a text read backwards.
bool is_hidden_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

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
        if (kept == kNodeTextLimit) {
            out += "\u2026";
            break;
        }
        append_utf8(point.value, out);
        ++kept;
    }
    return out;
}

// ---- Reading JSON

namespace {

Error wrong_type(const JsonValue& value, std::string_view expected) {
    return json_error_at(
        value, fmt::format("invalid type: {}, expected {}", json_type_name(value), expected));
}

Error missing_field(const JsonValue& object, std::string_view key) {
    return json_error_at(object, fmt::format("missing field `{}`", key));
}

// The first member whose key an earlier member already had. An ordered set, so that keys chosen
// by the sender cannot steer a hash table.
std::optional<Error> duplicate_key(const JsonValue& object) {
    std::set<std::string_view> seen;
    for (const JsonMember& member : object.members()) {
        if (!seen.insert(member.key).second) {
            return json_error_at(JsonPosition{member.line, member.column},
                                 fmt::format("duplicate field `{}`", clean_node_text(member.key)));
        }
    }
    return std::nullopt;
}

Result<std::uint64_t> read_u64(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::Number) return std::unexpected(wrong_type(value, "u64"));
    if (value.number_kind() != JsonValue::NumberKind::Unsigned) {
        return std::unexpected(json_error_at(
            value, fmt::format("invalid value: {}, expected u64", value.number_text())));
    }
    return value.as_u64();
}

Result<std::string> read_string(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::String)
        return std::unexpected(wrong_type(value, "a string"));
    return value.as_string();
}

// The fields of one object whose duplicates were already refused.
class Fields {
  public:
    explicit Fields(const JsonValue& object) : object_(object) {}

    Result<std::uint64_t> u64(std::string_view key) const {
        const JsonValue* value = object_.find(key);
        if (!value) return std::unexpected(missing_field(object_, key));
        return read_u64(*value);
    }
    Result<std::optional<std::uint64_t>> u64_or_none(std::string_view key) const {
        const JsonValue* value = object_.find(key);
        if (!value || value->is_null()) return std::optional<std::uint64_t>{};
        auto read = read_u64(*value);
        if (!read) return std::unexpected(read.error());
        return std::optional<std::uint64_t>(*read);
    }
    Result<std::string> string(std::string_view key) const {
        const JsonValue* value = object_.find(key);
        if (!value) return std::unexpected(missing_field(object_, key));
        return read_string(*value);
    }
    Result<std::optional<std::string>> string_or_none(std::string_view key) const {
        const JsonValue* value = object_.find(key);
        if (!value || value->is_null()) return std::optional<std::string>{};
        auto read = read_string(*value);
        if (!read) return std::unexpected(read.error());
        return std::optional<std::string>(std::move(*read));
    }
    Result<bool> boolean_or_false(std::string_view key) const {
        const JsonValue* value = object_.find(key);
        if (!value) return false;
        if (value->kind() != JsonValue::Kind::Boolean)
            return std::unexpected(wrong_type(*value, "a boolean"));
        return value->as_bool();
    }

  private:
    const JsonValue& object_;
};

// Unwraps a Result into `target`, or returns its error from the enclosing function.
#define WI_TRY(target, expression)                                          \
    do {                                                                    \
        auto wi_try_result = (expression);                                  \
        if (!wi_try_result) return std::unexpected(wi_try_result.error()); \
        target = std::move(*wi_try_result);                                 \
    } while (false)

Result<Info> info_from_object(const JsonValue& object) {
    const Fields fields(object);
    Info info;
    WI_TRY(info.height, fields.u64("height"));
    WI_TRY(info.tip, fields.string("tip"));
    WI_TRY(info.difficulty, fields.u64("difficulty"));
    WI_TRY(info.peers, fields.u64("peers"));
    WI_TRY(info.pending, fields.u64("pending"));
    WI_TRY(info.generated, fields.u64("generated"));
    WI_TRY(info.hashes, fields.u64("hashes"));
    WI_TRY(info.is_public, fields.boolean_or_false("public"));
    WI_TRY(info.behind, fields.u64_or_none("behind"));
    return info;
}

Result<Response> response_body(const JsonMember& answer);

Result<Answer> answer_from_object(const JsonValue& object) {
    if (object.kind() != JsonValue::Kind::Object)
        return std::unexpected(wrong_type(object, "an answer"));
    if (auto duplicate = duplicate_key(object)) return std::unexpected(std::move(*duplicate));
    const auto members = object.members();
    if (members.size() != 1) {
        return std::unexpected(json_error_at(
            object, fmt::format("invalid length {}, expected an object with one answer key",
                                members.size())));
    }
    const JsonMember& answer = members.front();
    const JsonValue& body = answer.value;
    constexpr std::array<std::string_view, 5> kNames = {"info", "submitted", "status",
                                                        "compact_blocks", "error"};
    if (std::find(kNames.begin(), kNames.end(), answer.key) == kNames.end()) {
        return std::unexpected(json_error_at(
            JsonPosition{answer.line, answer.column},
            fmt::format("unknown variant `{}`, expected one of `info`, `submitted`, `status`, "
                        "`compact_blocks`, `error`",
                        clean_node_text(answer.key))));
    }
    if (body.kind() != JsonValue::Kind::Object)
        return std::unexpected(wrong_type(body, "an object"));
    if (auto duplicate = duplicate_key(body)) return std::unexpected(std::move(*duplicate));
    auto response = response_body(answer);
    if (!response) return std::unexpected(response.error());
    const Fields fields(body);
    Answer read{std::move(*response), {}};
    std::optional<std::string> nonce;
    std::optional<std::string> proof;
    WI_TRY(nonce, fields.string_or_none("nonce"));
    WI_TRY(proof, fields.string_or_none("proof"));
    read.seal.nonce = nonce.value_or("");
    read.seal.proof = proof.value_or("");
    return read;
}

Result<Response> response_body(const JsonMember& answer) {
    const JsonValue& body = answer.value;
    const Fields fields(body);
    if (answer.key == "info") {
        auto info = info_from_object(body);
        if (!info) return std::unexpected(info.error());
        return Response(std::move(*info));
    }
    if (answer.key == "submitted") {
        Submitted submitted;
        WI_TRY(submitted.hash, fields.string("hash"));
        WI_TRY(submitted.waits, fields.string_or_none("waits"));
        return Response(std::move(submitted));
    }
    if (answer.key == "status") {
        StatusAnswer status;
        WI_TRY(status.data, fields.string("data"));
        return Response(std::move(status));
    }
    if (answer.key == "compact_blocks") {
        CompactBlocksAnswer blocks;
        WI_TRY(blocks.data, fields.string("data"));
        return Response(std::move(blocks));
    }
    ErrorAnswer error;
    WI_TRY(error.message, fields.string("message"));
    return Response(std::move(error));
}

#undef WI_TRY

}  // namespace

namespace {

// Where whatever follows a value begins, when it is more than whitespace: "trailing characters"
// at its first byte, whichever token it would start.
std::optional<Error> trailing_error(std::string_view line, std::size_t pos) {
    pos = std::min(line.find_first_not_of(" \t\r\n", pos), line.size());
    if (pos == line.size()) return std::nullopt;
    JsonPosition at{1, 1};
    for (std::size_t i = 0; i < pos; ++i) {
        if (line[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return json_error_at(at, "syntax error: trailing characters");
}

// One value and then only whitespace.
Result<JsonValue> parse_line(std::string_view line) {
    std::size_t pos = 0;
    auto document = json_parse_value(line, pos);
    if (!document) return std::unexpected(document.error());
    if (auto trailing = trailing_error(line, pos)) return std::unexpected(std::move(*trailing));
    return document;
}

// The byte offset of a line and column in `text`.
std::size_t offset_of(std::string_view text, JsonPosition at) {
    std::size_t offset = 0;
    for (std::uint32_t line = 1; line < at.line; ++line) {
        const std::size_t feed = text.find('\n', offset);
        if (feed == std::string_view::npos) return text.size();
        offset = feed + 1;
    }
    return std::min(text.size(), offset + at.column - 1);
}

// Keys of the request object are told apart by a hash keyed with a secret of this process, so a
// sender cannot line up keys that look alike to it; equal hashes are then checked by their text.
std::uint32_t key_hash(std::string_view key) {
    static const auto secret = [] {
        std::array<std::uint8_t, crypto_shorthash_KEYBYTES> bytes{};
        os_random().fill(bytes);
        return bytes;
    }();
    std::array<std::uint8_t, crypto_shorthash_BYTES> hash{};
    crypto_shorthash(hash.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     secret.data());
    std::uint32_t value = 0;
    std::memcpy(&value, hash.data(), sizeof value);
    return value;
}

enum class RequestKey : std::uint8_t { Method, Tx, Start, Proof, Other };

RequestKey request_key(std::string_view key) {
    if (key == "method") return RequestKey::Method;
    if (key == "tx") return RequestKey::Tx;
    if (key == "start") return RequestKey::Start;
    if (key == "proof") return RequestKey::Proof;
    return RequestKey::Other;
}

// One member value that the request uses, as far as its reader needs it.
struct UsedValue {
    bool present = false;
    JsonPosition at{0, 0};
    std::string_view type;  // as json_type_name names it
    std::string text;       // a string, or the raw text of a number that is not unsigned
    std::uint64_t number = 0;
    bool is_unsigned = false;
};

// Walks the request's events without keeping any value it does not use. The first pass notes
// the used members and a hash of every key of the request object; when two hashes meet, a
// second pass keeps the texts of the keys with those hashes and finds the first real repeat.
class RequestScan final : public JsonEvents {
  public:
    explicit RequestScan(const std::vector<std::uint32_t>* suspects = nullptr)
        : suspects_(suspects) {}

    bool null(JsonPosition at) override { return value(at, "null"); }
    bool boolean(bool, JsonPosition at) override { return value(at, "boolean"); }
    bool number_unsigned(std::uint64_t number, JsonPosition at) override {
        if (UsedValue* used = value_slot(at, "integer")) {
            used->number = number;
            used->is_unsigned = true;
        }
        return true;
    }
    bool number_raw(JsonValue::NumberKind kind, std::string& raw, JsonPosition at) override {
        const std::string_view type = kind == JsonValue::NumberKind::Other ? "number" : "integer";
        if (UsedValue* used = value_slot(at, type)) used->text = raw;
        return true;
    }
    bool string(std::string& text, JsonPosition at) override {
        if (UsedValue* used = value_slot(at, "string")) used->text = text;
        return true;
    }
    bool start_object(JsonPosition at) override {
        if (depth_ == 0) root_is_object_ = true;
        (void)value_slot(at, "object");
        ++depth_;
        return true;
    }
    bool key(std::string& text, JsonPosition at) override {
        if (depth_ != 1) return true;
        current_ = request_key(text);
        const std::uint32_t hash = key_hash(text);
        if (!suspects_) {
            hashes_.push_back(hash);
        } else if (!duplicate_ && std::binary_search(suspects_->begin(), suspects_->end(), hash)) {
            if (!seen_.insert(text).second) {
                duplicate_ = json_error_at(
                    at, fmt::format("duplicate field `{}`", clean_node_text(text)));
            }
        }
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(JsonPosition at) override {
        (void)value_slot(at, "array");
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }

    // The hashes that occur more than once, sorted; the first pass's keys are gone afterwards.
    std::vector<std::uint32_t> repeated_hashes() {
        std::sort(hashes_.begin(), hashes_.end());
        std::vector<std::uint32_t> repeated;
        for (std::size_t i = 1; i < hashes_.size(); ++i)
            if (hashes_[i] == hashes_[i - 1] && (repeated.empty() || repeated.back() != hashes_[i]))
                repeated.push_back(hashes_[i]);
        std::vector<std::uint32_t>().swap(hashes_);
        return repeated;
    }

    std::optional<Error> duplicate_;
    JsonPosition root_at_{1, 1};
    std::string_view root_type_;
    bool root_is_object_ = false;
    UsedValue method_;
    UsedValue tx_;
    UsedValue start_;
    UsedValue proof_;

  private:
    bool value(JsonPosition at, std::string_view type) {
        (void)value_slot(at, type);
        return true;
    }
    // Where a value at the level of the request's members goes; none for every other value.
    UsedValue* value_slot(JsonPosition at, std::string_view type) {
        if (depth_ == 0) {
            root_at_ = at;
            root_type_ = type;
        }
        if (depth_ != 1) return nullptr;
        UsedValue* slot = nullptr;
        switch (current_) {
            case RequestKey::Method: slot = &method_; break;
            case RequestKey::Tx: slot = &tx_; break;
            case RequestKey::Start: slot = &start_; break;
            case RequestKey::Proof: slot = &proof_; break;
            case RequestKey::Other: return nullptr;
        }
        current_ = RequestKey::Other;
        // A repeated member is refused anyway; its first value is the one kept.
        if (slot->present) return nullptr;
        slot->present = true;
        slot->at = at;
        slot->type = type;
        return slot;
    }

    const std::vector<std::uint32_t>* suspects_;
    std::vector<std::uint32_t> hashes_;
    std::set<std::string> seen_;
    std::size_t depth_ = 0;
    RequestKey current_ = RequestKey::Other;
};

Error wrong_used_type(const UsedValue& value, std::string_view expected) {
    return json_error_at(value.at,
                         fmt::format("invalid type: {}, expected {}", value.type, expected));
}

Result<std::string> used_string(const UsedValue& value) {
    if (value.type != "string") return std::unexpected(wrong_used_type(value, "a string"));
    return value.text;
}

Result<std::uint64_t> used_u64(const UsedValue& value) {
    if (value.type != "integer" && value.type != "number")
        return std::unexpected(wrong_used_type(value, "u64"));
    if (!value.is_unsigned) {
        return std::unexpected(json_error_at(
            value.at, fmt::format("invalid value: {}, expected u64", value.text)));
    }
    return value.number;
}

}  // namespace

Result<Request> parse_wallet_request(std::string_view line) {
    RequestScan scan;
    std::size_t pos = 0;
    if (auto scanned = json_scan(line, pos, false, scan); !scanned)
        return std::unexpected(scanned.error());
    if (auto trailing = trailing_error(line, pos)) return std::unexpected(std::move(*trailing));
    if (!scan.root_is_object_) {
        return std::unexpected(json_error_at(
            scan.root_at_, fmt::format("invalid type: {}, expected a request", scan.root_type_)));
    }
    if (const auto suspects = scan.repeated_hashes(); !suspects.empty()) {
        RequestScan recheck(&suspects);
        std::size_t again = 0;
        if (auto scanned = json_scan(line, again, false, recheck); !scanned)
            return std::unexpected(scanned.error());
        if (recheck.duplicate_) return std::unexpected(std::move(*recheck.duplicate_));
    }
    const auto missing = [&](std::string_view key) {
        return std::unexpected(
            json_error_at(scan.root_at_, fmt::format("missing field `{}`", key)));
    };
    if (!scan.method_.present) return missing("method");
    auto name = used_string(scan.method_);
    if (!name) return std::unexpected(name.error());
    Request request;
    if (scan.proof_.present) {
        auto proof = used_string(scan.proof_);
        if (!proof) return std::unexpected(proof.error());
        request.proof = std::move(*proof);
    }
    if (*name == "info") {
        request.method = InfoRequest{};
    } else if (*name == "status") {
        request.method = StatusRequest{};
    } else if (*name == "compact_blocks") {
        if (!scan.start_.present) return missing("start");
        auto start = used_u64(scan.start_);
        if (!start) return std::unexpected(start.error());
        request.method = CompactBlocksRequest{*start};
    } else if (*name == "submit_tx") {
        if (!scan.tx_.present) return missing("tx");
        std::size_t at = offset_of(line, scan.tx_.at);
        auto tx = json_read_transaction(line, at);
        if (!tx) return std::unexpected(tx.error());
        request.method = SubmitTxRequest{std::move(*tx)};
    } else {
        return std::unexpected(json_error_at(
            scan.method_.at, fmt::format("unknown variant `{}`, expected one of `info`, "
                                         "`submit_tx`, `status`, `compact_blocks`",
                                         clean_node_text(*name))));
    }
    return request;
}

Result<Answer> parse_wallet_answer(std::string_view line) {
    auto document = parse_line(line);
    if (!document) return std::unexpected(document.error());
    return answer_from_object(*document);
}

Result<Response> parse_wallet_response(std::string_view line) {
    auto answer = parse_wallet_answer(line);
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->response);
}

// ---- Writing JSON

namespace {

struct RequestWriter {
    std::string& out;
    void operator()(const InfoRequest&) const { out += "{\"method\":\"info\""; }
    void operator()(const StatusRequest&) const { out += "{\"method\":\"status\""; }
    void operator()(const CompactBlocksRequest& asked) const {
        fmt::format_to(std::back_inserter(out), "{{\"method\":\"compact_blocks\",\"start\":{}",
                       asked.start);
    }
    void operator()(const SubmitTxRequest& submit) const {
        out += "{\"method\":\"submit_tx\",\"tx\":";
        json_write_transaction(submit.tx, out);
    }
};

struct ResponseWriter {
    std::string& out;
    void operator()(const Info& info) const {
        out += "{\"info\":{";
        fmt::format_to(std::back_inserter(out), "\"height\":{},\"tip\":", info.height);
        json_write_string(info.tip, out);
        fmt::format_to(std::back_inserter(out),
                       ",\"difficulty\":{},\"peers\":{},\"pending\":{},\"generated\":{},"
                       "\"hashes\":{},\"public\":{},\"behind\":",
                       info.difficulty, info.peers, info.pending, info.generated, info.hashes,
                       info.is_public);
        if (info.behind)
            fmt::format_to(std::back_inserter(out), "{}", *info.behind);
        else
            out += "null";
        out += "}}";
    }
    void operator()(const Submitted& submitted) const {
        out += "{\"submitted\":{\"hash\":";
        json_write_string(submitted.hash, out);
        if (submitted.waits) {
            out += ",\"waits\":";
            json_write_string(*submitted.waits, out);
        }
        out += "}}";
    }
    void operator()(const StatusAnswer& status) const { data("status", status.data); }
    void operator()(const CompactBlocksAnswer& blocks) const { data("compact_blocks", blocks.data); }
    void operator()(const ErrorAnswer& error) const {
        out += "{\"error\":{\"message\":";
        json_write_string(error.message, out);
        out += "}}";
    }
    void data(std::string_view name, const std::string& text) const {
        fmt::format_to(std::back_inserter(out), "{{\"{}\":{{\"data\":", name);
        json_write_string(text, out);
        out += "}}";
    }
};

}  // namespace

std::string request_json(const Request& request) {
    std::string out;
    std::visit(RequestWriter{out}, request.method);
    if (!request.proof.empty()) {
        out += ",\"proof\":";
        json_write_string(request.proof, out);
    }
    out += '}';
    return out;
}

std::string response_json(const Response& response, const AnswerSeal& seal) {
    std::string out;
    std::visit(ResponseWriter{out}, response);
    if (seal.nonce.empty() && seal.proof.empty()) return out;
    // Every answer ends with the close of its fields and of the whole object.
    out.resize(out.size() - 2);
    if (!seal.nonce.empty()) {
        out += ",\"nonce\":";
        json_write_string(seal.nonce, out);
    }
    if (!seal.proof.empty()) {
        out += ",\"proof\":";
        json_write_string(seal.proof, out);
    }
    out += "}}";
    return out;
}

// ---- Payloads

std::string status_hex(const Status& status) { return hex_encode(status_to_bytes(status)); }

std::string compact_blocks_hex(std::span<const CompactBlock> blocks) {
    return hex_encode(compact_blocks_to_bytes(blocks));
}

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
