/*
 * Sends one HTTP/1.1 request through a SOCKS5 proxy and gathers the whole answer in memory.
 * https_request checks the URL and method, connects, wraps the socket in TLS or leaves it plain,
 * and passes the stream to read_http_answer, which writes the request before it reads anything.
 * The reading functions share one AnswerReader, whose buffer keeps bytes that have arrived but are
 * not yet consumed, so header lines and body must be taken in order through that same reader.
 * Header and body sizes are capped, and an end before the announced length or the last chunk is an
 * error, not a shorter body.
 */
#include "net/https.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "net/proxy.hpp"
#include "net/tls.hpp"
#include "util/context.hpp"
#include "util/decimal.hpp"
#include "util/utf8.hpp"

namespace vorlen {

namespace {

constexpr std::string_view kConnectionClosed = "the connection was closed";

// Changes ASCII letters only, whatever the locale; bytes of 0x80 and above pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes must be compared first: this form of std::equal takes its length from `a` and
    // would read past the end of a shorter `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim_white_space(std::string_view text) {
    constexpr std::string_view kWhite = " \t\r\n\v\f";
    auto first = text.find_first_not_of(kWhite);
    // Text of white space only gives an empty view; without this test the npos would go into the
    // length below.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kWhite);
    return text.substr(first, last - first + 1);
}

// Hexadecimal with an optional leading '+', as chunk sizes are written.
std::optional<std::uint64_t> read_hex(std::string_view text) {
    // Just one '+' is dropped, so "++1" fails at its second sign and a lone "+" is refused as
    // empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (is_digit(c)) digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Tested before the shift, which would otherwise push the top four bits out unnoticed.
        // Fifteen 'f' digits give exactly the limit, so a sixteenth still fits and a seventeenth
        // is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

Error cut_short(Error reason) { return answer_cut_short().wrap(std::move(reason)); }

// Exactly `count` more bytes onto `body`; an early end or a failed read cuts the answer short.
Result<void> read_exactly(AnswerReader& reader, std::uint64_t count, Bytes& body) {
    // Sets no cap of its own: both callers compare `count` with kMaxAnswerBody first. A count of 0
    // returns without touching the connection.
    while (count > 0) {
        auto available = reader.peek();
        if (!available) return std::unexpected(cut_short(available.error()));
        if (available->empty()) {
            return std::unexpected(cut_short(Error(std::string(kConnectionClosed))));
        }
        // The minimum is taken in 64 bits and is at most the window's size, so the cast to
        // std::size_t loses nothing. Bytes beyond `count` stay in the reader for whoever reads
        // next.
        std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(count, available->size()));
        // Copied before the next peek, which may refill the buffer that `available` points into.
        body.insert(body.end(), available->begin(), available->begin() + take);
        reader.consume(take);
        count -= take;
    }
    return {};
}

// A body that runs to the end of the connection. Only a proper end completes it.
Result<void> read_to_end(AnswerReader& reader, Bytes& body) {
    for (;;) {
        auto available = reader.peek();
        if (!available) return std::unexpected(cut_short(available.error()));
        if (available->empty()) break;
        // Takes at most one byte more than the cap, which is enough to tell a body of exactly the
        // cap from a longer one. The subtraction cannot wrap, because a body above the cap has
        // already returned.
        std::size_t take = std::min(available->size(), kMaxAnswerBody + 1 - body.size());
        body.insert(body.end(), available->begin(), available->begin() + take);
        reader.consume(take);
        if (body.size() > kMaxAnswerBody) return fail("the answer is too long");
    }
    // With no announced length, the way the connection ended is the sole sign of a truncated body.
    // It is asked after the empty read because unclean_end has a meaning only then.
    if (auto reason = reader.stream().unclean_end()) return std::unexpected(cut_short(*reason));
    return {};
}

// Uses the text between the first and second space: "HTTP/1.1 200 OK" gives 200. The reason phrase
// is ignored and may be missing, since a failed find makes substr take the rest.
Result<std::uint16_t> parse_status_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return fail("not an HTTP answer");
    std::string_view version = line.substr(0, space);
    if (version.size() < 7 || !version.starts_with("HTTP/1.")) return fail("not an HTTP answer");
    std::string_view rest = line.substr(space + 1);
    std::string_view code = rest.substr(0, rest.find(' '));
    // The limit passed here is what makes the cast to 16 bits below lossless.
    auto status = parse_unsigned_decimal(code, std::numeric_limits<std::uint16_t>::max());
    if (!status) return fail("not an HTTP answer");
    return static_cast<std::uint16_t>(*status);
}

