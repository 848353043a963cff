/*
 * Checks the client side of the wallet interface from the outside in: first the pure functions
 * that quote texts, describe answers and choose a route, then connections, calls, submissions and
 * syncs over real loopback sockets. The nodes in the middle part are scripted servers in this
 * process that take a request line and return a prepared answer, so a test can compare both the
 * result and the exact lines that crossed the wire. Failures are compared as full text through
 * error_text, which makes the wording of errors part of what is fixed here. ServedChain and
 * SyncScript let a node contradict itself between its status and its pages, and the last tests
 * repeat the main paths against a real node. Proxy and Tor settings belong to the process, not to
 * a connection, so the tests that touch them depend on what ran before in the same process.
 */
#include "wallet_interface/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "chain/consensus.hpp"
#include "chain/local_chain_view.hpp"
#include "ledger/compact.hpp"
#include "ledger/ids.hpp"
#include "net/proxy.hpp"
#include "node/own_payments.hpp"
#include "node/status.hpp"
#include "support/alloc_counter.hpp"
#include "support/chain_builder.hpp"
#include "support/funded_node.hpp"
#include "support/loopback.hpp"
#include "support/node_fixture.hpp"
#include "support/scripted_socks_server.hpp"
#include "support/scripted_wallet_server.hpp"
#include "support/test_files.hpp"
#include "util/hex.hpp"
#include "wallet_interface/messages.hpp"
#include "wallet_interface/owner_cookie.hpp"
#include "wallet_interface/server.hpp"

