/*
 * Asks a TON JSON-RPC API over HTTPS and turns its answers into typed values. A client read builds
 * JSON parameters and passes them to `call`, which paces the requests, retries and moves on to the
 * next URL; the result then goes to a free parser that needs no network. `call` keeps two failures
 * apart: a refusal stated in the API's answer, and an error when no usable answer came. The
 * parsers check the JSON kind before they use a value, and the excerpt helpers shorten and clean
 * answer text before it enters an error. What changes between calls is the time of the next
 * permitted request, kept under a lock.
 */
#include "ton/api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "net/https.hpp"
#include "util/base64.hpp"
#include "ton/api_endpoints.hpp"
#include "ton/boc.hpp"

namespace vorlen::ton {

namespace {

// A view, not a copy: it is valid only as long as `bytes` lives unchanged.
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The length of the UTF-8 sequence that `lead` begins; 1 for anything else, so that a walk over
// any bytes always moves on.
std::size_t utf8_length(unsigned char lead) {
    // The ranges leave out bytes that cannot begin a valid sequence: 0xF5 and above fall to the
    // second test and give 1, and so do 0xC0, 0xC1 and the continuation bytes 0x80 to 0xBF at the
    // end.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// Digits only: a JSON integer whose value is beyond 64 bits keeps its text.
bool is_integer_text(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A non-negative JSON integer of up to 128 bits; nothing for anything else.
std::optional<Coins> json_u128(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::Number) return std::nullopt;
    if (value.number_kind() == JsonValue::NumberKind::Unsigned) return value.as_u64();
    // Integers too large for 64 bits land here with their text, for example 18446744073709551616
    // (2^64), and so may fractions and exponents. The digit check refuses "1.5" and "1e3" before
    // the decimal reader sees them.
    if (value.number_kind() == JsonValue::NumberKind::Other) {
        const std::string text = value.number_text();
        if (!is_integer_text(text)) return std::nullopt;
        auto parsed = parse_u128_decimal(text);
        if (parsed) return *parsed;
    }
    return std::nullopt;
}

Error bad_number(std::string_view shown) {
    return Error(fmt::format("the TON API sent a bad number {}", answer_excerpt(shown)));
}

// The balance is accepted both as a JSON number and as a string of decimal digits. A missing value
// or another kind gives "no number"; a value of the right kind that does not fit gives "bad
// number" with an excerpt.
Result<Coins> parse_rpc_balance(const JsonValue* value) {
    if (value == nullptr) return fail("the TON API sent no number");
    if (value->kind() == JsonValue::Kind::Number) {
        if (auto amount = json_u128(*value)) return *amount;
        return std::unexpected(bad_number(value->number_text()));
    }
    if (value->kind() == JsonValue::Kind::String) {
        auto parsed = parse_u128_decimal(value->as_string());
        if (!parsed) return std::unexpected(bad_number(value->as_string()));
        return *parsed;
    }
    return fail("the TON API sent no number");
}

// The flags are fixed at bounceable and not test-only, whichever network the client talks to. They
// do not change which account is meant: workchain and account id do that.
std::string friendly(const TonAddress& address) { return address.to_friendly(true, false); }

// Deep copies, so the returned items do not depend on the answer they were read from.
Result<std::vector<JsonValue>> copy_items(const JsonValue& array) {
    std::vector<JsonValue> items;
    for (const JsonValue& item : array.items()) items.push_back(json_clone(item));
    return items;
}

JsonValue object_of(std::string_view key, JsonValue value) {
    JsonValue object = JsonValue::object();
    object.add_member(std::string(key), std::move(value));
    return object;
}

}  // namespace

std::string RpcRefusal::text() const {
    return fmt::format("the TON API refused {}: {}", method, reason);
}

// Flattens both kinds of failure into one Error, for the reads, whose callers need only a text.
// `send_boc` skips this so that its caller can still tell a refusal from an API that was not
// reached.
Error rpc_error_to_error(const RpcError& error) {
    if (const auto* refusal = std::get_if<RpcRefusal>(&error)) return refusal->to_error();
    return std::get<Error>(error);
}

// The limit counts characters, not bytes, so a multi-byte character is never cut in half. Each
// control character becomes one space and still counts: "a", line feed, "b" gives "a b". Line
// breaks and terminal control codes from an answer thus stay out of error texts.
std::string answer_excerpt(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < max_chars) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = utf8_length(lead);
        // A sequence that the end of the text cuts short is taken byte by byte. This keeps `text[i
        // + 1]` in range below, since it is read only when the length is 2.
        if (i + length > text.size()) length = 1;
        const bool c0_or_del = lead < 0x20 || lead == 0x7F;
        // C1 controls U+0080 to U+009F are written C2 80 to C2 9F.
        const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c0_or_del || c1) {
            out += ' ';
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
        ++chars;
    }
    return out;
}

