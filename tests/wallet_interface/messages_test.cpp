/*
 * Checks the text protocol between a wallet and its node, one JSON object per line, from raw bytes
 * up to decoded payloads. Byte sources feed the limited line reader, lines go through the request
 * and answer parsers, and the writers' output is compared with exact text or parsed back to an
 * equal value. Refusals are compared by their error text, usually with line and column, so wording
 * and positions are part of what is held fixed. Several tests also open an allocation scope just
 * before a parse and read its counter just after, before an assertion can add allocations of its
 * own.
 */
#include "wallet_interface/messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/tx_json.hpp"
#include "support/alloc_counter.hpp"
#include "support/hostile_lines.hpp"
#include "support/transfer_fixture.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace vorlen::wi {
namespace {

// Hands out the given chunks one read at a time, then the end of the stream.
class ChunkReader final : public p2p::ByteReader {
  public:
    // Chunks must not be empty: one would be returned as a read of 0 bytes, which is also how the
    // end of the stream is told.
    explicit ChunkReader(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
        if (next_ == chunks_.size()) return 0;
        const std::string& chunk = chunks_[next_++];
        // The copy below does not know the buffer's size, so a chunk that does not fit has to stop
        // here instead of being written past the end.
        if (chunk.size() > buffer.size()) throw std::logic_error("chunk larger than the buffer");
        std::copy(chunk.begin(), chunk.end(), buffer.begin());
        return chunk.size();
    }

  private:
    std::vector<std::string> chunks_;
    // Index of the next chunk to hand out; once it equals the number of chunks, each further read
    // returns 0.
    std::size_t next_ = 0;
};

// Every line of `text` until the end or the first error; the error's text last.
std::vector<std::string> lines_of(p2p::ByteReader& source, std::size_t limit) {
    // One reader serves all the lines, since a single read may bring in more than one line and the
    // rest must be kept for the next call.
    LineReader reader(source);
    std::vector<std::string> lines;
    for (;;) {
        auto line = read_line_limited(reader, limit);
        // The result has two layers: a failed result is an error, while a good result with an
        // empty optional is the end of the stream. An empty line is neither, it is a present,
        // empty string.
        if (!line) {
            lines.push_back("error: " + line.error().full_text());
            return lines;
        }
        if (!*line) return lines;
        lines.push_back(**line);
    }
}

// Runs a whole text through the reader above, with the request limit unless the test gives
// another.
std::vector<std::string> lines_of(std::string_view text, std::size_t limit = kRequestLineLimit) {
    p2p::MemoryReader source(as_bytes(text));
    return lines_of(source, limit);
}

TEST(WalletLines, LimitCountsTheBytesBeforeTheLineFeed) {
    // Exactly as long as the limit permits; the line feed after it is not counted, so this line
    // still reads.
    const std::string exact(kRequestLineLimit, 'a');
    auto lines = lines_of(exact + "\n" + "next\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], exact);
    EXPECT_EQ(lines[1], "next");

    // One byte over the limit before the line feed. The error is the only entry, so no shortened
    // piece of the line is handed out first.
    EXPECT_EQ(lines_of(exact + "b\n"), (std::vector<std::string>{"error: line too long"}));
    // Without any line feed the limit holds as well.
    EXPECT_EQ(lines_of(exact + "bb"), (std::vector<std::string>{"error: line too long"}));
}

// A last line without a line feed still counts, while a line feed at the very end does not open
// another, empty line. Only the line feed separates: a carriage return stays in the text. Invalid
// UTF-8 is refused line by line, so the good line "ok" before a bad one is still delivered.
TEST(WalletLines, EndsOfLinesAndOfTheStream) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
    };
    for (const auto& [text, expected] : std::initializer_list<Case>{
             {"abc", {"abc"}},
             {"", {}},
             {"\n", {""}},
             {"a\r\n", {"a\r"}},
             {"a\n\nb", {"a", "", "b"}},
             {std::string_view("\xC0\x80\n", 3), {"error: the line is not valid UTF-8"}},
             {std::string_view("ok\n\xff", 4), {"ok", "error: the line is not valid UTF-8"}},
         }) {
        EXPECT_EQ(lines_of(text), expected) << text;
    }
}