// Tries each item of a comma-separated list: for "gzip, chunked" the first item fails and the
// second matches once its space is trimmed. In the last item `comma` is npos, so substr takes all
// that is left.
bool names_chunked(std::string_view value) {
    for (;;) {
        auto comma = value.find(',');
        if (equals_ignoring_case(trim_white_space(value.substr(0, comma)), "chunked")) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

// Splits the URL into scheme, host, port and path, and refuses whatever could not be written
// unescaped into a request. The scheme must be in lower case; it sets the default port, which an
// explicit one replaces.
Result<WebAddress> parse_web_address(std::string_view url) {
    WebAddress address;
    std::string_view rest;
    if (url.starts_with("https://")) {
        address.tls = true;
        address.port = 443;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        address.tls = false;
        address.port = 80;
        rest = url.substr(7);
    } else {
        return fail("not a web address: {}", url);
    }
    auto authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view after = authority_end == std::string_view::npos
                                 ? std::string_view()
                                 : rest.substr(authority_end);
    if (after.empty()) address.path = "/";
    else if (after.front() == '?') address.path = fmt::format("/{}", after);
    else address.path = std::string(after);

    // User info and bracketed IPv6 addresses are refused before the split at the first colon,
    // which would cut such forms in the wrong place. The search covers the authority only, so
    // these characters may still occur in the path.
    if (authority.find_first_of("@[]") != std::string_view::npos) {
        return fail("unsupported web address: {}", url);
    }
    std::string_view host = authority;
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        auto port = parse_unsigned_decimal(authority.substr(colon + 1), 65535);
        if (!port) return std::unexpected(context_bad_port(std::string(url)).wrap(port.error()));
        address.port = static_cast<std::uint16_t>(*port);
    }
    // The emptiness test is needed because std::all_of is true for an empty range. The narrow
    // character set also keeps spaces and line breaks out of the Host header.
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
            return is_letter(c) || is_digit(c) || c == '.' || c == '-';
        })) {
        return fail("bad host name in {}", url);
    }
    address.host.resize(host.size());
    // Lower case must come before the ".onion" test below, so that "ABC.ONION" passes it as well.
    std::transform(host.begin(), host.end(), address.host.begin(), ascii_lower);
    if (!address.tls && !address.host.ends_with(".onion")) {
        return fail("only .onion addresses may use plain http: {}", url);
    }
    // A space would end the request target early and a line break would begin a new header, so the
    // caller must hand over such characters already percent-encoded.
    if (!std::all_of(address.path.begin(), address.path.end(),
                     [](char c) { return c >= 0x21 && c <= 0x7e; })) {
        return fail("bad path in {}", url);
    }
    return address;
}

// Accepts an IPv4 address or a DNS name made of letters, digits and hyphens. It is stricter than
// parse_web_address, which lets through hosts such as "a..b".
bool is_tls_server_name(std::string_view host) {
    in_addr ipv4{};
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    if (inet_pton(AF_INET, std::string(host).c_str(), &ipv4) == 1) return true;
    if (host.empty() || host.size() > 253) return false;
    std::string_view last_label;
    for (std::string_view rest = host;;) {
        auto dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        // An empty label comes from a leading, trailing or doubled dot, so "example.com." is
        // refused.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        if (!std::all_of(label.begin(), label.end(),
                         [](char c) { return is_letter(c) || is_digit(c) || c == '-'; })) {
            return false;
        }
        last_label = label;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return !std::all_of(last_label.begin(), last_label.end(), is_digit);
}

// The method goes unescaped into the request line, so a space or line break in it would change the
// request's structure.
bool is_http_token(std::string_view method) {
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !method.empty() && std::all_of(method.begin(), method.end(), [&](char c) {
        return is_letter(c) || is_digit(c) || kSymbols.find(c) != std::string_view::npos;
    });
}