std::string json_excerpt(const JsonValue& value) {
    std::string text;
    json_write(value, text);
    return answer_excerpt(text);
}

// "None" stands for a missing value and also for one that is not a string.
std::string debug_text_option(const JsonValue* value) {
    if (value == nullptr || value->kind() != JsonValue::Kind::String) return "None";
    // Cut first and escape after, so that a line feed shows as \n; the writer leaves DEL and the
    // C1 controls raw, and the second pass takes those out.
    const std::string& text = value->as_string();
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < kAnswerExcerptChars; ++chars) {
        // Moves on by whole characters; the minimum stops a sequence cut short from carrying `end`
        // beyond the text.
        end += std::min(utf8_length(static_cast<unsigned char>(text[end])), text.size() - end);
    }
    std::string quoted;
    json_write_string(std::string_view(text).substr(0, end), quoted);
    // The quotes and escapes made the text longer, so the usual limit could cut off its end. A
    // character takes at least one byte, so the byte count as limit cuts nothing.
    return "Some(" + answer_excerpt(quoted, quoted.size()) + ")";
}

// Deep copy, built kind by kind; the result shares nothing with `value`. Object members keep their
// order.
JsonValue json_clone(const JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::Kind::Null:
            return JsonValue();
        case JsonValue::Kind::Boolean:
            return JsonValue::boolean(value.as_bool());
        case JsonValue::Kind::Number: {
            if (value.number_kind() == JsonValue::NumberKind::Unsigned) {
                return JsonValue::number(value.as_u64());
            }
            // Negative, fractional and oversized numbers are rebuilt from their own text, so no
            // digit is lost on the way through a narrower type. The text came from a parsed
            // number, so a failure here is a broken invariant and not bad input.
            auto parsed = json_parse(value.number_text());
            if (!parsed) throw std::logic_error("a parsed number reads again");
            return std::move(*parsed);
        }
        case JsonValue::Kind::String:
            return JsonValue::string(value.as_string());
        case JsonValue::Kind::Array: {
            // Parsed values are at most 64 levels deep, so the recursion is bounded.
            JsonValue array = JsonValue::array();
            for (const JsonValue& item : value.items()) array.push_back(json_clone(item));
            return array;
        }
        case JsonValue::Kind::Object: {
            JsonValue object = JsonValue::object();
            for (const JsonMember& member : value.members()) {
                object.add_member(member.key, json_clone(member.value));
            }
            return object;
        }
    }
    throw std::logic_error("unknown JSON kind");
}

// Leaves the host, with its port if there is one, for use in messages; path and query are dropped.
// Text without a scheme is cut the same way, and text without a slash or question mark is kept
// whole.
std::string url_without_scheme(std::string_view url) {
    const std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?"));
    return std::string(rest);
}

std::optional<AccountState> account_state_from_word(std::string_view word) {
    // Three words for an account without a deployed contract become one state. An unknown word
    // gives nothing, which the caller turns into an error instead of guessing a state.
    if (word == "uninit" || word == "uninitialized" || word == "nonexist") {
        return AccountState::Uninit;
    }
    if (word == "active") return AccountState::Active;
    if (word == "frozen") return AccountState::Frozen;
    return std::nullopt;
}

