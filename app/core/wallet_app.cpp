/*
 * Builds the window's state and moves it from the start screens to an opened wallet. create_app
 * fills a fresh state from the context and the saved choices. start_opening puts the keys into one
 * shared, read-only object, hands it to the "open" worker and keeps it in the session, so both
 * work on the same keys, records and shared state. select_tab clears the backup secrets at each
 * change of tab.
 */
#include "app/core/wallet_app.hpp"

#include <algorithm>
#include <utility>

#include "app/core/options.hpp"
#include "app/core/ton_state.hpp"
#include "app/core/tor_and_interface.hpp"
#include "app/core/tor_choices.hpp"
#include "ledger/keys.hpp"
#include "wallet/key_texts.hpp"

namespace vorlen::app {
namespace {

std::string opened_address_text(const OpenedWallet& wallet) {
    if (const auto* keys = std::get_if<WalletKeys>(&wallet))
        return address_text(wallet_public_keys(*keys));
    return address_text(std::get<ViewOnlyKeys>(wallet).address);
}

// Only full keys that still hold their seed count; full keys without one get no TON wallet, just
// as view-only keys do.
bool carries_recovery_words(const OpenedWallet& wallet) {
    const auto* keys = std::get_if<WalletKeys>(&wallet);
    return keys != nullptr && keys->seed.has_value();
}

}  // namespace

std::string_view tab_label(Tab tab) {
    switch (tab) {
        case Tab::Overview:
            return "Overview";
        case Tab::Send:
            return "Send";
        case Tab::Receive:
            return "Receive";
        case Tab::GramUsdt:
            return "GRAM / USDT";
        case Tab::Swap:
            return "Swap";
        case Tab::Mining:
            return "Mining";
        case Tab::Backup:
            return "Backup";
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new tab lacks a label.
    return "";
}

std::unique_ptr<WalletApp> create_app(const AppContext& context, Network network) {
    auto app = std::make_unique<WalletApp>(network);
    app->logo = context.logo;
    app->repaint = context.repaint;
    app->start_screens.wallet_path_text = default_wallet_path().string();
    // Read from the main network's directory whichever network is chosen, so the networks share
    // one list of bridges.
    app->tor_pieces.bridges_text =
        read_choice_file(data_dir(Network::Main) / "wallet-app-tor-bridges.txt").value_or("");
    app->tor_pieces.no_tor = read_no_tor_file();
    // Half the processors, but at least one thread: 8 give 4, while 1 gives 0 and is raised to 1.
    app->mining_tab.threads = std::max<std::uint64_t>(1, processor_count() / 2);
    return app;
}

void WalletApp::select_tab(Tab chosen) {
    tab = chosen;
    for (std::optional<SecretText>* shown :
         {&backup_tab.shown_words, &backup_tab.shown_view_key, &backup_tab.shown_ton_words}) {
        if (!*shown) continue;
        (*shown)->wipe();
        shown->reset();
    }
    backup_tab.job.abandon();
    backup_tab.password_text.wipe();
    backup_tab.message.reset();
}

std::filesystem::path opened_wallet_file(const std::filesystem::path& typed) {
    // An empty path means there is no wallet file and has to stay empty.
    if (typed.empty()) return typed;
    std::error_code error;
    // With the error code passed in, a failure is reported rather than thrown, and the typed path
    // is kept.
    std::filesystem::path absolute = std::filesystem::absolute(typed, error);
    return error ? typed : absolute;
}

void start_opening(WalletApp& app, OpenedWallet wallet, std::optional<RecordsStore> records,
                   std::optional<std::string> records_problem,
                   const std::filesystem::path& wallet_file) {
    write_network_choice(app.network);
    auto opened = std::make_shared<const OpenedWallet>(std::move(wallet));
    auto shared = make_app_shared();

    SharedRecords shared_records;
    // The records are moved once into a shared object; the worker's input and the session then
    // hold the same one.
    if (records) shared_records = make_shared_records(std::move(*records));
    OpenInput input{app.network, opened, shared, app.repaint, app.open_seams, &app.threads};
    input.records = shared_records;
    // The routine and its input are copied into the thread's function, so replacing
    // app.open_routine later does not touch a running worker. It may run before app.session is set
    // below and so relies on its input alone.
    app.threads.spawn("open", [routine = app.open_routine, input](std::stop_token stop) {
        routine(input, std::move(stop));
    });

    WalletSession session;
    // The TON wallet itself is worked out later, by its worker, from the recovery words these
    // keys carry.
    if (carries_recovery_words(*opened)) {
        session.ton_state = make_ton_state();
        // From the tab's first frame on, its texts name the route as the status line does.
        session.ton_state->lock()->proxy = proxy_shown();
        session.ton_availability = TonAvailability::NotStarted;
        session.ton_keys = std::make_shared<SharedTonKeys>(opened, app.network != Network::Main);
    } else {
        session.ton_availability = TonAvailability::None;
    }
    session.wallet_file = opened_wallet_file(wallet_file);
    session.address_text = opened_address_text(*opened);
    session.records_problem = std::move(records_problem);
    // Moved only here, because the TON keys and the address text above still read through this
    // pointer.
    session.wallet = std::move(opened);
    session.shared = std::move(shared);
    session.records = std::move(shared_records);
    app.session = std::move(session);

    app.overview_tab.note_drafts.clear();
    app.overview_tab.history_table = {};
    app.start_screens.password_text.wipe();
    app.start_screens.password_again_text.wipe();
    app.start_screens.words_text.wipe();
    app.start_screens.view_key_text.wipe();
    app.start_screens.message.reset();
    app.screen = Screen::WalletWindow;
}

}  // namespace vorlen::app
