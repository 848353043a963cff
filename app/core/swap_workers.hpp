// The swap workers: one thread ("swap") per unfinished swap of the opened wallet, started from the
// window and living in its ThreadSet, that calls the swap engine again and again and keeps a
// one-line status for the list of swaps; and the engine's view of the VRL side over AppShared.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/core/app_shared.hpp"
#include "app/core/repaint_request.hpp"
#include "app/core/swap_tab_state.hpp"
#include "app/core/ton_route.hpp"
#include "ledger/keys.hpp"
#include "swap/node_access.hpp"
#include "swap/swap_records.hpp"
#include "swap/swap_store.hpp"
#include "swap/ton_side.hpp"
#include "ton/clock.hpp"
#include "util/network.hpp"

namespace vorlen::app {

// The reloads of the swaps file are at least this far apart.
inline constexpr std::chrono::seconds kSwapReloadInterval{2};

// The VRL side as the swap engine sees it from the window: the wallet's view of the chain, the
// own node or the program already running on this computer, and whether this computer is still
// catching up. AppShared is locked only inside each call, never across a read or a submission.
class AppNodeAccess final : public swap::NodeAccess {
  public:
    explicit AppNodeAccess(SharedState shared) : shared_(std::move(shared)) {}

    // "the chain is still loading" until the open routine published a view of its own chain.
    Result<ChainViewPtr> chain() override;
    // Through the chain link, as the owner's transaction whatever the keeper's route. Refused
    // with "the node is not running", or while catching up.
    Result<void> submit_transaction(const Transaction& tx) override;
    std::optional<std::string> catching_up_reason(const ChainView& view) override;

  private:
    SharedState shared_;
};

// Replaces the text under its lock, then asks for a repaint.
void set_swap_status(const SwapStatus& status, const RepaintRequest& repaint, std::string text);
std::string swap_status_copy(const SwapStatus& status);

// Waits so long; false once the worker is to stop.
using SwapPause = std::function<bool(std::chrono::seconds)>;

// What one worker is started with; it reaches nothing else of the window.
struct SwapWorkerInput {
    Network network = Network::Main;
    std::shared_ptr<const OpenedWallet> wallet;
    std::filesystem::path wallet_file;
    std::string id;
    SharedState shared;
    RepaintRequest repaint;
    SwapStatus status;
    TonSeams seams;
    // The session's TON keys, shared with the TON wallet worker; none: worked out by the worker.
    std::shared_ptr<SharedTonKeys> ton_keys{};
};

// The thread body: swap_worker_thread.
void swap_worker_main(const SwapWorkerInput& input, std::stop_token stop);
// The TON keys (the session's, worked out once), the route (waiting for Tor), the two TON clients and the TON side, the store;
// then the loop. Ends for good without recovery words, without a route or a TON side, when the
// swap is done, and when stopped; an unreadable swaps file is tried again after a pause.
void swap_worker_thread(const SwapWorkerInput& input, std::stop_token stop);

// Opens the wallet's swaps file, again after each pause while it cannot be read, saying why on
// `status`; none once `pause` says stop.
std::optional<swap::SwapStore> open_swap_store_retrying(const std::filesystem::path& wallet_file,
                                                        const WalletKeys& keys,
                                                        std::chrono::seconds poll,
                                                        const SwapStatus& status,
                                                        const RepaintRequest& repaint,
                                                        const SwapPause& pause);

// The loop over a ready store: reread, find and advance the swap; at once again after progress,
// after a pause of max(poll, 5) s after a waiting text or an error (also of the store). Returns
// when the swap is done (with an empty status), when `pause` says stop, or once `stop` is asked.
struct SwapLoop {
    const WalletKeys& keys;
    swap::TonSide& ton;
    swap::NodeAccess& node;
    swap::SwapStore& store;
    swap::SwapTiming timing;
    ton::UnixClock clock;
    std::string_view id;
    const SwapStatus& status;
    const RepaintRequest& repaint;
    const SwapPause& pause;
    std::stop_token stop{};
};
void swap_worker_loop(const SwapLoop& loop);

}  // namespace vorlen::app