// State and balance are required and their absence is an error. Data and sync time are optional:
// when missing or of another kind, they keep the defaults of AccountInfo.
Result<AccountInfo> parse_address_information(const JsonValue& result) {
    AccountInfo info;
    const JsonValue* state = result.find("state");
    std::optional<AccountState> parsed_state;
    if (state != nullptr && state->kind() == JsonValue::Kind::String) {
        parsed_state = account_state_from_word(state->as_string());
    }
    if (!parsed_state) {
        return fail("the TON API sent an unknown account state {}", debug_text_option(state));
    }
    info.state = *parsed_state;
    auto balance = parse_rpc_balance(result.find("balance"));
    if (!balance) return std::unexpected(balance.error());
    info.balance = *balance;
    // Empty text counts as no data, so `info.data` is set only when there is something to decode.
    if (const JsonValue* data = result.find("data");
        data != nullptr && data->kind() == JsonValue::Kind::String && !data->as_string().empty()) {
        info.data = data->as_string();
    }
    if (const JsonValue* sync = result.find("sync_utime");
        sync != nullptr && sync->kind() == JsonValue::Kind::Number &&
        sync->number_kind() == JsonValue::NumberKind::Unsigned) {
        info.sync_utime = sync->as_u64();
    }
    return info;
}

// Checks the exit code before the stack, because a failed get-method's stack holds no usable
// result. The items are handed back as JSON; the stack parsers below give them their types.
Result<std::vector<JsonValue>> parse_get_method_result(std::string_view method,
                                                       const JsonValue& result) {
    const JsonValue* exit_code = result.find("exit_code");
    std::optional<std::int64_t> code;
    if (exit_code != nullptr && exit_code->kind() == JsonValue::Kind::Number) {
        if (exit_code->number_kind() == JsonValue::NumberKind::Unsigned) {
            // A code above the signed 64-bit maximum leaves `code` empty instead of wrapping to a
            // negative number, and is then reported as missing.
            if (exit_code->as_u64() <= static_cast<std::uint64_t>(
                                           std::numeric_limits<std::int64_t>::max())) {
                code = static_cast<std::int64_t>(exit_code->as_u64());
            }
        } else if (exit_code->number_kind() == JsonValue::NumberKind::Negative) {
            const std::string text = exit_code->number_text();
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // The whole text must be consumed, so one that is only partly an integer leaves `code`
            // empty.
            if (error == std::errc{} && end == text.data() + text.size()) code = value;
        }
    }
    if (!code) return fail("the TON API sent no exit code");
    // The TVM ends normally with 0 or with the alternative code 1; other codes mean that the
    // method failed.
    if (*code != 0 && *code != 1) return fail("{} failed (exit code {})", method, *code);
    const JsonValue* stack = result.find("stack");
    if (stack == nullptr || stack->kind() != JsonValue::Kind::Array) {
        return fail("the TON API sent no stack");
    }
    return copy_items(*stack);
}

// Reads the first stack entry, expected as a pair such as ["cell", {"bytes": "..."}], and ignores
// later ones. The bytes are a bag of cells whose root begins with the address.
Result<TonAddress> parse_jetton_wallet_address_stack(std::span<const JsonValue> stack) {
    if (stack.empty()) return fail("get_wallet_address returned nothing");
    const JsonValue& entry = stack.front();
    const bool cell_entry = entry.kind() == JsonValue::Kind::Array && !entry.items().empty() &&
                            entry.items()[0].kind() == JsonValue::Kind::String &&
                            (entry.items()[0].as_string() == "cell" ||
                             entry.items()[0].as_string() == "slice");
    if (!cell_entry) {
        return fail("the get-method returned {} where a cell was expected", json_excerpt(entry));
    }
    const JsonValue* bytes = entry.items().size() >= 2 ? entry.items()[1].find("bytes") : nullptr;
    if (bytes == nullptr || bytes->kind() != JsonValue::Kind::String) {
        return fail("a stack cell without bytes");
    }
    auto root = boc_from_text(bytes->as_string());
    if (!root) return std::unexpected(root.error());
    CellSlice slice(*root);
    auto address = slice.load_address();
    if (!address) return std::unexpected(address.error());
    // TON can encode "no address" as a valid value, which loads without an error; it must be
    // refused before the double dereference below.
    if (!*address) return fail("get_wallet_address returned no address");
    return **address;
}

