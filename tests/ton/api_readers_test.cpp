// The readers of both TON clients' answers, on values alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ton/api.hpp"
#include "ton/boc.hpp"
#include "ton/rest_api.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace vorlen::ton {
namespace {

// Drives the parsing half of two TON clients, JSON-RPC and REST, with small literal JSON answers
// and compares the resulting values or the exact error texts. Fixtures go through parse() and then
// a reader such as parse_address_information or parse_rest_account, which returns a Result that
// error_of() flattens for comparison. Later stages are fed by hand: account_data_cell and
// wallet_v4_state_from take an AccountInfo, while the stack readers take a vector of JSON entries.
// The account tests mostly send one body to both clients, which differ in field name ("state"
// against "status") and in wording. The tests share only constants and the helpers below, so they
// can run in any order.
constexpr Coins kMax = ~Coins{0};
// The largest Coins value, 2^128 - 1, in decimal. It must stay equal to kMax, and kOverText must
// stay exactly one above it, because the balance tests use the pair to pin both sides of the
// overflow limit.
const std::string kMaxText = "340282366920938463463374607431768211455";
const std::string kOverText = "340282366920938463463374607431768211456";

// Throws on malformed JSON, so a typing mistake in a fixture fails the test with the parser's
// message and is not mistaken for a refusal by the reader under test.
JsonValue parse(std::string_view text) {
    auto value = json_parse(text);
    if (!value) throw std::runtime_error(value.error().full_text());
    return std::move(*value);
}

std::string error_text(const Error& error) { return error.full_text(); }

// Gives a success a text of its own, so a test can compare against an expected error without first
// asserting failure: an unexpected success then shows up as "(success)" in the mismatch.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string("(success)") : error_text(result.error());
}

// Looks for control characters in UTF-8 text: the bytes below 0x20, 0x7F, and U+0080 to U+009F,
// which are encoded as 0xC2 followed by 0x80 to 0x9F. A newline counts too, so texts that pass
// stay on one line.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// A root of 20 bits with one 16-bit child, so a round trip has to keep both a bit length that is
// no multiple of 8 and a reference.
CellRef sample_cell() {
    CellBuilder inner;
    EXPECT_TRUE(inner.store_uint(0xBEEF, 16));
    CellBuilder builder;
    EXPECT_TRUE(builder.store_uint(0x12345, 20));
    EXPECT_TRUE(builder.store_ref(*inner.build()));
    return *builder.build();
}