TEST(WalletLines, LinesSurviveAnySplitOfTheReads) {
    // The first chunk holds two whole lines and the other three make up one, so both keeping a
    // surplus and joining pieces are exercised.
    ChunkReader source({"one\ntwo\n", "thr", "e", "e\n"});
    EXPECT_EQ(lines_of(source, kRequestLineLimit),
              (std::vector<std::string>{"one", "two", "three"}));
}

TEST(WalletLines, AShortLineDoesNotReserveTheLimit) {
    const std::string_view text = "0123456789\n";
    p2p::MemoryReader source(as_bytes(text));
    LineReader reader(source);
    // Opened after the source and the reader exist, so that only the reading of the line is
    // counted.
    vorlen::test_support::AllocationScope scope;
    // The large answer limit is passed for a line of ten characters; a buffer reserved by the
    // limit and not by the data would show in the count.
    auto line = read_line_limited(reader, kAnswerLineLimit);
    const std::size_t allocated = scope.bytes();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, "0123456789");
    // The bound is 64 KiB, which leaves room for ordinary buffering without tying the test to an
    // exact buffer size.
    EXPECT_LT(allocated, 64u * 1024);
}

// ---- Requests

std::string request_error(std::string_view line) {
    // A line that parses gives the word "parsed", so a case that expects a refusal fails with a
    // readable difference instead of asking a good result for its error.
    auto request = parse_wallet_request(line);
    return request ? std::string("parsed") : request.error().full_text();
}

TEST(WalletRequests, KeysInAnyOrderAndUnknownKeysIgnored) {
    auto request = parse_wallet_request(R"({"start":5,"method":"compact_blocks","x":[1]})");
    ASSERT_TRUE(request) << request.error().full_text();
    // The method is a variant, so the expected request is wrapped in the same variant type to
    // compare alternative and value at once.
    EXPECT_EQ(request->method, (decltype(request->method){CompactBlocksRequest{5}}));
    EXPECT_TRUE(request->proof.empty());

    // A key a method does not use is not looked at.
    auto info = parse_wallet_request(R"({"method":"info","start":"x"})");
    ASSERT_TRUE(info);
    EXPECT_TRUE(std::holds_alternative<InfoRequest>(info->method));
    // Whitespace around the object, a carriage return included, is fine.
    EXPECT_TRUE(parse_wallet_request(" {\"method\":\"status\"} \r"));
}

// The largest value is 2^64 - 1 = 18446744073709551615 and must arrive exactly, which a detour
// through a double would not manage; one more is refused. The form counts as well as the value:
// 1e3 is refused although it equals a whole number.
TEST(WalletRequests, StartMustBeAnUnsignedSixtyFourBitInteger) {
    auto largest = parse_wallet_request(
        R"({"method":"compact_blocks","start":18446744073709551615})");
    ASSERT_TRUE(largest);
    EXPECT_EQ(std::get<CompactBlocksRequest>(largest->method).start, 18446744073709551615u);

    struct Case {
        std::string_view start;
        std::string_view error;
    };
    for (const auto& [start, error] : std::initializer_list<Case>{
             {"-1", "invalid value: -1, expected u64 at line 1 column 36"},
             {"1.5", "invalid value: 1.5, expected u64 at line 1 column 36"},
             {"1e3", "invalid value: 1e3, expected u64 at line 1 column 36"},
             {"18446744073709551616",
              "invalid value: 18446744073709551616, expected u64 at line 1 column 36"},
             {"\"5\"", "invalid type: string, expected u64 at line 1 column 36"},
         }) {
        // The text before the value is 35 characters long, so the value begins at column 36 in
        // every case, counted from 1.
        const std::string line =
            std::string(R"({"method":"compact_blocks","start":)") + std::string(start) + "}";
        EXPECT_EQ(request_error(line), error) << start;
    }
}

