#include "app/core/tor_and_interface.hpp"

#include <fmt/format.h>

#include "app/core/tor_choices.hpp"
#include "net/proxy.hpp"
#include "node/unsent_list.hpp"
#include "wallet_interface/server.hpp"

namespace vorlen::app {

namespace {

std::optional<TorKind> tor_step(Network network) {
    if (!tor_step_wanted(network, configured_proxy().has_value(), no_tor_flag()))
        return std::nullopt;
    const std::optional<TorStartResult> started = start_tor_once(network);
    if (started) {
        set_tor_socks_address(started->address);
        return started->kind;
    }
    if (tor_start_error()) set_tor_failed_to_start();
    return std::nullopt;
}

}  // namespace

bool tor_step_wanted(Network network, bool proxy_configured, bool no_tor) {
    return network != Network::Regtest && !proxy_configured && !no_tor;
}

std::optional<TorKind> start_tor_and_wallet_interface(const std::shared_ptr<Node>& node,
                                                      const SocketAddress& address,
                                                      Network network,
                                                      Guarded<AppShared>& shared,
                                                      const PrintLine& print) {
    const std::optional<TorKind> tor_in_use = tor_step(network);
    {
        auto state = shared.lock();
        if (tor_in_use)
            state->tor_in_use = std::string(tor_kind_label(*tor_in_use));
        else
            state->tor_in_use.reset();
    }
    resume_unsent_transactions(*node);
    if (auto opened = wi::start_wallet_interface(node, address); !opened) {
        std::string why = opened.error().full_text();
        print(fmt::format("the wallet interface for this computer did not open: {}\n", why));
        // On screen too: no second copy of the wallet can use this one.
        shared.lock()->wallet_interface_error = std::move(why);
    }
    return tor_in_use;
}

std::string chain_check_text(std::uint64_t block, std::uint64_t blocks) {
    return fmt::format(
        "Checking the chain once: block {} of {}. An older Vorlen version kept it, so this "
        "version checks every block once. This can take a few minutes; please leave the wallet "
        "open.",
        block, blocks);
}

void chain_check_progress(Guarded<AppShared>& shared, const RepaintRequest& repaint,
                          std::uint64_t block, std::uint64_t blocks) {
    std::string text = chain_check_text(block, blocks);
    shared.lock()->status_text = std::move(text);
    repaint.request();
}

}  // namespace vorlen::app
