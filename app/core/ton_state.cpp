/*
 * Creates the shared TON record and holds the ways it is changed. `with_ton_state` does the
 * locking, and the `ton_state_*` functions only edit the record they are given, so they can serve
 * as its `change`.
 */
#include "app/core/ton_state.hpp"

#include <fmt/format.h>

#include <utility>

namespace vorlen::app {

SharedTonState make_ton_state() {
    return std::make_shared<Guarded<TonState>>("ton state", LockRank::outside);
}

void with_ton_state(const SharedTonState& state, const RepaintRequest& repaint,
                    const std::function<void(TonState&)>& change) {
    {
        // The inner block ends the lock before the repaint is asked for. `change` runs under the
        // lock, so it must not call `with_ton_state` on the same record.
        auto held = state->lock();
        change(*held);
    }
    repaint.request();
}

std::string ton_route_text(const std::optional<std::string>& proxy) {
    return proxy ? fmt::format("the proxy {}", *proxy) : std::string("Tor");
}

void ton_state_no_words(TonState& state) {
    state.status_text.reset();
    state.error_text = "This wallet has no recovery words, so it has no TON wallet.";
}

void ton_state_tor_failed(TonState& state) {
    state.status_text.reset();
    state.error_text = "TON is reached only through Tor, and Tor could not start on this computer.";
}

void ton_state_reading(TonState& state, std::shared_ptr<ton::TonRpcClient> client,
                       std::shared_ptr<const ton::TonKeys> keys,
                       std::shared_ptr<ton::SentMessages> sent) {
    state.client = std::move(client);
    state.keys = std::move(keys);
    state.sent = std::move(sent);
    // The text names `state.proxy`, which must be set before this call; otherwise it says Tor.
    state.status_text =
        fmt::format("Reading the balances through {}...", ton_route_text(state.proxy));
}

}  // namespace vorlen::app