// Fills the key with distinct bytes, 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so that a shifted
// or reordered key cannot compare equal by chance.
WalletV4 sample_wallet() {
    WalletV4 wallet;
    for (std::size_t i = 0; i < wallet.public_key.size(); ++i) {
        wallet.public_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return wallet;
}

// Builds wallet data in the order wallet_v4_state_from reads it: 32 bits of seqno, 32 of subwallet
// id, 256 of public key, then one bit, 321 in all. Changing the order or a width here would make
// the wallet tests fail for the wrong reason.
CellRef wallet_data(std::uint32_t seqno, std::uint32_t subwallet,
                    const std::array<std::uint8_t, 32>& key) {
    CellBuilder builder;
    EXPECT_TRUE(builder.store_uint(seqno, 32));
    EXPECT_TRUE(builder.store_uint(subwallet, 32));
    EXPECT_TRUE(builder.store_bytes(key));
    EXPECT_TRUE(builder.store_bit(false));
    return *builder.build();
}

// Messages name the JSON-RPC API that is used: the public one, or the one "--ton-api" named.
TEST(TonApiReaders, TheSourceNameIsTheApiInUse) {
    const SocketAddress proxy(IpAddress::loopback_v4(), 9);
    EXPECT_EQ(TonRpcClient::public_api(false, proxy)->source_name(), "the public TON JSON-RPC API");
    EXPECT_EQ(TonRpcClient::public_api(true, proxy)->source_name(), "the public TON JSON-RPC API");
    // The name keeps the host and port of the given URL but drops its scheme and path.
    EXPECT_EQ(TonRpcClient::with_urls(proxy, {"https://ton.example.org:8081/api/v2/jsonRPC"})
                  ->source_name(),
              "the TON JSON-RPC API at ton.example.org:8081");
}

TEST(TonApiReaders, AccountStates) {
    for (const auto& [word, state] : std::initializer_list<std::pair<std::string, AccountState>>{
             {"uninit", AccountState::Uninit},
             {"uninitialized", AccountState::Uninit},
             {"nonexist", AccountState::Uninit},
             {"active", AccountState::Active},
             {"frozen", AccountState::Frozen}}) {
        // The RPC body carries the balance as a string and the REST body below as a number; both
        // readers take both forms, as GoodBalances checks.
        auto rpc = parse_address_information(parse(R"({"state":")" + word + R"(","balance":"1"})"));
        ASSERT_TRUE(rpc) << word << ": " << error_of(rpc);
        EXPECT_EQ(rpc->state, state) << word;
        auto rest = parse_rest_account(parse(R"({"status":")" + word + R"(","balance":1})"));
        ASSERT_TRUE(rest) << word << ": " << error_of(rest);
        EXPECT_EQ(rest->state, state) << word;
    }
}

TEST(TonApiReaders, UnknownStatesShowTheirDebugForm) {
    struct Case {
        std::string_view body;
        std::string_view shown;
    };
    // A state that is missing or no string is shown as None, and any other unknown word as
    // Some("...") with quotes and control characters escaped. "Active" is among them because the
    // match is case-sensitive.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"state":5,"balance":"1"})", "None"},
             {R"({"balance":"1"})", "None"},
             {R"({"state":"Active","balance":"1"})", R"(Some("Active"))"},
             {R"({"state":"a\"b\nc","balance":"1"})", R"(Some("a\"b\u000ac"))"}}) {
        auto rpc = parse_address_information(parse(c.body));
        ASSERT_FALSE(rpc) << c.body;
        EXPECT_EQ(error_text(rpc.error()),
                  "the TON API sent an unknown account state " + std::string(c.shown));
        EXPECT_FALSE(has_control(error_text(rpc.error())));
        std::string rest_body(c.body);
        if (auto at = rest_body.find("\"state\""); at != std::string::npos) {
            // Turns the RPC body into a REST one; 7 is the length of "state" with its two quotes.
            // The body without that member is sent unchanged, which leaves "status" missing as
            // well.
            rest_body.replace(at, 7, "\"status\"");
        }
        auto rest = parse_rest_account(parse(rest_body));
        ASSERT_FALSE(rest) << rest_body;
        EXPECT_EQ(error_text(rest.error()),
                  "the public TON REST API sent an unknown account state " + std::string(c.shown));
    }
}

TEST(TonApiReaders, GoodBalances) {
    // Each value must come out the same from a JSON string and from a bare number. The bare
    // kMaxText shows that numbers keep all their digits on the way through the JSON parser: a
    // 64-bit integer or a double could not hold it.
    for (const auto& [balance, value] : std::initializer_list<std::pair<std::string, Coins>>{
             {R"("123")", 123},
             {"123", 123},
             {R"("+7")", 7},
             {"\"" + kMaxText + "\"", kMax},
             {kMaxText, kMax}}) {
        auto rpc =
            parse_address_information(parse(R"({"state":"active","balance":)" + balance + "}"));
        ASSERT_TRUE(rpc) << balance << ": " << error_of(rpc);
        EXPECT_TRUE(rpc->balance == value) << balance;
        auto rest = parse_rest_account(parse(R"({"status":"active","balance":)" + balance + "}"));
        ASSERT_TRUE(rest) << balance << ": " << error_of(rest);
        EXPECT_TRUE(rest->balance == value) << balance;
    }
}

