#include "app/core/tor_and_interface.hpp"

#include <fmt/format.h>

#include "node/unsent_list.hpp"
#include "wallet_interface/server.hpp"

namespace vorlen::app {

std::optional<std::string> start_tor_and_wallet_interface(const std::shared_ptr<Node>& node,
                                                          const SocketAddress& address,
                                                          Guarded<AppShared>& shared,
                                                          const PrintLine& print) {
    const std::optional<std::string> tor_in_use;
    shared.lock()->tor_in_use = tor_in_use;
    resume_unsent_transactions(*node);
    if (auto opened = wi::start_wallet_interface(node, address); !opened) {
        print(fmt::format("the wallet interface for this computer did not open: {}\n",
                          opened.error().full_text()));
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
