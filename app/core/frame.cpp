#include "app/core/frame.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/backup.hpp"
#include "app/core/bridges_check.hpp"
#include "app/core/chain_link.hpp"
#include "app/core/mining.hpp"
#include "app/core/options.hpp"
#include "app/core/payment_records.hpp"
#include "app/core/send_job.hpp"
#include "app/core/send_texts.hpp"
#include "app/core/send_threads.hpp"
#include "app/core/start_screens.hpp"
#include "app/core/swap_form.hpp"
#include "app/core/ton_state.hpp"
#include "app/core/ton_tab.hpp"
#include "app/core/tor_pieces.hpp"
#include "app/core/wallet_app.hpp"
#include "ledger/keys.hpp"
#include "util/unicode.hpp"

namespace vorlen::app {
namespace {

// Each request struct is taken whole, so that what the drawing asked for is carried out once.
template <class Requests>
Requests take(Requests& requests) {
    return std::exchange(requests, Requests{});
}

// ---- The start screens

// The requests first, as they were made against the state the last frame showed; then what the
// wallet-file worker finished meanwhile.
bool start_screens_step(WalletApp& app) {
    bool changed = false;
    if (const StartRequests requests = take(app.start_screens.requests); requests.any()) {
        handle_start_requests(app, requests);
        changed = true;
    }
    if (take_wallet_file_outcome(app)) changed = true;
    if (drop_message_of_another_file(app)) changed = true;
    if (app.screen == Screen::Start || app.screen == Screen::Restore)
        changed = look_at_wallet_path(app) || changed;
    return changed;
}

// ---- The Tor pieces, also drawn before a wallet is open

bool tor_step(WalletApp& app) {
    const TorRequests requests = take(app.tor_pieces.requests);
    if (requests.no_tor) choose_no_tor(app, *requests.no_tor);
    if (requests.save_bridges) start_bridges_save(app);
    if (requests.use_bridges) start_use_bridges(app);
    const bool applied = apply_bridges_result(app);
    return requests.any() || applied;
}

// ---- The wallet window, with "app shared" held as `state`

void apply_send_requests(WalletApp& app, AppShared& state, const SendRequests& requests) {
    if (requests.review) start_review(app, state);
    // "Confirm and send" is offered only while the wallet can send.
    if (requests.confirm && !send_not_ready(state)) confirm_payment(app, state);
    if (requests.cancel) cancel_review(state);
    if (requests.new_payment) new_payment(app, state);
    if (requests.send_without_tor) start_send_without_tor(app, state);
}

void apply_mining_requests(WalletApp& app, const AppShared& state, const MiningRequests& requests,
                           std::chrono::steady_clock::time_point now) {
    // Only this computer's own node mines for the window.
    if (mining_body(state.chain_link.get()) != MiningBody::OwnNode) return;
    ChainLink& link = *state.chain_link;
    if (requests.stop && state.mining) {
        link.stop_mining();
        app.mining_tab.stopped_at = now;
    }
    if (requests.start && !state.mining && start_mining_enabled(app.mining_tab.stopped_at, now)) {
        // A failure leaves mining off; the button can be pressed again. A refused count becomes
        // the node's reason, shown once sampled.
        if (auto payout = parse_address(app.session->address_text))
            (void)link.start_mining(
                *payout, mining_threads_to_start(app.mining_tab.threads, processor_count()));
    }
    if (requests.connect && !connect_busy(app)) connect_to_computer(app, state);
}

void show_result(SwapTab& tab, const Result<std::string>& result) {
    if (result)
        tab.message = TabMessage{false, *result};
    else
        tab.message = TabMessage{true, result.error().full_text()};
}

void apply_swap_requests(WalletApp& app, const SwapRequests& requests) {
    if (app.network == Network::Main || app.session->view_only()) return;
    SwapTab& tab = app.swap_tab;
    const SwapBalances balances = swap_balances_now(app);
    const std::uint64_t now = app.ton_seams.clock();
    const SwapActionInput input = swap_action_input(app, balances, now);
    // An answer copied before anything below may replace the box it was in.
    for (const std::string& id : requests.answers_copied)
        if (auto noted = note_answer_copied(tab, id, input); !noted)
            tab.message = TabMessage{true, noted.error().full_text()};
    if (requests.make_offer && offer_button(tab, app.network, balances, now).enabled)
        show_result(tab, make_offer(tab, input));
    if (requests.accept && !trim_white_space(tab.paste_text).empty() && !tab.review)
        show_result(tab, read_pasted_swap_text(tab, input));
    if (requests.confirm && tab.review) {
        const swap::Offer offer = std::move(*tab.review);
        tab.review.reset();
        show_result(tab, accept_reviewed_offer(tab, offer, input));
    } else if (requests.cancel_review && tab.review) {
        tab.review.reset();
        tab.message = TabMessage{false, "Not accepted: nothing was kept or sent."};
    }
}

void apply_ton_requests(WalletApp& app, const TonRequests& requests) {
    const SharedTonState shared = app.ton_state();
    if (!shared) return;
    auto state = shared->lock();
    if (requests.refresh && state->client) state->refresh_requested = true;
    if (requests.review && state->client) review_ton_payment(app, *state);
    if (requests.cancel) cancel_ton_payment(*state);
    if (requests.confirm) confirm_ton_payment(app, *state, shared);
    if (requests.new_payment) new_ton_payment(app, *state);
}

// Under the records' lock alone, so that no background thread waits for a file write; in the
// order the notes were changed.
void save_notes(WalletApp& app, const std::vector<NoteChange>& changes) {
    if (changes.empty() || !app.session->records) return;
    auto store = app.session->records->lock();
    for (const NoteChange& change : changes) {
        auto saved = records_set_note(*store, change.id, change.text);
        if (saved) {
            app.overview_tab.history_table.note_save_error.reset();
            continue;
        }
        const std::string chain = saved.error().full_text();
        fmt::print(stderr, "saving a note: {}\n", chain);
        std::fflush(stderr);
        app.overview_tab.history_table.note_save_error =
            fmt::format("This note could not be saved: {}", chain);
    }
}

bool wallet_window_step(WalletApp& app, std::chrono::steady_clock::time_point now) {
    const WalletSession& session = *app.session;
    const SendRequests send = take(app.send_tab.requests);
    const MiningRequests mining = take(app.mining_tab.requests);
    const BackupRequests backup = take(app.backup_tab.requests);
    const SwapRequests swap = take(app.swap_tab.requests);
    const TonRequests ton = take(app.ton_tab.requests);
    const OverviewRequests overview = take(app.overview_tab.requests);
    const ChainOpenReportRequests report = take(app.chain_open_report_requests);
    bool changed = send.any() || mining.any() || backup.any() || swap.any() || ton.any() ||
                   overview.any() || report.any();

    reload_records(app);
    {
        auto shared = session.shared->lock();
        note_wallet_view(*shared);
        empty_form_after_unknown_hand_over(shared->send_job, app.send_tab.address_text,
                                           app.send_tab.amount_text);
        if (report.ok) shared->chain_open_report.clear();
        // A view-only wallet cannot send, whatever the tab says.
        if (!session.view_only()) apply_send_requests(app, *shared, send);
        apply_mining_requests(app, *shared, mining, now);
        // The panel's last message goes with the panel.
        if (app.tab == Tab::Send && !session.view_only() && !waiting_panel_choice(*shared))
            app.tor_pieces.bridges_message.reset();
    }
    save_notes(app, overview.notes);
    if (backup.hide) hide_backup_secrets(app);
    if (backup.show && !backup_busy(app)) request_backup(app, *backup.show);
    if (swap.any()) apply_swap_requests(app, swap);
    if (ton.any()) apply_ton_requests(app, ton);
    if (const SharedTonState ton_shared = app.ton_state())
        empty_ton_form_after_unknown(app, *ton_shared->lock());

    if (take_backup_result(app)) changed = true;
    if (take_connect_outcome(app)) changed = true;
    // The TON wallet is worked out once one of its tabs is first shown.
    if (app.tab == Tab::GramUsdt || (app.tab == Tab::Swap && !session.view_only()))
        changed = app.start_ton_worker() || changed;
    // The swaps run whether or not their tab is shown.
    changed = app.start_swap_workers(now) || changed;
    return changed;
}

}  // namespace

bool before_frame(WalletApp& app, std::chrono::steady_clock::time_point now) {
    bool changed = tor_step(app);
    if (app.screen != Screen::WalletWindow) changed = start_screens_step(app) || changed;
    // A start screen that opened the wallet: its window's first frame is this one.
    if (app.screen == Screen::WalletWindow && app.session)
        changed = wallet_window_step(app, now) || changed;
    return changed;
}

bool requests_waiting(const WalletApp& app) {
    return app.start_screens.requests.any() || app.send_tab.requests.any() ||
           app.tor_pieces.requests.any() || app.mining_tab.requests.any() ||
           app.backup_tab.requests.any() || app.swap_tab.requests.any() ||
           app.ton_tab.requests.any() || app.overview_tab.requests.any() ||
           app.chain_open_report_requests.any();
}

}  // namespace vorlen::app