namespace vorlen::wi {
namespace {

using namespace std::chrono_literals;
using test_support::add_own_payment_in_flight;
using test_support::ScriptedWalletServer;
using test_support::WalletReply;

// Dereferences the parse result without a check, so the text must be a valid literal address with
// a port.
SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

// Works on a result of whatever type. A success gives "(no error)", so a test that expects a
// failure reports a plain mismatch instead of asking a successful result for its error.
std::string error_text(const auto& result) {
    if (result) return "(no error)";
    return result.error().full_text();
}

WalletReply answer(Response response) { return WalletReply::of(response); }

// The answer that stands for a well-formed reply throughout these tests. The tip is 64 characters
// long, is_public is false and behind is 0, which the DescribeResponse cases spell out member by
// member.
Info some_info(std::uint64_t height = 5) {
    return Info{height, std::string(64, 'a'), 1, 0, 0, 0, 0, false, 0};
}

// ---- Texts from the node

TEST(QuoteNodeText, RemovesControlsCutsAndQuotes) {
    // In UTF-8 this letter takes two bytes, so 301 of them are 602 bytes and the first 600 bytes
    // are exactly 300 whole letters. The pair shows that the limit counts characters and not
    // bytes: 300 letters pass uncut, while 301 lose the last one and gain an ellipsis.
    std::string e301, e300;
    for (int i = 0; i < 301; ++i) e301 += "\u00e9";
    e300 = e301.substr(0, 600);
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Only the control character itself goes, not what follows it: an escape sequence such as ESC
    // [2J leaves the harmless-looking "[2J" behind. C1 controls, DEL and the marks that change
    // text direction go as well. The NUL case gives its length of 8, because a string built from
    // the bare literal would end at the NUL after three characters.
    for (const auto& [text, quoted] : std::vector<Case>{
             {"fee too low", "\"fee too low\""},
             {"", "\"\""},
             {"a\u001b[2Jb\r\nc", "\"a[2Jbc\""},
             {"x\u0085y\u007f\u009fz", "\"xyz\""},
             {"x\u202a\u202b\u202c\u202d\u202ey\u2066\u2067\u2068\u2069z", "\"xyz\""},
             {std::string("nul\0byte", 8), "\"nulbyte\""},
             {e301, "\"" + e300 + "\u2026\""},
             {e300, "\"" + e300 + "\""},
             // Controls do not count towards the limit.
             {std::string(10, '\x07') + e300, "\"" + e300 + "\""},
             // Bytes that are not UTF-8 show as U+FFFD, never as themselves.
             {"a\xff\xc0z", "\"a\ufffd\ufffdz\""},
         }) {
        EXPECT_EQ(quote_node_text(text), quoted) << text;
    }
}

TEST(QuoteNodeText, AHugeTextCostsItsLimitNotItsSize) {
    // The 64 MiB input is built before the scope opens, so only what the quoting allocates is
    // counted. A single copy of the input would exceed the 64 KiB bound a thousandfold, which
    // means the function has to stop reading at its limit rather than clean the whole text and cut
    // it afterwards.
    const std::string huge(64 * 1024 * 1024, 'a');
    vorlen::test_support::AllocationScope scope;
    const std::string quoted = quote_node_text(huge);
    EXPECT_LT(scope.bytes(), 64u * 1024);
    EXPECT_EQ(quoted, "\"" + std::string(300, 'a') + "\u2026\"");
}

TEST(DescribeResponse, NamesTheVariantAndEveryField) {
    struct Case {
        Response response;
        std::string text;
    };
    // Texts inside an answer go through the same cleaning as a quoted node text: "wait\n" loses
    // its line feed, the direction mark after "busy" disappears and 400 digits are cut to 300 with
    // an ellipsis. An absent optional value prints as none, without quotes, so it can't be
    // confused with a text that says "none".
    for (const auto& [response, text] : std::vector<Case>{
             {some_info(),
              "Info { height: 5, tip: \"" + std::string(64, 'a') +
                  "\", difficulty: 1, peers: 0, pending: 0, generated: 0, hashes: 0, public: "
                  "false, behind: 0 }"},
             {Info{1, "t", 2, 3, 4, 5, 6, true, std::nullopt},
              "Info { height: 1, tip: \"t\", difficulty: 2, peers: 3, pending: 4, generated: 5, "
              "hashes: 6, public: true, behind: none }"},
             {Submitted{"ab", "wait\n"}, "Submitted { hash: \"ab\", waits: \"wait\" }"},
             {Submitted{"ab", std::nullopt}, "Submitted { hash: \"ab\", waits: none }"},
             {StatusAnswer{"00ff"}, "Status { data: \"00ff\" }"},
             {CompactBlocksAnswer{std::string(400, 'f')},
              "CompactBlocks { data: \"" + std::string(300, 'f') + "\u2026\" }"},
             {ErrorAnswer{"busy\u202e"}, "Error { message: \"busy\" }"},
         }) {
        EXPECT_EQ(describe_response(response), text);
    }
}

// ---- Routing

TEST(PlanNodeConnection, RoutesEveryKindOfText) {
    // The two proxies differ in their port, so the address inside an expected SocksPlan tells
    // which of them was picked.
    const SocketAddress p = sa("127.0.0.1:9050");
    const SocketAddress t = sa("127.0.0.1:9150");
    const ProxySettings proxy_only{p, std::nullopt, std::nullopt, false};
    const ProxySettings tor_only{std::nullopt, std::nullopt, t, false};
    const ProxySettings both{p, std::nullopt, t, false};
    const ProxySettings tor_failed{std::nullopt, std::nullopt, std::nullopt, true};
    const ProxySettings nothing{};
    // A hidden service name of 56 characters, 26 + 26 + 4, in upper case including its suffix.
    // With the same settings an ordinary name gets a SocksPlan, so the RoutePlan expected for this
    // one shows that upper case does not hide what kind of address it is.
    const std::string onion =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ2XYZ.ONION:24081";
    struct Case {
        std::string text;
        ProxySettings settings;
        NodeConnectionPlan plan;
    };
    // Literal loopback addresses go direct under each of the settings tried, even when Tor failed,
    // while "localhost" is a name and goes to the proxy. With both proxies present the configured
    // one wins over Tor's. After a failed Tor start ordinary names are refused, but .onion and
    // .i2p names still get a RoutePlan with the long limit, so their own routing decides. With
    // nothing set, the plan has the short limit of 10 seconds.
    for (const auto& [text, settings, plan] : std::vector<Case>{
             {"127.0.0.1:34081", proxy_only, DirectPlan{sa("127.0.0.1:34081"), 10s}},
             {"[::1]:34081", tor_only, DirectPlan{sa("[::1]:34081"), 10s}},
             {"[::ffff:127.0.0.1]:9", proxy_only, DirectPlan{sa("[::ffff:127.0.0.1]:9"), 10s}},
             {"127.8.9.10:1", tor_failed, DirectPlan{sa("127.8.9.10:1"), 10s}},
             {"localhost:34081", proxy_only, SocksPlan{p, "localhost:34081", 60s}},
             {"node.example:24081", both, SocksPlan{p, "node.example:24081", 60s}},
             {"node.example:24081", tor_only, SocksPlan{t, "node.example:24081", 60s}},
             {"192.0.2.1:24081", both, SocksPlan{p, "192.0.2.1:24081", 60s}},
             {onion, proxy_only, RoutePlan{60s}},
             {"node.example:24081", tor_failed,
              RefusedPlan{"Tor did not start, and other nodes are reached only through Tor"}},
             {"x.onion:24081", tor_failed, RoutePlan{60s}},
             {"y.i2p:24081", tor_failed, RoutePlan{60s}},
             {"192.0.2.1:24081", nothing, RoutePlan{10s}},
             {"node.example:24081", nothing, RoutePlan{10s}},
         }) {
        EXPECT_EQ(plan_node_connection(text, settings), plan) << text;
    }
}

// ---- Connect, call and submit

TEST(NodeConnect, AClosedLoopbackPortIsRefusedInTheFrame) {
    // Gives an address on which nobody listens, so the connect fails at once with the system's own
    // "Connection refused".
    test_support::ClosedPort closed;
    ASSERT_TRUE(closed.ok()) << closed.error();
    const std::string text = closed.address().to_string();
    auto connection = connect_to_node(text, std::nullopt);
    EXPECT_EQ(error_text(connection), "cannot connect to node " + text + ": Connection refused");
    // The plain form says it all too.
    if (!connection) {
        // message() must already hold the cause as well as the frame, so a caller that prints only
        // message() loses nothing compared with full_text().
        EXPECT_EQ(connection.error().message(), error_text(connection));
    }
}

TEST(NodeConnect, AConnectionReadsWithATwoMinuteLimit) {
    ScriptedWalletServer node([](std::string_view, std::size_t) { return answer(some_info()); });
    ASSERT_TRUE(node.ok()) << node.error();
    auto connection = connect_to_node(node.text(), std::nullopt);
    ASSERT_TRUE(connection) << connection.error().full_text();
    auto timeout = connection->stream.read_timeout();
    // Two layers are checked: the query itself succeeded, and it returned a limit. An empty inner
    // value would mean that reads wait without end.
    ASSERT_TRUE(timeout && *timeout);
    EXPECT_EQ(**timeout, std::chrono::milliseconds(120s));
    auto write_timeout = connection->stream.write_timeout();
    ASSERT_TRUE(write_timeout);
    // The stream bounds reads only; here the query succeeds and reports that no write limit is
    // set.
    EXPECT_FALSE(*write_timeout);
}

// A node that knows `cookie` and answers "info" as the owner's interface does (`honest` false:
// it signs with the wrong key).
test_support::ProvingWalletNode ProvingNode(std::string cookie, bool honest = true) {
    // The handler ignores its request, so a status or submit_tx request gets this Info too. That
    // is enough for tests of the proofs, which look at whether a call succeeds and what was sent,
    // not at the kind of answer.
    return {std::move(cookie), [](const Request&) { return Response(some_info()); }, honest};
}

// Owner proofs are tried only on a literal loopback address; a name, even one that resolves to
// this computer, goes to the proxy and asks for nothing.
TEST(NodeConnect, OwnerProofsAreTriedOnlyOnALiteralLoopbackAddress) {
    test_support::TempFolder folder;
    auto cookie = write_owner_cookie(folder.path());
    ASSERT_TRUE(cookie) << cookie.error().full_text();
    ScriptedWalletServer node(ProvingNode(*cookie));
    ASSERT_TRUE(node.ok()) << node.error();
    // Relays each accepted connection to the same scripted node, so both routes end at one server
    // and the node's lines from both can be compared.
    test_support::ScriptedSocksServer socks(test_support::RelayTo{node.address()});
    ASSERT_TRUE(socks.ok()) << socks.error();
    // This sets the proxy for the process. WithTorFailedOnlyHiddenServicesAreTried starts by
    // asserting that no proxy is configured, so it counts on running where this call has not been
    // made.
    set_configured_proxy(socks.address());
    ASSERT_EQ(configured_proxy(), socks.address());

    // The literal address bypasses the proxy although one is configured, which the count of zero
    // accepted SOCKS connections confirms after a whole call has gone through.
    auto direct = connect_to_node(node.text(), folder.path());
    ASSERT_TRUE(direct) << direct.error().full_text();
    EXPECT_TRUE(direct->owner);
    ASSERT_TRUE(call_node(*direct, Request{InfoRequest{}}));
    EXPECT_EQ(socks.accepted(), 0u);

    // The same port as before, but named. Nothing resolves the name to find out that it is this
    // computer: that would leak lookups past the proxy and could hand owner proofs to whatever the
    // name points to.
    const std::string named = "localhost:" + std::to_string(node.port());
    auto proxied = connect_to_node(named, folder.path());
    ASSERT_TRUE(proxied) << proxied.error().full_text();
    EXPECT_FALSE(proxied->owner);
    auto answered = call_node(*proxied, Request{InfoRequest{}});
    ASSERT_TRUE(answered) << answered.error().full_text();
    const auto requests = socks.relay_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Address type 3 is a domain name in SOCKS5, so the proxy got "localhost" itself and not an
    // address that the client had looked up.
    EXPECT_EQ(requests[0].atyp, 3);
    EXPECT_EQ(requests[0].host, "localhost");
    EXPECT_EQ(requests[0].port, node.port());
    EXPECT_FALSE(requests[0].login);

    const auto lines = node.lines();
    // Three lines come from the direct connection: the plain info that asks for a nonce, the
    // proven info and the call. The fourth is the call through the proxy, which has no opening
    // exchange and carries no proof member.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "{\"method\":\"info\"}");
    for (const std::string& line : lines) EXPECT_EQ(line.find(*cookie), std::string::npos) << line;
}

TEST(NodeConnect, WithTorFailedOnlyHiddenServicesAreTried) {
    // A configured proxy would take ordinary names and hide the refusal, as the routing cases with
    // a proxy show, so the test insists on starting without one.
    ASSERT_FALSE(configured_proxy());
    set_tor_failed_to_start();
    EXPECT_EQ(error_text(connect_to_node("node.example:1", std::nullopt)),
              "cannot connect to node node.example:1: Tor did not start, and other nodes are "
              "reached only through Tor");
    const std::string onion = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz2345.onion:1";
    // The expected cause is taken from proxy_for_address instead of being written out. The connect
    // must pass that error on inside its own frame, not replace it with the refusal that ordinary
    // names get.
    auto proxy_error = proxy_for_address(onion);
    ASSERT_FALSE(proxy_error);
    EXPECT_EQ(error_text(connect_to_node(onion, std::nullopt)),
              "cannot connect to node " + onion + ": " + proxy_error.error().full_text());
    EXPECT_NE(proxy_error.error().full_text().find("is a Tor address; "), std::string::npos);
}

TEST(NodeCall, TwoCallsOnOneConnectionGetTheirOwnAnswersInOrder) {
    // Echoes the start of the request inside an error message, which ties each answer to its
    // question: answers swapped or read twice would show the wrong number. The script takes it for
    // granted that the line parses and is a compact_blocks request, since the test sends nothing
    // else.
    ScriptedWalletServer node([](std::string_view line, std::size_t) {
        auto request = parse_wallet_request(line);
        const auto start = std::get<CompactBlocksRequest>(request->method).start;
        return answer(ErrorAnswer{"start " + std::to_string(start)});
    });
    ASSERT_TRUE(node.ok()) << node.error();
    auto connection = connect_to_node(node.text(), std::nullopt);
    ASSERT_TRUE(connection) << connection.error().full_text();
    for (std::uint64_t start : {7u, 9u}) {
        auto got = call_node(*connection, Request{CompactBlocksRequest{start}});
        ASSERT_TRUE(got) << got.error().full_text();
        EXPECT_EQ(*got, Response(ErrorAnswer{"start " + std::to_string(start)}));
    }
    // Both calls must have shared one connection; a client that reconnected for the second call
    // would give the right answers too, but a count of 2.
    EXPECT_EQ(node.accepted(), 1u);
    EXPECT_EQ(node.lines(),
              (std::vector<std::string>{"{\"method\":\"compact_blocks\",\"start\":7}",
                                        "{\"method\":\"compact_blocks\",\"start\":9}"}));
}

TEST(NodeCall, AnswersThatCannotBeReadAreErrors) {
    const std::string half = "{\"info\":{\"height\":";
    // Asks the parser for its own error on the fragment, so the expected text below follows the
    // parser. The case then says that a line cut off by the end of the stream is parsed as it
    // stands, while a stream that ends before the first byte is reported as closed.
    auto half_error = parse_wallet_response(half);
    ASSERT_FALSE(half_error);
    struct Case {
        std::string name;
        WalletReply reply;
        std::string error;
    };
    for (const auto& [name, reply, error] : std::vector<Case>{
             {"closed", WalletReply::raw_then_close(""), "the node closed the connection"},
             {"half a line", WalletReply::raw_then_close(half), half_error.error().full_text()},
             {"not UTF-8", WalletReply::line("{\"error\":{\"message\":\"\xff\"}}"),
              "the line is not valid UTF-8"},
         }) {
        ScriptedWalletServer node([&](std::string_view, std::size_t) { return reply; });
        ASSERT_TRUE(node.ok()) << node.error();
        auto connection = connect_to_node(node.text(), std::nullopt);
        ASSERT_TRUE(connection) << connection.error().full_text();
        EXPECT_EQ(error_text(call_node(*connection, Request{InfoRequest{}})), error) << name;
    }
}

TEST(NodeCall, AnOwnersConnectionProvesItselfAndEveryRequestCarriesTheProof) {
    test_support::TempFolder folder;
    auto cookie = write_owner_cookie(folder.path());
    ASSERT_TRUE(cookie) << cookie.error().full_text();
    auto script = ProvingNode(*cookie);
    // A fixed nonce lets the test compute the expected proof itself. It has to be set before the
    // server gets the script.
    script.nonce.fill(0x5a);
    ScriptedWalletServer node(script);
    ASSERT_TRUE(node.ok()) << node.error();
    auto connection = connect_to_node(node.text(), folder.path());
    ASSERT_TRUE(connection) << connection.error().full_text();
    ASSERT_TRUE(connection->owner);
    // The proof depends on the cookie and the nonce only, so one value serves for the whole
    // connection and is the same in each of the later lines.
    const std::string proof = hex_encode(client_proof(*cookie, script.nonce));
    EXPECT_EQ(connection->owner->client_proof, proof);
    // A proof the caller wrote into the request is not the one that goes out.
    Request with_other{StatusRequest{}, std::string(64, 'b')};
    const Transaction tx = test_support::hand_built_transfer(100000, 1);
    // Four different kinds of request, among them one with a foreign proof already filled in, must
    // all leave with the connection's proof.
    for (const Request& request : {Request{InfoRequest{}}, with_other, Request{SubmitTxRequest{tx}},
                                   Request{CompactBlocksRequest{3}}}) {
        ASSERT_TRUE(call_node(*connection, request));
    }
    const auto lines = node.lines();
    // Two lines of opening and four calls.
    ASSERT_EQ(lines.size(), 6u);
    // The opening: a plain "info" for the nonce, then a proven one.
    EXPECT_EQ(lines[0], "{\"method\":\"info\"}");
    // The proof is the last member of the object, so the closing brace belongs to the expected
    // ending.
    const std::string member = ",\"proof\":\"" + proof + "\"}";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].ends_with(member)) << lines[i];
        // The first and the last occurrence coincide, so the member is there once. If the caller's
        // proof of 64 b's had been kept beside the real one, the two positions would differ.
        EXPECT_EQ(lines[i].find("\"proof\""), lines[i].rfind("\"proof\"")) << lines[i];
    }
    for (const std::string& line : lines) EXPECT_EQ(line.find(*cookie), std::string::npos) << line;
}