// The column shows which part is blamed: a repeated key is reported at its second appearance
// (column 18), a wrong value at the value (column 11), and a missing field at the start of the
// object (column 1), as there is no better place for it.
TEST(WalletRequests, RefusalsNameTheFault) {
    struct Case {
        std::string_view line;
        std::string_view error;
    };
    for (const auto& [line, error] : std::initializer_list<Case>{
             {R"({"method":"info","method":"info"})",
              "duplicate field `method` at line 1 column 18"},
             {R"({"method":"ping"})",
              "unknown variant `ping`, expected one of `info`, `submit_tx`, `status`, "
              "`compact_blocks` at line 1 column 11"},
             {R"({"method":"info"} x)", "syntax error: trailing characters at line 1 column 19"},
             {"", "syntax error: unexpected end of input at line 1 column 1"},
             {R"({"start":1})", "missing field `method` at line 1 column 1"},
             {R"({"method":"compact_blocks"})", "missing field `start` at line 1 column 1"},
             {R"({"method":"submit_tx"})", "missing field `tx` at line 1 column 1"},
             {R"({"method":7})", "invalid type: integer, expected a string at line 1 column 11"},
             {R"(["info"])", "invalid type: array, expected a request at line 1 column 1"},
         }) {
        EXPECT_EQ(request_error(line), error) << line;
    }
}

TEST(WalletRequests, SubmitTxCarriesTheTransactionReadersRules) {
    const Transaction tx = test_support::make_transfer(2, 50000).tx;
    // Goes through the writer, so that writer and parser are checked against each other on a full
    // transaction.
    const std::string line = request_json(Request{SubmitTxRequest{tx}});
    auto request = parse_wallet_request(line);
    ASSERT_TRUE(request) << request.error().full_text();
    EXPECT_EQ(std::get<SubmitTxRequest>(request->method).tx, tx);

    std::string tx_text;
    json_write_transaction(tx, tx_text);
    std::string misspelt = tx_text;
    const auto fee = misspelt.find("\"fee\"");
    ASSERT_NE(fee, std::string::npos);
    // The replacement keeps the five characters of the quoted key, so the text stays valid JSON
    // and only the field's name is wrong.
    misspelt.replace(fee, 5, "\"fea\"");
    auto document = json_parse(misspelt);
    ASSERT_TRUE(document);
    // The transaction reader is run on its own first; its message is the yardstick, so this test
    // need not repeat the wording.
    auto reader_error = transaction_from_content(*document);
    ASSERT_FALSE(reader_error);
    const std::string message = reader_error.error().message();
    // The same fault, only at its place inside the request.
    const std::string got = request_error(R"({"method":"submit_tx","tx":)" + misspelt + "}");
    // Both texts are cut before their position, because the prefix of the request moves the
    // columns. If a message had no position, find would give npos and the whole text would be
    // compared.
    EXPECT_EQ(got.substr(0, got.find(" at line")), message.substr(0, message.find(" at line")));
}

// A null proof is refused like a number, not read as an absent one. The second proof is refused
// even though it has the same value as the first.
TEST(WalletRequests, ProofIsAStringGivenOnce) {
    const std::string proof(64, 'a');
    auto kept = parse_wallet_request(R"({"method":"status","proof":")" + proof + "\"}");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->proof, proof);
    EXPECT_EQ(request_error(R"({"method":"status","proof":5})"),
              "invalid type: integer, expected a string at line 1 column 28");
    EXPECT_EQ(request_error(R"({"method":"status","proof":null})"),
              "invalid type: null, expected a string at line 1 column 28");
    EXPECT_EQ(request_error(R"({"proof":"a","method":"status","proof":"a"})"),
              "duplicate field `proof` at line 1 column 32");
    // The cookie is no member of a request any more: it is ignored like any unknown key.
    auto quoted = parse_wallet_request(R"({"method":"status","cookie":")" + proof + "\"}");
    ASSERT_TRUE(quoted);
    EXPECT_TRUE(quoted->proof.empty());
}