// The first stack entry of get_wallet_data is the balance, sent as a pair of tag and hexadecimal
// text: ["num", "0x1e8480"] gives 2000000 units of the jetton. Later entries are not looked at.
Result<Coins> parse_wallet_data_stack(std::span<const JsonValue> stack) {
    if (stack.empty()) return fail("get_wallet_data returned nothing");
    const JsonValue& entry = stack.front();
    const bool number_entry = entry.kind() == JsonValue::Kind::Array && !entry.items().empty() &&
                              entry.items()[0].kind() == JsonValue::Kind::String &&
                              entry.items()[0].as_string() == "num";
    if (!number_entry) {
        return fail("the get-method returned {} where a number was expected", json_excerpt(entry));
    }
    if (entry.items().size() < 2 || entry.items()[1].kind() != JsonValue::Kind::String) {
        return fail("a stack number without a value");
    }
    const std::string& text = entry.items()[1].as_string();
    // A negative number is written "-0x..." and so fails the prefix test, as does decimal text.
    if (!text.starts_with("0x")) {
        return fail("the get-method returned a negative or odd number {}", answer_excerpt(text));
    }
    auto value = parse_u128_hex(std::string_view(text).substr(2));
    if (!value) return fail("the get-method returned a bad number {}", answer_excerpt(text));
    return *value;
}

// An account without data gives a null cell, not an error, and each caller decides what that
// means: `wallet_v4_state_from` refuses it for an active wallet, `contract_account` passes it on.
Result<CellRef> account_data_cell(const AccountInfo& info) {
    if (!info.data || info.data->empty()) return CellRef{};
    auto root = boc_from_text(*info.data);
    if (!root) return std::unexpected(std::move(root.error()).wrap("the TON API sent a bad cell"));
    return *root;
}

Result<WalletV4State> wallet_v4_state_from(const AccountInfo& info, const WalletV4& wallet) {
    switch (info.state) {
        case AccountState::Uninit:
            // A wallet that is not deployed has no data to read. Its first message carries seqno
            // 0, and the account may already hold a balance.
            return WalletV4State{info.balance, info.sync_utime, 0};
        case AccountState::Frozen:
            return fail("this TON wallet is frozen: it ran out of GRAM for its storage fees");
        case AccountState::Active:
            break;
    }
    auto data = account_data_cell(info);
    if (!data) return std::unexpected(data.error());
    if (!*data) return fail("the TON API sent a wallet without data");
    // The loads must follow the order in which a v4 wallet stores its data: 32 bits of seqno, 32
    // bits of subwallet id, then the 256-bit public key. What comes after the key is not read.
    CellSlice slice(*data);
    auto seqno = slice.load_uint(32);
    if (!seqno) return std::unexpected(seqno.error());
    auto subwallet = slice.load_uint(32);
    if (!subwallet) return std::unexpected(subwallet.error());
    auto key = slice.load_bytes32();
    if (!key) return std::unexpected(key.error());
    // Ties the answer to the wallet that was asked about. Without it, the seqno of another account
    // could be taken for this wallet's own.
    if (static_cast<std::uint32_t>(*subwallet) != wallet.subwallet_id ||
        !std::equal(key->begin(), key->end(), wallet.public_key.begin(), wallet.public_key.end())) {
        return fail("the TON API sent another wallet's data");
    }
    return WalletV4State{info.balance, info.sync_utime, static_cast<std::uint32_t>(*seqno)};
}

