// What crosses a wallet-interface connection: one compact JSON object per line each way, the four
// requests a client sends, the five answers a node gives, and the two binary payloads (a node's
// status and a list of compact blocks) that travel inside answers as hexadecimal text.
//
// Readers refuse a key given twice, ignore keys they do not use, and accept nothing but
// whitespace after the object. Every reader error ends with " at line L column C".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger/compact.hpp"
#include "ledger/tx.hpp"
#include "ledger/tx_json.hpp"
#include "p2p/p2p_wire.hpp"
#include "util/error.hpp"
#include "util/json_stream.hpp"
#include "util/utf8.hpp"

namespace vorlen::wi {

// A request line may hold a transaction in JSON; an answer line up to 1000 compact blocks.
inline constexpr std::size_t kRequestLineLimit = 4194304;
inline constexpr std::size_t kAnswerLineLimit = 268435456;
inline constexpr std::size_t kLineReaderBufferSize = 8192;

// The base reward the fee rule uses; a Status carries it beside the median.
inline constexpr std::uint64_t kStatusBaseReward = 285192790;

// ---- Requests

struct InfoRequest {
    bool operator==(const InfoRequest&) const = default;
};
struct SubmitTxRequest {
    Transaction tx;
    bool operator==(const SubmitTxRequest&) const = default;
};
struct StatusRequest {
    bool operator==(const StatusRequest&) const = default;
};
struct CompactBlocksRequest {
    std::uint64_t start = 0;
    bool operator==(const CompactBlocksRequest&) const = default;
};

struct Request {
    std::variant<InfoRequest, SubmitTxRequest, StatusRequest, CompactBlocksRequest> method;
    // The owner's proof for this connection as lower-case hexadecimal digits, sent as the
    // member "proof"; empty when there is none, and then the request is anyone's.
    std::string proof{};
    bool operator==(const Request&) const = default;
};

// ---- Answers

struct Info {
    std::uint64_t height = 0;  // blocks, the genesis block included
    std::string tip;           // 64 lower-case hexadecimal digits
    std::uint64_t difficulty = 0;
    std::uint64_t peers = 0;
    std::uint64_t pending = 0;
    std::uint64_t generated = 0;
    std::uint64_t hashes = 0;
    bool is_public = false;
    std::optional<std::uint64_t> behind{};
    bool operator==(const Info&) const = default;
};
struct Submitted {
    std::string hash;
    std::optional<std::string> waits{};  // why it has not left the node yet
    bool operator==(const Submitted&) const = default;
};
struct StatusAnswer {
    std::string data;  // status_hex
    bool operator==(const StatusAnswer&) const = default;
};
struct CompactBlocksAnswer {
    std::string data;  // compact_blocks_hex
    bool operator==(const CompactBlocksAnswer&) const = default;
};
struct ErrorAnswer {
    std::string message;
    bool operator==(const ErrorAnswer&) const = default;
};

using Response = std::variant<Info, Submitted, StatusAnswer, CompactBlocksAnswer, ErrorAnswer>;

// What a loopback interface adds inside an answer's object, after its fields: "nonce" in the
// first answer of a connection, "proof" in the answer to a request with the owner's proof. Each
// is lower-case hexadecimal digits; empty members are not written.
struct AnswerSeal {
    std::string nonce;
    std::string proof;
    bool operator==(const AnswerSeal&) const = default;
};
struct Answer {
    Response response;
    AnswerSeal seal;
};

// ---- Line framing

// Buffers a byte stream so that lines can be taken off it; the reader is borrowed.
class LineReader {
  public:
    explicit LineReader(p2p::ByteReader& source) : source_(source) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