// Duplicates are found among many keys too, also those the request does not use, and only the
// request object's own keys count.
TEST(WalletRequests, DuplicatesAmongManyKeys) {
    std::string line = R"({"method":"info")";
    // Each value repeats the key "a" inside its own object, which must not be taken for a
    // duplicate of the request. The doubled braces are format escapes for single ones.
    for (int i = 0; i < 20000; ++i) line += fmt::format(",\"k{}\":{{\"a\":1,\"a\":2}}", i);
    EXPECT_EQ(request_error(line + "}"), "parsed");
    const std::string repeated = line + R"(,"k123":0})";
    // The closing brace is not part of `line`, so the added comma stands at column size + 1 and
    // the quote that opens the repeated key at size + 2.
    EXPECT_EQ(request_error(repeated),
              fmt::format("duplicate field `k123` at line 1 column {}", line.size() + 2));
}

// A line of the largest size, made of many small values that the method does not use, costs
// about its own size to read, not a tree of all its values.
TEST(WalletRequests, UnusedMembersAreNotBuilt) {
    const Transaction tx = test_support::make_transfer(2, 50000).tx;
    // Covers methods without members of their own and one that must build its transaction, since
    // skipping unused members may not disturb the one that is needed.
    for (const Request& request : {Request{InfoRequest{}}, Request{StatusRequest{}},
                                   Request{SubmitTxRequest{tx}}}) {
        std::string line = request_json(request);
        // Takes off the closing brace so that more members can be appended; it is put back after
        // the loop.
        line.pop_back();
        // Stops 64 bytes short of the limit: the last member takes 20 characters plus the digits
        // of its number, so it and the final brace still fit.
        for (int i = 0; line.size() < kRequestLineLimit - 64; ++i)
            line += fmt::format(",\"{}\":[{{}},{{}},{{}},[],[]]", i);
        line += "}";
        ASSERT_LE(line.size(), kRequestLineLimit);
        vorlen::test_support::AllocationScope scope;
        auto read = parse_wallet_request(line);
        const std::size_t spent = scope.bytes();
        ASSERT_TRUE(read) << read.error().full_text();
        // Equality with the original request shows that the padding left no trace in the result.
        EXPECT_EQ(*read, request);
        // The line's own size is the yardstick, as a tree with a node for each tiny value would
        // take several times that. The message shows the start of the request to tell the three
        // apart.
        EXPECT_LT(spent, line.size()) << request_json(request).substr(0, 30);
    }
}

// Every line that holds a value past its cap is refused at that value, whatever follows it, and
// reading it holds next to nothing of it.
TEST(WalletRequests, HostileLinesEndAtTheirFirstValuePastACap) {
    // Each entry brings its own expected error, so the test checks where reading stopped as well
    // as that it failed.
    for (const test_support::HostileLine& hostile : test_support::hostile_requests()) {
        ASSERT_LE(hostile.line.size(), kRequestLineLimit) << hostile.name;
        vorlen::test_support::AllocationScope scope;
        auto read = parse_wallet_request(hostile.line);
        // The peak is used here, not the total, because the rule is about how much is held at one
        // time.
        const std::size_t peak = scope.peak_bytes();
        ASSERT_FALSE(read) << hostile.name;
        EXPECT_EQ(read.error().full_text(), hostile.error) << hostile.name;
        EXPECT_LT(peak, 64u * 1024) << hostile.name;
    }
}