// A program on the node's port that cannot prove it holds the cookie learns nothing from it and
// gets nothing of the owner's: not the cookie, and not the payment.
TEST(NodeCall, AStrangerOnTheNodesPortGetsNeitherCookieNorPayment) {
    test_support::TempFolder folder;
    auto cookie = write_owner_cookie(folder.path());
    ASSERT_TRUE(cookie) << cookie.error().full_text();
    const Transaction tx = test_support::hand_built_transfer(100000, 1);
    struct Case {
        std::string name;
        ScriptedWalletServer::Answer script;
    };
    // The three programs fail at different points: the first offers no nonce, the second signs
    // with the wrong key, and the third opens like an owner's node but gives no proof in its
    // answers. The caller sees the same text for each of them.
    for (const auto& [name, script] : std::vector<Case>{
             {"a plain listener",
              [](std::string_view, std::size_t) { return answer(some_info()); }},
             {"a nonce and a wrong proof", ProvingNode(*cookie, false)},
             {"an owner's answer without a proof",
              [](std::string_view, std::size_t index) {
                  // The first answer carries 64 digits as its nonce and leaves the proof empty;
                  // later answers are plain.
                  return index == 0 ? WalletReply{response_json(some_info(), {std::string(64, '1'), {}}) + "\n"}
                                    : answer(some_info());
              }},
         }) {
        ScriptedWalletServer fake(script);
        ASSERT_TRUE(fake.ok()) << fake.error();
        // Sending and syncing share the same opening, so both stop there, before submit_tx or
        // status has been written. The server collects the lines of both attempts, and the loop
        // below looks through them together.
        EXPECT_EQ(error_text(send_transaction_to_node(fake.text(), tx, folder.path())),
                  "the program on " + fake.text() +
                      " could not show that it is the node of this computer")
            << name;
        EXPECT_EQ(error_text(sync_from_node(fake.text(), Network::Regtest, folder.path())),
                  "the program on " + fake.text() +
                      " could not show that it is the node of this computer")
            << name;
        for (const std::string& line : fake.lines()) {
            EXPECT_EQ(line.find(*cookie), std::string::npos) << name << ": " << line;
            EXPECT_EQ(line.find("submit_tx"), std::string::npos) << name << ": " << line;
            EXPECT_EQ(line.find("status"), std::string::npos) << name << ": " << line;
        }
    }
}

// The node that proved itself must go on proving each answer.
TEST(NodeCall, AnAnswerWithoutTheNodesProofEndsTheOwnersCall) {
    test_support::TempFolder folder;
    auto cookie = write_owner_cookie(folder.path());
    ASSERT_TRUE(cookie) << cookie.error().full_text();
    const auto honest = ProvingNode(*cookie);
    // Indexes 0 and 1 are the two exchanges of the opening, answered with proofs so that the
    // connect succeeds. Index 2 is the call itself and gets a well-formed answer without a proof,
    // which the client has to reject although the same node has just proved itself.
    ScriptedWalletServer node([&](std::string_view line, std::size_t index) {
        return index < 2 ? honest(line, index) : answer(some_info());
    });
    ASSERT_TRUE(node.ok()) << node.error();
    auto connection = connect_to_node(node.text(), folder.path());
    ASSERT_TRUE(connection) << connection.error().full_text();
    EXPECT_EQ(error_text(call_node(*connection, Request{InfoRequest{}})),
              "the program on " + node.text() +
                  " could not show that it is the node of this computer");
}