TEST(TonApiReaders, BadBalances) {
    struct Case {
        std::string balance;
        std::string rpc;
        bool rest_has_cause;
    };
    const std::string bad = "the TON API sent a bad number ";
    // Only plain decimal integers that fit are accepted, so 1e3 is refused although it equals
    // 1000. The RPC reader quotes the offending text, while the REST reader has a fixed message
    // and attaches a cause only where the balance was a string that failed to parse.
    for (const auto& c : std::vector<Case>{
             {"-1", bad + "-1", false},
             {R"("-1")", bad + "-1", true},
             {"1.5", bad + "1.5", false},
             {"1e3", bad + "1e3", false},
             {R"("")", bad, true},
             {R"("0x10")", bad + "0x10", true},
             {"\"" + kOverText + "\"", bad + kOverText, true},
             {kOverText, bad + kOverText, false},
             {"true", "the TON API sent no number", false},
             {"", "the TON API sent no number", false}}) {
        // An empty table entry leaves the member out altogether, to test a missing balance.
        const std::string member = c.balance.empty() ? "" : R"(,"balance":)" + c.balance;
        auto rpc = parse_address_information(parse(R"({"state":"active")" + member + "}"));
        ASSERT_FALSE(rpc) << c.balance;
        EXPECT_EQ(error_text(rpc.error()), c.rpc);
        auto rest = parse_rest_account(parse(R"({"status":"active")" + member + "}"));
        ASSERT_FALSE(rest) << c.balance;
        // A boolean counts as no balance at all, not as a bad one, for both readers.
        const bool missing = c.balance.empty() || c.balance == "true";
        EXPECT_EQ(rest.error().message(), missing ? "the public TON REST API sent no balance"
                                                  : "the public TON REST API sent a bad balance")
            << c.balance;
        EXPECT_EQ(rest.error().cause() != nullptr, c.rest_has_cause) << c.balance;
    }
}

TEST(TonApiReaders, DataCells) {
    const CellRef cell = sample_cell();
    // Data that is missing, empty or no string is not an error: both clients report success with a
    // null cell. Callers must therefore check for null before using the cell, as
    // wallet_v4_state_from does by refusing an active wallet without data.
    for (const std::string_view data : {R"("")", "5", ""}) {
        const std::string member = data.empty() ? "" : R"(,"data":)" + std::string(data);
        auto rpc = parse_address_information(parse(R"({"state":"active","balance":1)" + member + "}"));
        ASSERT_TRUE(rpc) << data;
        // The RPC route has two steps: parse_address_information keeps the data as text and
        // account_data_cell decodes it. The REST reader decodes at once, so its bad data already
        // fails in parse_rest_account.
        auto rpc_cell = account_data_cell(*rpc);
        ASSERT_TRUE(rpc_cell);
        EXPECT_EQ(*rpc_cell, nullptr) << data;
        auto rest = parse_rest_account(parse(R"({"status":"active","balance":1)" + member + "}"));
        ASSERT_TRUE(rest) << data;
        EXPECT_EQ(rest->data, nullptr) << data;
    }
    auto rpc = parse_address_information(
        parse(R"({"state":"active","balance":1,"data":")" + boc_to_text(cell) + "\"}"));
    ASSERT_TRUE(rpc);
    auto rpc_cell = account_data_cell(*rpc);
    ASSERT_TRUE(rpc_cell && *rpc_cell);
    EXPECT_EQ((*rpc_cell)->hash(), cell->hash());
    std::string hex = hex_encode(boc_serialize(cell));
    // The REST data is hex, and upper-case digits must be accepted too. The cast to unsigned char
    // is needed because std::toupper is undefined for negative values other than EOF.
    for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto rest =
        parse_rest_account(parse(R"({"status":"active","balance":1,"data":")" + hex + "\"}"));
    ASSERT_TRUE(rest) << error_of(rest);
    ASSERT_NE(rest->data, nullptr);
    EXPECT_EQ(rest->data->hash(), cell->hash());

    AccountInfo bad;
    bad.data = "not a bag";
    auto bad_cell = account_data_cell(bad);
    ASSERT_FALSE(bad_cell);
    EXPECT_EQ(bad_cell.error().message(), "the TON API sent a bad cell");
}

