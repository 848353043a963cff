/*
 * Tests https_request, and the host name rule is_tls_server_name, against servers on this machine.
 * A test fills a Call, and ask_through_relay sends it through a scripted SOCKS5 relay to a
 * scripted server, returning the answer with what the relay saw. The tables then compare the
 * answer as the single line of text that shown() makes of it, so results and errors are checked
 * alike. Plain HTTP rows use .onion addresses; rows that must pass TLS verification need the CA
 * behind pki, which a GoogleTest environment creates before the first test, and are skipped in
 * builds without VORLEN_TEST_HOOKS.
 */
#include "net/https.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/tls.hpp"
#include "support/scripted_http_server.hpp"
#include "support/scripted_socks_server.hpp"
#include "support/test_pki.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::HttpEnding;
using test_support::HttpScript;
using test_support::ScriptedHttpServer;
using test_support::TestCa;
using test_support::TestIdentity;

// The CA every test here trusts, added before the shared TLS configuration is built.
struct TestPki {
    // Must stay declared before server: members are initialised in declaration order, and server
    // is issued by this CA.
    TestCa ca = TestCa::make("Vorlen Test CA");
    // The names cover the https hosts that UrlPartsReachTheServer and AnswerTable ask for, so
    // those rows pass the host name check with this one certificate.
    TestIdentity server = ca.issue({"DNS:localhost", "DNS:example.com", "IP:127.0.0.1"});
};
// Null until TestRootEnvironment::SetUp runs and dangling after TearDown, so use it from test
// bodies and not from code that runs while tests are being registered.
TestPki* pki = nullptr;

// Holds what must exist before any test body runs. A failed ASSERT in SetUp is a fatal failure of
// the global set-up, upon which GoogleTest runs no tests at all.
class TestRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        pki = new TestPki;
#ifdef VORLEN_TEST_HOOKS
        // Without this root the client has no reason to accept a certificate issued by the test
        // CA, and the TLS tests that expect a status would get a verification error.
        auto added = add_test_root_certificate(pki->ca.cert_pem());
        ASSERT_TRUE(added) << added.error().full_text();
#endif
    }
    void TearDown() override { delete pki; }
};
// Registered during static initialisation, hence before the tests start. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new TestRootEnvironment);

#ifdef VORLEN_TEST_HOOKS
#define REQUIRE_TEST_ROOTS()
#else
// GTEST_SKIP returns from the function it stands in, so the macro has to be used directly in a
// test body; in a helper it would end the helper and let the test go on.
#define REQUIRE_TEST_ROOTS() GTEST_SKIP() << "needs a build with VORLEN_TEST_HOOKS"
#endif

// A null identity picks the shared pki->server, which suits tests that are not about certificates.
// An identity passed in should outlive the server, since it is handed on as a pointer.
std::unique_ptr<ScriptedHttpServer> tls_server(HttpScript script,
                                               const TestIdentity* identity = nullptr) {
    return ScriptedHttpServer::tls(std::move(script),
                                   {.identity = identity != nullptr ? identity : &pki->server});
}

// The defaults describe a GET without body or login, so a test names just the fields it is about.
// The string views own nothing: their text has to live until the request has returned.
struct Call {
    std::string_view url;
    std::string_view method = "GET";
    // Absent and empty differ: an absent body sends no content headers, an empty one sends
    // Content-Length: 0, as SendsExactlyTheRequestBytes checks.
    std::optional<std::string> body{};
    std::chrono::milliseconds timeout = 20s;
    std::optional<std::string_view> login{};
};

// The relay is local to ask_through_relay and gone once that returns, so what it recorded is
// carried out here.
struct Outcome {
    Result<HttpAnswer> answer;
    std::vector<test_support::RelayRequest> requests;  // what the SOCKS5 relay was asked for
    std::size_t connections = 0;                       // how many clients the relay accepted
};

// One request through a SOCKS5 relay to `server`.
Outcome ask_through_relay(ScriptedHttpServer& server, const Call& call) {
    // The relay leads to the scripted server whatever host the client names, which is how
    // addresses such as example.com and abc.onion can be used without looking them up.
    test_support::ScriptedSocksServer relay(
        test_support::RelayTo{SocketAddress(IpAddress::loopback_v4(), server.port())});
    // Stays a view into call.body, which outlives the request. An empty string still yields an
    // engaged optional with a span of length 0.
    std::optional<ByteSpan> body;
    if (call.body) body = as_bytes(*call.body);
    auto answer =
        https_request(relay.address(), call.login, call.method, call.url, body, call.timeout);
    // The relay's records are read after https_request has returned, so they cover the whole
    // request, including one that failed.
    return {std::move(answer), relay.relay_requests(), relay.accepted()};
}