TEST(NodeCall, WithoutAUsableCookieNothingIsSentToTheOwnersNode) {
    // The cookie files are written through temporary streams that flush and close at the end of
    // their statement, so the content is complete before a client reads it.
    test_support::TempFolder holding_abc;
    { std::ofstream(holding_abc.path() / kOwnerCookieFileName) << "abc"; }
    test_support::TempFolder empty;
    test_support::TempFolder upper;
    { std::ofstream(upper.path() / kOwnerCookieFileName) << std::string(64, 'A') << "\n"; }
    test_support::TempFolder fifo;
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. A client that opened the cookie path without guarding against that would hang
    // this test instead of failing it.
    ASSERT_EQ(::mkfifo((fifo.path() / kOwnerCookieFileName).c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::filesystem::path folder;
    };
    // One file is too short, one is missing, one has the right length of 64 but upper-case digits,
    // and one is not a regular file. None of them counts as a cookie.
    for (const auto& [name, folder] : std::vector<Case>{
             {"abc", holding_abc.path()},
             {"no file", empty.path()},
             {"upper-case digits", upper.path()},
             {"a FIFO", fifo.path()},
         }) {
        ScriptedWalletServer node(
            [](std::string_view, std::size_t) { return answer(some_info()); });
        ASSERT_TRUE(node.ok()) << node.error();
        EXPECT_EQ(error_text(connect_to_node(node.text(), folder)),
                  "the program on " + node.text() +
                      " could not show that it is the node of this computer")
            << name;
        // Not even the plain info that asks for a nonce goes out: the cookie has to be usable
        // before the client says anything. Falling back to an unproven connection would silently
        // turn the owner's call into a stranger's.
        EXPECT_TRUE(node.lines().empty()) << name;
    }
    // Without a folder the calls are anyone's, as ever.
    ScriptedWalletServer node([](std::string_view, std::size_t) { return answer(some_info()); });
    ASSERT_TRUE(node.ok()) << node.error();
    auto connection = connect_to_node(node.text(), std::nullopt);
    ASSERT_TRUE(connection) << connection.error().full_text();
    EXPECT_FALSE(connection->owner);
    auto got = call_node(*connection, Request{InfoRequest{}});
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(*got, Response(some_info()));
    EXPECT_EQ(node.lines(), std::vector<std::string>{"{\"method\":\"info\"}"});
}

// Sends `text` over and over, a byte every 50 ms, never a line feed; stops once the client has
// gone (the server's stop shuts the stream down).
void trickle(TcpStream& stream, std::string_view text) {
    // The index wraps around, so the text must not be empty. A failed write is the only way out of
    // the loop.
    for (std::size_t i = 0;; i = (i + 1) % text.size()) {
        if (!stream.write_all(as_bytes(text.substr(i, 1)))) return;
        // At 20 bytes a second each single read succeeds long before a read limit of two minutes,
        // so only a deadline over the whole answer can end the call.
        std::this_thread::sleep_for(50ms);
    }
}

// A node that sends its answer a byte at a time cannot hold a call past its deadline.
TEST(NodeCall, ATricklingNodeEndsAtTheAnswersDeadline) {
    test_support::LoopbackServer node([](TcpStream& stream, std::size_t) {
        p2p::StreamReader source(stream);
        LineReader lines(source);
        // The answer starts only after the request has been read, so the client is already waiting
        // for it when the bytes begin to trickle.
        if (auto line = read_line_limited(lines, kRequestLineLimit); !line || !*line) return;
        // response_json adds no line feed of its own, which is why the scripts that send a
        // complete line append one. Here its absence keeps the line from ever being finished.
        trickle(stream, response_json(some_info()));
    });
    ASSERT_TRUE(node.ok()) << node.error();
    auto connection = connect_to_node(node.address().to_string(), std::nullopt);
    ASSERT_TRUE(connection) << connection.error().full_text();
    // Shortens the limit for the whole answer on this connection, so that the test takes about a
    // second. The error has no "cannot connect" frame, because the connect itself succeeded.
    connection->answer_timeout = 1s;
    EXPECT_EQ(error_text(call_node(*connection, Request{InfoRequest{}})), "Connection timed out");
}

// One deadline holds the connect, both proofs and the call together: a node that never answers,
// or answers a byte at a time, cannot stretch it with the two minutes each exchange may take.
TEST(NodeConnect, ADeadlineBoundsTheConnectTheProofsAndTheCall) {
    test_support::TempFolder folder;
    auto cookie = write_owner_cookie(folder.path());
    ASSERT_TRUE(cookie) << cookie.error().full_text();
    const auto honest = ProvingNode(*cookie);
    const std::string info = response_json(some_info());
    enum class Stall : std::uint8_t { Silent, Trickle };
    struct Case {
        std::string name;
        std::size_t stall_at;  // the request line from which the node stalls
        Stall stall;
        // Time from the start of the attempt to its deadline; a negative value puts the deadline
        // in the past.
        std::chrono::milliseconds left;
    };
    // A stall at 0 hits the request for the nonce, at 1 the proven info and at 2 the call after a
    // complete opening. The one-second deadline has to cover the steps together, so time spent on
    // an earlier step is not given back to a later one.
    for (const auto& [name, stall_at, stall, left] : std::vector<Case>{
             {"silent from the first proof", 0, Stall::Silent, 1s},
             {"trickling from the first proof", 0, Stall::Trickle, 1s},
             {"trickling from the second proof", 1, Stall::Trickle, 1s},
             {"trickling after both proofs", 2, Stall::Trickle, 1s},
             {"the deadline already passed", 0, Stall::Silent, -1ms},
         }) {
        test_support::LoopbackServer node([&](TcpStream& stream, std::size_t) {
            p2p::StreamReader source(stream);
            LineReader lines(source);
            for (std::size_t index = 0;; ++index) {
                auto line = read_line_limited(lines, kRequestLineLimit);
                if (!line || !*line) return;
                // Lines before the stall get honest, complete answers, so the client really
                // reaches the step that the case is about.
                if (index < stall_at) {
                    const WalletReply reply = honest(**line, index);
                    if (!stream.write_all(as_bytes(reply.bytes))) return;
                    continue;
                }
                if (stall == Stall::Trickle) return trickle(stream, info);
                // Silent: holds the connection until the client leaves it.
                std::uint8_t byte = 0;
                // Reading returns 0 when the client closes, and a failed read is turned into 0 as
                // well, so either one ends the wait.
                while (stream.read_some(std::span(&byte, 1)).value_or(0) != 0) {
                }
                return;
            }
        });
        ASSERT_TRUE(node.ok()) << node.error();
        const std::string text = node.address().to_string();
        const auto deadline = std::chrono::steady_clock::now() + left;
        // Connect and call run on another thread, so the test can limit its own wait even if the
        // deadline under test does not work.
        auto probe = std::async(std::launch::async, [&] {
            auto connection = connect_to_node(text, folder.path(), deadline);
            if (!connection) return error_text(connection);
            return error_text(call_node(*connection, Request{InfoRequest{}}));
        });
        const bool finished = probe.wait_for(30s) == std::future_status::ready;
        // The future of std::async waits for its task when it is destroyed. Without stopping the
        // node first, the failed assertion below would return from the test and then hang in that
        // destructor; with its connection gone the client can finish.
        if (!finished) node.stop();
        ASSERT_TRUE(finished) << name << ": still waiting";
        // With the deadline already passed the connect itself fails and puts its frame around the
        // cause. In the other cases the connection was made, and the timeout of a proof or a call
        // comes back bare.
        const std::string expected =
            left > 0ms ? "Connection timed out"
                       : "cannot connect to node " + text + ": Connection timed out";
        EXPECT_EQ(probe.get(), expected) << name;
    }
}

// A node that answers each request line with `head` and then `filler` over and over, never a
// line feed, until the client leaves; it counts what it managed to write.
class EndlessNode {
  public:
    EndlessNode(std::string head, std::string filler)
        : server_([this, head = std::move(head), filler = std::move(filler)](TcpStream& stream,
                                                                            std::size_t) {
              // After one request line the head goes out once, then blocks of whole fillers until
              // a write fails. The block grows by whole fillers to at least 65536 bytes, so a
              // filler such as "a":0, is not cut in the middle and the filler must not be empty.
              p2p::StreamReader source(stream);
              LineReader lines(source);
              if (auto line = read_line_limited(lines, kRequestLineLimit); !line || !*line) return;
              if (!stream.write_all(as_bytes(head))) return;
              std::string block;
              while (block.size() < 65536) block += filler;
              while (stream.write_all(as_bytes(block))) written_ += block.size();
          }) {}
    std::string text() const { return server_.address().to_string(); }
    // Counts only filler blocks that were written completely; the head and a block cut short by
    // the client's leaving are not included. The value can still grow until the node has been
    // stopped.
    std::size_t written() const { return written_.load(); }
    void stop() { server_.stop(); }

  private:
    // Declared before the server, so the counter exists before the handler can add to it and
    // outlives the server when the members are destroyed in reverse order.
    std::atomic<std::size_t> written_{0};
    test_support::LoopbackServer server_;
};

// Each answer is held to what its request may bring back: a call ends at the first value past
// that, with where it began, while the node is still sending, and holds no more than the value
// may be.
TEST(NodeCall, AnEndlessAnswerEndsAtItsFirstValuePastWhatTheRequestMayBringBack) {
    // Data travels as hex, two digits for each byte. A page also begins with its block count,
    // which takes 8 bytes, so a page of one block may have 2 * (8 + kMaxCompactBlockBytes) digits.
    const std::size_t status_digits = 2 * kMaxStatusBytes;
    const std::size_t page_digits = 2 * (8 + kMaxCompactBlockBytes);
    struct Case {
        std::string name;
        Request request;
        AnswerLimits limits;
        std::string head;
        std::string filler;
        std::string error;
    };
    // The column is where the value begins, not where the limit was passed. In {"status":{"data":"
    // the opening quote of the value is the 19th character, and in {"compact_blocks":{"data":" it
    // is the 27th.
    const auto too_long = [](std::size_t limit, std::size_t column) {
        return fmt::format("string too long: more than {} bytes at line 1 column {}", limit, column);
    };
    // The request decides how much may come back, not the answer: a status sent in reply to info
    // is held to kFreeTextLimit. For members, 11 characters of head and 64 members of 6 characters
    // end at column 395, so the value of the 65th member stands at column 400. For arrays, the two
    // objects are levels 1 and 2 and the first bracket at column 14 is level 3, which puts level
    // 65 at column 76.
    std::vector<Case> cases = {
        {"a status's data", Request{StatusRequest{}}, answer_limits(Request{StatusRequest{}}),
         R"({"status":{"data":")", "00", too_long(status_digits, 19)},
        {"a page of one block", Request{CompactBlocksRequest{4}},
         answer_limits(Request{CompactBlocksRequest{4}}, 1), R"({"compact_blocks":{"data":")", "00",
         too_long(page_digits, 27)},
        {"a status's data for info", Request{InfoRequest{}}, answer_limits(Request{InfoRequest{}}),
         R"({"status":{"data":")", "00", too_long(kFreeTextLimit, 19)},
        {"a tip", Request{InfoRequest{}}, {}, R"({"info":{"height":1,"tip":")", "ab",
         too_long(kFreeTextLimit, 27)},
        {"a message", Request{InfoRequest{}}, {}, R"({"error":{"message":")", "x",
         too_long(kFreeTextLimit, 21)},
        {"a reason to wait", Request{SubmitTxRequest{}}, {},
         R"({"submitted":{"hash":"ab","waits":")", "w", too_long(kFreeTextLimit, 35)},
        {"an answer's name", Request{InfoRequest{}}, {}, R"({")", "k", too_long(kFreeTextLimit, 2)},
        {"members", Request{StatusRequest{}}, {}, R"({"status":{)", R"("a":0,)",
         "too many members: more than 64 at line 1 column 400"},
        {"a number", Request{InfoRequest{}}, {}, R"({"info":{"height":1)", "0",
         "number too long: more than 40 characters at line 1 column 19"},
        {"arrays", Request{InfoRequest{}}, {}, R"({"info":{"x":)", "[",
         "syntax error: nested deeper than 64 levels at line 1 column 76"},
    };
    for (const auto& [name, request, limits, head, filler, error] : cases) {
        EndlessNode node(head, filler);
        auto connection = connect_to_node(node.text(), std::nullopt);
        ASSERT_TRUE(connection) << name << ": " << connection.error().full_text();
        std::size_t peak = 0;
        std::string got;
        {
            // The scope covers the call alone, so the peak leaves out the connect and the
            // preparation of the cases.
            vorlen::test_support::AllocationScope scope;
            got = error_text(call_node(*connection, request, limits));
            peak = scope.peak_bytes();
        }
        EXPECT_EQ(got, error) << name;
        // Once the client's end is closed the node's next write fails and its loop ends. Stopping
        // the server after that settles the counter, so the check below reads a final value. The
        // bound of 64 MiB leaves room for what the sockets had buffered while the client was
        // already done.
        connection->stream.close();
        node.stop();
        EXPECT_LT(node.written(), 64u << 20) << name << ": the call read on";
        // The value's own bytes and little else: a string that grows by doubling holds, at the
        // moment it moves, its old bytes and twice as many.
        EXPECT_LT(peak, 3 * std::max(limits.data, kFreeTextLimit) + (256u << 10)) << name;
    }
    // call_node gives each request its own limits.
    EndlessNode status(R"({"status":{"data":")", "00");
    auto connection = connect_to_node(status.text(), std::nullopt);
    ASSERT_TRUE(connection);
    EXPECT_EQ(error_text(call_node(*connection, Request{StatusRequest{}})),
              too_long(status_digits, 19));
}