// All or nothing: one item that cannot be read fails the whole page, so a caller never takes a
// shortened list for the full one. The order of the answer is kept.
Result<std::vector<TonTransaction>> parse_transactions_result(const JsonValue& result) {
    if (result.kind() != JsonValue::Kind::Array) return fail("the TON API sent no transactions");
    std::vector<TonTransaction> out;
    for (const JsonValue& item : result.items()) {
        const JsonValue* data = item.find("data");
        if (data == nullptr || data->kind() != JsonValue::Kind::String)
            return fail("the TON API sent a transaction without data");
        constexpr std::string_view kBad = "the TON API sent a bad transaction";
        auto root = boc_from_text(data->as_string());
        if (!root) return std::unexpected(std::move(root.error()).wrap(std::string(kBad)));
        auto tx = parse_ton_transaction(*root);
        if (!tx) return std::unexpected(std::move(tx.error()).wrap(std::string(kBad)));
        out.push_back(std::move(*tx));
    }
    return out;
}

std::shared_ptr<TonRpcClient> TonRpcClient::public_api(bool testnet, const SocketAddress& proxy,
                                                       std::shared_ptr<ApiClock> clock) {
    return with_urls(proxy,
                     {std::string(testnet ? kPublicJsonRpcTest : kPublicJsonRpcMain)},
                     std::move(clock));
}

std::shared_ptr<TonRpcClient> TonRpcClient::with_urls(const SocketAddress& proxy,
                                                      std::vector<std::string> urls,
                                                      std::shared_ptr<ApiClock> clock) {
    return std::make_shared<TonRpcClient>(proxy, std::move(urls), std::move(clock));
}

// The first request need not wait, since the next permitted time starts at the present. That start
// value is read through the member `clock_`, as the parameter has been moved from by then, so the
// class must declare `clock_` before `next_request_at_`.
TonRpcClient::TonRpcClient(const SocketAddress& proxy, std::vector<std::string> urls,
                           std::shared_ptr<ApiClock> clock)
    : urls_(std::move(urls)),
      proxy_(proxy),
      clock_(std::move(clock)),
      next_request_at_("ton rpc next request", LockRank::leaf, clock_->now()) {}

// The lock is held through the sleep on purpose: threads that share this client queue up here and
// leave one at a time. If two arrive together, the second finds the time set by the first and
// starts a full interval after it.
void TonRpcClient::wait_turn() const {
    auto next = next_request_at_.lock();
    if (clock_->now() < *next) clock_->sleep_until(*next);
    *next = clock_->now() + std::chrono::duration_cast<ApiClock::Instant::duration>(kTonMinInterval);
}

