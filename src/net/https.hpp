// One HTTP/1.1 request per connection, always through a SOCKS5 proxy: TLS for every host, plain
// HTTP only for onion services. No redirects, no reuse, no compression.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/byte_stream.hpp"
#include "net/socket.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

// The final answer. Any status is a success here; callers judge it.
struct HttpAnswer {
    Bytes body;
    std::uint16_t status = 0;
};

inline constexpr std::size_t kMaxAnswerBody = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxAnswerHeaders = 64 * 1024;

// `login` is the isolation name given to the proxy; `body`, when present, is sent as JSON.
// `timeout` bounds the proxy connection, every single read and write after it, and the whole
// call: the TLS handshake and the reads and writes share what is left of it.
Result<HttpAnswer> https_request(const SocketAddress& proxy, std::optional<std::string_view> login,
                                 std::string_view method, std::string_view url,
                                 std::optional<ByteSpan> body, std::chrono::milliseconds timeout);

// The request's own steps, public for the tests.

struct WebAddress {
    bool tls = true;
    std::string host;  // lower case
    std::uint16_t port = 443;
    std::string path;  // begins with '/'
};

// The URL rules: every failure names the whole URL.
Result<WebAddress> parse_web_address(std::string_view url);

// An IPv4 literal, or a DNS name of at most 253 bytes whose labels are 1 to 63 letters, digits
// and inner hyphens, the last label not all digits.
bool is_tls_server_name(std::string_view host);

// An HTTP token (RFC 9110 tchar), so that a method can never carry a line break into the request.
bool is_http_token(std::string_view method);

// The whole request text, header block and body.
std::string build_request(std::string_view method, const WebAddress& address,
                          std::optional<ByteSpan> body);

// The one 8 KiB read buffer over a stream, shared by every step of reading an answer.
class AnswerReader {
public:
    explicit AnswerReader(ByteStream& stream) : stream_(stream) {}

    ByteStream& stream() { return stream_; }
    // Buffered bytes, refilled with one read when empty; an empty span at the end of the stream.
    Result<ByteSpan> peek();
    void consume(std::size_t count) { start_ += count; }

private:
    ByteStream& stream_;
    std::array<std::uint8_t, 8192> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// One line up to '\n', never reading past what is left of `used` against kMaxAnswerHeaders;
// the ending "\n" or "\r\n" is removed and the rest must be UTF-8.
Result<std::string> read_header_line(AnswerReader& reader, std::size_t& used);

// A chunked body, trailers read and ignored, at most kMaxAnswerBody bytes.
Result<Bytes> read_chunked_body(AnswerReader& reader);

// Writes and flushes `request`, then reads the whole final answer.
Result<HttpAnswer> read_http_answer(ByteStream& stream, ByteSpan request);

}  // namespace vorlen