// A sync asks each page for the blocks the status named that it has not yet, so an endless page
// after a status of one block ends at the largest compact form of one block.
TEST(SyncFromNode, AnEndlessPageEndsAtItsBlockCountTimesTheLargestBlock) {
    // A status that names one block makes the sync ask for a page of one block, and that count
    // sets the limit for the answer. The status itself is well formed, so the sync gets as far as
    // the page.
    Status status;
    status.height = 1;
    status.fee_rate = {kStatusBaseReward, 300000};
    const std::string status_line = response_json(StatusAnswer{status_hex(status)}) + "\n";
    std::atomic<std::size_t> written{0};
    test_support::LoopbackServer node([&](TcpStream& stream, std::size_t) {
        p2p::StreamReader source(stream);
        LineReader lines(source);
        if (auto line = read_line_limited(lines, kRequestLineLimit); !line || !*line) return;
        if (!stream.write_all(as_bytes(status_line))) return;
        // The second request arrives on the same connection; the handler does not check that it
        // asks for a page, since the head it sends is a page in any case.
        if (auto line = read_line_limited(lines, kRequestLineLimit); !line || !*line) return;
        // The digits after the quote are the page's count in 8 bytes, lowest byte first, so they
        // say 1. The count is acceptable, and only the length of the string can stop the client.
        const std::string head = R"({"compact_blocks":{"data":"0100000000000000)";
        if (!stream.write_all(as_bytes(head))) return;
        const std::string block(65536, '0');
        while (stream.write_all(as_bytes(block))) written += block.size();
    });
    ASSERT_TRUE(node.ok()) << node.error();
    EXPECT_EQ(error_text(sync_from_node(node.address().to_string(), Network::Regtest, std::nullopt)),
              fmt::format("string too long: more than {} bytes at line 1 column 27",
                          2 * (8 + kMaxCompactBlockBytes)));
    node.stop();
    EXPECT_LT(written.load(), 64u << 20);
}

TEST(NodeSubmit, EachAnswerBecomesItsResult) {
    const Transaction tx = test_support::hand_built_transfer(100000, 1);
    struct Case {
        Response response;
        bool taken;
        std::optional<std::string> waits;
        std::string error;
    };
    // A submitted answer is a success whether or not it names a reason to wait. The reason comes
    // back cleaned and in quotes: the escape byte and the direction mark are gone, and "x[31my" is
    // left. An error answer quotes the node's text, and an answer of another kind is described in
    // full.
    for (const auto& [response, taken, waits, error] : std::vector<Case>{
             {Submitted{"ab", "x\u001b[31m\u202Ey"}, true, "\"x[31my\"", ""},
             {Submitted{"ab", std::nullopt}, true, std::nullopt, ""},
             {ErrorAnswer{"fee too low"}, false, std::nullopt,
              "the node refused the transaction: \"fee too low\""},
             {some_info(), false, std::nullopt,
              "unexpected answer from the node: " + describe_response(some_info())},
         }) {
        ScriptedWalletServer node([&](std::string_view, std::size_t) { return answer(response); });
        ASSERT_TRUE(node.ok()) << node.error();
        auto got = send_transaction_to_node(node.text(), tx, std::nullopt);
        if (taken) {
            ASSERT_TRUE(got) << got.error().full_text();
            EXPECT_EQ(*got, waits);
        } else {
            EXPECT_EQ(error_text(got), error);
        }
        const auto lines = node.lines();
        // No folder was given, so there is no opening exchange and the payment is the first and
        // only line.
        ASSERT_EQ(lines.size(), 1u);
        auto request = parse_wallet_request(lines[0]);
        ASSERT_TRUE(request) << request.error().full_text();
        // The line is parsed back and compared as a request, which shows that the transaction
        // survived the encoding whole.
        EXPECT_EQ(*request, (Request{SubmitTxRequest{tx}}));
    }
    test_support::ClosedPort closed;
    const std::string text = closed.address().to_string();
    EXPECT_EQ(error_text(send_transaction_to_node(text, tx, std::nullopt)),
              "cannot connect to node " + text + ": Connection refused");
}

// ---- Light sync against a scripted node

// A chain as a node serves it: its compact blocks and the status of its tip.
struct ServedChain {
    std::vector<CompactBlock> blocks;
    Status status;
};

