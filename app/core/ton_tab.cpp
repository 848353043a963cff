/*
 * Drives the payment form and words its texts. A payment goes from the form through
 * `review_ton_payment` to `Review` or `Failed`, and `confirm_ton_payment` turns a `Review` into
 * `Sending` and starts the job that stores the outcome. The form's fields live in the `WalletApp`,
 * the payment's progress in the `TonState`. These functions take no lock themselves; they work on
 * the `TonState` the caller passes in.
 */
#include "app/core/ton_tab.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "app/core/ton_jobs.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// `Review`, `Sending`, `Waiting` and `Unknown` keep the form closed, so its fields cannot drift
// from a payment whose outcome is still open.
bool ton_form_editable(const TonState& state) {
    if (!state.client) return false;
    return std::holds_alternative<ton_send::Idle>(state.send_state) ||
           std::holds_alternative<ton_send::Taken>(state.send_state) ||
           std::holds_alternative<ton_send::Failed>(state.send_state);
}

void review_ton_payment(const WalletApp& app, TonState& state) {
    constexpr std::string_view kNotRead = "The balances are not read yet; wait a moment.";
    // "Send all" counts only for GRAM: a tick left over from there is ignored once USDT is chosen,
    // and the typed amount is used.
    const bool send_all = app.ton_tab.coin == ton::Asset::Gram && app.ton_tab.send_all;
    const std::optional<std::string_view> amount =
        send_all ? std::nullopt : std::optional<std::string_view>(app.ton_tab.amount_text);
    auto request =
        ton::parse_ton_send_form(app.network != Network::Main, app.ton_tab.coin,
                                 app.ton_tab.address_text, amount, app.ton_tab.comment_text);
    if (!request) {
        state.send_state = ton_send::Failed{request.error().message()};
        return;
    }
    // A USDT payment is checked against a balance that was read, never against 0.
    if (!state.gram_balance || (request->asset == ton::Asset::Usdt && !state.usdt_balance)) {
        state.send_state = ton_send::Failed{std::string(kNotRead)};
        return;
    }
    // The 0 stands in only for a GRAM payment, as a USDT payment without a read balance has
    // already been turned away above.
    auto funds = ton::check_ton_send_funds(*request, *state.gram_balance,
                                           state.usdt_balance.value_or(0));
    if (!funds) {
        state.send_state = ton_send::Failed{funds.error().message()};
        return;
    }
    state.send_state = ton_send::Review{std::move(*request)};
}

void confirm_ton_payment(WalletApp& app, TonState& state, const SharedTonState& shared) {
    const auto* review = std::get_if<ton_send::Review>(&state.send_state);
    // Anything but a `Review` is ignored, so a second confirmation finds `Sending` and starts no
    // second job.
    if (review == nullptr || !state.keys || !state.client || !state.sent) return;
    // The request must be copied before the next assignment, which destroys the `Review` that
    // `review` points into.
    TonJobInput input{review->request, state.keys, state.client, state.sent, shared, app.repaint,
                      app.ton_seams};
    // Set before the thread starts, because the job writes its waiting notes only into a `Sending`
    // state.
    state.send_state = ton_send::Sending{};
    app.threads.spawn("ton job", [input = std::move(input)](std::stop_token stop) {
        ton_job_thread(input, std::move(stop));
    });
}

// The form's fields stay as typed, so the owner can correct them and review again.
void cancel_ton_payment(TonState& state) { state.send_state = ton_send::Idle{}; }

void new_ton_payment(WalletApp& app, TonState& state) {
    app.ton_tab.address_text.clear();
    app.ton_tab.amount_text.clear();
    app.ton_tab.comment_text.clear();
    app.ton_tab.send_all = false;
    state.send_state = ton_send::Idle{};
}

void empty_ton_form_after_unknown(WalletApp& app, TonState& state) {
    auto* unknown = std::get_if<ton_send::Unknown>(&state.send_state);
    // `form_emptied` makes repeated calls harmless. Unlike `new_ton_payment`, this leaves the
    // `Unknown` state in place, since later reads still need its report.
    if (unknown == nullptr || unknown->form_emptied) return;
    unknown->form_emptied = true;
    app.ton_tab.address_text.clear();
    app.ton_tab.amount_text.clear();
    app.ton_tab.comment_text.clear();
    app.ton_tab.send_all = false;
}

std::string ton_tab_intro_text(const TonState& state) {
    // Any SOCKS5 proxy may stand behind "--proxy", so nothing is promised of what TON's servers
    // see.
    if (state.proxy)
        return fmt::format(
            "Comes with this wallet's 24 recovery words, which bring back both. TON is reached "
            "only through {}, but TON's ledger is public: whoever knows this address sees its "
            "balance and payments. VRL payments stay private.",
            ton_route_text(state.proxy));
    return "Comes with this wallet's 24 recovery words, which bring back both. TON is reached only "
           "through Tor, so its servers never see this computer's address, but TON's ledger is "
           "public: whoever knows this address sees its balance and payments. VRL payments stay "
           "private.";
}

std::string ton_sending_text(const TonState& state) {
    return fmt::format("Sending through {}...", ton_route_text(state.proxy));
}

std::string_view ton_fee_note(ton::Asset asset) {
    return asset == ton::Asset::Gram
               ? "about 0.005 GRAM"
               : "0.05 GRAM goes along with it; what is not used comes back";
}

std::optional<std::string_view> ton_no_gram_left_note(const ton::TonSendRequest& request,
                                                      const TonState& state) {
    // A request without an amount is the "send all" case; a GRAM payment with a stated amount gets
    // no note.
    if (request.asset != ton::Asset::Gram || request.amount) return std::nullopt;
    // An unread USDT balance gives no note either. With 2000000 millionths (2 USDT) the note
    // appears, with 0 it does not.
    if (!state.usdt_balance || *state.usdt_balance == 0) return std::nullopt;
    return "Afterwards this wallet has no GRAM left, and its USDT cannot be sent without some.";
}

std::optional<std::string> ton_waiting_note(const ton::TonSendOutcome& outcome) {
    // A lost answer leaves open whether the payment arrived, so the text warns against sending
    // again; a refusal has a reason to show. Any other outcome needs no note.
    if (outcome.no_answer()) {
        return "TON's answer was lost on the way, so the app is checking whether the payment "
               "arrived. Do not send it again until this says how it went.";
    }
    if (const auto* refused = outcome.refused()) {
        return fmt::format(
            "The TON API turned the payment down ({}), so it most likely did not go out. To be "
            "sure, the app waits until it can no longer go through (at most about 4 minutes) "
            "before another payment can be made.",
            refused->reason);
    }
    return std::nullopt;
}

// A dash marks a balance not read yet, which keeps it apart from a real balance of 0.
std::string ton_balance_text(const std::optional<ton::Coins>& balance, unsigned decimals) {
    return balance ? ton::format_coins(*balance, decimals) : std::string("-");
}

std::string_view usdt_label(Network network) {
    return network == Network::Main ? "USDT" : "USDT (test jetton)";
}

}  // namespace vorlen::app
