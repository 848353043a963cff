// Sending the payments that wait for Tor without it, once the user agreed in the dialog "Send
// without Tor?": the worker, the text it leaves, and the dialog's texts.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/app_shared.hpp"
#include "app/core/repaint_request.hpp"

namespace vorlen::app {

// Sends the waiting payments through the link, then writes `send_without_tor_result` and the
// node's waits under one lock and asks for a repaint; a link that does not send them changes
// nothing.
void send_without_tor_thread(ChainLink& link, const SharedState& shared,
                             const RepaintRequest& repaint);

SendWithoutTorResult without_tor_result_text(std::uint64_t sent, std::uint64_t outbound_peers,
                                             bool unsent_list_unsaved);

// The dialog's paragraph: what leaving without Tor shows, then the advice for this moment.
std::string without_tor_dialog_text(const AppShared& shared);
// "This sends the payments waiting now. Payments made later go through {route} again, …"
std::string without_tor_route_line(const AppShared& shared);

}  // namespace vorlen::app
