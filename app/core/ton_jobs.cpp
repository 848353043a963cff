/*
 * Carries one confirmed TON payment from request to stored result. The thread body builds a wait
 * callback, passes it with its own handles to `run_ton_job`, and puts the returned state into the
 * shared record. That record is locked only for the short writes, not while the payment is sent or
 * the thread sleeps.
 */
#include "app/core/ton_jobs.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "app/core/options.hpp"
#include "util/clock.hpp"
#include "util/guarded.hpp"

namespace vorlen::app {

std::string ton_sent_text(std::string_view amount_text, std::string_view address_text) {
    return fmt::format("Sent {} to {}. The TON network has taken the payment.", amount_text,
                       shorten_middle(address_text));
}

TonSendState run_ton_job(const ton::TonKeys& keys, const ton::TonRpcClient& client,
                         const ton::TonSendRequest& request, const TonSeams& seams,
                         ton::SentMessages* sent, const ton::EarlierMessageWait& wait) {
    lock_order::check_none_held("sending a TON payment");
    ton::SentMessages& list =
        sent != nullptr ? *sent : seams.sent != nullptr ? *seams.sent : ton::sent_messages();
    auto report = ton::send_ton_payment(keys, client, request, seams.clock, list, wait);
    if (!report) return ton_send::Failed{fmt::format("Nothing was sent: {}", report.error().full_text())};
    return ton_send::Waiting{ton_sent_text(request.amount_text(), request.address_text),
                             std::move(*report)};
}

void ton_job_thread(const TonJobInput& input, std::stop_token stop) {
    const ton::EarlierMessageWait wait = [&](std::string_view note) {
        with_ton_state(input.state, input.repaint, [&](TonState& state) {
            // The note goes only into a `Sending` state; with another alternative in the variant
            // the text is dropped.
            if (auto* sending = std::get_if<ton_send::Sending>(&state.send_state))
                sending->note = std::string(note);
        });
        // `with_ton_state` has released the record by now, so the window can read it during the
        // sleep.
        lock_order::check_none_held("waiting for an earlier TON message");
        return system_clock().sleep_for(kTonEarlierMessagePoll, stop);
    };
    TonSendState result = run_ton_job(*input.keys, *input.client, input.request, input.seams,
                                      input.sent.get(), wait);
    // Result and refresh request change under one lock, so a reader that sees the new state also
    // finds the read asked for.
    with_ton_state(input.state, input.repaint, [&](TonState& state) {
        state.send_state = std::move(result);
        state.refresh_requested = true;
    });
}

}  // namespace vorlen::app