// Pastes its arguments in as they are, so the method must have passed is_http_token and the
// address must come from parse_web_address. "Connection: close" asks the server to end the
// connection after the answer, which read_to_end needs to find the end of a body without a length.
std::string build_request(std::string_view method, const WebAddress& address,
                          std::optional<ByteSpan> body) {
    std::uint16_t default_port = address.tls ? 443 : 80;
    std::string host = address.port == default_port
                           ? address.host
                           : fmt::format("{}:{}", address.host, address.port);
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n", method,
        address.path, host);
    // A body that is present but empty still sends "Content-Length: 0"; an absent one sends
    // neither header.
    if (body) {
        request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n",
                               body->size());
    }
    request += "\r\n";
    if (body) request += as_string(*body);
    return request;
}

// Reads from the stream only once everything buffered is consumed, and otherwise shows the same
// bytes again. A successful empty result means the end of the connection. The view is good until a
// later peek refills the buffer.
Result<ByteSpan> AnswerReader::peek() {
    if (start_ == end_) {
        auto got = stream_.read_some(buffer_);
        if (!got) return std::unexpected(got.error());
        start_ = 0;
        end_ = *got;
    }
    return ByteSpan(buffer_.data() + start_, end_ - start_);
}

// `used` counts raw bytes, line ends included, and carries over between calls, so the cap holds
// for a whole group of lines and not for each one.
Result<std::string> read_header_line(AnswerReader& reader, std::size_t& used) {
    std::string line;
    for (;;) {
        // Besides enforcing the cap, this keeps the subtraction below from wrapping and the window
        // from being empty, so each round makes progress.
        if (used >= kMaxAnswerHeaders) return fail("the answer's headers are too long");
        auto available = reader.peek();
        if (!available) return std::unexpected(available.error());
        if (available->empty()) return std::unexpected(answer_cut_short().error());
        auto window = available->first(std::min(available->size(), kMaxAnswerHeaders - used));
        auto newline = std::find(window.begin(), window.end(), std::uint8_t{'\n'});
        bool complete = newline != window.end();
        // Takes the newline along with the line, or the whole window when the line goes on in the
        // next read. What follows the newline stays buffered, as it may already be body.
        std::size_t take = complete ? static_cast<std::size_t>(newline - window.begin()) + 1
                                    : window.size();
        line.append(as_string(window.first(take)));
        reader.consume(take);
        used += take;
        if (complete) break;
    }
    // The loop ends only after a newline was appended, so there is always a byte to remove. The
    // '\r' before it is optional.
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return fail("bad HTTP header");
    return line;
}

// Each round reads a size line, that many bytes and the empty line that closes the chunk.
Result<Bytes> read_chunked_body(AnswerReader& reader) {
    Bytes body;
    for (;;) {
        // Starts again for each chunk, so a body of many chunks does not run into the header cap.
        // Within a round, the size line and the closing line or trailers share it.
        std::size_t used = 0;
        auto size_line = read_header_line(reader, used);
        if (!size_line) return std::unexpected(size_line.error());
        std::string_view size_text = *size_line;
        // Anything after ';' is a chunk extension and is dropped: "1a;x=1" gives 26.
        auto size = read_hex(trim_white_space(size_text.substr(0, size_text.find(';'))));
        if (!size) return fail("bad chunk in the answer");
        // The zero chunk ends the body, but trailer lines may follow; they are read and discarded
        // up to the empty line.
        if (*size == 0) {
            for (;;) {
                auto trailer = read_header_line(reader, used);
                if (!trailer) return std::unexpected(trailer.error());
                if (trailer->empty()) return body;
            }
        }
        // Written as a subtraction because adding a size near 2^64 to body.size() would wrap and
        // pass. The body never exceeds the cap here, so the difference cannot wrap either.
        if (*size > kMaxAnswerBody - body.size()) return fail("the answer is too long");
        if (auto read = read_exactly(reader, *size, body); !read) {
            return std::unexpected(read.error());
        }
        auto end = read_header_line(reader, used);
        if (!end) return std::unexpected(end.error());
        if (!end->empty()) return fail("bad chunk in the answer");
    }
}

