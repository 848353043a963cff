// The window's whole state, owned by the window thread, and the step that opens a wallet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/core/app_shared.hpp"
#include "app/core/backup.hpp"
#include "app/core/chain_open_report.hpp"
#include "app/core/history.hpp"
#include "app/core/mining.hpp"
#include "app/core/open_routine.hpp"
#include "app/core/repaint_request.hpp"
#include "app/core/screens.hpp"
#include "app/core/secret_field.hpp"
#include "app/core/send_tab.hpp"
#include "app/core/start_screens.hpp"
#include "app/core/swap_tab_state.hpp"
#include "app/core/swap_workers.hpp"
#include "app/core/ton_route.hpp"
#include "app/core/ton_tab.hpp"
#include "app/core/tor_pieces.hpp"
#include "app/core/wallet_file_look.hpp"
#include "app/core/window_job.hpp"
#include "ledger/keys.hpp"
#include "ton/coins.hpp"
#include "util/bytes.hpp"
#include "util/network.hpp"
#include "util/secret_buffer.hpp"
#include "util/thread.hpp"

namespace vorlen::app {

// A texture the drawing side uploaded; app/core only carries its id.
struct Texture {
    std::uintptr_t id = 0;
    int width = 0;
    int height = 0;
};

// What the program (or a test's driver) gives the window state when it is built.
struct AppContext {
    std::optional<Texture> logo;  // none when the logo did not decode
    RepaintRequest repaint;
};

using OpenRoutine = std::function<void(const OpenInput&, std::stop_token)>;

// What the bridges check hands back (app/core/bridges_check.hpp).
struct BridgesDone;

struct WalletApp {
    explicit WalletApp(Network chosen) : network(chosen) {}
    WalletApp(const WalletApp&) = delete;
    WalletApp& operator=(const WalletApp&) = delete;

    Network network;
    Screen screen = Screen::Start;
    Tab tab = Tab::Overview;
    std::optional<Texture> logo;
    RepaintRequest repaint;

    std::map<Bytes32, std::string> note_drafts;
    HistoryTableState history_table;
    // The start screens' path field; read only up to the open, which keeps the path in the session.
    std::string wallet_path_text;
    WalletFileLook wallet_file_look;
    SecretField password_text;
    SecretField password_again_text;
    SecretField words_text{kWordsFieldBytes};
    std::string address_text;
    std::string amount_text;
    std::uint8_t fee_priority = 0;
    SecretField backup_password_text;
    std::string peer_address_text;
    std::string bridges_text;
    std::string watch_address_text;
    SecretField view_key_text;
    std::optional<WipedString> message;  // may quote a typed recovery word
    // The wallet file `message` is about, when a wallet-file job gave it: another path typed in
    // the start screens' field drops it.
    std::optional<std::filesystem::path> message_file;
    std::optional<std::string> no_tor_message;
    std::optional<std::string> bridges_message;  // "Use Tor bridges" in the waiting panel
    std::optional<std::string> bridges_editor_message;  // "Save" under the bridges editor
    std::optional<std::string> connect_message;
    std::uint64_t mining_threads = 1;
    bool words_written = false;
    bool no_tor = false;
    bool send_without_tor_open = false;
    bool open_tor_section = false;

    // The GRAM / USDT tab: 0 Receive, 1 Send; its own form texts, apart from the Send tab's.
    std::uint8_t ton_mode = 0;
    ton::Asset ton_coin = ton::Asset::Gram;
    bool ton_send_all = false;
    std::string ton_address_text;
    std::string ton_amount_text;
    std::string ton_comment_text;
    std::optional<std::chrono::steady_clock::time_point> ton_address_copied_at;
    // Handed to the TON worker, its payment jobs and the swap workers; the program leaves the
    // defaults but for the test-hook REST URL.
    TonSeams ton_seams;

    // The Swap tab's state and the status texts of its workers.
    SwapTab swap_tab;
    // The body of each swap worker; tests may replace it before a wallet opens.
    std::function<void(const SwapWorkerInput&, std::stop_token)> swap_worker = swap_worker_main;

    std::optional<SecretText> shown_words;
    std::optional<SecretText> shown_view_key;
    std::optional<SecretText> shown_ton_words;
    std::optional<WalletKeys> new_keys;
    std::filesystem::path new_wallet_file;  // where new_keys were saved
    // The start screens' open, create and restore; the bridges check; the Backup tab's password
    // check; the Mining tab's name lookup.
    WindowJob<WalletFileOutcome> wallet_file_job;
    WindowJob<BridgesDone> bridges_job;
    WindowJob<BackupDone> backup_job;
    WindowJob<ConnectOutcome> connect_job;
    std::optional<std::chrono::steady_clock::time_point> address_copied_at;
    std::optional<std::chrono::steady_clock::time_point> mining_stopped_at;
    // Runs on the send thread once the node or the running program took a payment (or may have);
    // the window tests stop the thread there.
    std::function<void()> after_payment_handed;

    std::optional<WalletSession> session;

    // What the last frame's drawing asked for, one struct per screen; the frame step carries it
    // out before the next frame (app/core/frame.hpp).
    StartRequests start_requests;
    SendRequests send_requests;
    TorRequests tor_requests;
    MiningRequests mining_requests;
    BackupRequests backup_requests;
    SwapRequests swap_requests;
    TonRequests ton_requests;
    OverviewRequests overview_requests;
    ChainOpenReportRequests chain_open_report_requests;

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