// For tests that care about the answer alone and not about how the relay was used.
Result<HttpAnswer> ask(ScriptedHttpServer& server, const Call& call) {
    return ask_through_relay(server, call).answer;
}

// Gives expectations one form for success and failure, such as: status 200 body "ok". Bodies above
// 64 bytes become (long) to keep failure messages readable, so a test that cares about such a body
// must compare the bytes itself, as AnswerTable does.
std::string shown(const Result<HttpAnswer>& got) {
    if (!got) return "error: " + got.error().full_text();
    return fmt::format("status {} body \"{}\"", got->status,
                       got->body.size() > 64 ? std::string("(long)")
                                             : std::string(as_string(got->body)));
}

// These rules are applied to the URL text before any network use, hence the expected count of 0
// connections. The error repeats the URL as it was given.
TEST(WebAddress, FailingRulesNameTheUrlAndConnectNothing) {
    struct Case {
        std::string_view url;
        std::string_view error;
    };
    for (const auto& [url, error] : std::initializer_list<Case>{
             {"http://example.com/",
              "only .onion addresses may use plain http: http://example.com/"},
             {"HTTPS://example.com/", "not a web address: HTTPS://example.com/"},
             {"ftp://x/", "not a web address: ftp://x/"},
             {"https://u@example.com/", "unsupported web address: https://u@example.com/"},
             {"https://[::1]/", "unsupported web address: https://[::1]/"},
             {"https://exa_mple.com/", "bad host name in https://exa_mple.com/"},
             {"https:///x", "bad host name in https:///x"},
             {"https://example.com:70000/",
              "bad port in https://example.com:70000/: number too large"},
             {"https://example.com:/", "bad port in https://example.com:/: empty number"},
             {"https://example.com:4x3/", "bad port in https://example.com:4x3/: invalid digit"},
             {"https://example.com/a b", "bad path in https://example.com/a b"},
             {"https://example.com/\xc3\xa9", "bad path in https://example.com/\xc3\xa9"},
         }) {
        auto server = ScriptedHttpServer::plain({});
        auto outcome = ask_through_relay(*server, {.url = url});
        EXPECT_EQ(shown(outcome.answer), fmt::format("error: {}", error)) << url;
        EXPECT_EQ(outcome.connections, 0u) << url;
    }
}

TEST(HttpsRequest, MethodMustBeAToken) {
    auto server = ScriptedHttpServer::plain({});
    // The method goes straight into the request line, so a space or CR LF in it would change the
    // shape of the request. Each of these must fail before the relay is contacted.
    for (std::string_view method : {"GET\r\nX: y", "", "GE T", "G\xc3\xa9T"}) {
        auto outcome = ask_through_relay(*server, {.url = "http://abc.onion/", .method = method});
        EXPECT_EQ(shown(outcome.answer), "error: bad request method") << method;
        EXPECT_EQ(outcome.connections, 0u) << method;
    }
}