// A line of the largest size costs what a request may hold, not what the line is made of: many
// empty objects, many keys, the longest strings, a ring of two million numbers, arrays as deep as
// they may go. Only the keys cost memory of their own (a keyed hash of each, to refuse one given
// twice); 32 connections at once stay well under 300 MB so.
TEST(WalletRequests, WhatALineMayHoldBoundsWhatReadingItHolds) {
    const std::size_t size = kRequestLineLimit;
    std::size_t at = 0;
    struct Shape {
        std::string name;
        std::string line;
        std::size_t bound;
    };
    // As deep as a value may go inside the request's object and its array.
    const std::string deep = std::string(62, '[') + std::string(62, ']');
    // Each shape has its own bound: 64 KiB, or 8 MiB for the keys, whose hashes must be kept until
    // the object ends. With 32 connections the latter comes to 256 MiB, about 268 million bytes.
    // The deep arrays reach 64 levels: the object, its array and 62 more.
    for (const auto& [name, line, bound] : std::vector<Shape>{
             {"empty objects",
              test_support::repeated(R"({"method":"info","x":[)", "{}", 0, at, "]}", size), 64u << 10},
             {"keys", test_support::repeated(R"({"method":"info")", "", 0, at, "}", size, 0), 8u << 20},
             {"strings",
              test_support::repeated(R"({"method":"info","x":[)", "\"" + std::string(4096, 's') + "\"", 0,
                                     at, "]}", size),
              64u << 10},
             {"a ring",
              test_support::repeated(R"({"method":"submit_tx","tx":{"inputs":[{"ring":[)", "1", 0, at,
                                     "]}]}}", size),
              64u << 10},
             {"deep arrays",
              test_support::repeated(R"({"method":"info","x":[)", deep, 0, at, "]}", size), 64u << 10},
         }) {
        std::string text = line;
        if (name == "keys") {
            // As many distinct keys as fit, each as short as it can be.
            text = R"({"method":"info")";
            // Counting in hexadecimal keeps the names short and distinct; a repeated one would end
            // the parse as a duplicate and the peak would no longer stand for a full line.
            for (std::size_t i = 0; text.size() < size - 16; ++i) text += fmt::format(",\"{:x}\":0", i);
            text += "}";
        }
        ASSERT_LE(text.size(), size) << name;
        vorlen::test_support::AllocationScope scope;
        auto read = parse_wallet_request(text);
        const std::size_t peak = scope.peak_bytes();
        // The one shape that is refused: a ring may have 16 members, so the parse ends early and
        // the peak shows that the remaining numbers were not gathered first.
        if (name == "a ring") {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().full_text().starts_with("too many ring members: more than 16"))
                << read.error().full_text();
        } else {
            ASSERT_TRUE(read) << name << ": " << read.error().full_text();
        }
        // Checked for the refused shape too, since failing must not cost more than succeeding.
        EXPECT_LT(peak, bound) << name;
        std::printf("%s: %zu bytes held at most\n", name.c_str(), peak);
    }
}

// ---- Writers

TEST(WalletWriters, FixedShapesWithoutWhitespace) {
    EXPECT_EQ(request_json(Request{CompactBlocksRequest{7}}),
              R"({"method":"compact_blocks","start":7})");
    // The proof is written after the method's own members, and an empty one, as in the request
    // above, leaves the key out altogether.
    EXPECT_EQ(request_json(Request{InfoRequest{}, std::string(64, 'c')}),
              R"({"method":"info","proof":")" + std::string(64, 'c') + "\"}");
    EXPECT_EQ(response_json(StatusAnswer{"00"}, {"ab", "cd"}),
              R"({"status":{"data":"00","nonce":"ab","proof":"cd"}})");
    // The two parts of a seal are written independently: an empty nonce drops only its own key,
    // and the proof still appears.
    EXPECT_EQ(response_json(ErrorAnswer{"x"}, {"", "cd"}), R"({"error":{"message":"x","proof":"cd"}})");
    EXPECT_EQ(request_json(Request{StatusRequest{}}), R"({"method":"status"})");

    // The numbers all differ, so two members written in each other's place would change the text.
    Info info{1, std::string(64, 'f'), 2, 3, 4, 5, 6, true, 7};
    EXPECT_EQ(response_json(info),
              R"({"info":{"height":1,"tip":")" + std::string(64, 'f') +
                  R"(","difficulty":2,"peers":3,"pending":4,"generated":5,"hashes":6,)"
                  R"("public":true,"behind":7}})");
    EXPECT_EQ(response_json(Submitted{std::string(64, '0')}),
              R"({"submitted":{"hash":")" + std::string(64, '0') + "\"}}");
    EXPECT_EQ(response_json(Submitted{"h", "no route yet"}),
              R"({"submitted":{"hash":"h","waits":"no route yet"}})");
    EXPECT_EQ(response_json(StatusAnswer{"00"}), R"({"status":{"data":"00"}})");
    EXPECT_EQ(response_json(CompactBlocksAnswer{"00"}), R"({"compact_blocks":{"data":"00"}})");
    // The line feed has to be escaped, because a raw one would end the line in the middle of the
    // answer.
    EXPECT_EQ(response_json(ErrorAnswer{"say \"no\"\nnow"}),
              R"({"error":{"message":"say \"no\"\u000anow"}})");
}

