/*
 * Brings up what follows the node's start: Tor on its own thread, the unsent payments, and the
 * local wallet interface. The start routine first decides whether Tor is wanted and records that
 * in the shared state, then launches the thread and carries on without waiting for it. The thread
 * reports twice, to the locked AppShared for the screen and to two atomics that TorStep reads
 * without a lock.
 */
#include "app/core/tor_and_interface.hpp"

#include <fmt/format.h>

#include <atomic>

#include "app/core/tor_choices.hpp"
#include "net/proxy.hpp"
#include "node/unsent_list.hpp"
#include "util/thread.hpp"
#include "wallet_interface/server.hpp"

namespace vorlen::app {

// `kind` is stored before `finished`, so whoever sees `finished` true also sees the final kind.
struct TorStep::State {
    std::atomic<bool> finished{false};
    std::atomic<int> kind{-1};  // a TorKind, or -1 for none
};

TorStep::TorStep(std::shared_ptr<State> state, std::jthread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

// Destroying the thread member requests a stop and joins. The thread's body ignores the stop
// token, so this lasts until the Tor start has ended.
TorStep::~TorStep() = default;

std::optional<TorKind> TorStep::kind() const {
    // Loaded once, so the value tested is the value cast even if the thread stores in between.
    const int kind = state_->kind.load();
    if (kind < 0) return std::nullopt;
    return static_cast<TorKind>(kind);
}

bool TorStep::finished() const { return state_->finished.load(); }

namespace {

std::optional<TorKind> tor_step(Network network) {
    const std::optional<TorStartResult> started = start_tor_once(network);
    if (started) {
        set_tor_socks_address(started->address);
        return started->kind;
    }
    // With neither a result nor a recorded error, the failure flag is left alone.
    if (tor_start_error()) set_tor_failed_to_start();
    return std::nullopt;
}

}  // namespace

bool tor_step_wanted(Network network, bool proxy_configured, bool no_tor) {
    return network != Network::Regtest && !proxy_configured && !no_tor;
}

std::optional<std::string> proxy_shown(const std::optional<SocketAddress>& proxy,
                                       const std::optional<TorStartResult>& tor) {
    if (!proxy || (tor && tor->address == *proxy)) return std::nullopt;
    return proxy->to_string();
}

std::optional<std::string> proxy_shown() {
    return proxy_shown(configured_proxy(), tor_start_result());
}

std::unique_ptr<TorStep> start_tor_and_wallet_interface(const std::shared_ptr<Node>& node,
                                                        const SocketAddress& address,
                                                        Network network, SharedState shared,
                                                        const PrintLine& print) {
    auto step = std::make_shared<TorStep::State>();
    Network judged = network;
#ifdef VORLEN_TEST_HOOKS
    // Only the decision uses `judged`; the thread still starts Tor for the real network.
    if (network == Network::Regtest && tor_step_on_private_test_chain()) judged = Network::Test;
#endif
    const bool wanted = tor_step_wanted(judged, configured_proxy().has_value(), no_tor_flag());
    {
        // Written before the thread exists, so these starting values cannot overwrite its result,
        // and a label from an earlier start is cleared.
        auto state = shared->lock();
        state->tor_in_use.reset();
        state->tor_starting = wanted;
        state->proxy_shown = proxy_shown();
    }
    std::jthread thread;
    if (wanted) {
        // Before the unsent payments are queued again: none may leave while Tor starts.
        set_tor_wanted();
        // The thread holds its own shares of `step` and `shared`, so neither depends on this call
        // still running.
        thread = spawned_thread_or_exit("tor start", [step, shared, network](std::stop_token) {
            const std::optional<TorKind> kind = tor_step(network);
            // Before the record says so: a pass that begins after it sees the kind.
            step->kind.store(kind ? static_cast<int>(*kind) : -1);
            {
                auto state = shared->lock();
                if (kind) state->tor_in_use = std::string(tor_kind_label(*kind));
                state->tor_starting = false;
                state->tor_failed = tor_failed_to_start();
            }
            step->finished.store(true);
        });
    } else {
        // With no thread to report, the step counts as finished at once and its kind stays none.
        step->finished.store(true);
    }
    resume_unsent_transactions(*node);
    if (auto opened = wi::start_wallet_interface(node, address); !opened) {
        std::string why = opened.error().full_text();
        // Printed before `why` is moved away, and before the lock is taken, so slow output does
        // not hold up the window.
        print(fmt::format("the wallet interface for this computer did not open: {}\n", why));
        // On screen too: no second copy of the wallet can use this one.
        shared->lock()->wallet_interface_error = std::move(why);
    }
    return std::make_unique<TorStep>(std::move(step), std::move(thread));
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
    // The text is built before locking, so the lock covers just the assignment.
    std::string text = chain_check_text(block, blocks);
    shared.lock()->status_text = std::move(text);
    repaint.request();
}

}  // namespace vorlen::app
