// The record behind the GRAM / USDT tab, shared by the window, the TON wallet worker and the
// payment jobs: one record behind one lock ("ton state", LockRank::outside). It is never held
// together with "app shared", and nobody holds it during a network call, a key derivation or a
// sleep. A writer locks, writes, unlocks, and then asks for a repaint.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/core/app_shared.hpp"
#include "app/core/repaint_request.hpp"
#include "ton/api.hpp"
#include "ton/coins.hpp"
#include "ton/keys.hpp"
#include "ton/payments.hpp"
#include "ton/sent_messages.hpp"
#include "util/guarded.hpp"

namespace vorlen::app {

// The payment under way on the GRAM / USDT tab.
namespace ton_send {
struct Idle {};
// The form was read and checked; the payment waits for "Confirm and send".
struct Review {
    ton::TonSendRequest request;
};
// A payment job runs; `note` says why it has not signed yet (an earlier message of the wallet).
struct Sending {
    std::optional<std::string> note;
};
// The message was handed over; the worker watches the wallet until it is taken or expires.
struct Waiting {
    std::string taken_text;  // shown once the network took it
    ton::TonSendReport report;
};
struct Taken {
    std::string text;
};
// Nothing was sent, the payment expired, or the form did not pass its checks.
struct Failed {
    std::string text;
};
// The wallet moved past the payment's seqno, but its transactions do not show which message used
// it: the payment may have gone out. Later reads look again; the form is emptied once.
struct Unknown {
    std::string text;
    std::string taken_text;
    ton::TonSendReport report;
    bool form_emptied = false;
};
}  // namespace ton_send
using TonSendState = std::variant<ton_send::Idle, ton_send::Review, ton_send::Sending,
                                  ton_send::Waiting, ton_send::Taken, ton_send::Failed,
                                  ton_send::Unknown>;

struct TonState {
    std::optional<ton::Coins> gram_balance;  // nanotons; none until the first good read
    std::optional<ton::Coins> usdt_balance;  // millionths; none until a good read included it
    TonSendState send_state;
    std::optional<std::string> address_text;  // non-bounceable friendly form
    std::optional<std::string> status_text;
    std::optional<std::string> error_text;
    // Published as soon as they are worked out, before the route: the Swap tab needs the address.
    std::shared_ptr<const ton::TonKeys> keys;
    // Its presence enables "Refresh" and the send form.
    std::shared_ptr<ton::TonRpcClient> client;
    // The wallet's TON messages in flight, kept beside the wallet file; published with the client.
    std::shared_ptr<ton::SentMessages> sent;
    // Set by "Refresh" and after a payment; taken and cleared by the worker at every tick.
    bool refresh_requested = false;
    // The "--proxy" that TON is reached through, as the status line names it (proxy_shown); none
    // when it is Tor.
    std::optional<std::string> proxy;
};

// How the TON texts name the route: "Tor", or "the proxy {address}".
std::string ton_route_text(const std::optional<std::string>& proxy);

// SharedTonState (app/core/app_shared.hpp) holds one of these.
SharedTonState make_ton_state();

// Locks, applies `change`, unlocks, then asks for a repaint.
void with_ton_state(const SharedTonState& state, const RepaintRequest& repaint,
                    const std::function<void(TonState&)>& change);

// The worker's three updates of the tab's state, each applied under the lock.
void ton_state_no_words(TonState& state);
void ton_state_tor_failed(TonState& state);
void ton_state_reading(TonState& state, std::shared_ptr<ton::TonRpcClient> client,
                       std::shared_ptr<const ton::TonKeys> keys,
                       std::shared_ptr<ton::SentMessages> sent = {});

}  // namespace vorlen::app