// Builds a status that agrees with the blocks: the height is their number and the tip is the hash
// of the last one, so the chain must not be empty. Tests that need a node at odds with itself
// change the result afterwards. The default median is the floor to which a lower one is raised in
// a later test.
ServedChain serve(const test_support::ChainBuilder& chain, std::uint64_t median = 300000) {
    ServedChain served{compact_blocks_from_blocks(chain.blocks), {}};
    served.status.height = served.blocks.size();
    served.status.tip = served.blocks.back().hash;
    served.status.fee_rate = {kStatusBaseReward, median};
    return served;
}

// Answers "status" for the k-th try from statuses[k] and the pages of that try from pages[k]
// (the last entry serves every later try), `page` blocks at a time.
struct SyncScript {
    std::vector<const ServedChain*> statuses;
    std::vector<const ServedChain*> pages;
    std::size_t page = 1000;

    WalletReply operator()(std::string_view line) {
        auto request = parse_wallet_request(line);
        if (!request) return answer(ErrorAnswer{"bad request"});
        if (std::holds_alternative<StatusRequest>(request->method)) {
            // Counted before the answer is chosen, so the status and the pages that follow it use
            // the same try number.
            ++tries;
            return answer(StatusAnswer{status_hex(pick(statuses)->status)});
        }
        const auto* asked = std::get_if<CompactBlocksRequest>(&request->method);
        if (!asked) return answer(ErrorAnswer{"not scripted"});
        const auto& blocks = pick(pages)->blocks;
        // A start past the end is clamped to the number of blocks, which gives an empty page
        // instead of a range outside the list. With 2345 blocks, start 2000 and 1000 blocks a
        // page, the end is min(3000, 2345) and the page holds 345 blocks.
        const std::size_t first = std::min<std::size_t>(asked->start, blocks.size());
        const std::size_t end = std::min(first + page, blocks.size());
        return answer(
            CompactBlocksAnswer{compact_blocks_hex(std::span(blocks).subspan(first, end - first))});
    }

    const ServedChain* pick(const std::vector<const ServedChain*>& list) const {
        // Turns the try number into an index: the first try uses entry 0, and tries beyond the
        // list stay on its last entry, so with two entries a third try gets min(2, 1) = 1. A page
        // request before any status also gets entry 0. The lists must not be empty.
        return list.at(std::min<std::size_t>(tries == 0 ? 0 : tries - 1, list.size() - 1));
    }
    std::size_t tries = 0;  // "status" requests so far
};

// Syncs without a folder, so there is no opening exchange and "status" is the first request that a
// script sees. The expected lists of methods rely on that.
Result<ChainViewPtr> sync_with(ScriptedWalletServer& node) {
    return sync_from_node(node.text(), Network::Regtest, std::nullopt);
}

TEST(SyncFromNode, FetchesEveryPageAndBuildsTheView) {
    test_support::ChainBuilder chain({.length = 2345});
    const ServedChain served = serve(chain, 412345);
    // Pages of 1000 split 2345 blocks into 1000, 1000 and 345. The client moves its start by the
    // blocks it received and stops once it has the height from the status, without asking for an
    // empty page to find the end.
    SyncScript script{{&served}, {&served}, 1000};
    ScriptedWalletServer node([&](std::string_view line, std::size_t) { return script(line); });
    ASSERT_TRUE(node.ok()) << node.error();
    auto view = sync_with(node);
    ASSERT_TRUE(view) << view.error().full_text();
    EXPECT_EQ((*view)->blocks, served.blocks);
    EXPECT_EQ((*view)->height, 2345u);
    EXPECT_EQ((*view)->median, 412345u);
    EXPECT_EQ((*view)->base_reward, kBaseReward);
    EXPECT_EQ(node.lines(),
              (std::vector<std::string>{"{\"method\":\"status\"}",
                                        "{\"method\":\"compact_blocks\",\"start\":0}",
                                        "{\"method\":\"compact_blocks\",\"start\":1000}",
                                        "{\"method\":\"compact_blocks\",\"start\":2000}"}));
    EXPECT_EQ(node.accepted(), 1u);
}

TEST(SyncFromNode, BlocksBeyondTheStatusAreCutOff) {
    test_support::ChainBuilder chain({.length = 7});
    ServedChain served = serve(chain);
    // The node now has two blocks more than its status named, as if its chain had grown between
    // the two answers. The tip is the hash of the fifth block, so cutting the page to the status's
    // height gives a consistent chain and no second try is needed.
    served.status.height = 5;
    served.status.tip = served.blocks[4].hash;
    SyncScript script{{&served}, {&served}};
    ScriptedWalletServer node([&](std::string_view line, std::size_t) { return script(line); });
    auto view = sync_with(node);
    ASSERT_TRUE(view) << view.error().full_text();
    EXPECT_EQ((*view)->height, 5u);
    EXPECT_EQ((*view)->blocks,
              std::vector<CompactBlock>(served.blocks.begin(), served.blocks.begin() + 5));
    EXPECT_EQ(node.methods(), (std::vector<std::string>{"status", "compact_blocks"}));
}

TEST(SyncFromNode, AReplacedTipStartsAgainFromTheStatusAtMostThreeTimes) {
    test_support::ChainBuilder chain({.length = 5});
    // The branch shares the first three blocks with the chain and has two others after them, so
    // both have the same height and differ in their tips.
    auto branch = test_support::ChainBuilder::continuing(
        std::vector<Block>(chain.blocks.begin(), chain.blocks.begin() + 3));
    branch.add_blocks(2);
    const ServedChain a = serve(chain);
    const ServedChain b = serve(branch);
    ASSERT_NE(a.status.tip, b.status.tip);
    {
        // The first try pairs the status of one chain with the pages of the other. The branch's
        // blocks link correctly and their number fits, so nothing is wrong until the tip is
        // compared at the end. Pages of 2 blocks split 5 blocks into 2, 2 and 1, which gives one
        // status and three pages a try, eight requests in all.
        SyncScript script{{&a, &b}, {&b}, 2};
        ScriptedWalletServer node([&](std::string_view line, std::size_t) { return script(line); });
        auto view = sync_with(node);
        ASSERT_TRUE(view) << view.error().full_text();
        EXPECT_EQ((*view)->blocks, b.blocks);
        EXPECT_EQ(node.methods(),
                  (std::vector<std::string>{"status", "compact_blocks", "compact_blocks",
                                            "compact_blocks", "status", "compact_blocks",
                                            "compact_blocks", "compact_blocks"}));
    }
    {
        // Here the pages contradict the status on each try. Three tries of one status and one page
        // make the six requests counted below, after which the sync gives up.
        SyncScript script{{&a}, {&b}};
        ScriptedWalletServer node([&](std::string_view line, std::size_t) { return script(line); });
        EXPECT_EQ(error_text(sync_with(node)),
                  "the node's chain kept changing during the download; try again");
        const auto methods = node.methods();
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "status"), 3);
        EXPECT_EQ(methods.size(), 6u);
    }
}

TEST(SyncFromNode, BrokenLinksAreRetriedToo) {
    test_support::ChainBuilder chain({.length = 4});
    const ServedChain good = serve(chain);
    // Each broken chain keeps its number of blocks and the hash of its last one, so a comparison
    // with the status alone would accept it. Only checking each block's height and parent finds
    // the damage.
    ServedChain wrong_height = good;
    wrong_height.blocks[2].height = 7;
    ServedChain wrong_parent = good;
    wrong_parent.blocks[3].prev[0] ^= 1;
    for (const ServedChain* broken : {&wrong_height, &wrong_parent}) {
        // The first try gets the broken pages and the second the good ones, hence two status
        // requests and a view of the good blocks.
        SyncScript script{{&good}, {broken, &good}};
        ScriptedWalletServer node([&](std::string_view line, std::size_t) { return script(line); });
        auto view = sync_with(node);
        ASSERT_TRUE(view) << view.error().full_text();
        EXPECT_EQ((*view)->blocks, good.blocks);
        const auto methods = node.methods();
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "status"), 2);
    }
}

