/*
 * Follows one opened wallet on TON from a background thread: it gets the keys, waits for a route,
 * then loops over balance reads and the fate of a payment in flight. The thread and the window
 * share a locked TonState. Each tick copies what it needs under the lock, reads the network with
 * no lock held, and writes the result back under the lock. The window may change the state in
 * between, so apply_ton_read checks which message a result belongs to before it touches the
 * payment.
 */
#include "app/core/ton_worker.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "app/core/wallet_app.hpp"
#include "util/clock.hpp"
#include "ton/coins.hpp"
#include "ton/sent_messages.hpp"
#include "ton/wallet.hpp"
#include "util/guarded.hpp"

namespace vorlen::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits `duration` or until stop; false when stopped.
bool ton_pause(std::stop_token stop, std::chrono::steady_clock::duration duration) {
    // A lock held through the pause would keep the window from the state for the whole wait.
    lock_order::check_none_held("the TON worker's pause");
    return system_clock().sleep_for(duration, std::move(stop));
}

}  // namespace

// Null without a session or with TON unavailable, so callers must test the pointer; before the
// worker has started, the session's state is already returned.
SharedTonState WalletApp::ton_state() const {
    if (!session || session->ton_availability == TonAvailability::None) return nullptr;
    return session->ton_state;
}

// NotStarted turns into Started once, so a second call returns false and cannot put two workers on
// one state. A view-only wallet is also marked Started and gives true, but gets no thread.
bool WalletApp::start_ton_worker() {
    if (!session) return false;
    WalletSession& opened = *session;
    if (opened.ton_availability != TonAvailability::NotStarted || !opened.ton_state) return false;
    opened.ton_availability = TonAvailability::Started;
    if (!opened.view_only()) {
        // The input shares ownership of the wallet and the state, so both stay alive if the
        // session closes while the thread still runs.
        TonWorkerInput input{network, opened.wallet, opened.wallet_file, opened.ton_state,
                             repaint, ton_seams,     opened.ton_keys};
        threads.spawn("ton", [input = std::move(input)](std::stop_token stop) {
            ton_wallet_thread_main(input, std::move(stop));
        });
    }
    return true;
}

void ton_wallet_thread_main(const TonWorkerInput& input, std::stop_token stop) {
    derive_ton_wallet(input, std::move(stop));
}

// With the last read begun at 100 s, the next is due at 160 s, or at 108 s while a payment waits.
// A payment sent at 120 s therefore makes the next tick read at once, since 20 s already exceeds
// the shorter interval.
bool ton_read_due(bool refresh, std::optional<SteadyClock::time_point> last_read_start,
                  SteadyClock::time_point now, bool waiting) {
    if (refresh || !last_read_start) return true;
    const SteadyClock::duration interval = waiting ? SteadyClock::duration(kTonWaitingReadInterval)
                                             : SteadyClock::duration(kTonReadInterval);
    return now - *last_read_start >= interval;
}

// An empty optional is a success that means "not read", which apply_ton_read keeps apart from a
// balance of zero.
Result<std::optional<ton::Coins>> read_usdt_balance(UsdtReader& reader, bool waiting) {
    if (waiting) return std::optional<ton::Coins>{};
    if (!reader.jetton_wallet) {
        lock_order::check_none_held("looking up the jetton wallet");
        auto found = reader.client->jetton_wallet_address(reader.master, reader.owner);
        if (!found) return std::unexpected(found.error());
        // Kept for later reads; after a failed lookup it stays empty, so the next read looks it up
        // again.
        reader.jetton_wallet = *found;
    }
    lock_order::check_none_held("reading the USDT balance");
    auto balance = reader.client->jetton_balance(*reader.jetton_wallet);
    if (!balance) return std::unexpected(balance.error());
    return std::optional<ton::Coins>(*balance);
}

Result<ton::PendingStatus> settle_ton_payment(const ton::TonSendReport& report,
                                              const ton::WalletV4State& wallet,
                                              const ton::WalletHistory& history,
                                              const ton::UnixClock& clock,
                                              ton::SentMessages& sent) {
    lock_order::check_none_held("settling a TON payment");
    return ton::settle_sent_message(report.sent, wallet, history, clock, sent);
}

