// How the TON side of the window reaches the TON API: the route (the "--proxy" address or the
// process's Tor), the JSON-RPC client over it, and what tests put in place of the clocks and the
// list of messages in flight. Shared by the TON wallet worker, its payment jobs and the swap
// workers.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "net/socket.hpp"
#include "ton/api.hpp"
#include "ton/clock.hpp"
#include "ton/sent_messages.hpp"
#include "tor/tor.hpp"
#include "util/network.hpp"

namespace vorlen::app {

struct TonSeams {
    // This computer's calendar clock, as the payments' clock check and the in-flight list read it.
    ton::UnixClock clock = ton::system_clock_seconds;
    // None: the process's list, ton::sent_messages().
    ton::SentMessages* sent = nullptr;
    // Spaces the API requests.
    std::shared_ptr<ton::ApiClock> api_clock = ton::real_api_clock();
    // The REST API's base URL, used only by the swap workers; none for the public one.
    std::optional<std::string> rest_base_url;

    ton::SentMessages& sent_list() const { return sent != nullptr ? *sent : ton::sent_messages(); }
};

// The "--proxy" address when one is set; else the SOCKS address of the process's Tor, started
// here for `network` when nobody has started it yet; else none. Never call it holding a lock.
std::optional<SocketAddress> ton_route(Network network, std::stop_token stop);

// The JSON-RPC client through `proxy`: over the one URL of "--ton-api" / "VORLEN_TON_API" when
// given, else over the public API of the test (`testnet`) or main network.
std::shared_ptr<ton::TonRpcClient> ton_rpc_client(const SocketAddress& proxy, bool testnet,
                                                  const TonSeams& seams);

// "Connecting to Tor (45%)..." or "Tor is stuck at 10%: no route" while the built-in Tor starts;
// none before its start (or with a Tor of this computer) and once it is ready.
std::optional<std::string> tor_progress_text_of(const std::optional<TorStatus>& status);
std::optional<std::string> tor_progress_text();

}  // namespace vorlen::app