TEST(SyncFromNode, ANodeOfAnotherNetworkIsToldApartWithoutRetrying) {
    test_support::ChainBuilder chain({.length = 3});
    ServedChain empty = serve(chain);
    // A height of 0 means a chain without even a genesis block, so the client can refuse after the
    // status and does not ask for a page.
    empty.status.height = 0;
    ServedChain foreign = serve(chain);
    // One flipped bit gives the first block another hash, and the next block's parent is changed
    // to match. The links therefore hold, and the genesis hash is the only sign of another
    // network. Broken links would have led to a retry instead.
    foreign.blocks[0].hash[5] ^= 0x40;
    foreign.blocks[1].prev = foreign.blocks[0].hash;
    struct Case {
        const ServedChain* chain;
        std::vector<std::string> methods;
    };
    for (const auto& [served, methods] : std::vector<Case>{
             {&empty, {"status"}},
             {&foreign, {"status", "compact_blocks"}},
         }) {
        SyncScript script{{served}, {served}};
        ScriptedWalletServer node([&](std::string_view line, std::size_t) { return script(line); });
        EXPECT_EQ(error_text(sync_with(node)), "the node is on a different network");
        EXPECT_EQ(node.methods(), methods);
    }
    // The genesis of the network the caller names is the one that counts.
    test_support::ChainBuilder test_chain({.network = Network::Test, .length = 1});
    ServedChain test_served = serve(test_chain);
    // The lists have one entry, so the script goes on serving the same chain when the second sync
    // sends its own status request.
    SyncScript test_script{{&test_served}, {&test_served}};
    ScriptedWalletServer node(
        [&](std::string_view line, std::size_t) { return test_script(line); });
    EXPECT_EQ(error_text(sync_with(node)), "the node is on a different network");
    auto view = sync_from_node(node.text(), Network::Test, std::nullopt);
    ASSERT_TRUE(view) << view.error().full_text();
    EXPECT_EQ((*view)->height, 1u);
}

// Writes the count as 8 bytes, 16 digits, and appends the rest unchanged. The rest need not match
// the count or even be hex, which is how the tests make pages that contradict themselves.
std::string page_hex(std::uint64_t count, std::string_view rest) {
    Bytes head;
    append_u64(head, count);
    return hex_encode(head) + std::string(rest);
}

TEST(SyncFromNode, PagesAreJudgedByTheirCountBeforeAnythingIsDecoded) {
    test_support::ChainBuilder chain({.length = 3});
    const ServedChain served = serve(chain);
    const std::string one_block = compact_blocks_hex(std::span(served.blocks).first(1));
    // One block repeated 1001 times is one more than a page may hold. The copies do not form a
    // chain, which does not matter because the count is judged first.
    const std::string many = compact_blocks_hex(std::vector<CompactBlock>(1001, served.blocks[0]));
    struct Case {
        std::string name;
        std::string data;
        std::string error;
    };
    // The z digits show what is checked first: if anything had been decoded before the count and
    // the length were judged, they would give an invalid-character error. For the bad digit,
    // positions count from 0: the count fills 0 to 15, the "0" is at 16 and the "g" at 17. The
    // text "0100" is only two bytes, too few for the count.
    for (const auto& [name, data, error] : std::vector<Case>{
             {"1001 blocks", many, "the node sent too many blocks at once"},
             {"0 blocks", page_hex(0, ""), "the node sent no blocks"},
             {"0 blocks and more", page_hex(0, "zz"), "the node sent no blocks"},
             {"count above 1000, no blocks", page_hex(5000, ""),
              "the node sent too many blocks at once"},
             {"1 block, 2 digits more than its largest compact form",
              page_hex(1, std::string(2 * kMaxCompactBlockBytes + 2, 'z')),
              "the node sent more data than its block count allows"},
             {"odd digits", one_block + "0", "Odd number of digits"},
             {"short", "0100", "io error: unexpected end of file"},
             {"bad digit after the count", page_hex(1, "0g"),
              "Invalid character 'g' at position 17"},
             {"cut-off block", one_block.substr(0, one_block.size() - 2), ""},
         }) {
        auto page = decode_compact_block_page(data);
        ASSERT_FALSE(page) << name;
        // An empty expected text means that only the failure itself is checked, not its wording.
        if (!error.empty()) {
            EXPECT_EQ(page.error().full_text(), error) << name;
        }
    }
    // One more zero byte after the block does not make the page fail: the count says how many
    // blocks are read, and the length is still within what one block allows.
    auto page = decode_compact_block_page(one_block + "00");
    ASSERT_TRUE(page) << page.error().full_text();
    EXPECT_EQ(*page, std::vector<CompactBlock>{served.blocks[0]});
    // Just within the limit for one block, the page is decoded.
    const std::string at_limit = page_hex(1, std::string(2 * kMaxCompactBlockBytes, '0'));
    EXPECT_NE(error_text(decode_compact_block_page(at_limit)),
              "the node sent more data than its block count allows");
}

TEST(SyncFromNode, AnOversizedPageCostsNoDecoding) {
    const std::string data = page_hex(1, std::string(60000084, 'f'));
    // 16 digits of count and 60000084 more. Decoding them would take about 30 million bytes, far
    // more than the bound of 1 MiB below, so the length has to be judged on the text before it is
    // decoded.
    ASSERT_EQ(data.size(), 60000100u);
    vorlen::test_support::AllocationScope scope;
    auto page = decode_compact_block_page(data);
    EXPECT_LT(scope.bytes(), 1024u * 1024);
    EXPECT_EQ(error_text(page), "the node sent more data than its block count allows");
}

TEST(SyncFromNode, PageFaultsEndTheSyncAtOnce) {
    test_support::ChainBuilder chain({.length = 3});
    ServedChain served = serve(chain);
    // The status names 2000 blocks although the chain has 3. The length that the client accepts
    // for a page grows with the blocks it asks for, and with so many to fetch these oversized
    // pages get past the reader of the line and fail on their count or length instead.
    served.status.height = 2000;
    const std::string many = compact_blocks_hex(std::vector<CompactBlock>(1001, served.blocks[0]));
    struct Case {
        std::string data;
        std::string error;
    };
    for (const auto& [data, error] : std::vector<Case>{
             {many, "the node sent too many blocks at once"},
             {page_hex(0, ""), "the node sent no blocks"},
             {page_hex(1, std::string(60000084, '0')),
              "the node sent more data than its block count allows"},
         }) {
        ScriptedWalletServer node([&](std::string_view line, std::size_t) {
            if (line == "{\"method\":\"status\"}")
                return answer(StatusAnswer{status_hex(served.status)});
            return answer(CompactBlocksAnswer{data});
        });
        EXPECT_EQ(error_text(sync_with(node)), error);
        // One status and one page: such a fault is not taken for a chain that changed during the
        // download, so there is no second try.
        EXPECT_EQ(node.methods(), (std::vector<std::string>{"status", "compact_blocks"}));
    }
}

TEST(SyncFromNode, AnswersOfTheWrongKindAreQuotedInTheError) {
    test_support::ChainBuilder chain({.length = 3});
    ServedChain served = serve(chain, 1000);
    const std::string long_data(400, 'c');
    struct Case {
        std::string name;
        std::function<WalletReply(std::string_view)> reply;
        std::string error;
    };
    // The two helpers put the wrong answer at the first step or at the second and serve the other
    // step properly. The answer is captured by copy, because the parameter is gone by the time the
    // server calls the function; the chain is captured by reference and outlives the servers.
    const auto to_status = [&](Response other) {
        return [other, &served](std::string_view line) {
            if (line == "{\"method\":\"status\"}") return answer(other);
            return answer(CompactBlocksAnswer{compact_blocks_hex(served.blocks)});
        };
    };
    const auto to_pages = [&](Response other) {
        return [other, &served](std::string_view line) {
            if (line == "{\"method\":\"status\"}")
                return answer(StatusAnswer{status_hex(served.status)});
            return answer(other);
        };
    };
    for (const auto& [name, reply, error] : std::vector<Case>{
             {"busy", to_status(ErrorAnswer{"busy"}), "the node answered: \"busy\""},
             {"blocks for status", to_status(CompactBlocksAnswer{long_data}),
              "unexpected answer from the node: CompactBlocks { data: \"" + std::string(300, 'c') +
                  "\u2026\" }"},
             {"odd status", to_status(StatusAnswer{"0"}), "Odd number of digits"},
             {"page refused", to_pages(ErrorAnswer{"no\u001b[2J"}), "the node answered: \"no[2J\""},
             {"info for a page", to_pages(some_info()),
              "unexpected answer from the node: " + describe_response(some_info())},
         }) {
        ScriptedWalletServer node(
            [reply = reply](std::string_view line, std::size_t) { return reply(line); });
        EXPECT_EQ(error_text(sync_with(node)), error) << name;
    }
}