// Includes values easily lost on the way: a `behind` of 0, which must not come back as absent, an
// empty data string, and a control character in a message.
TEST(WalletWriters, EveryShapeReadsBackEqual) {
    const std::vector<Response> answers = {
        Info{9, "ab", 1, 0, 2, 3, 0, false, 0},
        Submitted{"ab", std::nullopt},
        Submitted{"ab", "why"},
        StatusAnswer{"00ff"},
        CompactBlocksAnswer{""},
        ErrorAnswer{"bad request: \x01"},
    };
    for (const Response& answer : answers) {
        const std::string line = response_json(answer);
        auto read = parse_wallet_response(line);
        ASSERT_TRUE(read) << line << ": " << read.error().full_text();
        EXPECT_EQ(*read, answer) << line;
        const AnswerSeal seal{std::string(64, '1'), std::string(64, '2')};
        // The same answer is read with a seal. This parser returns response and seal side by side,
        // so the added keys must neither change the response nor be dropped.
        auto sealed = parse_wallet_answer(response_json(answer, seal));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->response, answer);
        EXPECT_EQ(sealed->seal, seal);
    }
}

// ---- Answers

TEST(WalletAnswers, OptionalFieldsAndTheirDefaults) {
    auto submitted = parse_wallet_response(R"({"submitted":{"hash":"ab"}})");
    ASSERT_TRUE(submitted);
    EXPECT_EQ(std::get<Submitted>(*submitted).waits, std::nullopt);
    // An explicit null means the same as a missing key here, unlike the proof of a request, where
    // null is an error.
    auto null_waits = parse_wallet_response(R"({"submitted":{"hash":"ab","waits":null}})");
    ASSERT_TRUE(null_waits);
    EXPECT_EQ(std::get<Submitted>(*null_waits).waits, std::nullopt);

    // All required members but `hashes`, which each case adds or leaves out, so the last one lacks
    // exactly that field.
    const std::string base =
        R"("height":1,"tip":"ab","difficulty":2,"peers":3,"pending":4,"generated":5)";
    auto without_public = parse_wallet_response(R"({"info":{)" + base + R"(,"hashes":6}})");
    ASSERT_TRUE(without_public);
    EXPECT_FALSE(std::get<Info>(*without_public).is_public);
    EXPECT_EQ(std::get<Info>(*without_public).behind, std::nullopt);
    auto null_behind =
        parse_wallet_response(R"({"info":{)" + base + R"(,"hashes":6,"behind":null}})");
    ASSERT_TRUE(null_behind);
    EXPECT_EQ(std::get<Info>(*null_behind).behind, std::nullopt);
    auto without_hashes = parse_wallet_response(R"({"info":{)" + base + "}}");
    ASSERT_FALSE(without_hashes);
    // Column 9 is the opening brace of the inner object: a missing field is reported at the object
    // that should hold it, not at the outer one.
    EXPECT_EQ(without_hashes.error().full_text(), "missing field `hashes` at line 1 column 9");
}

TEST(WalletAnswers, ShapeOfTheOuterObject) {
    struct Case {
        std::string_view line;
        std::optional<std::string_view> error;  // none: it reads
    };
    // Exactly one answer key is required, so both none and two are refused with the count found.
    // Inside the answer the rule is looser: an unknown member such as `extra` is ignored, but a
    // repeated one is still an error.
    for (const auto& [line, error] : std::initializer_list<Case>{
             {R"({"status":{"data":"00"},"error":{"message":"x"}})",
              "invalid length 2, expected an object with one answer key at line 1 column 1"},
             {R"({})", "invalid length 0, expected an object with one answer key at line 1 "
                       "column 1"},
             {R"({"info":"x"})", "invalid type: string, expected an object at line 1 column 9"},
             {R"({"status":{"data":"00","data":"01"}})",
              "duplicate field `data` at line 1 column 24"},
             {R"({"pong":{}})",
              "unknown variant `pong`, expected one of `info`, `submitted`, `status`, "
              "`compact_blocks`, `error` at line 1 column 2"},
             {R"({"error":{}})", "missing field `message` at line 1 column 10"},
             {R"({"error":{"message":"x"}} {})",
              "syntax error: trailing characters at line 1 column 27"},
             {R"({"status":{"data":"00","extra":[1,2]}})", std::nullopt},
         }) {
        auto read = parse_wallet_response(line);
        if (error) {
            ASSERT_FALSE(read) << line;
            EXPECT_EQ(read.error().full_text(), *error) << line;
        } else {
            EXPECT_TRUE(read) << line << ": " << read.error().full_text();
        }
    }
}

