/*
 * Words the reason why a payment is still waiting, from the state in AppShared and the time
 * waited. tor_wait_explanation is for payments that leave through Tor or I2P, no_tor_explanation
 * for those that leave without; both look first at the list of unsent payments, since nothing
 * leaves until it is saved. In the former, the order of the cases decides which reason is given
 * when several hold. The functions only read AppShared and take no lock, so the caller must keep
 * it from changing during the call.
 */
#include "app/core/wait_texts.hpp"

#include <fmt/format.h>

#include "app/core/tor_start.hpp"

namespace vorlen::app {
namespace {

// Compared with tor_route_wait, not with the time the payment has waited. The limit itself counts:
// 180 seconds is long, 179 is not.
constexpr Seconds kLongWait{180};

std::string unsent_list_text(const std::filesystem::path& path) {
    return fmt::format(
        "This computer cannot save its list of unsent payments ({}), and a payment leaves only "
        "once that list is saved. Close any program that keeps that file open, such as a backup "
        "tool or a virus scanner, and check that the disk has room. Once the list can be saved, "
        "this computer tries to send the payment again within a minute.",
        path.string());
}

// tor_in_use holds the label's text, so it must have been set from tor_kind_label for this to
// match. When it is unset, the comparison is false.
bool tor_on_this_computer(const AppShared& shared) {
    return shared.tor_in_use == tor_kind_label(TorKind::LocalTor);
}

}  // namespace

std::string wait_time_text(Seconds waited) {
    // The cast drops the seconds: 59 gives "under a minute", 119 still "a minute" and 120 "2
    // minutes".
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(waited).count();
    if (minutes <= 0) return "under a minute";
    if (minutes == 1) return "a minute";
    return fmt::format("{} minutes", minutes);
}

// True only with tor_stopped set, which is what lets tor_wait_explanation dereference it in its
// restarting case.
bool tor_restarting(const AppShared& shared) {
    return shared.tor_in_use && !shared.tor_ready && shared.tor_stopped;
}

std::string_view route_explanation(const AppShared& shared) {
    // The bridges saved in this wallet serve only the built-in Tor, so the advice here points to
    // the other Tor's own settings.
    if (tor_on_this_computer(shared))
        return "Payments go through Tor only to a node that this computer learned of through Tor "
               "and does not reach directly, and none has been reached through the Tor on this "
               "computer (Tor Browser or the tor service). Either no such node has been found yet, "
               "which is normal on a small network like today's test network; or that Tor is not "
               "connected: if Tor is blocked on this network, give it bridges, e.g. in Tor "
               "Browser's connection settings.";
    return "Payments go through Tor only to a node that this computer learned of through Tor and "
           "does not reach directly. None has been found yet, and the node looks again every few "
           "minutes. On a small network like today's test network, this is normal.";
}

// The first case that holds gives the text. The flag beside it is true in just two: Tor did not
// start, or it is in use, has not connected and is not being restarted.
TorWaitExplanation tor_wait_explanation(const AppShared& shared, Seconds waited,
                                        const std::optional<std::string>& tor_error) {
    // Returns at once, so the sentences about other nodes at the end are not added: they would not
    // explain a list that cannot be saved.
    if (shared.unsent_list_path) return {unsent_list_text(*shared.unsent_list_path), false};
    const std::string wait = wait_time_text(waited);
    TorWaitExplanation result;
    if (shared.tor_failed) {
        result = {fmt::format("Tor did not start ({}), and payments leave only through {}.",
                              tor_error.value_or("unknown error"),
                              shared.i2p_proxy_set ? "Tor or I2P" : "Tor"),
                  true};
    } else if (shared.tor_starting) {
        result = {"Payments leave only through Tor, and Tor is still starting: this computer "
                  "checks its settings, then connects to it.",
                  false};
    } else if (shared.tor_route_wait && *shared.tor_route_wait >= kLongWait &&
               !shared.own_route_setting) {
        // Tested before the restarting and not-connected cases, so a long route wait wins over
        // both. With own_route_setting on, this case is passed over and a later one gives the
        // text.
        result = {std::string(route_explanation(shared)), false};
    } else if (tor_restarting(shared)) {
        // Bridges would not help: Tor ended, it was not kept out.
        result = {fmt::format("Payments leave only through Tor, and Tor stopped ({}). This "
                              "computer is starting it again; the payment leaves once Tor is "
                              "connected.",
                              *shared.tor_stopped),
                  false};
    } else if (shared.tor_in_use && !shared.tor_ready) {
        // A Tor that stopped was dealt with just above, so this one has simply not connected yet.
        result = {fmt::format("Payments leave only through Tor, and Tor has not connected in {}: "
                              "it may be blocked on this network. The status line shows how far "
                              "it has come.",
                              wait),
                  true};
    } else if (shared.tor_in_use && shared.outbound_peer_count == 0) {
        // From here on, a Tor in use is also ready, and what is missing is a node to pass the
        // payment to.
        result = {"Payments go through Tor only once this computer has connected to another node "
                  "directly, and it has not yet.",
                  false};
    } else if (shared.tor_in_use && shared.own_route_setting) {
        result = {"No node has been reached through Tor yet: this computer is still connecting "
                  "to one to pass the payment on.",
                  false};
    } else if (shared.tor_in_use) {
        result = {"No node has been reached through Tor yet: this computer is still looking for "
                  "one to pass the payment on.",
                  false};
    } else {
        // No Tor is in use, failed or starting here, so the proxies alone name the route: both
        // give "Tor or I2P", only the I2P one "I2P", and anything else "Tor".
        const char* route = shared.proxy_set && shared.i2p_proxy_set ? "Tor or I2P"
                            : shared.i2p_proxy_set                   ? "I2P"
                                                                     : "Tor";
        result = {fmt::format("Payments leave only through {}, and for {} no node has been "
                              "reachable that way.",
                              route, wait),
                  false};
    }
    // Added to whichever case was chosen, hence the leading space. No nodes at all is tested
    // first, as the second sentence would be untrue then. With 3 nodes and none of them outbound
    // the second is added; with 1 outbound, neither.
    if (shared.peer_count == 0)
        result.text += " No other node is connected at all yet, so it cannot leave without Tor "
                       "either.";
    else if (shared.outbound_peer_count == 0)
        result.text += " Only other nodes have connected to this computer, not it to them, so it "
                       "cannot leave without Tor either.";
    return result;
}

std::string no_tor_explanation(const AppShared& shared, Seconds waited) {
    if (shared.unsent_list_path) return unsent_list_text(*shared.unsent_list_path);
    // Only outbound connections count; nodes that connected to this computer merely change the
    // wording of the text below.
    if (shared.outbound_peer_count != 0)
        return "Without Tor, a payment leaves only through a node this computer connected to "
               "itself. This computer is connected to one now, so the payment leaves at its next "
               "try, within a minute.";
    return fmt::format(
        "Without Tor, a payment leaves only through a node this computer connected to itself, and "
        "for {} there has been none. {} It leaves as soon as this computer connects to one: check "
        "the internet connection or the firewall, or connect to another computer in the Mining "
        "tab.",
        wait_time_text(waited),
        shared.peer_count == 0 ? "No other node is connected at all."
                               : "Only other nodes have connected to this computer, and those do "
                                 "not count, as any computer can.");
}

}  // namespace vorlen::app