// Checks each URL in three places: the target asked of the relay, the request line, and the Host
// header.
TEST(HttpsRequest, UrlPartsReachTheServer) {
    REQUIRE_TEST_ROOTS();
    struct Case {
        std::string_view url;
        std::string_view target;
        std::string_view first_line;
        std::string_view host;
    };
    // The host is sent in lower case, and a missing path becomes /, even before a query: ?x=1
    // turns into /?x=1. The port appears in Host only when it is not the scheme's default, so :443
    // is dropped for https while :8443 is kept. The relay target carries the port in every row.
    // The query and its %20 pass through unchanged.
    for (const auto& [url, target, first_line, host] : std::initializer_list<Case>{
             {"https://Example.COM/api", "example.com:443", "GET /api HTTP/1.1", "example.com"},
             {"https://example.com:8443", "example.com:8443", "GET / HTTP/1.1",
              "example.com:8443"},
             {"https://example.com:443/x", "example.com:443", "GET /x HTTP/1.1", "example.com"},
             {"https://example.com:+443/", "example.com:443", "GET / HTTP/1.1", "example.com"},
             {"https://example.com?x=1", "example.com:443", "GET /?x=1 HTTP/1.1", "example.com"},
             {"https://example.com/a?b=%20&c", "example.com:443", "GET /a?b=%20&c HTTP/1.1",
              "example.com"},
             {"https://127.0.0.1/", "127.0.0.1:443", "GET / HTTP/1.1", "127.0.0.1"},
             {"http://abc.onion/x", "abc.onion:80", "GET /x HTTP/1.1", "abc.onion"},
             {"http://ABC.onion:8080/x", "abc.onion:8080", "GET /x HTTP/1.1", "abc.onion:8080"},
         }) {
        HttpScript script{.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
        auto server = std::string_view(url).starts_with("https")
                          ? tls_server(script)
                          : ScriptedHttpServer::plain(script);
        auto outcome = ask_through_relay(*server, {.url = url});
        EXPECT_EQ(shown(outcome.answer), "status 200 body \"ok\"") << url;
        // An ASSERT, since the next check indexes the first request and would read past the end of
        // an empty vector.
        ASSERT_EQ(outcome.requests.size(), 1u) << url;
        EXPECT_EQ(fmt::format("{}:{}", outcome.requests[0].host, outcome.requests[0].port), target)
            << url;
        std::string request = server->request();
        EXPECT_EQ(request.substr(0, request.find("\r\n")), first_line) << url;
        // The line breaks on both sides make this match the whole header line, so example.com:443
        // would not pass for example.com.
        EXPECT_NE(request.find(fmt::format("\r\nHost: {}\r\n", host)), std::string::npos) << url;
    }
}

// Unlike the underscore in exa_mple.com, which the URL rules refuse with no connection, these
// names pass the URL rules and fail as TLS server names once the relay has accepted the client: 1
// connection, and an error without the usual GET prefix. A plain server will do, because the
// expected error is about the name and not about a handshake.
TEST(HttpsRequest, ServerNameIsCheckedAfterConnecting) {
    for (std::string host : {std::string("a..b"), std::string("-a.com"), std::string("a-.com"),
                             std::string(64, 'a') + ".com", std::string("1.2.3.999"),
                             std::string("a.") + std::string(252, 'b')}) {
        auto server = ScriptedHttpServer::plain({});
        // The formatted URL is a temporary that Call merely views. It lives until the end of this
        // full expression, by which time the request is over.
        auto outcome = ask_through_relay(*server, {.url = fmt::format("https://{}/", host)});
        EXPECT_EQ(shown(outcome.answer), fmt::format("error: bad host name {}", host)) << host;
        EXPECT_EQ(outcome.connections, 1u) << host;
    }
}

// Asks the rule directly, without a connection, so that its limits can be tested on both sides.
TEST(TlsServerName, FollowsTheDnsAndAddressRules) {
    struct Case {
        std::string host;
        bool acceptable;
    };
    for (const auto& [host, acceptable] : std::initializer_list<Case>{
             {"example.com", true},
             {"a", true},
             {"x-1.example", true},
             {"127.0.0.1", true},
             {"1.2.3.a4", true},
             {std::string(63, 'a') + ".com", true},
             {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                  "." + std::string(61, 'd'),
              true},
             {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                  "." + std::string(62, 'd'),
              false},
             {"", false},
             {"example.com.", false},
             {".example.com", false},
             {"a..b", false},
             {"-a.com", false},
             {"a-.com", false},
             {std::string(64, 'a') + ".com", false},
             {"1.2.3.999", false},
             {"123", false},
             {"exa_mple.com", false},
         }) {
        EXPECT_EQ(is_tls_server_name(host), acceptable) << host;
    }
}

TEST(HttpsRequest, SendsExactlyTheRequestBytes) {
    struct Case {
        std::string_view name;
        std::string_view method;
        std::optional<std::string> body;
        std::string_view bytes;
    };
    // The rows fix header order and spelling as well as content. Content-Length counts the body's
    // bytes, 7 for {"a":1}, and both content headers are left out when there is no body.
    for (const auto& [name, method, body, bytes] : std::initializer_list<Case>{
             {"GET without body", "GET", std::nullopt,
              "GET /api HTTP/1.1\r\nHost: abc.onion\r\nAccept: application/json\r\n"
              "Connection: close\r\n\r\n"},
             {"POST with an empty body", "POST", std::string(),
              "POST /api HTTP/1.1\r\nHost: abc.onion\r\nAccept: application/json\r\n"
              "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
             {"POST with a JSON body", "POST", std::string("{\"a\":1}"),
              "POST /api HTTP/1.1\r\nHost: abc.onion\r\nAccept: application/json\r\n"
              "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
              "{\"a\":1}"},
         }) {
        auto server = ScriptedHttpServer::plain({.answer = {"HTTP/1.1 204 No Content\r\n\r\n"}});
        auto got = ask(*server, {.url = "http://abc.onion/api", .method = method, .body = body});
        EXPECT_EQ(shown(got), "status 204 body \"\"") << name;
        EXPECT_EQ(server->request(), bytes) << name;
    }
}

TEST(HttpsRequest, HandsTheLoginToTheProxy) {
    struct Case {
        std::optional<std::string_view> login;
        std::optional<std::string> recorded;
    };
    // Without a login the relay must record none at all, rather than an empty one.
    for (const auto& [login, recorded] : std::initializer_list<Case>{
             {"vorlen-ton", "vorlen-ton"},
             {std::nullopt, std::nullopt},
         }) {
        auto server = ScriptedHttpServer::plain({.answer = {"HTTP/1.1 204 No Content\r\n\r\n"}});
        auto outcome = ask_through_relay(*server, {.url = "http://abc.onion/", .login = login});
        EXPECT_EQ(shown(outcome.answer), "status 204 body \"\"") << login.value_or("(none)");
        ASSERT_EQ(outcome.requests.size(), 1u);
        EXPECT_EQ(outcome.requests[0].login, recorded) << login.value_or("(none)");
    }
}

// Status and header lines of 100 and 200 answers that take exactly `total` bytes together.
std::string interim_then_final(std::size_t total) {
    std::string interim = "HTTP/1.1 100 Continue\r\n";
    std::string final_head = "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    std::string pad_line_frame = "X-Pad: \r\n";
    // The three fixed parts take 23, 40 and 9 bytes, so a total of 65536 gives 65464 bytes of
    // padding. The body "ok" is not counted. A total below 72 would wrap around, as the type is
    // unsigned.
    std::size_t pad = total - interim.size() - final_head.size() - pad_line_frame.size();
    return interim + "X-Pad: " + std::string(pad, 'p') + "\r\n" + final_head + "ok";
}

// Written out for ASCII because std::isalnum depends on the locale, and the results go into test
// names.
bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One row of AnswerTable. ReadsTheAnswer turns it into a server script and adds to the expected
// error the context that depends on the transport.
struct AnswerCase {
    std::string name;
    std::vector<std::string> answer;
    std::string expected;  // shown() of the result, errors without the request's context
    // What the server does after its last piece. With stall the connection stays open, so a row
    // that expects an error other than a time-out also shows that the client decided from the
    // bytes it already had.
    HttpEnding ending = HttpEnding::close_notify;
    std::chrono::milliseconds timeout = 20s;
    // Kept as a count so that a body of 16 MiB is built when its test runs, instead of being held
    // in the table for the whole run.
    std::size_t filler = 0;  // this many bytes 'b' follow the first piece, in a write of their own
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. It keeps raw
// answer bytes out of the test listing and failure messages.
void PrintTo(const AnswerCase& answer, std::ostream* out) { *out << answer.name; }

// Evaluated while tests are registered, before TestRootEnvironment::SetUp, so no row may use pki.
// Each name must also stay unique once its punctuation has become underscores, because it turns
// into a test name and GoogleTest refuses duplicates.
std::vector<AnswerCase> answer_cases() {
    // The last Transfer-Encoding decides the framing: ending in chunked, the body is read as
    // chunks and gzip is left undecoded; ending in identity, Content-Length 3 applies and "abcdef"
    // yields "abc". Chunk sizes are hexadecimal, so 1a announces the 26 letters. FFFFFF is
    // 16777215, which after the 2 bytes already read makes 16777217, one over the limit; that row
    // and the oversized Content-Length one stall, so the error has to come from the announced
    // size. Two Content-Length headers fail even when they agree.
    std::vector<AnswerCase> cases = {
        {"interim 100 then 200",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         "status 200 body \"ok\""},
        {"headers of 65536 bytes", {interim_then_final(65536)}, "status 200 body \"ok\""},
        {"headers of 65537 bytes", {interim_then_final(65537)},
         "error: the answer's headers are too long"},
        {"HTTP/2 200", {"HTTP/2 200\r\n\r\n"}, "error: not an HTTP answer"},
        {"ICY 200 OK", {"ICY 200 OK\r\n\r\n"}, "error: not an HTTP answer"},
        {"HTTP/1.1 abc", {"HTTP/1.1 abc\r\n\r\n"}, "error: not an HTTP answer"},
        {"HTTP/1.1 alone", {"HTTP/1.1\r\n\r\n"}, "error: not an HTTP answer"},
        {"HTTP/1.1 65536", {"HTTP/1.1 65536 Big\r\n\r\n"}, "error: not an HTTP answer"},
        {"HTTP/1.0 200 without reason", {"HTTP/1.0 200\r\n\r\nhi"}, "status 200 body \"hi\""},
        {"HTTP/1.1 +200 OK", {"HTTP/1.1 +200 OK\r\nContent-Length: 0\r\n\r\n"},
         "status 200 body \"\""},
        {"header without colon", {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n"},
         "error: bad HTTP header"},
        {"header with byte FF", {"HTTP/1.1 200 OK\r\nX-A: \xff\r\n\r\n"}, "error: bad HTTP header"},
        {"gzip, Chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nok\r\n3\r\n!!!\r\n0\r\n"
          "\r\n"},
         "status 200 body \"ok!!!\""},
        {"chunked then identity",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\ntransfer-encoding: identity\r\n"
          "Content-Length: 3\r\n\r\nabcdef"},
         "status 200 body \"abc\""},
        {"two Content-Length 5",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nabcde"},
         "error: two Content-Length headers"},
        {"Content-Length +5", {"HTTP/1.1 200 OK\r\nContent-Length:  +5 \r\n\r\nabcdefg"},
         "status 200 body \"abcde\""},
        {"Content-Length 5x", {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nabcde"},
         "error: bad Content-Length"},
        {"Content-Length 16777216",
         {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMaxAnswerBody)},
         "status 200 body \"(long)\"", HttpEnding::close_notify, 20s, kMaxAnswerBody},
        {"Content-Length 16777217",
         {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\nb", kMaxAnswerBody + 1)},
         "error: the answer is too long", HttpEnding::stall},
        {"no length, 16777217 bytes", {"HTTP/1.1 200 OK\r\n\r\n"}, "error: the answer is too long",
         HttpEnding::close_notify, 20s, kMaxAnswerBody + 1},
        {"chunk extension and trailer",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n",
          "abcdefghijklmnopqrstuvwxyz", "\r\n0\r\nX-T: 1\r\n\r\n"},
         "status 200 body \"abcdefghijklmnopqrstuvwxyz\""},
        {"chunk data then x",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokx\r\n0\r\n\r\n"},
         "error: bad chunk in the answer"},
        {"chunk size zz", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
         "error: bad chunk in the answer"},
        {"chunk over what is left",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nFFFFFF\r\n"},
         "error: the answer is too long", HttpEnding::stall},
        {"Content-Length 10, 4 bytes, close",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "abcd"},
         "error: the answer was cut short: the connection was closed"},
        {"headers without their empty line", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"},
         "error: the answer was cut short"},
        // The time-out bounds the whole call, the TLS handshake too: it must leave a loaded
        // machine time to reach the stall before it runs out.
        {"stall inside the headers", {"HTTP/1.1 200 OK\r\nContent-"},
         "error: Connection timed out", HttpEnding::stall, 5s},
        {"stall inside the body", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         "error: the answer was cut short: Connection timed out", HttpEnding::stall, 5s},
        {"status 404 with a body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
         "status 404 body \"nope\""},
    };
    return cases;
}

// Each answer runs once over plain HTTP and once over TLS.
class AnswerTable : public ::testing::TestWithParam<std::tuple<AnswerCase, bool>> {};

TEST_P(AnswerTable, ReadsTheAnswer) {
    const auto& [answer, tls] = GetParam();
    if (tls) {
        REQUIRE_TEST_ROOTS();
    }
    // TLS needs a name that is in pki->server; plain HTTP is accepted for .onion hosts only.
    std::string_view url = tls ? "https://localhost/x" : "http://abc.onion/x";
    std::string_view context = tls ? "GET localhost: " : "GET abc.onion: ";
    HttpScript script{.answer = answer.answer, .ending = answer.ending};
    if (answer.filler > 0) {
        // Inserted right after the first piece, which holds the headers, so a row with filler
        // needs at least one piece.
        script.answer.insert(script.answer.begin() + 1, std::string(answer.filler, 'b'));
    }
    auto server = tls ? tls_server(script) : ScriptedHttpServer::plain(script);
    auto got = ask(*server, {.url = url, .timeout = answer.timeout});
    std::string expected = answer.expected;
    // 7 is the length of "error: ", so "error: bad HTTP header" becomes "error: GET localhost: bad
    // HTTP header" over TLS.
    if (expected.starts_with("error: ")) expected.insert(7, context);
    EXPECT_EQ(shown(got), expected) << answer.name;
    // shown() hides a long body, so the row at the size limit is compared here byte for byte.
    if (got && answer.expected == "status 200 body \"(long)\"") {
        EXPECT_EQ(got->body, Bytes(kMaxAnswerBody, 'b')) << answer.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    HttpAnswerReader, AnswerTable,
    ::testing::Combine(::testing::ValuesIn(answer_cases()), ::testing::Bool()),
    [](const auto& info) {
        std::string name = std::get<0>(info.param).name;
        for (char& c : name) {
            // Test names may hold only letters, digits and underscores: "HTTP/2 200" becomes
            // HTTP_2_200_plain and HTTP_2_200_tls.
            if (!is_letter_or_digit(c)) c = '_';
        }
        return name + (std::get<1>(info.param) ? "_tls" : "_plain");
    });

TEST(HttpsRequest, CertificateChecks) {
    REQUIRE_TEST_ROOTS();
    TestIdentity localhost_only = pki->ca.issue({"DNS:localhost"});
    TestIdentity other_name = pki->ca.issue({"DNS:other.example"});
    TestIdentity address_only = pki->ca.issue({"IP:127.0.0.1"});
    // Not issued by the test CA, so its matching name must not be enough to have it accepted.
    TestIdentity self_signed = test_support::make_self_signed({"DNS:localhost"});
    struct Case {
        std::string_view name;
        std::string_view url;
        const TestIdentity* identity;
        std::string_view expected;  // a prefix of shown()
        std::optional<std::string> sni;
    };
    for (const auto& [name, url, identity, expected, sni] : std::initializer_list<Case>{
             {"DNS:localhost", "https://localhost/", &localhost_only, "status 200", "localhost"},
             {"another name", "https://localhost/", &other_name,
              "error: GET localhost: hostname mismatch", std::nullopt},
             {"self-signed", "https://localhost/", &self_signed,
              "error: GET localhost: self-signed certificate", std::nullopt},
             {"IP:127.0.0.1", "https://127.0.0.1/", &address_only, "status 200", std::nullopt},
             {"address against DNS:localhost", "https://127.0.0.1/", &localhost_only,
              "error: GET 127.0.0.1: IP address mismatch", std::nullopt},
         }) {
        auto server = tls_server({.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
                                 identity);
        auto got = ask(*server, {.url = url});
        EXPECT_TRUE(shown(got).starts_with(expected)) << name << ": " << shown(got);
        if (got) {
            EXPECT_EQ(server->server_name(), sni) << name;
        }
    }
}

// OpenSSL's default verify paths can be redirected by SSL_CERT_FILE and SSL_CERT_DIR. Both are
// pointed at the server's own self-signed certificate, so a client that trusted those paths would
// get status 200 instead of the expected error.
TEST(HttpsRequest, SystemCertificatePathsAreNeverConsulted) {
    REQUIRE_TEST_ROOTS();
    TestIdentity self_signed = test_support::make_self_signed({"DNS:localhost"});
    // The process id keeps test processes that run at the same time out of each other's folder.
    auto folder = std::filesystem::temp_directory_path() /
                  fmt::format("vorlen-https-test-{}", ::getpid());
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of this statement, so the certificate is on disk
    // before the request starts.
    std::ofstream(folder / "cert.pem") << self_signed.cert_pem();
    ::setenv("SSL_CERT_FILE", (folder / "cert.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
    auto server = tls_server({.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
                             &self_signed);
    auto got = ask(*server, {.url = "https://localhost/"});
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    // Variables and folder are cleared before the check, so a failure leaves nothing behind for
    // later tests.
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(shown(got).starts_with("error: GET localhost: self-signed certificate"))
        << shown(got);
}

TEST(HttpsRequest, RefusesTls11) {
    REQUIRE_TEST_ROOTS();
    // OpenSSL 3 permits TLS 1.1 only at security level 0. With a higher level the server itself
    // would be unable to speak it, and the test would say nothing about the client.
    auto server = ScriptedHttpServer::tls(
        {.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
        {.identity = &pki->server, .min_version = TLS1_1_VERSION, .max_version = TLS1_1_VERSION,
         .security_level = 0});
    auto got = ask(*server, {.url = "https://localhost/"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().full_text().starts_with("GET localhost: ")) << shown(got);
    // The wording of the handshake error is left open; what matters is that the underlying error
    // is kept as the cause.
    EXPECT_NE(got.error().cause(), nullptr);
}

TEST(HttpsRequest, BodyToTheEndNeedsCloseNotify) {
    REQUIRE_TEST_ROOTS();
    struct Case {
        HttpEnding ending;
        std::string_view expected;
    };
    // With neither Content-Length nor chunks, the end of the connection is the sole sign that the
    // body is complete. A close_notify vouches for that end; a bare close could equally be a
    // truncated answer, so it must become an error although all the bytes arrived.
    for (const auto& [ending, expected] : std::initializer_list<Case>{
             {HttpEnding::close_notify, "status 200 body \"all of it\""},
             {HttpEnding::no_close_notify,
              "error: GET localhost: the answer was cut short: unexpected eof while reading"},
         }) {
        auto server =
            tls_server({.answer = {"HTTP/1.1 200 OK\r\n\r\nall of it"}, .ending = ending});
        EXPECT_EQ(shown(ask(*server, {.url = "https://localhost/"})), expected);
    }
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// A plain server that takes one connection, reads the request, then sends one byte of an endless
// header every 200 ms until it is stopped or the client goes.
class TricklingServer {
public:
    TricklingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname then reads
        // back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("TricklingServer: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // Started last, as serve() uses listener_ from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    ~TricklingServer() {
        // The order matters: the flag ends the loops in serve(), join waits for the thread, and
        // the listener is closed only after that, since the thread may still be polling it.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            // Waits in steps of 50 ms rather than blocking in accept, so that the destructor is
            // not held up when no client ever comes.
            pollfd wait{listener_, POLLIN, 0};
            if (::poll(&wait, 1, 50) == 1) fd = ::accept(listener_, nullptr, nullptr);
        }
        if (fd < 0) return;
        // The request is read just to take it off the socket. Bytes left unread would make the
        // poll in the loop below report the socket as readable and end the trickle.
        char buffer[4096];
        (void)::recv(fd, buffer, sizeof buffer, 0);
        // Ends in the middle of a header line, so the client can neither finish the headers nor
        // reject them.
        const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: ";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // At most 60 s, whatever the client does.
        for (int i = 0; i < 300 && !stop_; ++i) {
            // One poll serves as both timer and watch: 200 ms without input means the next byte is
            // due, while a readable socket means the client has gone.
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 200) == 1) break;  // the client closed
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the whole test process.
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// With a 1 s limit about five bytes of the header get through. A limit that started afresh at each
// read would never run out, and the call would last as long as the server kept sending, up to 60
// s.
TEST(HttpsRequest, TimeOutBoundsTheWholeCall) {
    TricklingServer server;
    test_support::ScriptedSocksServer relay(
        test_support::RelayTo{SocketAddress(IpAddress::loopback_v4(), server.port())});
    // A steady clock, so that a change of the system time during the test cannot distort the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    auto answer = https_request(relay.address(), std::nullopt, "GET", "http://abc.onion/",
                                std::nullopt, 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().full_text().find("timed out"), std::string::npos)
        << answer.error().full_text();
    // Each read alone would wait only 1 s, but a byte comes every 200 ms.
    EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace vorlen
