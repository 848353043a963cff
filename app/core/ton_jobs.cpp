#include "app/core/ton_jobs.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/core/options.hpp"
#include "util/guarded.hpp"

namespace vorlen::app {

std::string ton_sent_text(std::string_view amount_text, std::string_view address_text) {
    return fmt::format("Sent {} to {}. The TON network has taken the payment.", amount_text,
                       shorten_middle(address_text));
}

TonSendState run_ton_job(const ton::TonKeys& keys, const ton::TonRpcClient& client,
                         const ton::TonSendRequest& request, const TonSeams& seams) {
    lock_order::check_none_held("sending a TON payment");
    auto report = ton::send_ton_payment(keys, client, request, seams.clock, seams.sent_list());
    if (!report) return ton_send::Failed{fmt::format("Nothing was sent: {}", report.error().full_text())};
    return ton_send::Waiting{ton_sent_text(request.amount_text(), request.address_text),
                             std::move(*report)};
}

void ton_job_thread(const TonJobInput& input, std::stop_token) {
    TonSendState result = run_ton_job(*input.keys, *input.client, input.request, input.seams);
    with_ton_state(input.state, input.repaint, [&](TonState& state) {
        state.send_state = std::move(result);
        state.refresh_requested = true;
    });
}

}  // namespace vorlen::app
