// Why an own payment has not left this computer yet, in whole sentences: the hover texts of the
// header and the waiting-payment panel of the Send tab.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_shared.hpp"

namespace vorlen::app {

// "under a minute", "a minute" or "{} minutes", by whole minutes.
std::string wait_time_text(Seconds waited);

struct TorWaitExplanation {
    std::string text;
    // Tor itself holds the payment back: it did not start, or has not connected.
    bool tor_is_obstacle = false;
};

// Whether the Tor in use ended and is being started again: `tor_stopped` holds why it ended.
bool tor_restarting(const AppShared& shared);

// Why a payment that has waited `waited` for Tor or I2P still waits; `tor_error` is the recorded
// text of a failed Tor start, if any.
TorWaitExplanation tor_wait_explanation(const AppShared& shared, Seconds waited,
                                        const std::optional<std::string>& tor_error);

// Why a payment that has waited `waited` for a direct route still waits.
std::string no_tor_explanation(const AppShared& shared, Seconds waited);

// Why no node has been found to pass payments on through Tor; the long form when the Tor in use is
// the one on this computer.
std::string_view route_explanation(const AppShared& shared);

}  // namespace vorlen::app
