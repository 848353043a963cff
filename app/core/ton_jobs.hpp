// One payment job per confirmed GRAM or USDT payment: it sends the payment and stores what became
// of it in TonState; from then on the TON wallet worker follows the message.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/core/repaint_request.hpp"
#include "app/core/ton_route.hpp"
#include "app/core/ton_state.hpp"
#include "ton/api.hpp"
#include "ton/keys.hpp"
#include "ton/payments.hpp"
#include "ton/sent_messages.hpp"

namespace vorlen::app {

// What a job owns: a copy of the request and its own handles.
struct TonJobInput {
    ton::TonSendRequest request;
    std::shared_ptr<const ton::TonKeys> keys;
    std::shared_ptr<ton::TonRpcClient> client;
    std::shared_ptr<ton::SentMessages> sent;
    SharedTonState state;
    RepaintRequest repaint;
    TonSeams seams;
};

// "Sent {amount} to {address, shortened}. The TON network has taken the payment."
std::string ton_sent_text(std::string_view amount_text, std::string_view address_text);

// Between two looks at an earlier message of the wallet that may still be taken.
inline constexpr std::chrono::seconds kTonEarlierMessagePoll{8};

// Sends the payment: `Waiting` with the report once the message was handed over, whatever the
// API answered; `Failed` with "Nothing was sent: …" when nothing went out. `sent` is the wallet's
// list of messages in flight (none: the seams', else the process's); while an earlier message of
// the wallet may still be taken, `wait` is asked (without one the payment fails).
TonSendState run_ton_job(const ton::TonKeys& keys, const ton::TonRpcClient& client,
                         const ton::TonSendRequest& request, const TonSeams& seams,
                         ton::SentMessages* sent = nullptr,
                         const ton::EarlierMessageWait& wait = {});

// The thread body: run_ton_job, waiting for an earlier message of the wallet with the note shown
// under "Sending", then the result into `send_state`, a read asked for, a repaint.
void ton_job_thread(const TonJobInput& input, std::stop_token stop);

}  // namespace vorlen::app
