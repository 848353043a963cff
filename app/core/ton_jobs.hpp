// One payment job per confirmed GRAM or USDT payment: it sends the payment and stores what became
// of it in TonState; from then on the TON wallet worker follows the message.
#pragma once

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

namespace vorlen::app {

// What a job owns: a copy of the request and its own handles.
struct TonJobInput {
    ton::TonSendRequest request;
    std::shared_ptr<const ton::TonKeys> keys;
    std::shared_ptr<ton::TonRpcClient> client;
    SharedTonState state;
    RepaintRequest repaint;
    TonSeams seams;
};

// "Sent {amount} to {address, shortened}. The TON network has taken the payment."
std::string ton_sent_text(std::string_view amount_text, std::string_view address_text);

// Sends the payment: `Waiting` with the report once the message was handed over, whatever the
// API answered; `Failed` with "Nothing was sent: …" when nothing went out.
TonSendState run_ton_job(const ton::TonKeys& keys, const ton::TonRpcClient& client,
                         const ton::TonSendRequest& request, const TonSeams& seams);

// The thread body: run_ton_job, then the result into `send_state`, a read asked for, a repaint.
void ton_job_thread(const TonJobInput& input, std::stop_token stop);

}  // namespace vorlen::app