// Tries the URLs in order, each up to six times. In the loop, `continue` asks the same URL again,
// `break` moves on to the next one, and a `return` ends the call with a result or a refusal.
RpcResult<JsonValue> TonRpcClient::call(std::string_view method, const JsonValue& params) const {
    JsonValue request = JsonValue::object();
    request.add_member("id", JsonValue::string("1"));
    request.add_member("jsonrpc", JsonValue::string("2.0"));
    request.add_member("method", JsonValue::string(std::string(method)));
    request.add_member("params", json_clone(params));
    std::string body;
    json_write(request, body);
    const ByteSpan body_bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());

    // Returned as it stands only when the list of URLs is empty; otherwise each failed attempt
    // replaces it and the caller sees the last one.
    Error last_error("no TON API is set up");
    for (const std::string& url : urls_) {
        const std::string host = url_without_scheme(url);
        for (unsigned attempt = 1; attempt <= 6; ++attempt) {
            wait_turn();
            auto answer =
                https_request(proxy_, kRpcSocksLogin, "POST", url, body_bytes, kTonRequestTimeout);
            if (!answer) {
                last_error = std::move(answer.error())
                                 .wrap(fmt::format("cannot reach the TON API at {}", host));
                // The count is shared with busy answers: a URL that cannot be reached is given up
                // after three attempts, and a connection that fails on the fourth, after three
                // busy answers, is given up at once.
                if (attempt >= 3) break;
                continue;
            }
            // The pause grows with the attempt: one interval after the first, two after the
            // second. Six busy answers in a row add up to 1 + 2 + 3 + 4 + 5 + 6 = 21 intervals.
            // The turn taken by `wait_turn` still applies afterwards.
            const auto back_off = [&] {
                clock_->sleep_until(clock_->now() +
                                    std::chrono::duration_cast<ApiClock::Instant::duration>(
                                        kTonMinInterval * attempt));
            };
            const std::uint16_t status = answer->status;
            auto json = json_parse(as_text(answer->body));
            // A body that is not JSON can come from a gateway in front of the API, so only the
            // HTTP status is left to judge by. 429 and the 5xx range are retried here, 403 gets
            // its own text, and any other status moves on to the next URL.
            if (!json) {
                if (status == 403) {
                    last_error = Error(fmt::format(
                        "the TON API at {} refused the request (HTTP 403): it may be blocking Tor",
                        host));
                    break;
                }
                last_error = Error(fmt::format("the TON API at {} answered HTTP {}", host, status));
                if (status == 429 || status >= 500) {
                    back_off();
                    continue;
                }
                break;
            }
            const JsonValue* ok = json->find("ok");
            // The "ok" member decides, not the HTTP status. A success without a "result" member
            // gives JSON null.
            if (ok != nullptr && ok->kind() == JsonValue::Kind::Boolean && ok->as_bool()) {
                const JsonValue* result = json->find("result");
                return result == nullptr ? JsonValue() : json_clone(*result);
            }
            // With a JSON body, only these statuses count as busy. A plain 500 with JSON falls
            // through to the refusal below, because the API itself has answered.
            if (status == 429 || status == 502 || status == 503 || status == 504) {
                last_error = Error(fmt::format("the TON API at {} is busy (HTTP {})", host, status));
                back_off();
                continue;
            }
            // The explanation is taken from a string "error" first and from a string "result"
            // second; when neither is there, this text stands.
            std::string reason = "no reason given";
            if (const JsonValue* error = json->find("error");
                error != nullptr && error->kind() == JsonValue::Kind::String) {
                reason = answer_excerpt(error->as_string());
            } else if (const JsonValue* result = json->find("result");
                       result != nullptr && result->kind() == JsonValue::Kind::String) {
                reason = answer_excerpt(result->as_string());
            }
            // A refusal is final: neither this URL nor the ones after it are asked again.
            return std::unexpected(RpcRefusal{std::string(method), std::move(reason)});
        }
    }
    return std::unexpected(std::move(last_error));
}

// `stack` holds the arguments in the API's own form, each a pair of type tag and value, as
// `jetton_wallet_address` builds them. An empty stack is sent as an empty array.
Result<std::vector<JsonValue>> TonRpcClient::run_get_method(const TonAddress& address,
                                                            std::string_view method,
                                                            std::span<const JsonValue> stack) const {
    JsonValue params = JsonValue::object();
    params.add_member("address", JsonValue::string(friendly(address)));
    params.add_member("method", JsonValue::string(std::string(method)));
    JsonValue stack_json = JsonValue::array();
    for (const JsonValue& item : stack) stack_json.push_back(json_clone(item));
    params.add_member("stack", std::move(stack_json));
    auto result = call("runGetMethod", params);
    if (!result) return std::unexpected(rpc_error_to_error(result.error()));
    return parse_get_method_result(method, *result);
}

Result<AccountInfo> TonRpcClient::address_information(const TonAddress& address) const {
    auto result = call("getAddressInformation",
                       object_of("address", JsonValue::string(friendly(address))));
    if (!result) return std::unexpected(rpc_error_to_error(result.error()));
    return parse_address_information(*result);
}

