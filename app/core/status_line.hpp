// The status line of the wallet window's title row and its hover text, from the shared record and
// what the caller reads of the process: the Tor status, a failed Tor start's text and the time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_shared.hpp"
#include "tor/tor.hpp"
#include "util/network.hpp"

namespace vorlen::app {

// An own payment counts as stuck: it waits for Tor or I2P (`own_payment_wait`), or for a direct
// route after the user chose to send without Tor (`own_payment_route_wait`).
struct PaymentNotSent {
    enum class Case : std::uint8_t { WaitsForRoute, WaitsWithoutTor };
    Case which = Case::WaitsForRoute;
    Seconds waited{0};
    std::int64_t minutes = 0;  // whole minutes of `waited`
};

// A wait is long from 180 s on.
bool long_wait(const std::optional<Seconds>& wait);

std::optional<PaymentNotSent> payment_not_sent_yet(const AppShared& shared);

// "Connecting...", a follower's line, or the stuck payment, Tor, block, peers, sync, route and
// clock parts joined by " - ". The sync part is "up to date" unless a peer announces a longer
// chain. `now_unix` is the Unix time in seconds.
std::string status_line_text(const AppShared& shared, bool can_send, Network network,
                             const std::optional<TorStatus>& tor, std::uint64_t now_unix);

// The Tor part of the route text; it begins with " - ".
std::string tor_route_status_text(const AppShared& shared, const std::optional<TorStatus>& tor);

// The status line's hover text: the line, then why Tor did not start, why no route was found and
// why this computer's wallet interface did not open.
std::string tor_route_explanation(const AppShared& shared, std::string_view status_text,
                                  bool can_send, const std::optional<std::string>& tor_error);

}  // namespace vorlen::app