TEST(TonApiReaders, RestBadData) {
    const auto rest = [](std::string_view data) {
        return parse_rest_account(
            parse(R"({"status":"active","balance":1,"data":")" + std::string(data) + "\"}"));
    };
    // Bad data can fail at two layers. Text that is no hex gets a message with the API's name and
    // the position or length problem, while good hex that holds no bag of cells passes on the
    // error of boc_parse unchanged, which the last check compares with a direct call.
    EXPECT_EQ(error_of(rest("abc")), "the public TON REST API sent bad data: Odd number of digits");
    EXPECT_EQ(error_of(rest("zz")),
              "the public TON REST API sent bad data: Invalid character 'z' at position 0");
    const Bytes not_a_bag = {1, 2, 3, 4};
    auto direct = boc_parse(not_a_bag);
    ASSERT_FALSE(direct);
    EXPECT_EQ(error_of(rest(hex_encode(not_a_bag))), direct.error().full_text());
}

TEST(TonApiReaders, SyncUtime) {
    // The time is optional: anything but a non-negative integer that fits 64 bits reads as 0 and
    // does not fail the answer. 18446744073709551616 is 2^64, one too large, and must give 0
    // rather than wrap or saturate.
    for (const auto& [text, value] : std::initializer_list<std::pair<std::string, std::uint64_t>>{
             {R"(,"sync_utime":17)", 17},
             {R"(,"sync_utime":-1)", 0},
             {R"(,"sync_utime":1.5)", 0},
             {R"(,"sync_utime":"17")", 0},
             {R"(,"sync_utime":18446744073709551616)", 0},
             {"", 0}}) {
        auto info = parse_address_information(parse(R"({"state":"active","balance":1)" + text + "}"));
        ASSERT_TRUE(info) << text;
        EXPECT_EQ(info->sync_utime, value) << text;
    }
}

TEST(TonApiReaders, GetMethodExitCodes) {
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
    };
    // Exit codes 0 and 1 both mean success in the TVM; every other code here is reported with its
    // number. The code must be a JSON integer within the signed 64-bit range, so "0" as a string
    // and 9223372036854775808, which is 2^63, count as no exit code.
    for (const auto& c : std::vector<Case>{
             {R"({"exit_code":0,"stack":[]})", ""},
             {R"({"exit_code":1,"stack":[["num","0x1"]]})", ""},
             {R"({"exit_code":2,"stack":[]})", "get_wallet_data failed (exit code 2)"},
             {R"({"exit_code":-1,"stack":[]})", "get_wallet_data failed (exit code -1)"},
             {R"({"exit_code":"0","stack":[]})", "the TON API sent no exit code"},
             {R"({"exit_code":9223372036854775808,"stack":[]})", "the TON API sent no exit code"},
             {R"({"stack":[]})", "the TON API sent no exit code"},
             {R"({"exit_code":0,"stack":{}})", "the TON API sent no stack"}}) {
        auto stack = parse_get_method_result("get_wallet_data", parse(c.body));
        if (c.error.empty()) {
            EXPECT_TRUE(stack) << c.body << ": " << error_of(stack);
        } else {
            EXPECT_EQ(error_of(stack), c.error) << c.body;
        }
    }
    // Entries are handed on without a check of their shape: the stray 5 is kept, and judging it is
    // left to the reader that uses the stack.
    auto stack = parse_get_method_result("x", parse(R"({"exit_code":0,"stack":[["num","0x2"],5]})"));
    ASSERT_TRUE(stack);
    ASSERT_EQ(stack->size(), 2u);
    std::string text;
    json_write((*stack)[0], text);
    EXPECT_EQ(text, R"(["num","0x2"])");
}

