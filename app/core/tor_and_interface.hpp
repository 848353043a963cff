// The steps after the node has started: the Tor in use, the own payments left unsent by the last
// run, and this computer's wallet interface; and the progress text of a chain checked once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// The Tor step of one opened wallet, which runs beside the open routine: a Tor start may take
// as long as tor takes to answer its checks, and the wallet's balances, its unsent payments and
// its wallet interface never wait for that. Going, the step waits for its thread.
class TorStep {
  public:
    struct State;
    TorStep(std::shared_ptr<State> state, std::jthread thread);
    ~TorStep();
    TorStep(const TorStep&) = delete;
    TorStep& operator=(const TorStep&) = delete;

    // The Tor in use once the start has given one; none before, and for good without one.
    std::optional<TorKind> kind() const;
    // Whether the start has ended, with or without a Tor (at once when it was not wanted).
    bool finished() const;

  private:
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

// Starts the Tor step (when wanted) on a thread of its own: start_tor_once, then the address as
// the process's Tor proxy, or, when none came with a recorded error, the "Tor did not start" flag;
// then `tor_in_use`, `tor_starting` and `tor_failed` of `shared`. Until then own payments wait as
// they wait for Tor (set_tor_wanted). Without waiting for it, publishes how the status line names
// a "--proxy", re-queues the unsent own payments and opens the wallet interface at `address`.
// When that fails, prints "the wallet interface for this computer did not open: {full text}\n",
// keeps the text as `wallet_interface_error` and goes on without one. Called without any lock
// held.
std::unique_ptr<TorStep> start_tor_and_wallet_interface(const std::shared_ptr<Node>& node,
                                                        const SocketAddress& address,
                                                        Network network, SharedState shared,
                                                        const PrintLine& print);

// "--proxy"'s address as the status line names it: none without one, and none when it is the
// Tor this program started or found (the status line says "through Tor" then).
std::optional<std::string> proxy_shown(const std::optional<SocketAddress>& proxy,
                                       const std::optional<TorStartResult>& tor);
// The same for this process: configured_proxy() against tor_start_result(). The TON texts name
// their route by it too.
std::optional<std::string> proxy_shown();

// "Checking the chain once: block {} of {}. …", shown while an older chain file is checked.
std::string chain_check_text(std::uint64_t block, std::uint64_t blocks);
// Sets `status_text` to chain_check_text under the lock, then asks for a repaint.
void chain_check_progress(Guarded<AppShared>& shared, const RepaintRequest& repaint,
                          std::uint64_t block, std::uint64_t blocks);

}  // namespace vorlen::app
