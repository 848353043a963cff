/*
 * Gives the TON code what it needs before its first request: the wallet's keys, a route, a client
 * over that route and the list of messages in flight. A failing step hands back a null pointer, an
 * empty optional or an error, and the caller decides what to show. The last two functions turn
 * Tor's start into a status line.
 */
#include "app/core/ton_route.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/options.hpp"
#include "app/core/tor_start.hpp"
#include "net/proxy.hpp"

namespace vorlen::app {

std::shared_ptr<const ton::TonKeys> SharedTonKeys::get() {
    // The flag is spent even when no keys come out, so a wallet without them gets null on later
    // calls too, with no second derivation. `call_once` also makes the write to `keys_` visible to
    // each later caller, which is why the read below needs no lock.
    std::call_once(once_, [this] {
        const auto* keys = std::get_if<WalletKeys>(wallet_.get());
        if (keys == nullptr) return;
        if (auto derived = ton::ton_keys_for(*keys, testnet_))
            keys_ = std::make_shared<const ton::TonKeys>(std::move(*derived));
    });
    return keys_;
}

std::shared_ptr<const ton::TonKeys> ton_keys_of(const std::shared_ptr<SharedTonKeys>& shared,
                                                const std::shared_ptr<const OpenedWallet>& wallet,
                                                Network network) {
    lock_order::check_none_held("working out the TON keys");
    if (shared) return shared->get();
    // The temporary dies here, but the returned pointer keeps the keys alive. Nothing is
    // remembered, so each call on this path derives again.
    return SharedTonKeys(wallet, network != Network::Main).get();
}

std::optional<SocketAddress> ton_route(Network network, std::stop_token stop) {
    if (auto proxy = configured_proxy()) return proxy;
    // Asked only before Tor is started: a configured proxy is returned even after a stop request.
    if (stop.stop_requested()) return std::nullopt;
    auto tor = start_tor_once(network);
    if (!tor) return std::nullopt;
    return tor->address;
}

std::shared_ptr<ton::TonRpcClient> ton_rpc_client(const SocketAddress& proxy, bool testnet,
                                                  const TonSeams& seams) {
    if (auto url = option_value("--ton-api", "VORLEN_TON_API")) {
        return ton::TonRpcClient::with_urls(proxy, std::vector<std::string>{*url}, seams.api_clock);
    }
    return ton::TonRpcClient::public_api(testnet, proxy, seams.api_clock);
}

Result<std::shared_ptr<ton::SentMessages>> ton_sent_list(const TonSeams& seams,
                                                         const std::filesystem::path& wallet_file,
                                                         const WalletKeys& keys) {
    if (seams.sent != nullptr) {
        // The test's own list, which outlives the threads it is handed to.
        return std::shared_ptr<ton::SentMessages>(seams.sent, [](ton::SentMessages*) {});
    }
    auto file = ton::sent_messages_file_for_wallet(wallet_file, keys);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::make_shared<ton::SentMessages>(seams.clock, std::move(*file));
}

std::optional<std::string> tor_progress_text_of(const std::optional<TorStatus>& status) {
    // The order decides the text: ready hides everything else, and a stopped Tor is reported
    // before a blockage or a percentage.
    if (!status || status->ready) return std::nullopt;
    if (status->stopped)
        return fmt::format("Tor stopped: {}; starting it again...", *status->stopped);
    if (status->blockage) {
        return fmt::format("{} is stuck at {}%: {}", tor_label(*status), status->percent,
                           *status->blockage);
    }
    return fmt::format("Connecting to {} ({}%)...", tor_label(*status), status->percent);
}

std::optional<std::string> tor_progress_text() { return tor_progress_text_of(tor_status()); }

}  // namespace vorlen::app