TEST(TonApiReaders, StackNumbers) {
    struct Case {
        std::string entry;
        std::optional<Coins> value;
        std::string rpc_error;
    };
    const std::string f32(32, 'f');
    const std::string f33(33, 'f');
    // The digits after 0x may fill 128 bits and no more: 32 f's give kMax, 33 are a bad number. A
    // plus sign after the prefix is allowed if digits follow, so 0x+ff is 255 but 0x+ fails. A
    // leading minus gets its own message.
    for (const auto& c : std::vector<Case>{
             {R"(["num","0x1F"])", 31, ""},
             {R"(["num","0x)" + f32 + "\"]", kMax, ""},
             {R"(["num","0x+ff"])", 255, ""},
             {R"(["num","-0x1"])", std::nullopt, "the get-method returned a negative or odd number -0x1"},
             {R"(["num","0x"])", std::nullopt, "the get-method returned a bad number 0x"},
             {R"(["num","0x+"])", std::nullopt, "the get-method returned a bad number 0x+"},
             {R"(["num","0x)" + f33 + "\"]", std::nullopt,
              "the get-method returned a bad number 0x" + f33},
             {R"(["num",5])", std::nullopt, "a stack number without a value"},
             {R"(["cell",{}])", std::nullopt,
              R"(the get-method returned ["cell",{}] where a number was expected)"}}) {
        const JsonValue entry = parse(c.entry);
        std::vector<JsonValue> stack;
        stack.push_back(json_clone(entry));
        auto value = parse_wallet_data_stack(stack);
        if (c.value) {
            ASSERT_TRUE(value) << c.entry << ": " << error_of(value);
            EXPECT_TRUE(*value == *c.value) << c.entry;
        } else {
            EXPECT_EQ(error_of(value), c.rpc_error) << c.entry;
        }
    }
    // An empty stack has to give an error, not a read past the end.
    EXPECT_EQ(error_of(parse_wallet_data_stack({})), "get_wallet_data returned nothing");
}

TEST(TonApiReaders, RestWalletData) {
    struct Case {
        std::string body;
        std::optional<Coins> value;
        std::string error;
    };
    // REST stack entries are objects with "type" and "num", not pairs, and the errors lack the
    // "the get-method returned" opening. "success" must be the boolean true: with false or the
    // string "true" the call counts as failed, even though the stack holds a valid number.
    for (const auto& c : std::vector<Case>{
             {R"({"success":true,"stack":[{"type":"num","num":"0x2a"}]})", 42, ""},
             {R"({"success":true,"stack":[{"type":"num","num":"-0x1"}]})", std::nullopt,
              "a negative or odd number -0x1"},
             {R"({"success":true,"stack":[{"type":"num","num":"0x+"}]})", std::nullopt,
              "a bad number 0x+"},
             {R"({"success":true,"stack":[{"type":"num","num":7}]})", std::nullopt,
              "a stack number without a value"},
             {R"({"success":true,"stack":[]})", std::nullopt,
              "get_wallet_data returned null where a number was expected"},
             {R"({"success":false,"stack":[{"type":"num","num":"0x1"}]})", std::nullopt,
              "get_wallet_data failed on the public TON REST API"},
             {R"({"success":"true","stack":[{"type":"num","num":"0x1"}]})", std::nullopt,
              "get_wallet_data failed on the public TON REST API"}}) {
        auto value = parse_rest_wallet_data(parse(c.body));
        if (c.value) {
            ASSERT_TRUE(value) << c.body << ": " << error_of(value);
            EXPECT_TRUE(*value == *c.value);
        } else {
            EXPECT_EQ(error_of(value), c.error) << c.body;
        }
    }
}

