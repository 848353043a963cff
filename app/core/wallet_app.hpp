// The window's whole state, owned by the window thread, and the step that opens a wallet.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/core/app_shared.hpp"
#include "app/core/backup.hpp"
#include "app/core/chain_open_report.hpp"
#include "app/core/history.hpp"
#include "app/core/mining.hpp"
#include "app/core/open_routine.hpp"
#include "app/core/receive_tab.hpp"
#include "app/core/repaint_request.hpp"
#include "app/core/screens.hpp"
#include "app/core/send_tab.hpp"
#include "app/core/start_screens.hpp"
#include "app/core/swap_tab_state.hpp"
#include "app/core/swap_workers.hpp"
#include "app/core/texture.hpp"
#include "app/core/ton_route.hpp"
#include "app/core/ton_tab.hpp"
#include "app/core/tor_pieces.hpp"
#include "util/network.hpp"
#include "util/thread.hpp"

namespace vorlen::app {

// What the program (or a test's driver) gives the window state when it is built.
struct AppContext {
    std::optional<Texture> logo;  // none when the logo did not decode
    RepaintRequest repaint;
};

using OpenRoutine = std::function<void(const OpenInput&, std::stop_token)>;

struct WalletApp {
    explicit WalletApp(Network chosen) : network(chosen) {}
    WalletApp(const WalletApp&) = delete;
    WalletApp& operator=(const WalletApp&) = delete;

    Network network;
    Screen screen = Screen::Start;
    Tab tab = Tab::Overview;
    std::optional<Texture> logo;
    RepaintRequest repaint;

    // Each screen's state between frames and what its last frame's drawing asked for; the frame
    // step carries the requests out before the next frame (app/core/frame.hpp).
    StartScreens start_screens;
    OverviewTab overview_tab;
    SendTab send_tab;
    ReceiveTab receive_tab;
    TonTab ton_tab;
    SwapTab swap_tab;
    MiningTab mining_tab;
    BackupTab backup_tab;
    // The Tor pieces: the waiting panel of the Send tab, the no-Tor setting and the bridges
    // editor, also shown on the start screens.
    TorPieces tor_pieces;
    ChainOpenReportRequests chain_open_report_requests;

    // Handed to the TON worker, its payment jobs and the swap workers; the program leaves the
    // defaults but for the test-hook REST URL.
    TonSeams ton_seams;
    // The body of each swap worker; tests may replace it before a wallet opens.
    std::function<void(const SwapWorkerInput&, std::stop_token)> swap_worker = swap_worker_main;
    // Runs on the send thread once the node or the running program took a payment (or may have);
    // the window tests stop the thread there.
    std::function<void()> after_payment_handed;

    std::optional<WalletSession> session;

    // The open routine's body; tests and benchmarks may replace it before start_opening.
    OpenRoutine open_routine = open_thread_main;
    // Handed to the open routine; the program leaves it empty but for the test-hook ports.
    OpenSeams open_seams;
    // Shows `chosen`; the secrets on screen and the backup password are wiped, a running password
    // check is abandoned (its result is wiped when it comes) and the error text goes, also when
    // `chosen` is the tab already shown.
    void select_tab(Tab chosen);
    // The opened wallet's TonState, none without one.
    SharedTonState ton_state() const;
    // Starts the TON wallet worker ("ton") of the opened wallet once, when it has a TonState
    // (app/core/ton_worker.cpp); true when it was started now.
    bool start_ton_worker();
    // At most every 2 s: reads the swaps file beside the wallet file into the Swap tab's copies and
    // starts one worker ("swap") for each unfinished swap past its offer that has none yet
    // (app/core/swap_workers.cpp). Does nothing on the main network or for a view-only wallet.
    // True when the copies or the workers changed.
    bool start_swap_workers(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // Every thread the window starts (the open routine as "open"). Declared last, so that its
    // threads are stopped and joined before the state they were handed goes.
    ThreadSet threads;
};

// Builds the window state; starts no thread and opens no chain, node or Tor.
std::unique_ptr<WalletApp> create_app(const AppContext& context, Network network);

// The path an opened wallet keeps: `typed` (already without white space around it) made absolute.
std::filesystem::path opened_wallet_file(const std::filesystem::path& typed);

// Opens the wallet window on `wallet`, whose file is `wallet_file` (none for a view-only wallet):
// saves the network choice, builds the shared record, starts the open routine and clears what the
// start screens held.
void start_opening(WalletApp& app, OpenedWallet wallet, std::optional<RecordsStore> records,
                   std::optional<std::string> records_problem,
                   const std::filesystem::path& wallet_file = {});

}  // namespace vorlen::app