// Returns a copy of the report, so the worker can go on using it after the state's lock is
// released.
std::optional<ton::TonSendReport> ton_payment_followed(const TonSendState& send) {
    if (const auto* waiting = std::get_if<ton_send::Waiting>(&send)) return waiting->report;
    if (const auto* unknown = std::get_if<ton_send::Unknown>(&send)) return unknown->report;
    return std::nullopt;
}

// The caller holds the state's lock. A failed read changes the texts alone: the last known
// balances and the payment's state stay.
void apply_ton_read(TonState& state, const Result<TonRead>& read) {
    if (!read) {
        state.status_text.reset();
        state.error_text =
            fmt::format("Cannot read the TON wallet through {} ({}). Trying again soon.",
                        ton_route_text(state.proxy), read.error().full_text());
        return;
    }
    state.gram_balance = read->wallet.balance;
    // Skipped while a payment waits, when the old USDT balance remains on show.
    if (read->usdt) state.usdt_balance = read->usdt;
    state.status_text.reset();
    state.error_text.reset();
    const auto* waiting = std::get_if<ton_send::Waiting>(&state.send_state);
    const auto* unknown = std::get_if<ton_send::Unknown>(&state.send_state);
    if ((waiting == nullptr && unknown == nullptr) || !read->payment) return;
    // The user may have started another payment during the read; its fate must not be taken from
    // the earlier message.
    if ((waiting != nullptr ? waiting->report : unknown->report).sent != read->payment_of) return;
    // Copied out because assigning `send_state` below destroys the alternative that `waiting` or
    // `unknown` points into.
    const std::string taken_text = waiting != nullptr ? waiting->taken_text : unknown->taken_text;
    const Result<ton::PendingStatus>& fate = *read->payment;
    if (!fate) {
        // An unknown fate stays as it is until a read tells.
        if (unknown != nullptr) return;
        // The balances are read; only the payment's record could not be looked at.
        state.error_text = fmt::format(
            "Cannot tell yet whether the payment went out ({}). Trying again soon.",
            fate.error().full_text());
        return;
    }
    switch (*fate) {
        case ton::PendingStatus::Taken:
            state.send_state = ton_send::Taken{taken_text};
            // The reads made while waiting left USDT out, so another is asked for at once instead
            // of after the long interval.
            state.refresh_requested = true;
            break;
        case ton::PendingStatus::Expired:
            state.send_state = ton_send::Failed{
                "The payment expired before the TON network took it, so nothing was sent. You "
                "can send it again."};
            state.refresh_requested = false;
            break;
        case ton::PendingStatus::Superseded:
            state.send_state = ton_send::Failed{
                "Not sent: another payment from this wallet took its place. The money is still in "
                "this wallet; you can send it again."};
            state.refresh_requested = true;
            break;
        case ton::PendingStatus::Unknown:
            // Not a failure: it may have gone out. Later reads look at its transaction again.
            if (unknown != nullptr) break;
            // The report goes along into the new state, so ton_payment_followed still finds the
            // payment and a later read can turn it into Taken or Failed.
            state.send_state = ton_send::Unknown{
                "The TON network moved past this payment, but its record does not show whether it "
                "went out. Look at this wallet's payments in a TON explorer before you send it "
                "again.",
                taken_text, waiting->report};
            state.refresh_requested = true;
            break;
        case ton::PendingStatus::Waiting:
            break;
    }
}

