// The Send tab's texts and choices: readiness, the fee priorities, the form checks, the review's
// lines and route note, the waiting panel's case, and how a payment's outcome is worded. Plain
// functions of the AppShared contents, read under the caller's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/app_shared.hpp"
#include "app/core/own_payment_queries.hpp"
#include "app/core/tone.hpp"
#include "app/core/tor_texts.hpp"
#include "ledger/keys.hpp"
#include "util/error.hpp"

namespace vorlen::app {

inline constexpr std::uint8_t kFeePriorityCount = 4;
// "Normal fee (cheapest)", "Faster (5x fee)", "Fast (25x fee)", "Fastest (1000x fee)".
std::string_view fee_priority_name(std::uint8_t priority);

// A catching-up text shows, the node is more than 100 blocks behind, or it is not synced.
bool send_not_ready(const AppShared& shared);
// Why sending waits; `now_unix` is the Unix time in seconds.
std::string send_readiness_text(const AppShared& shared, std::uint64_t now_unix);
// "Available to send: {} VRL" of the unlocked balance.
std::string available_to_send_text(std::uint64_t unlocked);
// "{} min" below two hours, "{} hours" below two days, else "{} days"; rounded down.
std::string format_age(std::uint64_t seconds);

// The most bytes the "To address" field holds: the longest address text (bech32m, 114
// characters) with room for white space around it, so that a huge paste costs nothing per frame.
inline constexpr std::size_t kAddressFieldBytes = 256;

// The form's two errors; the parser's own text is dropped.
Error invalid_address_error(const Error& parse_error);
Error amount_not_a_number_error(const Error& parse_error);

// What "Review payment" hands the prepare thread once the form passed its checks.
struct PaymentToPrepare {
    std::string to_text;  // trimmed
    WalletAddress to;
    std::uint64_t amount = 0;
};
// The address, the amount, then the wallet view, in this order; the first that fails gives the
// Failed job.
std::variant<send_job::Failed, PaymentToPrepare> review_checks(std::string_view address_text,
                                                               std::string_view amount_text,
                                                               const AppShared& shared);

// "Send:  …", "Fee:   …", "Total: …" (amount plus fee, never wrapping), "To:    …".
std::array<std::string, 4> review_lines(std::uint64_t amount, std::uint64_t fee,
                                        std::string_view to_text);
// The route note under the review, if one applies.
std::optional<std::string> review_route_note(const AppShared& shared);

// The waiting panel of the tab's top: its case and, but for TorNotStarted, how long the payment
// waited; none when the panel is not drawn.
struct WaitingPanel {
    WaitingCase waiting = WaitingCase::TorNotStarted;
    Seconds waited{0};
};
std::optional<WaitingPanel> waiting_panel_choice(const AppShared& shared);

// The middle of the amber text of a waiting payment: what it waits for.
std::string waiting_until_text(const AppShared& shared, OwnPaymentState state);

// A Submitted payment as the tab shows it this frame.
struct SendOutcome {
    Tone tone = Tone::Green;
    std::string text;
};
SendOutcome submitted_outcome(const AppShared& shared, const send_job::Submitted& job);

// The amber line under a result whose details could not be saved.
std::string details_not_saved_text(std::string_view error);

}  // namespace vorlen::app