TEST(SyncFromNode, TheMedianIsNeverBelowTheFloorAndPendingImagesAreKept) {
    test_support::ChainBuilder chain({.length = 3});
    // A median of 1000 is below the floor, and the view is expected to hold 300000 instead.
    // FetchesEveryPageAndBuildsTheView covers the other side, where 412345 is kept as it is.
    ServedChain served = serve(chain, 1000);
    served.status.pending = {test_support::random_bytes32(), test_support::random_bytes32()};
    served.status.fee_rate.first = 1;  // not used
    SyncScript script{{&served}, {&served}};
    ScriptedWalletServer node([&](std::string_view line, std::size_t) { return script(line); });
    auto view = sync_with(node);
    ASSERT_TRUE(view) << view.error().full_text();
    EXPECT_EQ((*view)->median, 300000u);
    EXPECT_EQ((*view)->base_reward, kBaseReward);
    EXPECT_EQ((*view)->pending, (IdSet{served.status.pending[0], served.status.pending[1]}));
}

TEST(SyncFromNode, AFailedConnectIsFramedAndNothingIsLeftOpen) {
    test_support::ClosedPort closed;
    EXPECT_EQ(
        error_text(sync_from_node(closed.address().to_string(), Network::Regtest, std::nullopt)),
        "cannot connect to node " + closed.address().to_string() + ": Connection refused");
    // The node sees the connection end once the sync gives up.
    std::atomic<bool> ended{false};
    // The handler answers one request with an error and then reads again, which only comes back
    // once the client has closed the connection or sent something more. The flag it sets is
    // declared before the server and so outlives it.
    test_support::LoopbackServer server([&](TcpStream& stream, std::size_t) {
        p2p::StreamReader source(stream);
        LineReader reader(source);
        (void)read_line_limited(reader, kRequestLineLimit);
        (void)stream.write_all(as_bytes(std::string_view("{\"error\":{\"message\":\"x\"}}\n")));
        auto next = read_line_limited(reader, kRequestLineLimit);
        // A successful read without a line is the orderly end of the stream. A read error or
        // another request would leave the flag unset.
        ended = next && !*next;
    });
    EXPECT_EQ(
        error_text(sync_from_node(server.address().to_string(), Network::Regtest, std::nullopt)),
        "the node answered: \"x\"");
    // The handler notices the close on its own thread, perhaps after the sync has returned, so the
    // test waits for the flag instead of reading it once.
    EXPECT_TRUE(test_support::wait_until([&] { return ended.load(); }, 10s));
}

// ---- Against a real node

test_support::NodeFixtureOptions chain_of(std::uint64_t length) { return {.length = length}; }

std::string start_interface(test_support::NodeFixture& fixture) {
    // Port 0 lets the system choose a free port, and the returned address has the port that was
    // chosen. A failure is thrown because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    auto bound =
        start_wallet_interface(fixture.shared(), SocketAddress(IpAddress::loopback_v4(), 0));
    if (!bound) throw std::runtime_error(bound.error().full_text());
    return bound->to_string();
}

void expect_same_view(const ChainView& got, const ChainView& local) {
    EXPECT_EQ(got.height, local.height);
    // The large containers are compared with == inside EXPECT_TRUE, so a failure does not print
    // their elements.
    EXPECT_TRUE(got.blocks == local.blocks);
    EXPECT_TRUE(got.outputs == local.outputs);
    EXPECT_TRUE(got.spent == local.spent);
    EXPECT_TRUE(got.pending == local.pending);
    EXPECT_EQ(got.median, local.median);
    EXPECT_EQ(got.base_reward, local.base_reward);
}

TEST(SyncFromRealNode, TwoThousandFiveHundredBlocksGiveTheNodesOwnView) {
    // A page of more than 1000 blocks is refused by the client, so 2500 blocks need at least three
    // pages and the real server's paging is exercised too.
    test_support::NodeFixture fixture(chain_of(2500));
    const std::string address = start_interface(fixture);
    auto view = sync_from_node(address, Network::Regtest, std::nullopt);
    ASSERT_TRUE(view) << view.error().full_text();
    ChainViewPtr local;
    {
        // Taken after the sync has finished and released at the end of the block. The node's own
        // view then serves as the reference for each part of the synced one, including the outputs
        // and spent images that the client had to derive from the blocks.
        auto chain = lock_chain(fixture.node());
        local = chain_view_from_local_chain(*chain);
    }
    ASSERT_EQ((*view)->height, 2500u);
    expect_same_view(**view, *local);
}

TEST(SyncFromRealNode, OnlyTheOwnerSeesItsPaymentInFlight) {
    test_support::NodeFixture fixture(chain_of(3));
    const Transaction own = add_own_payment_in_flight(fixture.node());
    const std::string address = start_interface(fixture);
    const auto images = key_images_of_transactions(std::span(&own, 1));
    // The payment has two key images, so the owner's view must hold both as pending. Without them
    // a wallet could choose the same outputs again while the payment is still in flight.
    ASSERT_EQ(images.size(), 2u);

    auto owner = sync_from_node(address, Network::Regtest, fixture.folder());
    ASSERT_TRUE(owner) << owner.error().full_text();
    EXPECT_EQ((*owner)->pending, (IdSet{images[0], images[1]}));
    ChainViewPtr local;
    {
        auto chain = lock_chain(fixture.node());
        local = chain_view_from_local_chain(*chain);
    }
    expect_same_view(**owner, *local);

    // The same node and the same blocks, but asked without a proof: the pending images are left
    // out and nothing tells the caller that they were.
    auto stranger = sync_from_node(address, Network::Regtest, std::nullopt);
    ASSERT_TRUE(stranger) << stranger.error().full_text();
    EXPECT_TRUE((*stranger)->pending.empty());
    EXPECT_TRUE((*stranger)->blocks == (*owner)->blocks);

    // What the window looks at before it sends: whether the answers are public.
    test_support::TempFolder no_cookie;
    struct Case {
        std::string name;
        std::optional<std::filesystem::path> folder;
        bool is_public;
    };
    for (const auto& [name, folder, is_public] : std::vector<Case>{
             {"the node's folder", fixture.folder(), false},
             {"no folder", std::nullopt, true},
         }) {
        auto connection = connect_to_node(address, folder);
        ASSERT_TRUE(connection) << connection.error().full_text();
        auto info = call_node(*connection, Request{InfoRequest{}});
        ASSERT_TRUE(info) << info.error().full_text();
        ASSERT_TRUE(std::holds_alternative<Info>(*info)) << describe_response(*info);
        EXPECT_EQ(std::get<Info>(*info).is_public, is_public) << name;
        // Info counts transactions, so one payment gives 1 here although it adds two images to the
        // view. The public answer says 0 and does not give away that a payment exists.
        EXPECT_EQ(std::get<Info>(*info).pending, is_public ? 0u : 1u) << name;
    }
    // A folder without the node's cookie cannot prove anything to it.
    EXPECT_EQ(error_text(connect_to_node(address, no_cookie.path())),
              "the program on " + address + " could not show that it is the node of this computer");
}

TEST(SendToRealNode, WithTheNodesFolderThePaymentIsTheOwners) {
    test_support::FundedNode funded;
    const Transaction tx = funded.transfer({1});
    const Hash32 id = transaction_id(tx);
    const std::string address = start_interface(funded.fixture());

    // The folder gives the client the cookie for its proofs, so the node takes the payment as the
    // owner's and records it in own_payments.
    auto sent = send_transaction_to_node(address, tx, funded.fixture().folder());
    ASSERT_TRUE(sent) << sent.error().full_text();
    EXPECT_TRUE(funded.node().relay.lock()->own_payments.contains(id));
    const auto waits = pending_wait_text(funded.node(), id);
    ASSERT_TRUE(waits);
    // The reason to wait is the node's own text for this payment, passed through the same quoting
    // as other texts from a node.
    EXPECT_EQ(*sent, quote_node_text(*waits));
}

TEST(SendToRealNode, WithoutAFolderALoneNodeRefusesIt) {
    test_support::FundedNode funded;
    const Transaction tx = funded.transfer({2});
    const std::string address = start_interface(funded.fixture());
    // The same kind of node took the payment in the test above, where the folder proved the owner.
    // From anyone else a node without peers refuses it outright, and the check below makes sure
    // that nothing was recorded as the owner's.
    EXPECT_EQ(error_text(send_transaction_to_node(address, tx, std::nullopt)),
              "the node refused the transaction: \"this node is not connected to another node "
              "yet; try again in a minute\"");
    EXPECT_FALSE(funded.node().relay.lock()->own_payments.contains(transaction_id(tx)));
}

}  // namespace
}  // namespace vorlen::wi