void derive_ton_wallet(const TonWorkerInput& input, std::stop_token stop) {
    const SharedTonState& shared = input.state;
    const RepaintRequest& repaint = input.repaint;
    with_ton_state(shared, repaint, [](TonState& state) {
        state.status_text = "Working out the TON wallet from the recovery words...";
    });

    const bool testnet = input.network != Network::Main;
    const auto* wallet_keys = std::get_if<WalletKeys>(input.wallet.get());
    std::shared_ptr<const ton::TonKeys> keys;
    // Keys exist only when `wallet_keys` is set, so the check below also covers the later use of
    // `*wallet_keys`.
    if (wallet_keys != nullptr) keys = ton_keys_of(input.ton_keys, input.wallet, input.network);
    if (!keys) {
        with_ton_state(shared, repaint, ton_state_no_words);
        return;
    }
    std::string address = ton::ton_wallet_address_text(*keys);
    // Published before the route, so that the Swap tab need not wait for Tor.
    with_ton_state(shared, repaint, [&](TonState& state) {
        state.keys = keys;
        state.address_text = address;
    });

    const auto route = ton_route(input.network, stop);
    if (!route) {
        // A route that is missing because the worker was stopped is no Tor failure, so nothing is
        // shown for it.
        if (!stop.stop_requested()) with_ton_state(shared, repaint, ton_state_tor_failed);
        return;
    }
    // Polls once a second until there is no more progress to show, then goes on to build the
    // client.
    while (auto progress = tor_progress_text()) {
        with_ton_state(shared, repaint, [&](TonState& state) { state.status_text = *progress; });
        if (!ton_pause(stop, std::chrono::seconds(1))) return;
    }

    // Loaded before the client is published: when it fails the worker ends here, and no payment
    // can start without the list of messages in flight.
    auto sent = ton_sent_list(input.seams, input.wallet_file, *wallet_keys);
    if (!sent) {
        with_ton_state(shared, repaint, [&](TonState& state) {
            state.status_text.reset();
            state.error_text =
                fmt::format("TON payments cannot be made: {}", sent.error().full_text());
        });
        return;
    }
    auto client = ton_rpc_client(*route, testnet, input.seams);
    const ton::WalletV4 wallet{.public_key = keys->public_key};
    const ton::WalletHistory history = ton::wallet_history(*client, keys->wallet_address());
    // The jetton wallet starts empty and is filled by the first USDT read.
    UsdtReader usdt{client, ton::usdt_master_address(testnet), keys->wallet_address(), {}};
    with_ton_state(shared, repaint,
                   [&](TonState& state) { ton_state_reading(state, client, keys, *sent); });

    std::optional<SteadyClock::time_point> last_read_start;
    for (;;) {
        std::optional<ton::TonSendReport> payment;
        bool waiting = false;
        bool refresh = false;
        {
            auto state = shared->lock();
            // Payment, waiting flag and refresh request are taken under one lock, so the read
            // works from a single moment of the state.
            payment = ton_payment_followed(state->send_state);
            waiting = std::holds_alternative<ton_send::Waiting>(state->send_state);
            // Taking the request clears it, and a set `refresh` always makes the read due, so none
            // is dropped here.
            refresh = std::exchange(state->refresh_requested, false);
        }
        if (ton_read_due(refresh, last_read_start, SteadyClock::now(), waiting)) {
            // Set before the read, so a failed read also waits out the interval instead of being
            // retried every tick.
            last_read_start = SteadyClock::now();
            lock_order::check_none_held("reading the TON wallet");
            Result<TonRead> read = [&]() -> Result<TonRead> {
                auto fresh = client->wallet_v4_state(wallet);
                if (!fresh) return std::unexpected(fresh.error());
                // An error here drops the whole read before the payment is looked at. While a
                // payment waits this step cannot fail, as USDT is skipped.
                auto balance = read_usdt_balance(usdt, waiting);
                if (!balance) return std::unexpected(balance.error());
                TonRead got{*fresh, *balance, std::nullopt};
                if (payment) {
                    // Settled against the wallet state just fetched, not against one from an
                    // earlier tick.
                    got.payment = settle_ton_payment(*payment, *fresh, history, input.seams.clock,
                                                     **sent);
                    got.payment_of = payment->sent;
                }
                return got;
            }();
            with_ton_state(shared, repaint, [&](TonState& state) { apply_ton_read(state, read); });
        }
        // The loop's one way out: a stop during the pause ends the worker.
        if (!ton_pause(stop, kTonTick)) return;
    }
}

}  // namespace vorlen::app
