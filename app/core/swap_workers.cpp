/*
 * Carries stored swaps forward on background threads, one for each swap that is past the offer and
 * not done; on the main network none is started. The window's calls to start_swap_workers reload
 * the swaps file, refresh the tab's list and spawn the missing workers. A worker sets up its keys,
 * Tor route, TON clients and store once, then repeats reload, find, advance and report until the
 * swap is done or a stop comes. The engine reaches the VRL chain through AppNodeAccess, which
 * takes AppShared's lock briefly for each call. Progress returns to the window as a status text
 * followed by a repaint request.
 */
#include "app/core/swap_workers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "app/core/send_texts.hpp"
#include "app/core/wallet_app.hpp"
#include "util/clock.hpp"
#include "swap/engine.hpp"
#include "ton/api.hpp"
#include "ton/keys.hpp"
#include "ton/rest_api.hpp"

namespace vorlen::app {
namespace {

constexpr std::string_view kRunningProgramWho = "the Vorlen program already running on this computer";

// Waits `duration` or until stop; false when stopped.
bool swap_pause(std::stop_token stop, std::chrono::steady_clock::duration duration) {
    // A lock held through the sleep would block the threads waiting for it for the whole pause.
    lock_order::check_none_held("the swap worker's pause");
    return system_clock().sleep_for(duration, std::move(stop));
}

std::chrono::seconds swap_poll(const swap::SwapTiming& timing) {
    // The floor of 5 seconds keeps a small or zero poll from turning the retries into a busy loop:
    // 1 gives 5, 30 stays 30.
    return std::chrono::seconds(std::max<std::uint64_t>(timing.poll, 5));
}

std::string trying_again(const Error& error) {
    return fmt::format("{} (trying again)", error.full_text());
}

}  // namespace

// ---- The engine's view of the VRL side

Result<ChainViewPtr> AppNodeAccess::chain() {
    auto shared = shared_->lock();
    if (!shared->local_view) return fail("the chain is still loading");
    return shared->local_view;
}

std::optional<std::string> AppNodeAccess::catching_up_reason(const ChainView&) {
    auto shared = shared_->lock();
    if (!send_not_ready(*shared)) return std::nullopt;
    // When a program already running here keeps the chain, that program is the one catching up, so
    // the text names it instead of this computer.
    const bool follower = kept_by(shared->chain_link.get(), ChainKeeper::RunningProgram);
    return fmt::format("nothing is paid yet: {} is still catching up with the network",
                       follower ? kRunningProgramWho : "this computer");
}

Result<void> AppNodeAccess::submit_transaction(const Transaction& tx) {
    std::shared_ptr<ChainLink> link;
    bool catching_up = false;
    {
        // The link and the readiness are read under one lock, so they belong to the same moment.
        // The lock is dropped before submit_payment, and the shared pointer keeps the link alive
        // meanwhile.
        auto shared = shared_->lock();
        link = shared->chain_link;
        catching_up = send_not_ready(*shared);
    }
    if (!link) return fail("the node is not running");
    if (catching_up)
        return fail(
            "this computer is still catching up with the network; the transaction is sent once it "
            "has");
    Submission submitted = link->submit_payment(tx, DirectRoute::NotAsked);
    if (auto* error = std::get_if<Error>(&submitted.outcome))
        return std::unexpected(std::move(*error));
    return {};
}

// ---- Status texts

void set_swap_status(const SwapStatus& status, const RepaintRequest& repaint, std::string text) {
    {
        auto held = status->lock();
        *held = std::move(text);
    }
    // Requested once the lock is released, so the window does not have to wait for it when it
    // copies the text.
    repaint.request();
}

// The temporary guard lives until the copy is made, so a worker cannot replace the text halfway.
std::string swap_status_copy(const SwapStatus& status) { return *status->lock(); }

// ---- Starting the workers

bool WalletApp::start_swap_workers(std::chrono::steady_clock::time_point now) {
    // Without a wallet file there is no swaps file beside it.
    if (network == Network::Main || !session || session->view_only() ||
        session->wallet_file.empty())
        return false;
    SwapTab& tab = swap_tab;
    if (tab.last_reload && now - *tab.last_reload < kSwapReloadInterval) return false;
    // Set before the file is opened, so a failed read also waits for the full interval before the
    // next try.
    tab.last_reload = now;

    const auto& keys = std::get<WalletKeys>(*session->wallet);
    auto store = swap::swap_store_open_for_wallet(session->wallet_file, keys);
    if (!store) {
        std::string text = "The swaps file cannot be read: " + store.error().full_text();
        // The same error on a later reload does not count as a change, which spares the window a
        // needless redraw.
        const bool changed = !tab.message || tab.message->text != text;
        tab.message = TabMessage{true, std::move(text)};
        return changed;
    }
    // Compared before the move below, which empties the store's list.
    bool changed = tab.swaps != store->swaps;
    tab.swaps = std::move(store->swaps);
    for (const swap::Swap& swap : tab.swaps) {
        const auto kind = swap.state.kind;
        // An offered swap waits for the other side's answer to be pasted, and a done one has no
        // steps left.
        if (kind == swap::SwapState::Offered || kind == swap::SwapState::Done) continue;
        // One worker per id: two would both advance the same swap.
        if (tab.workers.contains(swap.id)) continue;
        SwapStatus status = make_swap_status("starting");
        // The map and the worker share one status object, so its last text can still be read after
        // the thread ends.
        tab.workers.emplace(swap.id, status);
        changed = true;
        SwapWorkerInput input{network,           session->wallet, session->wallet_file,
                              swap.id,           session->shared, repaint,
                              std::move(status), ton_seams,       session->ton_keys};
        threads.spawn("swap", [body = swap_worker, input = std::move(input)](std::stop_token stop) {
            body(input, std::move(stop));
        });
    }
    return changed;
}

// ---- One worker

void swap_worker_main(const SwapWorkerInput& input, std::stop_token stop) {
    swap_worker_thread(input, std::move(stop));
}

void swap_worker_thread(const SwapWorkerInput& input, std::stop_token stop) {
    const auto say = [&](std::string text) { set_swap_status(input.status, input.repaint, std::move(text)); };
    const bool testnet = input.network != Network::Main;
    // Null when the wallet holds something other than WalletKeys. ton_keys then stays empty and
    // the return below comes before any use of *keys.
    const auto* keys = std::get_if<WalletKeys>(input.wallet.get());
    std::shared_ptr<const ton::TonKeys> ton_keys;
    if (keys != nullptr) ton_keys = ton_keys_of(input.ton_keys, input.wallet, input.network);
    if (!ton_keys) {
        say("This wallet has no TON wallet.");
        return;
    }

    const auto route = ton_route(input.network, stop);
    if (!route) {
        // A stop can also leave the route empty, and that says nothing about Tor, so no message is
        // shown then.
        if (!stop.stop_requested()) say("TON is reached only through Tor, and Tor could not start.");
        return;
    }
    // Goes on once there is no progress text left; until then the text is refreshed every second.
    while (auto progress = tor_progress_text()) {
        say(*progress);
        if (!swap_pause(stop, std::chrono::seconds(1))) return;
    }

    const TonSeams& seams = input.seams;
    auto rpc = ton_rpc_client(*route, testnet, seams);
    auto rest = seams.rest_base_url
                    ? ton::TonRestClient::with_base_url(*route, *seams.rest_base_url, seams.api_clock)
                    : ton::TonRestClient::public_api(testnet, *route, seams.api_clock);
    auto sent = ton_sent_list(seams, input.wallet_file, *keys);
    if (!sent) {
        say(sent.error().full_text());
        return;
    }
    auto ton = swap::TonSide::create(std::move(rpc), std::move(rest), *ton_keys, seams.clock,
                                     **sent, seams.api_clock);
    if (!ton) {
        say(ton.error().full_text());
        return;
    }
    AppNodeAccess node(input.shared);
    const swap::SwapTiming timing = swap::swap_timing(input.network);
    // Captures stop by reference, so it must not be called after this function returns.
    const SwapPause pause = [&stop](std::chrono::seconds duration) { return swap_pause(stop, duration); };

    std::optional<swap::SwapStore> store = open_swap_store_retrying(
        input.wallet_file, *keys, swap_poll(timing), input.status, input.repaint, pause);
    if (!store) return;
    swap_worker_loop({*keys, **ton, node, *store, timing, seams.clock, input.id, input.status,
                      input.repaint, pause, stop});
}

// Tries without limit, showing the error between tries. None comes back only when the pause
// reports a stop, so the caller can leave without a status of its own.
std::optional<swap::SwapStore> open_swap_store_retrying(const std::filesystem::path& wallet_file,
                                                        const WalletKeys& keys,
                                                        std::chrono::seconds poll,
                                                        const SwapStatus& status,
                                                        const RepaintRequest& repaint,
                                                        const SwapPause& pause) {
    // A swaps file that cannot be read now may be readable later: its swap must go on then.
    for (;;) {
        auto opened = swap::swap_store_open_for_wallet(wallet_file, keys);
        if (opened) return std::move(*opened);
        set_swap_status(status, repaint, trying_again(opened.error()));
        if (!pause(poll)) return std::nullopt;
    }
}

// One turn does at most one engine step. A step that moved the swap is followed at once by the
// next turn, while a waiting step or an error is followed by a pause. Errors never end the loop; a
// done swap or a stop does.
void swap_worker_loop(const SwapLoop& loop) {
    const auto say = [&](std::string text) { set_swap_status(loop.status, loop.repaint, std::move(text)); };
    const std::chrono::seconds poll = swap_poll(loop.timing);
    bool fresh = true;  // the store was just opened: its list is the file's
    for (;;) {
        if (!fresh) {
            // The window writes this file too, for instance when an answer is marked copied, and a
            // step on the old list would miss that.
            if (auto reloaded = swap::swap_store_reload(loop.store); !reloaded) {
                say(trying_again(reloaded.error()));
                if (!loop.pause(poll)) return;
                continue;
            }
        }
        fresh = false;
        auto found = swap::swap_store_find(loop.store, loop.id);
        if (!found) {
            say(trying_again(found.error()));
            if (!loop.pause(poll)) return;
            continue;
        }
        // The lookup result points into the store, which the step is given as well, so the step
        // works on a copy; the log line shown after a move is read from that copy.
        swap::Swap copy = **found;
        if (copy.state.kind == swap::SwapState::Done) {
            say("");
            return;
        }
        swap::SwapContext ctx{loop.keys, loop.ton, loop.node, loop.store, loop.timing, loop.clock};
        // The step calls back into AppNodeAccess, which takes AppShared's lock itself, so the
        // thread must come in holding none.
        lock_order::check_none_held("a swap step");
        auto step = swap::advance_swap(copy, ctx);
        if (!step) {
            // The engine's outermost text names the swap and where it stands, which its row shows
            // already.
            const Error* inner = step.error().cause();
            say(trying_again(inner != nullptr ? *inner : step.error()));
            if (!loop.pause(poll)) return;
            continue;
        }
        if (step->moved()) {
            say(copy.log.entries.empty() ? std::string() : copy.log.entries.back().text);
            // This path skips the pause, which is where a stop is otherwise noticed, so it is
            // checked here.
            if (loop.stop.stop_requested()) return;
            continue;
        }
        // The reason for waiting is read only after moved() has been ruled out.
        say(*step->waiting);
        if (!loop.pause(poll)) return;
    }
}

}  // namespace vorlen::app
