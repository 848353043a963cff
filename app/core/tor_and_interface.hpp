// The steps after the node has started: the Tor in use, the own payments left unsent by the last
// run, and this computer's wallet interface; and the progress text of a chain checked once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_shared.hpp"
#include "app/core/repaint_request.hpp"
#include "app/core/tor_start.hpp"
#include "net/socket.hpp"
#include "node/node.hpp"
#include "util/network.hpp"

namespace vorlen::app {

// Where the open routine's lines for standard error go; tests record them.
using PrintLine = std::function<void(std::string_view)>;

// Whether the open routine starts Tor: not on the private test chain, not with "--proxy" and not
// when the user chose to send without Tor.
bool tor_step_wanted(Network network, bool proxy_configured, bool no_tor);

// The Tor step (when wanted): start_tor_once, then the address as the process's Tor proxy, or,
// when none came with a recorded error, the "Tor did not start" flag. Then publishes the Tor in
// use as `tor_in_use`, re-queues the unsent own payments and opens the wallet interface at
// `address`. When that fails, prints "the wallet interface for this computer did not open: {full
// text}\n", keeps the text as `wallet_interface_error` and goes on without one. Gives the Tor in
// use. Called without any lock held.
std::optional<TorKind> start_tor_and_wallet_interface(const std::shared_ptr<Node>& node,
                                                      const SocketAddress& address,
                                                      Network network,
                                                      Guarded<AppShared>& shared,
                                                      const PrintLine& print);

// "Checking the chain once: block {} of {}. …", shown while an older chain file is checked.
std::string chain_check_text(std::uint64_t block, std::uint64_t blocks);
// Sets `status_text` to chain_check_text under the lock, then asks for a repaint.
void chain_check_progress(Guarded<AppShared>& shared, const RepaintRequest& repaint,
                          std::uint64_t block, std::uint64_t blocks);

}  // namespace vorlen::app