Result<HttpAnswer> read_http_answer(ByteStream& stream, ByteSpan request) {
    if (auto sent = stream.write_all(request); !sent) return std::unexpected(sent.error());
    // Flushed before reading, since a stream that holds back written bytes would leave both ends
    // waiting.
    if (auto flushed = stream.flush(); !flushed) return std::unexpected(flushed.error());

    AnswerReader reader(stream);
    // Shared by all header blocks of this answer, so a server that keeps sending interim answers
    // runs into the cap.
    std::size_t used = 0;
    HttpAnswer answer;
    bool chunked = false;
    // A flag and a number rather than an optional: g++ 12 cannot see that the number is set
    // whenever the flag is, and warns.
    bool has_length = false;
    std::uint64_t length = 0;
    do {
        auto status_line = read_header_line(reader, used);
        if (!status_line) return std::unexpected(status_line.error());
        auto status = parse_status_line(*status_line);
        if (!status) return std::unexpected(status.error());
        answer.status = *status;
        // Framing headers of an interim answer must not carry over: after "100 Continue" the loop
        // starts afresh, and only the final status and its headers decide how the body is read.
        chunked = false;
        has_length = false;
        length = 0;
        for (;;) {
            auto line = read_header_line(reader, used);
            if (!line) return std::unexpected(line.error());
            if (line->empty()) break;
            std::string_view text = *line;
            auto colon = text.find(':');
            if (colon == std::string_view::npos) return fail("bad HTTP header");
            std::string_view name = text.substr(0, colon);
            std::string_view value = trim_white_space(text.substr(colon + 1));
            if (equals_ignoring_case(name, "transfer-encoding")) {
                chunked = names_chunked(value);
            } else if (equals_ignoring_case(name, "content-length")) {
                // Refused even when both values agree.
                if (has_length) return fail("two Content-Length headers");
                auto parsed =
                    parse_unsigned_decimal(value, std::numeric_limits<std::uint64_t>::max());
                if (!parsed) return fail("bad Content-Length");
                has_length = true;
                length = *parsed;
            }
        }
    } while (answer.status >= 100 && answer.status <= 199);

    // Chunked framing wins over a Content-Length; with neither, the body runs to the end of the
    // connection.
    if (chunked) {
        auto body = read_chunked_body(reader);
        if (!body) return std::unexpected(body.error());
        answer.body = std::move(*body);
    } else if (has_length) {
        // Must come before read_exactly, which would go on collecting up to any length it is
        // given.
        if (length > kMaxAnswerBody) return fail("the answer is too long");
        if (auto read = read_exactly(reader, length, answer.body); !read) {
            return std::unexpected(read.error());
        }
    } else if (auto read = read_to_end(reader, answer.body); !read) {
        return std::unexpected(read.error());
    }
    return answer;
}

Result<HttpAnswer> https_request(const SocketAddress& proxy, std::optional<std::string_view> login,
                                 std::string_view method, std::string_view url,
                                 std::optional<ByteSpan> body, std::chrono::milliseconds timeout) {
    // The URL and method are checked before connecting, so a bad argument causes no network
    // traffic.
    auto address = parse_web_address(url);
    if (!address) return std::unexpected(address.error());
    if (!is_http_token(method)) return fail("bad request method");

    // The time-out bounds the whole call too: a server that trickles a byte now and then must not
    // hold the caller for hours.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The host is passed on as text, without resolving it here. `timeout` and `deadline` are both
    // handed over, one for the single waits and one for the whole.
    auto tcp = socks5_connect(proxy, fmt::format("{}:{}", address->host, address->port), timeout,
                              login, deadline);
    if (!tcp) return std::unexpected(tcp.error());
    // Both time-outs must be set while `tcp` still owns the socket; below it is moved into the
    // stream.
    if (auto set = tcp->set_read_timeout(timeout); !set) return std::unexpected(set.error());
    if (auto set = tcp->set_write_timeout(timeout); !set) return std::unexpected(set.error());

    std::string request = build_request(method, *address, body);
    std::unique_ptr<ByteStream> stream;
    if (address->tls) {
        // Needed for TLS only, where the host is also the server name given to the handshake.
        if (!is_tls_server_name(address->host)) return fail("bad host name {}", address->host);
        auto tls = TlsStream::start(tls_client_config(), std::move(*tcp), address->host);
        if (!tls) return std::unexpected(tls.error());
        stream = std::move(*tls);
    } else {
        stream = std::make_unique<PlainStream>(std::move(*tcp));
    }
    // The connection closes when `stream` goes; it is never reused.
    return add_context(read_http_answer(*stream, as_bytes(request)),
                       context_request(std::string(method), address->host));
}

}  // namespace vorlen
