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
#include "net/socket.hpp"
#include "node/node.hpp"

namespace vorlen::app {

// Where the open routine's lines for standard error go; tests record them.
using PrintLine = std::function<void(std::string_view)>;

// Publishes the Tor in use (none yet), re-queues the unsent own payments and opens the wallet
// interface at `address`. When that fails, prints "the wallet interface for this computer did not
// open: {full text}\n" and goes on without one. Gives the Tor in use.
std::optional<std::string> start_tor_and_wallet_interface(const std::shared_ptr<Node>& node,
                                                          const SocketAddress& address,
                                                          Guarded<AppShared>& shared,
                                                          const PrintLine& print);

// "Checking the chain once: block {} of {}. …", shown while an older chain file is checked.
std::string chain_check_text(std::uint64_t block, std::uint64_t blocks);
// Sets `status_text` to chain_check_text under the lock, then asks for a repaint.
void chain_check_progress(Guarded<AppShared>& shared, const RepaintRequest& repaint,
                          std::uint64_t block, std::uint64_t blocks);

}  // namespace vorlen::app