// Success means that the API took the message, not that the chain has carried it out. `call` sends
// the same body again after a lost connection or a busy answer, so one message may be handed over
// more than once.
RpcResult<void> TonRpcClient::send_boc(const CellRef& message) const {
    auto result = call("sendBoc", object_of("boc", JsonValue::string(boc_to_text(message))));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

// Address and check both come from `wallet`, so the state returned is that of the wallet with this
// key and subwallet id, or an error.
Result<WalletV4State> TonRpcClient::wallet_v4_state(const WalletV4& wallet) const {
    auto info = address_information(wallet.address());
    if (!info) return std::unexpected(info.error());
    return wallet_v4_state_from(*info, wallet);
}

// Asks the jetton's master contract, since each owner's balance sits in a separate wallet
// contract. The owner's address has to travel as a slice, so it is first stored in a cell of its
// own and sent as a bag of cells.
Result<TonAddress> TonRpcClient::jetton_wallet_address(const TonAddress& master,
                                                       const TonAddress& owner) const {
    CellBuilder builder;
    if (auto stored = builder.store_address(owner); !stored) return std::unexpected(stored.error());
    auto cell = builder.build();
    if (!cell) return std::unexpected(cell.error());
    JsonValue slice = JsonValue::array();
    slice.push_back(JsonValue::string("tvm.Slice"));
    slice.push_back(JsonValue::string(boc_to_text(*cell)));
    std::vector<JsonValue> stack;
    stack.push_back(std::move(slice));
    auto answer = run_get_method(master, "get_wallet_address", stack);
    if (!answer) return std::unexpected(answer.error());
    return parse_jetton_wallet_address_stack(*answer);
}

Result<Coins> TonRpcClient::jetton_balance(const TonAddress& jetton_wallet) const {
    auto info = address_information(jetton_wallet);
    if (!info) return std::unexpected(info.error());
    // A contract that is not active cannot run get-methods, so asking for its data would only
    // fail. An owner who has never received the jetton therefore reads as 0 and not as an error.
    if (info->state != AccountState::Active) return Coins{0};
    auto answer = run_get_method(jetton_wallet, "get_wallet_data", {});
    if (!answer) return std::unexpected(answer.error());
    return parse_wallet_data_stack(*answer);
}

Result<std::vector<TonTransaction>> TonRpcClient::transactions(
    const TonAddress& address, std::uint32_t limit,
    const std::optional<TransactionCursor>& from) const {
    JsonValue params = JsonValue::object();
    params.add_member("address", JsonValue::string(friendly(address)));
    params.add_member("limit", JsonValue::number(limit));
    // A cursor names one transaction by logical time and hash, and both are sent together. The
    // time goes out as a string because it is a 64-bit number, and many JSON readers lose digits
    // above 2^53.
    if (from) {
        params.add_member("lt", JsonValue::string(std::to_string(from->lt)));
        params.add_member("hash", JsonValue::string(base64_encode(from->hash, false)));
    }
    auto result = call("getTransactions", params);
    if (!result) return std::unexpected(rpc_error_to_error(result.error()));
    return parse_transactions_result(*result);
}

// For use in messages. With several URLs only the host of the first is named, even if a later one
// gave the answer.
std::string TonRpcClient::source_name() const {
    const bool public_one = urls_.size() == 1 && (urls_[0] == kPublicJsonRpcMain ||
                                                  urls_[0] == kPublicJsonRpcTest);
    if (public_one || urls_.empty()) return "the public TON JSON-RPC API";
    return fmt::format("the TON JSON-RPC API at {}", url_without_scheme(urls_[0]));
}

// Balance, state and data come from a single request, so they describe the account as one answer
// shows it. The state is passed on as it is, and the data cell is null for an account without
// data.
Result<ContractAccount> TonRpcClient::contract_account(const TonAddress& address) const {
    auto info = address_information(address);
    if (!info) return std::unexpected(info.error());
    auto data = account_data_cell(*info);
    if (!data) return std::unexpected(data.error());
    return ContractAccount{info->balance, info->state, *data};
}

// Takes the rule of `jetton_balance` along: a wallet contract that is not active counts as 0.
Result<Coins> TonRpcClient::contract_jetton_balance(const TonAddress& jetton_wallet) const {
    return jetton_balance(jetton_wallet);
}

}  // namespace vorlen::ton
