// The GRAM / USDT tab's decisions and click handlers, on the window state and a held TonState.
// The drawing is app/gui/ton_tab.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/ton_state.hpp"
#include "ton/coins.hpp"
#include "ton/payments.hpp"
#include "ton/wallet.hpp"
#include "util/network.hpp"

namespace vorlen::app {

struct WalletApp;

// The most bytes the comment field holds: what one payment's comment may carry.
inline constexpr std::size_t kTonCommentBytes = ton::kMaxCommentBytes;

// The form takes input only with a client and no payment under review, sending, waiting or of
// unknown fate.
bool ton_form_editable(const TonState& state);

// "Review payment": the form parsed and checked against the balances, into `Review` or `Failed`.
void review_ton_payment(const WalletApp& app, TonState& state);
// "Confirm and send": with both the keys and the client, `Sending` and one "ton job" thread.
void confirm_ton_payment(WalletApp& app, TonState& state, const SharedTonState& shared);
// "Cancel" of the review: back to `Idle`, the texts kept.
void cancel_ton_payment(TonState& state);
// "New payment": the texts emptied, "Send all GRAM" unticked, `Idle`.
void new_ton_payment(WalletApp& app, TonState& state);
// Each frame step: a payment whose fate is unknown empties the form once, so that the same
// payment is not made again by a second "Review payment".
void empty_ton_form_after_unknown(WalletApp& app, TonState& state);

// The line under the balances: how TON is reached and what its ledger shows.
std::string ton_tab_intro_text(const TonState& state);
// "Sending through Tor..." or through the proxy.
std::string ton_sending_text(const TonState& state);

// What the GRAM / USDT tab asks for in one frame.
struct TonRequests {
    bool refresh = false;      // "Refresh"
    bool review = false;       // "Review payment"
    bool confirm = false;      // "Confirm and send" of the review
    bool cancel = false;       // "Cancel" of the review
    bool new_payment = false;  // "New payment" after a payment was taken or its fate unknown
    bool any() const { return refresh || review || confirm || cancel || new_payment; }
};

// The tab's own form, apart from the Send tab's.
struct TonTab {
    std::uint8_t mode = 0;  // 0 Receive, 1 Send
    ton::Asset coin = ton::Asset::Gram;
    bool send_all = false;
    std::string address_text;
    std::string amount_text;
    std::string comment_text;
    std::optional<std::chrono::steady_clock::time_point> address_copied_at;
    TonRequests requests;
};

// The "TON's fee" cell of the review.
std::string_view ton_fee_note(ton::Asset asset);
// The amber note of a review that sends all the GRAM while the wallet holds USDT.
std::optional<std::string_view> ton_no_gram_left_note(const ton::TonSendRequest& request,
                                                      const TonState& state);
// The amber note under a waiting payment: none once accepted.
std::optional<std::string> ton_waiting_note(const ton::TonSendOutcome& outcome);

// A balance: "-" when not read yet, else format_coins with `decimals`.
std::string ton_balance_text(const std::optional<ton::Coins>& balance, unsigned decimals);
// "USDT" on the main network, "USDT (test jetton)" on the others.
std::string_view usdt_label(Network network);

}  // namespace vorlen::app
