/*
 * Works out the text of the top panel from the shared state, without changing anything. The banner
 * functions ask payment_not_sent_yet first: a waiting payment outranks a plain Tor failure, and
 * its case decides which reasons are tried. The other functions turn plain flags into tabs and
 * title marks, or a copy's age into the note.
 */
#include "app/core/header.hpp"

#include <fmt/format.h>

#include "app/core/status_line.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/wait_texts.hpp"

namespace vorlen::app {
namespace {

constexpr std::string_view kUnsentListUnsaved =
    "A payment has not left this computer yet: its list of unsent payments cannot be saved.";

}  // namespace

std::string_view banner_route_word(const AppShared& shared) {
    if (!shared.i2p_proxy_set) return "Tor";
    if (shared.tor_in_use || shared.proxy_set) return "Tor or I2P";
    return "I2P";
}

// The checks run from the most specific reason to the most general, and the first that holds is
// the one shown. An unsaved list of unsent payments comes first in both waiting cases.
std::optional<std::string> banner_text(const AppShared& shared) {
    const std::optional<PaymentNotSent> stuck = payment_not_sent_yet(shared);
    if (stuck && stuck->which == PaymentNotSent::Case::WaitsForRoute) {
        if (shared.unsent_list_path) return std::string(kUnsentListUnsaved);
        if (shared.tor_failed)
            return "A payment has not left this computer: Tor did not start, so it waits here.";
        // A long wait is blamed on finding a node only when no route setting of the user's own is
        // in force; otherwise the text falls through to the minutes waited.
        if (long_wait(shared.tor_route_wait) && !shared.own_route_setting) {
            if (shared.tor_in_use == tor_kind_label(TorKind::LocalTor))
                return "A payment has not left this computer yet: no node has been reached "
                       "through the Tor on this computer.";
            return "A payment has not left this computer yet: no node has been found yet to pass "
                   "it on through Tor.";
        }
        // The waiting panel and the status line give the same reason.
        if (tor_restarting(shared))
            return fmt::format("A payment has not left this computer yet: Tor stopped ({}), and "
                               "this computer is starting it again.",
                               *shared.tor_stopped);
        return fmt::format("A payment has not left this computer yet: it has waited {} min for a "
                           "node to pass it on through {}.",
                           stuck->minutes, banner_route_word(shared));
    }
    if (stuck) {
        if (shared.unsent_list_path) return std::string(kUnsentListUnsaved);
        if (shared.outbound_peer_count > 0)
            return "A payment has not left this computer yet: it leaves at its next try, within a "
                   "minute, through a node this computer connected to.";
        return fmt::format("A payment has not left this computer yet: it has waited {} min for "
                           "this computer to connect to another node.",
                           stuck->minutes);
    }
    if (shared.tor_failed)
        return "Tor did not start, so a VRL payment made now would wait on this computer.";
    return std::nullopt;
}

// Call it only while banner_text gives a text: with no payment waiting, it takes the Tor failure
// for granted and does not look at tor_failed.
std::string banner_explanation(const AppShared& shared,
                               const std::optional<std::string>& tor_error) {
    if (const std::optional<PaymentNotSent> stuck = payment_not_sent_yet(shared)) {
        if (stuck->which == PaymentNotSent::Case::WaitsForRoute)
            return tor_wait_explanation(shared, stuck->waited, tor_error).text;
        return no_tor_explanation(shared, stuck->waited);
    }
    return fmt::format("Tor did not start: {}", tor_error.value_or("unknown error"));
}

// View-only is tested first, so such a wallet gets three tabs even when has_ton is true.
std::vector<Tab> tabs_for(bool view_only, bool has_ton) {
    if (view_only) return {Tab::Overview, Tab::Receive, Tab::Mining};
    if (has_ton)
        return {Tab::Overview, Tab::Send,   Tab::Receive, Tab::GramUsdt,
                Tab::Swap,     Tab::Mining, Tab::Backup};
    return {Tab::Overview, Tab::Send, Tab::Receive, Tab::Mining, Tab::Backup};
}

std::string_view title_mark_text(TitleMark mark) {
    return mark == TitleMark::TestNetwork ? " TEST NETWORK " : " VIEW-ONLY ";
}

std::vector<TitleMark> title_marks(Network network, bool view_only) {
    std::vector<TitleMark> marks;
    // Every network but the main one gets the mark, Regtest included.
    if (network != Network::Main) marks.push_back(TitleMark::TestNetwork);
    if (view_only) marks.push_back(TitleMark::ViewOnly);
    return marks;
}

std::optional<std::string_view> copied_shown(
    const std::optional<std::chrono::steady_clock::time_point>& copied_at,
    std::chrono::steady_clock::time_point now) {
    if (!copied_at) return std::nullopt;
    // The cast drops the fraction: 2.9 s counts as 2 and still shows the note, while 3.0 s hides
    // it.
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(now - *copied_at);
    if (passed > std::chrono::seconds{2}) return std::nullopt;
    return "Copied.";
}

}  // namespace vorlen::app
