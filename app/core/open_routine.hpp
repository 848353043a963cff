// The background thread that brings an opened wallet to life: the chain, the node or the program
// already running on this computer, Tor and the wallet interface.
#pragma once

#include <memory>
#include <stop_token>

#include "app/core/app_shared.hpp"
#include "app/core/repaint_request.hpp"
#include "util/network.hpp"

namespace vorlen::app {

// What start_opening hands the thread.
struct OpenInput {
    Network network = Network::Main;
    std::shared_ptr<const OpenedWallet> wallet;
    SharedState shared;
    RepaintRequest repaint;
};

// The thread body started as "open"; it ends what it started once `stop` is requested.
void open_thread_main(const OpenInput& input, std::stop_token stop);

// Returns only when opening fails or stop is requested.
void open_wallet_and_node(const OpenInput& input, std::stop_token stop);

}  // namespace vorlen::app