TEST(TonApiReaders, JettonWalletAddressStack) {
    TonAddress wallet;
    wallet.workchain = 0;
    for (std::size_t i = 0; i < 32; ++i) wallet.account_id[i] = static_cast<std::uint8_t>(i + 3);
    CellBuilder with_address;
    ASSERT_TRUE(with_address.store_address(wallet));
    CellBuilder none;
    // Storing no address still writes a valid cell, so this case gets past the decoding and must
    // fail later, with "get_wallet_address returned no address".
    ASSERT_TRUE(none.store_address(std::nullopt));
    const std::string good = boc_to_text(*with_address.build());
    const std::string empty = boc_to_text(*none.build());

    // The address may arrive under either entry kind, and both are read the same way from "bytes".
    for (const std::string kind : {"cell", "slice"}) {
        std::vector<JsonValue> stack;
        stack.push_back(parse(R"([")" + kind + R"(",{"bytes":")" + good + R"("}])"));
        auto address = parse_jetton_wallet_address_stack(stack);
        ASSERT_TRUE(address) << error_of(address);
        EXPECT_EQ(address->to_raw(), wallet.to_raw());
    }
    struct Case {
        std::string stack;
        std::string error;
    };
    // The cases follow the reader's steps: an empty stack, a wrong kind, missing or non-string
    // bytes, a cell without an address, and text that is no bag of cells. For the last one the
    // expectation is taken from boc_from_text itself, as its error is passed on unchanged.
    for (const auto& c : std::vector<Case>{
             {"[]", "get_wallet_address returned nothing"},
             {R"([["num","0x1"]])",
              R"(the get-method returned ["num","0x1"] where a cell was expected)"},
             {R"([["cell",{"bytes":5}]])", "a stack cell without bytes"},
             {R"([["cell"]])", "a stack cell without bytes"},
             {R"([["cell",{"bytes":")" + empty + R"("}]])", "get_wallet_address returned no address"},
             {R"([["cell",{"bytes":"AAAA"}]])", error_text(boc_from_text("AAAA").error())}}) {
        const JsonValue stack = parse(c.stack);
        std::vector<JsonValue> items;
        for (const JsonValue& item : stack.items()) items.push_back(json_clone(item));
        EXPECT_EQ(error_of(parse_jetton_wallet_address_stack(items)), c.error) << c.stack;
    }
}

TEST(TonApiReaders, WalletV4State) {
    const WalletV4 wallet = sample_wallet();
    // Builds the answer as the RPC reader would leave it, with the data still as text. A null cell
    // leaves the data field at its default, which stands for an account without data.
    const auto info = [](AccountState state, CellRef data) {
        AccountInfo result;
        result.balance = 5000;
        result.sync_utime = 99;
        result.state = state;
        if (data) result.data = boc_to_text(data);
        return result;
    };
    // An uninitialised wallet needs no data: its seqno is 0, and the balance and sync time are
    // carried over.
    auto uninit = wallet_v4_state_from(info(AccountState::Uninit, nullptr), wallet);
    ASSERT_TRUE(uninit);
    EXPECT_TRUE(uninit->balance == 5000);
    EXPECT_EQ(uninit->sync_utime, 99u);
    EXPECT_EQ(uninit->seqno, 0u);

    auto active = wallet_v4_state_from(
        info(AccountState::Active, wallet_data(7, kWalletV4SubwalletId, wallet.public_key)),
        wallet);
    ASSERT_TRUE(active) << error_of(active);
    EXPECT_EQ(active->seqno, 7u);

    CellBuilder short_data;
    // One bit short of the 32-bit seqno, so the very first read must fail.
    ASSERT_TRUE(short_data.store_uint(0, 31));
    auto other_key = wallet.public_key;
    // A single flipped bit in one byte is enough to make it another wallet's key.
    other_key[5] ^= 1;
    struct Case {
        AccountInfo info;
        std::string error;
    };
    // A frozen account is reported as frozen even though it has no data here, so the state is
    // judged before the data. Subwallet id and public key must both match the caller's wallet;
    // otherwise the seqno of a different wallet could be used.
    for (const auto& c : std::vector<Case>{
             {info(AccountState::Frozen, nullptr),
              "this TON wallet is frozen: it ran out of GRAM for its storage fees"},
             {info(AccountState::Active, nullptr), "the TON API sent a wallet without data"},
             {info(AccountState::Active, *short_data.build()), "the cell has no more bits"},
             {info(AccountState::Active, wallet_data(1, 42, wallet.public_key)),
              "the TON API sent another wallet's data"},
             {info(AccountState::Active, wallet_data(1, kWalletV4SubwalletId, other_key)),
              "the TON API sent another wallet's data"}}) {
        EXPECT_EQ(error_of(wallet_v4_state_from(c.info, wallet)), c.error);
    }
}

