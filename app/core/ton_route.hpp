// How the TON side of the window reaches the TON API: the route (the "--proxy" address or the
// process's Tor), the JSON-RPC client over it, and what tests put in place of the clocks and the
// list of messages in flight. Shared by the TON wallet worker, its payment jobs and the swap
// workers.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/core/app_shared.hpp"
#include "ledger/keys.hpp"
#include "net/socket.hpp"
#include "ton/api.hpp"
#include "ton/clock.hpp"
#include "ton/keys.hpp"
#include "ton/sent_messages.hpp"
#include "tor/tor.hpp"
#include "util/error.hpp"
#include "util/network.hpp"

namespace vorlen::app {

struct TonSeams {
    // This computer's calendar clock, as the payments' clock check and the in-flight list read it.
    ton::UnixClock clock = ton::system_clock_seconds;
    // None: the list kept beside the wallet file (ton_sent_list).
    ton::SentMessages* sent = nullptr;
    // Spaces the API requests.
    std::shared_ptr<ton::ApiClock> api_clock = ton::real_api_clock();
    // The REST API's base URL, used only by the swap workers; none for the public one.
    std::optional<std::string> rest_base_url;

};

// The opened wallet's TON keys, worked out at most once (a derivation costs about 300,000
// HMAC-SHA512 runs): by the first of the TON wallet worker and the swap workers that asks, on its
// own thread, while the others that ask meanwhile wait for it; then shared by all of them.
class SharedTonKeys {
  public:
    SharedTonKeys(std::shared_ptr<const OpenedWallet> wallet, bool testnet)
        : wallet_(std::move(wallet)), testnet_(testnet) {}
    SharedTonKeys(const SharedTonKeys&) = delete;
    SharedTonKeys& operator=(const SharedTonKeys&) = delete;

    // None for a wallet without recovery words. Slow the first time: never call it holding a
    // lock, nor on the window's thread.
    std::shared_ptr<const ton::TonKeys> get();

  private:
    std::shared_ptr<const OpenedWallet> wallet_;
    bool testnet_;
    std::once_flag once_;
    std::shared_ptr<const ton::TonKeys> keys_;
};

// The keys of `shared` when a session handed them over, else worked out here for `wallet`.
std::shared_ptr<const ton::TonKeys> ton_keys_of(const std::shared_ptr<SharedTonKeys>& shared,
                                                const std::shared_ptr<const OpenedWallet>& wallet,
                                                Network network);

// The wallet's TON messages in flight: the seams' list when a test gives one, else the one kept
// beside `wallet_file`, read with `seams.clock`.
Result<std::shared_ptr<ton::SentMessages>> ton_sent_list(const TonSeams& seams,
                                                         const std::filesystem::path& wallet_file,
                                                         const WalletKeys& keys);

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
