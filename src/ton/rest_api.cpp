/*
 * Reads accounts and jetton balances from the public TON service and posts messages to it. The two
 * readers build a path, get_json fetches it with retries, and the free parse functions turn the
 * JSON into typed values, refusing shapes they do not expect. Requests of one client, posted
 * messages included, first pass wait_turn, which spaces them through one locked instant. Failures
 * come back as Result values, mostly with the context wrapped around them.
 */
#include "ton/rest_api.hpp"

#include <fmt/format.h>

#include "net/https.hpp"
#include "ton/api.hpp"
#include "ton/api_endpoints.hpp"
#include "ton/boc.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace vorlen::ton {

namespace {

// Held in the clock's own tick type, so that an Instant plus this interval is an Instant again.
constexpr auto kInterval = std::chrono::duration_cast<ApiClock::Instant::duration>(kTonMinInterval);

// The view borrows the bytes: it must not be used once the response that owns them is gone.
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Digits only, at least one: "-5", "1.5" and "1e9" are all refused, as is a leading plus.
bool is_integer_text(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Takes the balance as a JSON number or as decimal text. An absent member and one of another kind
// give the "no balance" error; a number or text that does not parse gives the "bad balance" one.
Result<Coins> parse_rest_balance(const JsonValue* value) {
    constexpr std::string_view kBad = "the public TON REST API sent a bad balance";
    if (value == nullptr) return fail("the public TON REST API sent no balance");
    if (value->kind() == JsonValue::Kind::Number) {
        if (value->number_kind() == JsonValue::NumberKind::Unsigned) return Coins{value->as_u64()};
        // A whole number past 64 bits, such as 18446744073709551616, is not Unsigned, so it is
        // read from its digits into 128 bits. Negative numbers and fractions fail the digit test.
        if (value->number_kind() == JsonValue::NumberKind::Other &&
            is_integer_text(value->number_text())) {
            if (auto parsed = parse_u128_decimal(value->number_text())) return *parsed;
        }
        return fail(std::string(kBad));
    }
    if (value->kind() == JsonValue::Kind::String) {
        auto parsed = parse_u128_decimal(value->as_string());
        if (!parsed) return std::unexpected(std::move(parsed.error()).wrap(std::string(kBad)));
        return *parsed;
    }
    return fail("the public TON REST API sent no balance");
}

std::string raw_path(std::string_view format_prefix, const TonAddress& address,
                     std::string_view suffix) {
    return fmt::format("{}{}{}", format_prefix, address.to_raw(), suffix);
}

}  // namespace

// State and balance are required, so an answer without either fails as a whole. The data member is
// optional: when it is absent, not a text or empty, account.data keeps its default. Data that is
// present but broken is an error, not treated as absent.
Result<ContractAccount> parse_rest_account(const JsonValue& answer) {
    ContractAccount account;
    const JsonValue* status = answer.find("status");
    // Stays empty for a missing status, one that is not a text, and a word that names no known
    // state; the one check below covers all three.
    std::optional<AccountState> state;
    if (status != nullptr && status->kind() == JsonValue::Kind::String) {
        state = account_state_from_word(status->as_string());
    }
    if (!state) {
        return fail("the public TON REST API sent an unknown account state {}",
                    debug_text_option(status));
    }
    account.state = *state;
    auto balance = parse_rest_balance(answer.find("balance"));
    if (!balance) return std::unexpected(balance.error());
    account.balance = *balance;
    if (const JsonValue* data = answer.find("data");
        data != nullptr && data->kind() == JsonValue::Kind::String && !data->as_string().empty()) {
        auto bytes = hex_decode(data->as_string());
        if (!bytes) {
            return std::unexpected(
                std::move(bytes.error()).wrap("the public TON REST API sent bad data"));
        }
        auto root = boc_parse(*bytes);
        if (!root) return std::unexpected(root.error());
        account.data = *root;
    }
    return account;
}

// Takes the first stack entry as the balance, the place the jetton standard gives it among the
// results of get_wallet_data.
Result<Coins> parse_rest_wallet_data(const JsonValue& answer) {
    const JsonValue* success = answer.find("success");
    if (success == nullptr || success->kind() != JsonValue::Kind::Boolean || !success->as_bool()) {
        return fail("get_wallet_data failed on the public TON REST API");
    }
    static const JsonValue kNull;
    // With no stack, or an empty one, the entry stays this null value. The type check below then
    // refuses it, and the error has something to show.
    const JsonValue* entry = &kNull;
    if (const JsonValue* stack = answer.find("stack");
        stack != nullptr && stack->kind() == JsonValue::Kind::Array && !stack->items().empty()) {
        entry = &stack->items()[0];
    }
    const JsonValue* type = entry->find("type");
    if (type == nullptr || type->kind() != JsonValue::Kind::String || type->as_string() != "num") {
        return fail("get_wallet_data returned {} where a number was expected", json_excerpt(*entry));
    }
    const JsonValue* num = entry->find("num");
    if (num == nullptr || num->kind() != JsonValue::Kind::String) {
        return fail("a stack number without a value");
    }
    const std::string& text = num->as_string();
    // Numbers come as hex text: "0x3b9aca00" becomes 1000000000. A minus sign stands before the
    // "0x", so "-0x1" fails here, and a balance cannot be negative.
    if (!text.starts_with("0x")) return fail("a negative or odd number {}", answer_excerpt(text));
    auto value = parse_u128_hex(std::string_view(text).substr(2));
    if (!value) return fail("a bad number {}", answer_excerpt(text));
    return *value;
}

std::shared_ptr<TonRestClient> TonRestClient::public_api(bool testnet, const SocketAddress& proxy,
                                                         std::shared_ptr<ApiClock> clock) {
    return with_base_url(proxy, std::string(testnet ? kPublicRestTest : kPublicRestMain),
                         std::move(clock));
}

std::shared_ptr<TonRestClient> TonRestClient::with_base_url(const SocketAddress& proxy,
                                                            std::string base_url,
                                                            std::shared_ptr<ApiClock> clock) {
    return std::make_shared<TonRestClient>(proxy, std::move(base_url), std::move(clock));
}

// The clock_ member must be declared before next_request_at_, whose first value is read from it;
// the clock parameter has been moved from by then. Starting at the present moment lets the first
// request go without a wait.
TonRestClient::TonRestClient(const SocketAddress& proxy, std::string base_url,
                             std::shared_ptr<ApiClock> clock)
    : base_url_(std::move(base_url)),
      proxy_(proxy),
      clock_(std::move(clock)),
      next_request_at_("ton rest next request", LockRank::leaf, clock_->now()) {}

// The lock is held through the sleep, so threads queue here and each finds the slot the one before
// it set. The next slot counts from the end of the wait, not from the old slot, so idle time does
// not save up for a burst.
void TonRestClient::wait_turn() const {
    auto next = next_request_at_.lock();
    if (clock_->now() < *next) clock_->sleep_until(*next);
    *next = clock_->now() + kInterval;
}

// Makes up to four attempts, each with its own turn. Failed connections, HTTP 429 and statuses
// from 500 up are tried again; a 200 answer that is not JSON and any other status fail at once.
// When the attempts run out, the caller gets the error of the last one.
Result<JsonValue> TonRestClient::get_json(std::string_view path) const {
    const std::string url = base_url_ + std::string(path);
    Error last_error("cannot reach the public TON REST API");
    for (unsigned attempt = 1; attempt <= 4; ++attempt) {
        wait_turn();
        auto answer =
            https_request(proxy_, kRestSocksLogin, "GET", url, std::nullopt, kTonRequestTimeout);
        if (!answer) {
            last_error = std::move(answer.error()).wrap("cannot reach the public TON REST API");
            continue;
        }
        const std::uint16_t status = answer->status;
        if (status == 200) {
            auto json = json_parse(as_text(answer->body));
            if (!json) {
                return std::unexpected(
                    std::move(json.error()).wrap("the public TON REST API sent a bad answer"));
            }
            return std::move(*json);
        }
        if (status == 429 || status >= 500) {
            last_error = Error(fmt::format("the public TON REST API is busy (HTTP {})", status));
            // The pause grows with the attempt: one interval after the first, two after the
            // second. It is slept outside the slot's lock, so other threads may send meanwhile.
            clock_->sleep_until(clock_->now() + kInterval * attempt);
            continue;
        }
        // Cut before reading as text, so a huge error page costs no more than its excerpt.
        const std::string_view body = as_text(answer->body);
        // A UTF-8 character takes at most 4 bytes, so 200 * 4 = 800 bytes are enough for a full
        // excerpt of 200 characters.
        const std::string text = utf8_lossy(body.substr(0, kRestExcerptChars * 4));
        return fail("the public TON REST API answered HTTP {}: {}", status,
                    answer_excerpt(text, kRestExcerptChars));
    }
    return std::unexpected(std::move(last_error));
}

Result<ContractAccount> TonRestClient::account(const TonAddress& address) const {
    auto answer = get_json(raw_path("/v2/blockchain/accounts/", address, ""));
    if (!answer) return std::unexpected(answer.error());
    return parse_rest_account(*answer);
}

// Makes two requests, the account first and then the get method, so the state and the balance may
// come from different moments.
Result<Coins> TonRestClient::jetton_balance(const TonAddress& jetton_wallet) const {
    auto wallet = account(jetton_wallet);
    if (!wallet) return std::unexpected(wallet.error());
    // An account that is not active has no code to run the method. It holds no jettons yet, which
    // is a balance of zero and not an error.
    if (wallet->state != AccountState::Active) return Coins{0};
    auto answer =
        get_json(raw_path("/v2/blockchain/accounts/", jetton_wallet, "/methods/get_wallet_data"));
    if (!answer) return std::unexpected(answer.error());
    return parse_rest_wallet_data(*answer);
}

// Does not go through get_json, whose retries could post the message again. A failed request does
// not prove that the message stayed behind: the connection may have broken after the service took
// it.
Result<void> TonRestClient::send_boc(const CellRef& message) const {
    JsonValue request = JsonValue::object();
    request.add_member("boc", JsonValue::string(boc_to_text(message)));
    std::string body;
    json_write(request, body);
    // A view into body, which must stay alive and unchanged until the request returns.
    const ByteSpan body_bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    wait_turn();
    auto answer = https_request(proxy_, kRestSocksLogin, "POST", base_url_ + "/v2/blockchain/message",
                                body_bytes, kTonRequestTimeout);
    if (!answer) {
        return std::unexpected(
            std::move(answer.error()).wrap("cannot reach the public TON REST API"));
    }
    if (answer->status != 200) {
        return fail("the public TON REST API answered HTTP {}", answer->status);
    }
    return {};
}

std::string TonRestClient::source_name() const { return "the public TON REST API"; }

}  // namespace vorlen::ton