TEST(TonApiReaders, HostileTextsAreCutAndCleaned) {
    std::string word;
    // Every ten characters hold a newline at index 0, U+0085 at index 5 and eight x's. That mixes
    // one-byte and two-byte control characters, so a cut made by bytes would miss the count of 300
    // below.
    for (int i = 0; i < 10'000; ++i) word += (i % 10 == 0) ? "\n" : (i % 10 == 5 ? "\u0085" : "x");
    std::string quoted;
    // The word is escaped first, so the fixture is valid JSON and the control characters reach the
    // reader only after parsing.
    json_write_string(word, quoted);
    const std::string reason = answer_excerpt(word);
    EXPECT_EQ(char_count(reason), 300u);
    EXPECT_FALSE(has_control(reason));

    auto rpc = parse_address_information(parse(R"({"state":)" + quoted + R"(,"balance":"1"})"));
    ASSERT_FALSE(rpc);
    const std::string text = error_text(rpc.error());
    EXPECT_FALSE(has_control(text));
    // This bound is in bytes, against some 11,000 bytes sent, whereas the check on the bad number
    // below is exact: its fixed opening plus 300 characters.
    EXPECT_LT(text.size(), 1000u);

    auto number = parse_address_information(parse(R"({"state":"active","balance":)" + quoted + "}"));
    ASSERT_FALSE(number);
    EXPECT_FALSE(has_control(error_text(number.error())));
    EXPECT_EQ(char_count(error_text(number.error())),
              char_count("the TON API sent a bad number ") + 300);
}

TEST(TonApiReaders, UrlWithoutScheme) {
    // The host and port end at the first slash or question mark, and a URL without a scheme is
    // accepted as it is.
    EXPECT_EQ(url_without_scheme("https://h.test:8443/api?x"), "h.test:8443");
    EXPECT_EQ(url_without_scheme("h.test?x"), "h.test");
    EXPECT_EQ(url_without_scheme(""), "");
}

TEST(TonApiReaders, RefusalIsItsOwnKind) {
    // RpcError is a variant, so a caller can tell a refusal by the server from other failures with
    // holds_alternative. Converting it to an Error keeps only the text, so that test has to come
    // first.
    const RpcError error = RpcRefusal{"sendBoc", "x"};
    ASSERT_TRUE(std::holds_alternative<RpcRefusal>(error));
    EXPECT_EQ(rpc_error_to_error(error).full_text(), "the TON API refused sendBoc: x");
}

TEST(Utf8Lossy, EachBadSequenceBecomesOneReplacement) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // A sequence cut short gives one replacement for all its bytes, as E2 82 does. Where the
    // second byte can never follow the first, each byte is replaced on its own: the surrogate ED
    // A0 80 gives three and the overlong C0 AF two. "a\xFF" is split from "b" because a hex escape
    // would otherwise swallow the b as another digit.
    for (const auto& c : std::initializer_list<Case>{
             {"abc", "abc"},
             {"a\xFF" "b", "a\uFFFD" "b"},
             {"\xE2\x82", "\uFFFD"},
             {"\xE2\x82\xAC", "\u20AC"},
             {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
             {"\xC0\xAF", "\uFFFD\uFFFD"},
             {"\xF0\x9F\x98", "\uFFFD"}}) {
        const std::string out = utf8_lossy(c.bytes);
        EXPECT_EQ(out, c.text);
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

}  // namespace
}  // namespace vorlen::ton