TEST(WalletAnswers, NamesTheSenderChoseReachErrorsCleanedAndCut) {
    // A hostile node picks the answer key: no escape sequence, no reversed text, no megabyte of it.
    const std::string hostile = "a\\u001b[2J\\u202eb" + std::string(400, 'k');
    auto unknown = parse_wallet_response(R"({")" + hostile + R"(":{}})");
    ASSERT_FALSE(unknown);
    // The escape character and U+202E are dropped, which leaves the five characters a[2Jb. With
    // 295 of the 400 letters that makes 300, and the ellipsis marks the cut.
    EXPECT_EQ(unknown.error().full_text(),
              "unknown variant `a[2Jb" + std::string(295, 'k') +
                  "\u2026`, expected one of `info`, `submitted`, `status`, `compact_blocks`, "
                  "`error` at line 1 column 2");
    auto twice = parse_wallet_response(R"({"status":{")" + hostile + R"(":"0",")" + hostile +
                                       R"(":"1"}})");
    ASSERT_FALSE(twice);
    // The text before the name takes 17 characters with its backtick, and the cleaned start of the
    // name five more, hence 22.
    EXPECT_EQ(twice.error().full_text().substr(0, 22), "duplicate field `a[2Jb");
    // The 400 letters alone would reach this bound, so it holds only if the name is cut in this
    // message too.
    EXPECT_LT(twice.error().full_text().size(), 400u);
}

// ---- Payloads

TEST(WalletPayloads, StatusAndBlockListSizes) {
    Status status;
    status.height = 3;
    status.fee_rate = {kStatusBaseReward, 300000};
    const std::string hex = status_hex(status);
    // Two digits a byte: 128 digits are a status of 64 bytes.
    EXPECT_EQ(hex.size(), 128u);
    // Bytes 40 to 47: the base reward, little-endian.
    EXPECT_EQ(hex.substr(80, 16), "56b2ff1000000000");
    auto back = status_from_hex(hex);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, status);

    CompactBlock block;
    block.height = 4;
    CompactTx coinbase;
    coinbase.coinbase = 100;
    coinbase.outputs.resize(2);
    block.txs.push_back(coinbase);
    const std::vector<CompactBlock> one = {block};
    EXPECT_EQ(compact_blocks_hex(one).size(), 2u * 305);
    // An empty list is not an empty text: it is written as eight zero bytes.
    EXPECT_EQ(compact_blocks_hex({}), "0000000000000000");
    auto read = compact_blocks_from_hex(compact_blocks_hex(one));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, one);
}

TEST(WalletPayloads, HexReadersCheckTheDigitsFirst) {
    // An odd count fails before anything is decoded, even a text that would not decode.
    auto odd = compact_blocks_from_hex("0");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().full_text(), "Odd number of digits");
    // One digit more than a full status, so the odd count is reported and not a wrong length.
    auto odd_status = status_from_hex(std::string(129, 'f'));
    ASSERT_FALSE(odd_status);
    EXPECT_EQ(odd_status.error().full_text(), "Odd number of digits");

    // Upper-case digits read like lower-case ones.
    Status status;
    // Bytes of 0xab put letters into the hex text; a status of decimal digits alone would look the
    // same after the change to upper case.
    status.tip.fill(0xab);
    std::string text = status_hex(status);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    auto back = status_from_hex(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, status);
    // The count is even, so this gets past the first check and fails on the digit itself, with its
    // position counted from 0.
    auto bad = compact_blocks_from_hex("0g");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full_text(), "Invalid character 'g' at position 1");
}

}  // namespace
}  // namespace vorlen::wi
