/*
 * Builds the wallet window's status line and its hover text from a record the caller hands in;
 * nothing is kept between calls. status_line_text first settles two cases that have a short line
 * of their own, no known height and a node run by another program, and otherwise joins warnings,
 * block, peers, sync, route and clock. route_part picks one description of how payments leave and
 * passes the Tor case with no route peer on to tor_route_status_text. tor_route_explanation then
 * extends a finished line with the reasons behind it. The AppShared reference is read without
 * locking here, so the caller has to keep it steady during the call.
 */
#include "app/core/status_line.hpp"

#include <fmt/format.h>

#include "app/core/tor_start.hpp"
#include "app/core/wait_texts.hpp"

namespace vorlen::app {
namespace {

// Rounds down: 239 seconds are 3 minutes, and anything under a minute is 0.
std::int64_t whole_minutes(Seconds waited) {
    return std::chrono::duration_cast<std::chrono::minutes>(waited).count();
}

// With no peers nothing can be said about the chain's newest block, so that case comes before the
// comparison with peers_ahead, which would otherwise read 0 as "up to date".
std::string sync_part(const AppShared& shared, std::uint64_t now_unix) {
    std::string sync;
    if (shared.peer_count == 0) {
        sync = "looking for other nodes";
    } else if (shared.peers_ahead == 0) {
        // However old the newest block is: no peer knows a newer one.
        sync = "up to date";
    } else {
        // The tip may come from another program and lie ahead of this computer's clock.
        const std::uint64_t age = now_unix > shared.tip_time ? now_unix - shared.tip_time : 0;
        // Whole minutes, rounded down: a tip 150 seconds old shows as 2 min ago. A tip time ahead
        // of the clock shows as 0, since the unsigned subtraction would wrap to a huge age.
        sync = fmt::format("catching up, last block {} min ago", age / 60);
    }
    // Goes behind whichever of the three texts was chosen, as the balance may come from elsewhere
    // in each of them.
    if (shared.catching_up_text)
        sync = fmt::format("{}, balance from a public node meanwhile", sync);
    return sync;
}

// The first case that holds wins, so the order matters: a set proxy hides the states of the
// built-in Tor, and a Tor in use hides the starting and failed flags. Each non-empty result begins
// with " - " because status_line_text appends it without a separator.
std::string route_part(const AppShared& shared, bool can_send, Network network,
                       const std::optional<TorStatus>& tor) {
    if (shared.proxy_set) {
        // Any SOCKS5 proxy may stand behind "--proxy": it is Tor only when it is this program's.
        if (shared.proxy_shown)
            return fmt::format(" - through the proxy {}{}", *shared.proxy_shown,
                               shared.i2p_proxy_set ? " and I2P" : "");
        return shared.i2p_proxy_set ? " - through Tor and I2P" : " - through Tor";
    }
    if (shared.i2p_proxy_set) return " - with I2P";
    if (shared.tor_in_use) {
        // Route peers prove that payments have a way out, so their count is shown; at 0 the longer
        // text says how far Tor has come.
        if (shared.route_peer_count != 0)
            return fmt::format(" - payments leave through Tor ({})", shared.route_peer_count);
        return tor_route_status_text(shared, tor);
    }
    if (shared.tor_starting) return " - connecting to Tor";
    // Empty because status_line_text already puts "TOR DID NOT START" at the front of the line.
    if (shared.tor_failed) return "";
    // No Tor is started for the private test chain, whose nodes are all the user's own.
    if (can_send && network == Network::Regtest)
        return " - payments leave directly (private test chain)";
    if (can_send && shared.no_tor) return " - payments leave directly, without Tor";
    return "";
}

// An empty warning means there is nothing to report; a value of false is still a warning, that the
// clock is behind.
std::string clock_part(const std::optional<bool>& warning) {
    if (!warning) return "";
    return fmt::format(
        " - CLOCK WRONG: this computer's time seems {} the network; turn on \"Automatic Date & "
        "Time\" (NTP)",
        *warning ? "ahead of" : "behind");
}

}  // namespace

// No wait at all counts as not long, so callers can pass an empty value straight in.
bool long_wait(const std::optional<Seconds>& wait) { return wait && *wait >= Seconds{180}; }

// The wait for a Tor or I2P route is tested first and wins when both waits are present. It is
// reported at once when Tor failed to start, so 20 seconds of waiting then gives 0 minutes;
// otherwise the payment's own wait must be long, or the route wait must be long while
// own_route_setting is off.
std::optional<PaymentNotSent> payment_not_sent_yet(const AppShared& shared) {
    const auto& own = shared.own_payment_wait;
    if (own && (long_wait(own) || shared.tor_failed ||
                (long_wait(shared.tor_route_wait) && !shared.own_route_setting)))
        return PaymentNotSent{PaymentNotSent::Case::WaitsForRoute, *own, whole_minutes(*own)};
    const auto& direct = shared.own_payment_route_wait;
    if (long_wait(direct))
        return PaymentNotSent{PaymentNotSent::Case::WaitsWithoutTor, *direct,
                              whole_minutes(*direct)};
    return std::nullopt;
}

std::string status_line_text(const AppShared& shared, bool can_send, Network network,
                             const std::optional<TorStatus>& tor, std::uint64_t now_unix) {
    if (!shared.wallet_height) return "Connecting...";
    const std::uint64_t height = *shared.wallet_height;
    // The other program's node does the network work here, so this line leaves out peers, sync,
    // clock and the warnings put in front below.
    if (kept_by(shared.chain_link.get(), ChainKeeper::RunningProgram)) {
        if (can_send && shared.running_program_public)
            return fmt::format(
                "Block {} - using the node already running on this computer - payments leave "
                "directly, without Tor",
                height);
        return fmt::format("Block {} - using the node already running on this computer", height);
    }
    // Warnings lead so that they are read first. With a payment waiting 200 seconds, block 500, 3
    // peers and none ahead, the line starts "PAYMENT NOT SENT YET (3 min) - Block 500 - 3 peers -
    // up to date".
    std::string line;
    if (auto stuck = payment_not_sent_yet(shared))
        line += fmt::format("PAYMENT NOT SENT YET ({} min) - ", stuck->minutes);
    if (shared.tor_failed) line += "TOR DID NOT START - ";
    line += fmt::format("Block {} - {} peers - {}{}{}", height, shared.peer_count,
                        sync_part(shared, now_unix), route_part(shared, can_send, network, tor),
                        clock_part(shared.clock_warning));
    return line;
}

// A missing route is only mentioned when there are outbound peers; without them the text just says
// that Tor is connected or in use. After a long wait the wording changes from looking to not
// found, unless own_route_setting is on, which keeps it at looking.
std::string tor_route_status_text(const AppShared& shared, const std::optional<TorStatus>& tor) {
    const bool route_wait = long_wait(shared.tor_route_wait);
    const bool outbound = shared.outbound_peer_count != 0;
    if (shared.tor_ready && shared.tor_in_use == tor_kind_label(TorKind::LocalTor)) {
        if (route_wait) {
            if (!outbound) return " - payments go through the Tor on this computer";
            if (shared.own_route_setting)
                return " - looking for a node to reach through the Tor on this computer";
            return " - no node reached through the Tor on this computer";
        }
        if (outbound) return " - looking for a node to reach through the Tor on this computer";
        return " - payments go through the Tor on this computer";
    }
    if (shared.tor_ready) {
        // Tor can be ready while the caller has no status to pass, so a plain name stands in.
        const std::string name = tor ? tor_label(*tor) : std::string("Tor");
        if (route_wait) {
            if (!outbound) return fmt::format(" - {} connected", name);
            if (shared.own_route_setting)
                return fmt::format(" - {} connected, looking for a node to pass payments on "
                                   "through it",
                                   name);
            return fmt::format(" - {} connected, but no node found yet to pass payments on "
                               "through it",
                               name);
        }
        if (outbound)
            return fmt::format(" - {} connected, looking for a node to pass payments on through it",
                               name);
        return fmt::format(" - {} connected", name);
    }
    // Not "stuck": a Tor that ended is being started again.
    if (tor && tor->stopped) return fmt::format(" - Tor stopped: {}; starting it again", *tor->stopped);
    if (!tor) return " - connecting to Tor";
    // A blockage replaces the plain progress text but keeps the percentage, so the reader sees
    // where the start is held up.
    if (tor->blockage)
        return fmt::format(" - {} stuck at {}%: {}", tor_label(*tor), tor->percent, *tor->blockage);
    return fmt::format(" - connecting to {} ({}%)", tor_label(*tor), tor->percent);
}

// Each reason is a paragraph of its own below the status text, added only when it applies; with
// none, the hover text equals the line. The Tor error needs both the failed flag and a text, so a
// leftover text alone adds nothing.
std::string tor_route_explanation(const AppShared& shared, std::string_view status_text,
                                  bool can_send, const std::optional<std::string>& tor_error) {
    std::string text(status_text);
    if (shared.tor_failed && tor_error)
        text += fmt::format("\n\nTor did not start: {}", *tor_error);
    // Same test as for the "not found" wording above, so the explanation appears together with it.
    if (long_wait(shared.tor_route_wait) && !shared.own_route_setting) {
        text += fmt::format("\n\n{}", route_explanation(shared));
        if (can_send) text += " A payment that waits can be sent without Tor from the Send tab.";
    }
    if (shared.wallet_interface_error)
        text += fmt::format(
            "\n\nThe wallet interface for this computer did not open, so a second copy of this "
            "wallet cannot use this one: {}. Close the program that holds its port, then restart "
            "this wallet.",
            *shared.wallet_interface_error);
    return text;
}

}  // namespace vorlen::app
