/*
 * Turns the shared state into the sentences of the Send tab, from readiness through review to the
 * outcome, and changes none of it. Where several conditions hold at once the first match wins, so
 * the order of the checks decides what the user reads. The functions read many fields of the
 * shared state one after another, so it must not change during a call.
 */
#include "app/core/send_texts.hpp"

#include <fmt/format.h>

#include "app/core/status_line.hpp"
#include "app/core/tor_start.hpp"
#include "util/saturating.hpp"
#include "util/unicode.hpp"
#include "wallet/amount.hpp"

namespace vorlen::app {
namespace {

// The limit itself still passes: 100 blocks behind is ready, 101 is not.
constexpr std::uint64_t kMostBlocksBehind = 100;
constexpr std::string_view kRunningProgram = "the Vorlen program already running on this computer";

bool tor_on_this_computer(const AppShared& shared) {
    // With no Tor in use the optional is empty and compares unequal, so the answer is false.
    return shared.tor_in_use == tor_kind_label(TorKind::LocalTor);
}

bool own_node_link(const AppShared& shared) {
    return kept_by(shared.chain_link.get(), ChainKeeper::ThisComputer);
}

}  // namespace

std::string_view fee_priority_name(std::uint8_t priority) {
    switch (priority) {
        case 0:
            return "Normal fee (cheapest)";
        case 1:
            return "Faster (5x fee)";
        case 2:
            return "Fast (25x fee)";
        // Takes 3 and every higher value, so an out-of-range priority still gets a name.
        default:
            return "Fastest (1000x fee)";
    }
}

// Any one of the three reasons is enough. send_readiness_text explains them and repeats the first
// two tests, so a change to those here belongs there too.
bool send_not_ready(const AppShared& shared) {
    return shared.catching_up_text.has_value() || shared.blocks_behind > kMostBlocksBehind ||
           shared.not_synced;
}

std::string send_readiness_text(const AppShared& shared, std::uint64_t now_unix) {
    const bool running = kept_by(shared.chain_link.get(), ChainKeeper::RunningProgram);
    const std::string_view who = running ? kRunningProgram : "this computer";
    // When sending is not ready, getting here means `not_synced` is the only reason. A block count
    // would explain nothing then, so the age of the newest block is shown instead.
    if (!shared.catching_up_text && shared.blocks_behind <= kMostBlocksBehind) {
        // A tip dated ahead of this computer's clock counts as age 0; the unsigned subtraction
        // would otherwise wrap to a huge age.
        const std::string age =
            format_age(now_unix > shared.tip_time ? now_unix - shared.tip_time : 0);
        if (running && shared.behind_unknown)
            return fmt::format(
                "You can send once {} has caught up with the network. Its newest block is {} "
                "old. That program is an older version of Vorlen, which does not say how far "
                "behind it is: update it, and this app can tell.",
                who, age);
        if (running && shared.running_program_public)
            return fmt::format(
                "You can send once {} has caught up with the network. Its newest block is {} old, "
                "and it does not say whether it has reached another node.",
                who, age);
        return fmt::format(
            "You can send once {} has reached another node and caught up with the network. Its "
            "newest block is {} old.",
            who, age);
    }
    // At height 500 and 120 behind this reads "block 500 of 620".
    return fmt::format("You can send once {} has caught up with the network (block {} of {}).", who,
                       shared.chain_height,
                       saturating_add(shared.chain_height, shared.blocks_behind));
}

std::string available_to_send_text(std::uint64_t unlocked) {
    return fmt::format("Available to send: {} VRL", format_amount(unlocked));
}

// Divides rounding down, and switches units at two hours and two days, so "1 hours" or "1 days"
// cannot appear: 7199 gives "119 min", 7200 "2 hours", 172799 "47 hours" and 172800 "2 days". Less
// than a minute gives "0 min".
std::string format_age(std::uint64_t seconds) {
    if (seconds < 7200) return fmt::format("{} min", seconds / 60);
    if (seconds < 172800) return fmt::format("{} hours", seconds / 3600);
    return fmt::format("{} days", seconds / 86400);
}

Error invalid_address_error(const Error& parse_error) {
    (void)parse_error;
    return Error("This is not a valid Vorlen address.");
}

Error amount_not_a_number_error(const Error& parse_error) {
    (void)parse_error;
    return Error("Type the amount as a number, e.g. 1.5");
}

// Checks the address, then the amount, then that a wallet view exists, and reports only the first
// failure. The amount is not compared with the balance here. The trimmed address is copied into
// the result, because `to_text` only points into the caller's text.
std::variant<send_job::Failed, PaymentToPrepare> review_checks(std::string_view address_text,
                                                               std::string_view amount_text,
                                                               const AppShared& shared) {
    const std::string_view to_text = trim_white_space(address_text);
    auto address = parse_address(to_text);
    if (!address) return send_job::Failed{invalid_address_error(address.error()).full_text()};
    auto amount = parse_amount(trim_white_space(amount_text));
    if (!amount) return send_job::Failed{amount_not_a_number_error(amount.error()).full_text()};
    if (!shared.wallet_view) return send_job::Failed{"The wallet is still loading the chain."};
    return PaymentToPrepare{std::string(to_text), std::move(*address), *amount};
}

std::array<std::string, 4> review_lines(std::uint64_t amount, std::uint64_t fee,
                                        std::string_view to_text) {
    return {fmt::format("Send:  {} VRL", format_amount(amount)),
            fmt::format("Fee:   {} VRL", format_amount(fee)),
            fmt::format("Total: {} VRL", format_amount(saturating_add(amount, fee))),
            fmt::format("To:    {}", to_text)};
}

// Gives at most one note, the first that applies; none means there is nothing special to say about
// the route. The public interface comes first because it concerns a payment another program sends,
// for which the Tor state of this window does not matter.
std::optional<std::string> review_route_note(const AppShared& shared) {
    const bool own = own_node_link(shared);
    if (!own && shared.running_program_public)
        return std::string(
            "The Vorlen program already running on this computer has its wallet interface open "
            "to everyone, so it takes this payment as anyone's: it leaves directly, hidden by "
            "Dandelion++ only, not through Tor.");
    if (shared.tor_failed)
        return fmt::format(
            "Tor did not start, so this payment {} on this computer. The top of this tab then "
            "offers Tor bridges, or sending it without Tor.",
            shared.i2p_proxy_set ? "may wait" : "will wait");
    // Any proxy rules this note out, since the payment would then not leave directly. The peer
    // count only decides whether the sentence about waiting is added.
    if (shared.no_tor && !shared.proxy_set && !shared.i2p_proxy_set && own)
        return fmt::format(
            "This payment leaves directly, without Tor (see the Tor section below).{}",
            shared.outbound_peer_count != 0
                ? ""
                : " This computer has not connected to another node yet, so it waits here until "
                  "it has.");
    if (own && long_wait(shared.tor_route_wait) && !shared.own_route_setting)
        return fmt::format(
            "{}: it will wait on this computer. The top of this tab then says more, and offers "
            "sending it without Tor.",
            tor_on_this_computer(shared)
                ? "No node has been reached through the Tor on this computer"
                : "No node has been found yet to pass this payment on through Tor");
    return std::nullopt;
}

// A payment that is actually stuck goes before the general news that Tor did not start, as it can
// also say how long it has waited. The second panel has no such payment behind it, hence its zero.
std::optional<WaitingPanel> waiting_panel_choice(const AppShared& shared) {
    if (const std::optional<PaymentNotSent> stuck = payment_not_sent_yet(shared)) {
        const WaitingCase waiting = stuck->which == PaymentNotSent::Case::WaitsForRoute
                                        ? WaitingCase::WaitingForTor
                                        : WaitingCase::WaitingWithoutTor;
        return WaitingPanel{waiting, stuck->waited};
    }
    if (shared.tor_failed) return WaitingPanel{WaitingCase::TorNotStarted, Seconds{0}};
    return std::nullopt;
}

// Gives a clause, not a sentence: submitted_outcome puts it after "until" and adds the full stop,
// so it starts in lower case and ends without one. An unsent list that cannot be saved is named
// first, whatever `state` is.
std::string waiting_until_text(const AppShared& shared, OwnPaymentState state) {
    if (shared.unsent_list_path)
        return fmt::format(
            "its list of unsent payments, {}, can be saved: close any program that keeps that "
            "file open, such as a backup tool or a virus scanner",
            shared.unsent_list_path->string());
    if (state == OwnPaymentState::WaitsToLeaveDirectly) {
        if (shared.outbound_peer_count != 0)
            return "its next try, within a minute, through a node this computer connected to; it "
                   "leaves directly, without Tor";
        return "this computer has connected to another node; it then leaves directly, without "
               "Tor";
    }
    const std::string_view route = tor_route_word(
        shared.i2p_proxy_set, shared.tor_in_use.has_value(), shared.proxy_set, shared.tor_failed);
    const std::optional<WaitingPanel> panel = waiting_panel_choice(shared);
    // Points to the top of the tab only when the panel there really is the one about waiting for
    // Tor; otherwise the status line is named.
    if (panel && panel->waiting == WaitingCase::WaitingForTor)
        return fmt::format("it can leave through {} (the top of this tab says why it has not yet)",
                           route);
    return fmt::format("it can leave through {} (the status line shows how that is doing)", route);
}

// Asks this computer's node first, whether the payment waits or was given up, and only then judges
// by the wallet views that note_wallet_view searched. What none of these tests catches is reported
// as sent.
SendOutcome submitted_outcome(const AppShared& shared, const send_job::Submitted& job) {
    const std::string amount = format_amount(job.amount);
    const OwnPaymentState state = own_payment_state(shared, job.txid_hex);
    if (state != OwnPaymentState::NotWaiting)
        return {Tone::Amber,
                fmt::format("The payment of {} VRL is made, but it waits on this computer until "
                            "{}. If it has not left within a day and a half, it is not sent, and "
                            "its coins can be spent again. Transaction {}",
                            amount, waiting_until_text(shared, state), job.txid_hex)};
    if (own_payment_given_up(shared, job.txid_hex))
        return {Tone::Red,
                fmt::format("The payment of {} VRL was not sent. It did not leave within a day "
                            "and a half, and a payment that old is not sent any more. Nothing "
                            "left this computer. Its coins can be spent again: make the payment "
                            "again. Transaction {}",
                            amount, job.txid_hex)};
    // Bad news needs two searched views and a chain that is not catching up. After one view that
    // finds the spend nowhere, the text stays green. A job without a key image is never judged, as
    // its views are not counted.
    const bool judged = job.key_image && job.views_seen >= 2 && !shared.catching_up_text;
    if (judged && job.spend == SpendSeen::ByAnother)
        return {Tone::Red,
                fmt::format("The payment of {} VRL was not sent: another payment spent its coins "
                            "first, perhaps from another copy of this wallet. Transaction {}",
                            amount, job.txid_hex)};
    if (judged && job.spend == SpendSeen::Nowhere) {
        // A spend seen nowhere is no failure while the node still keeps the payment; it then falls
        // through to the green text.
        if (!own_payment_kept(shared, job.txid_hex))
            return {Tone::Red,
                    fmt::format("The payment of {} VRL is no longer kept by this computer's node, "
                                "and no block holds it. Its coins may be free again: check the "
                                "history before making it again. Transaction {}",
                                amount, job.txid_hex)};
    }
    // Reached for a spend by this payment or one still in the pool, and also while it is too early
    // to judge.
    return {Tone::Green,
            fmt::format("Sent {} VRL. It is confirmed by the next block, in about 30 seconds. "
                        "Transaction {}",
                        amount, job.txid_hex)};
}

std::string details_not_saved_text(std::string_view error) {
    return fmt::format(
        "The payment's details could not be saved ({}). This window keeps them and saves them "
        "with the next change that can be saved; if the wallet is closed before that, they are "
        "lost.",
        error);
}

}  // namespace vorlen::app