  private:
    friend Result<std::optional<std::string>> read_line_limited(LineReader& reader,
                                                                std::size_t limit);
    friend class LineSource;
    p2p::ByteReader& source_;
    std::array<std::uint8_t, kLineReaderBufferSize> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// The next line without its line feed (a carriage return before it stays), or none at the end of
// the stream; a last line without a line feed still counts. At most limit + 1 bytes are taken up
// to the line feed: a longer line is "line too long" and leaves the stream unusable. A line that
// is not UTF-8 is an error too. The line grows with the bytes read; the limit is never reserved.
Result<std::optional<std::string>> read_line_limited(LineReader& reader, std::size_t limit);

// One line taken off a LineReader a byte at a time, for a reader that never holds the line: at
// most `limit` bytes come before the line feed, which ends the line and is not handed on, and
// each is checked as UTF-8 on the way (and shown to `watch`, when given). The end of the stream
// ends a last line too.
class LineSource final : public JsonByteSource {
  public:
    LineSource(LineReader& reader, std::size_t limit,
               std::function<void(std::uint8_t)> watch = {})
        : reader_(reader), limit_(limit), watch_(std::move(watch)) {}

    // Whether the stream ended before the line's first byte, so that there is no line; the
    // read error when the stream failed.
    Result<bool> at_end_of_stream();
    // The line's bytes as the reader's buffer holds them; empty at the line's end, past the limit
    // and on a read error.
    std::span<const std::uint8_t> next_chunk() override;
    // Takes what is left of the line without keeping it.
    void drain();
    // What is wrong with the line so far, the first of: the read error (a time-out among them),
    // "line too long", "the line is not valid UTF-8".
    std::optional<Error> fault() const;

  private:
    bool fill();

    LineReader& reader_;
    std::size_t limit_;
    std::function<void(std::uint8_t)> watch_;
    std::size_t taken_ = 0;
    bool ended_ = false;
    bool too_long_ = false;
    std::optional<Error> read_error_;
    Utf8Checker utf8_;
};

// How much of a node's text reaches a result or an error, in code points.
inline constexpr std::size_t kNodeTextLimit = 300;

// A text the other side chose, made safe to show: control and bidirectional-control characters
// removed, ill-formed bytes as U+FFFD, cut to kNodeTextLimit code points (a cut text ends in "…").
std::string clean_node_text(std::string_view text);

// ---- JSON forms

// What a reader keeps of a line is bounded by what the line may hold, never by its length:
// every string but a payload's "data" (keys, methods, proofs, messages, the reason a payment
// waits) at most this many bytes as written, and numbers at most kJsonNumberLimit characters.
inline constexpr std::size_t kFreeTextLimit = 4096;
// Members of an answer's object and of the object of its fields.
inline constexpr std::size_t kAnswerMemberLimit = 64;

// The lists of a submitted transaction held to the consensus limits: 16 inputs, rings and ring
// responses of 16, 2 outputs, a signature per input and the range proof of two outputs.
TxListCaps request_tx_caps();

// What one answer may hold besides the limits above; by the kind of request it answers.
struct AnswerLimits {
    std::size_t data = kFreeTextLimit;  // the digits of a payload's "data"
};

// Field and answer names the sender chose appear in the errors only through clean_node_text.
// Each reader takes its line's bytes as they come and stops at the first fault, a value past its
// limit among them ("string too long: …", "number too long: …", "too many ring members: more
// than 16", "too many members: more than 64", each with where it began). A request keeps only
// the members it uses and a keyed hash of each other key; an answer only its fields, each field
// with children kept as an empty container of its kind.
Result<Request> read_wallet_request(JsonByteSource& source);
Result<Answer> read_wallet_answer(JsonByteSource& source, const AnswerLimits& limits);
// The same over a line held in memory; an answer with the default limits but for "data", which
// may be as long as the line.
Result<Request> parse_wallet_request(std::string_view line);
Result<Answer> parse_wallet_answer(std::string_view line);
Result<Response> parse_wallet_response(std::string_view line);

// Compact, keys in their fixed order, no line feed.
std::string request_json(const Request& request);
std::string response_json(const Response& response, const AnswerSeal& seal = {});

// ---- Payloads

std::string status_hex(const Status& status);
std::string compact_blocks_hex(std::span<const CompactBlock> blocks);
// Either case of digits; an odd count is refused before any digit is looked at.
Result<Status> status_from_hex(std::string_view text);
Result<std::vector<CompactBlock>> compact_blocks_from_hex(std::string_view text);

}  // namespace vorlen::wi
