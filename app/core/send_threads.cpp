/*
 * Turns clicks of the send form into two worker threads that report back through the shared
 * `send_job`. A review checks the form, then a worker builds the transaction and leaves it there
 * as Prepared. Confirming takes that value out and gives it to a second worker, which saves the
 * payment's details, delivers the transaction and writes how it ended. The click functions expect
 * the caller to hold the lock on the shared state; the workers take it themselves, for their final
 * write. Handing over to an already running program asks about the route first and submits only if
 * the accepted route allows it.
 */
#include "app/core/send_threads.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "app/core/open_routine.hpp"
#include "app/core/payment_records.hpp"
#include "app/core/send_job.hpp"
#include "app/core/send_texts.hpp"
#include "app/core/wallet_app.hpp"
#include "app/core/without_tor.hpp"
#include "ledger/ids.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "wallet/amount.hpp"
#include "wallet/wallet.hpp"
#include "wallet_interface/client.hpp"

namespace vorlen::app {
namespace {

// Used when the route could not be learned, either because connecting failed or because the info
// question got no usable answer. Both uses apply only while a direct route has not been accepted.
constexpr std::string_view kUnknownRoute =
    "Nothing was sent: the Vorlen program already running on this computer did not say how it "
    "would send this payment, so it could leave without Tor. Try again in a moment.";
constexpr std::string_view kNowPublic =
    "Nothing was sent: the Vorlen program already running on this computer now has its wallet "
    "interface open to everyone, so it would send this payment directly, not through Tor. Review "
    "the payment again to send it that way.";

// One text serves three cases: no cookie folder to prove against, a connection without a proven
// owner, and a connection refused as not being this computer's node. In none of them has the
// transaction been sent.
Error not_proven_refusal(std::string_view address) {
    return Error(fmt::format(
        "Nothing was sent: the program on {} did not prove, with the cookie of this wallet's "
        "chain folder, that it is the Vorlen program holding that folder, so it may be another "
        "program. Make sure the Vorlen program that holds the chain is running, then try again.",
        address));
}

// The submission on an open connection. Once its line is on its way only an answer tells what
// became of the payment: a refusal means it was not taken; anything else leaves it unknown.
HandOver submit_on(wi::NodeConnection& connection, const Transaction& tx, bool is_public) {
    // The third member of the result, `outcome_unknown`, separates a certain failure from an
    // uncertain one. A call that fails here may have failed after the request was delivered, so it
    // is set to true.
    auto answer = wi::call_node(connection, wi::Request{wi::SubmitTxRequest{tx}});
    if (!answer) return {std::unexpected(std::move(answer.error())), is_public, true};
    if (const auto* submitted = std::get_if<wi::Submitted>(&*answer)) {
        // Success is a result holding an optional: an empty one means the payment went on, a
        // filled one gives the reason it still waits. The optional is spelled out so that the
        // empty case stays a success and not an error.
        if (!submitted->waits) return {std::optional<std::string>{}, is_public};
        return {std::optional<std::string>(wi::quote_node_text(*submitted->waits)), is_public};
    }
    // An error answer is definite, so `outcome_unknown` keeps its default of false and the payment
    // may be treated as not sent.
    if (const auto* refused = std::get_if<wi::ErrorAnswer>(&*answer))
        return {fail("the node refused the transaction: {}", wi::quote_node_text(refused->message)),
                is_public};
    return {fail("unexpected answer from the node: {}", wi::describe_response(*answer)), is_public,
            true};
}

}  // namespace

void prepare_payment_thread(const PrepareInput& input) {
    // This failure stands unless the wallet holds full `WalletKeys` and a chain view exists, so a
    // wallet opened without them ends with a plain message.
    SendJob job = send_job::Failed{"the wallet cannot send"};
    if (const auto* keys = std::get_if<WalletKeys>(input.wallet.get()); keys && input.view) {
        auto built = build_send(*keys, *input.view, input.to, input.amount, input.priority);
        if (built)
            job = send_job::Prepared{std::move(*built), input.to_text, input.amount};
        else
            job = send_job::Failed{built.error().full_text()};
    }
    // Checked only after a successful build, because the coins the payment spends are known from
    // the finished transaction. A refusal replaces the Prepared job, and the built transaction is
    // dropped with it.
    if (const auto* prepared = std::get_if<send_job::Prepared>(&job))
        if (auto refusal = waiting_coins_refusal(prepared->transaction, input.waiting))
            job = send_job::Failed{std::move(*refusal)};
    {
        // The lock covers just this assignment. Building happens before it, so the window is not
        // held up, and the repaint is requested after the lock is released.
        auto state = input.shared->lock();
        state->send_job = std::move(job);
    }
    input.repaint.request();
}

std::optional<Payment> make_payment_record(const Transaction& tx, std::string_view to_text,
                                           std::uint64_t amount, std::uint64_t now_unix) {
    return make_payment_record(tx, transaction_id(tx), to_text, amount, now_unix);
}

// `id` is the key image of the first input, while `txid` is the transaction's hash. A transaction
// without inputs has no such key image, hence the empty result.
std::optional<Payment> make_payment_record(const Transaction& tx, const Hash32& txid,
                                           std::string_view to_text, std::uint64_t amount,
                                           std::uint64_t now_unix) {
    if (tx.inputs.empty()) return std::nullopt;
    Payment payment;
    payment.txid = hex_encode(txid);
    payment.id = hex_encode(tx.inputs.front().key_image);
    payment.to = std::string(to_text);
    payment.amount = amount;
    payment.fee = tx.fee;
    payment.time = now_unix;
    return payment;
}

HandOver hand_to_running_program(std::string_view address, const Transaction& tx,
                                 bool accept_public,
                                 const std::optional<std::filesystem::path>& cookie_folder) {
    // Only the program that proves it holds this wallet's chain folder gets the payment.
    if (!cookie_folder) return {std::unexpected(not_proven_refusal(address)), false};
    auto connection = wi::connect_to_node(address, cookie_folder);
    if (connection && !connection->owner)
        return {std::unexpected(not_proven_refusal(address)), false};
    // No request has gone out at this point, so these results keep `outcome_unknown` at false. The
    // connection's own error is passed on only if a direct route was accepted; otherwise the text
    // explains the unknown route.
    if (!connection) {
        if (connection.error().own_kind<wi::ClientRefusal>() ==
            wi::ClientRefusal::NotThisComputersNode)
            return {std::unexpected(not_proven_refusal(address)), false};
        if (!accept_public) return {std::unexpected(Error(std::string(kUnknownRoute))), false};
        return {std::unexpected(std::move(connection.error())), accept_public};
    }
    // Whether the program told how it would send the payment, and how.
    std::optional<bool> is_public;
    // A failed call and an answer of another kind are treated alike: `is_public` stays empty,
    // which means unknown, not private.
    auto answer = wi::call_node(*connection, wi::Request{wi::InfoRequest{}});
    if (answer && std::holds_alternative<wi::Info>(*answer))
        is_public = std::get<wi::Info>(*answer).is_public;
    if (!is_public) {
        if (!accept_public) return {std::unexpected(Error(std::string(kUnknownRoute))), false};
        // The review warned already: the payment goes on as one that leaves directly. The
        // connection may have broken with the question, so a fresh one takes it.
        auto fresh = wi::connect_to_node(address, cookie_folder);
        // Failing to connect here is still a certain failure, since only the info question was
        // asked before. The flag is true because the payment was to go on as a direct one.
        if (!fresh) return {std::unexpected(std::move(fresh.error())), true};
        return submit_on(*fresh, tx, true);
    }
    // Only a change for the worse stops the payment. If a direct route was accepted and the
    // program now reports that it is not public, the submission goes ahead.
    if (*is_public && !accept_public)
        return {std::unexpected(Error(std::string(kNowPublic))), true};
    return submit_on(*connection, tx, *is_public);
}

// The public case is tested first and ignores `reason`, so a caller that wants the waiting text
// must pass `is_public` as false.
std::string handed_to_running_program_text(std::uint64_t amount, std::string_view txid_hex,
                                           bool is_public,
                                           const std::optional<std::string>& reason) {
    const std::string vrl = format_amount(amount);
    if (is_public)
        return fmt::format(
            "Handed {} VRL to the Vorlen program already running on this computer. Its wallet "
            "interface is open to everyone, so it passes the payment on directly, not through "
            "Tor. Transaction {}",
            vrl, txid_hex);
    if (reason)
        return fmt::format(
            "Handed {} VRL to the Vorlen program already running on this computer. It has not "
            "left yet: {}. That program sends it as soon as it can. Transaction {}",
            vrl, *reason, txid_hex);
    return fmt::format(
        "Handed {} VRL to the Vorlen program already running on this computer, which sends it "
        "on. If it has to wait there (for Tor, say), that program says so. Transaction {}",
        vrl, txid_hex);
}

// Needs the lock on `shared` held by the caller. The three fields are replaced together, so a wait
// that has ended is overwritten as well.
void copy_own_payment_waits(AppShared& shared, const PaymentWaits& waits) {
    shared.own_payment_wait = waits.for_route;
    shared.own_payment_route_wait = waits.without_route;
    shared.unsent_list_path = waits.unsent_list_unsaved;
}

void send_payment_thread(SendInput input) {
    const Hash32 txid = input.txid ? *input.txid : transaction_id(input.transaction);
    const std::string txid_hex = hex_encode(txid);
    // Recorded before the payment goes anywhere, so that a program that ends meanwhile still
    // shows it on its next start. A record that cannot be saved stays in this window's memory.
    const bool recorded = input.details && input.records;
    std::optional<std::string> records_error;
    // The records lock lives only in this inner block. It must be released before delivery, which
    // can take long, and before the shared state is locked below.
    if (recorded) {
        Result<void> added;
        {
            auto store = input.records->lock();
            added = records_add_payment(*store, *input.details);
        }
        // A failed save does not stop the payment. The error is kept for the tab to show beside
        // the result and is printed as well.
        if (!added) {
            records_error = added.error().full_text();
            print_records_error("saving the payment's details", added.error());
        }
    }

    // The starting value is the answer for a missing link: it holds an Error, so the payment
    // counts as not sent and its record is removed again.
    Submission delivery{Error("the node is not running"), std::nullopt};
    if (input.link)
        delivery = input.link->submit_payment(
            input.transaction, txid,
            input.accept_public ? DirectRoute::Accepted : DirectRoute::Refused);
    // Everything but an Error counts as having left, including MaybeHanded. An uncertain payment
    // thus keeps its record, because its coins may be spent.
    const bool left = !std::holds_alternative<Error>(delivery.outcome);
    if (left && input.after_handed) input.after_handed();

    // Nothing left this computer: the record goes again.
    if (!left && recorded) {
        // Removal also runs when the earlier save failed, since the details can still be in
        // memory. They are found by the transaction id, not by `id`.
        Result<void> removed;
        {
            auto store = input.records->lock();
            removed = records_remove_payment(*store, txid_hex);
        }
        if (!removed) print_records_error("removing the payment's details", removed.error());
    }

    {
        auto state = input.shared->lock();
        // Updated only when the delivery learned the route. `confirm_payment` reads this flag as
        // the accepted route, so after a refusal for a newly public program the next confirmation
        // can accept it.
        if (delivery.is_public) state->running_program_public = *delivery.is_public;
        if (auto* error = std::get_if<Error>(&delivery.outcome)) {
            state->send_job = send_job::Failed{error->full_text()};
        } else if (const auto* kept = std::get_if<submission::Kept>(&delivery.outcome)) {
            // The waits are copied under the same lock as the job, so a frame cannot show the new
            // Submitted job with the old waits.
            copy_own_payment_waits(*state, kept->waits);
            send_job::Submitted submitted;
            submitted.txid_hex = txid_hex;
            submitted.amount = input.amount;
            if (!input.transaction.inputs.empty())
                submitted.key_image = input.transaction.inputs.front().key_image;
            submitted.tx_public = input.transaction.tx_public;
            submitted.made_at_height = input.made_at_height;
            // Only views that come after it count.
            submitted.last_view = state->wallet_view;
            submitted.records_error = std::move(records_error);
            state->send_job = std::move(submitted);
        } else if (const auto* unknown = std::get_if<submission::MaybeHanded>(&delivery.outcome)) {
            state->send_job = send_job::HandedUnknown{
                unknown_hand_over_text(input.amount, txid_hex, unknown->why.full_text()),
                std::move(records_error)};
        } else {
            const auto& handed = std::get<submission::Handed>(delivery.outcome);
            // With a reason to wait, the route is passed as false so that the waiting text is
            // chosen; the public text would hide the reason.
            if (handed.waits)
                state->send_job = send_job::HandedWaiting{
                    handed_to_running_program_text(input.amount, txid_hex, false, handed.waits),
                    std::move(records_error)};
            else
                state->send_job = send_job::HandedOn{
                    handed_to_running_program_text(input.amount, txid_hex, handed.is_public,
                                                   std::nullopt),
                    std::move(records_error)};
        }
        // Set for failures too, so a new wallet view is asked for whatever the outcome.
        state->refresh_requested = true;
    }
    input.repaint.request();
}

}  // namespace vorlen::app

namespace vorlen::app {
namespace {

// The program is closing when a worker can no longer start: nothing was started or sent.
void spawn_or_fail(WalletApp& app, AppShared& state, std::string_view name,
                   std::function<void(std::stop_token)> body) {
    // Overwrites the Preparing or Sending state set before the call; without this the tab would
    // show a worker that does not exist.
    if (!app.threads.spawn(name, std::move(body)))
        state.send_job = send_job::Failed{"failed to spawn thread"};
}

}  // namespace

void start_review(WalletApp& app, AppShared& state) {
    state.send_without_tor_result.reset();
    auto checked = review_checks(app.send_tab.address_text, app.send_tab.amount_text, state);
    if (auto* failed = std::get_if<send_job::Failed>(&checked)) {
        // A failed check ends here, with its text in the job and the form's fields left as they
        // were for correction.
        state.send_job = std::move(*failed);
        return;
    }
    auto& payment = std::get<PaymentToPrepare>(checked);
    state.send_job = send_job::Preparing{};
    // The values follow the field order of `PrepareInput`. The worker gets its own copies and
    // shared pointers, so later edits of the form do not change the payment being built.
    PrepareInput input{std::move(payment.to_text),
                       std::move(payment.to),
                       payment.amount,
                       app.send_tab.fee_priority,
                       app.session->wallet,
                       state.wallet_view,
                       app.session->shared,
                       app.repaint};
    // The records lock is taken while the shared state is already locked. `send_payment_thread`
    // never holds the two at once, so this order cannot make the two threads wait for each other;
    // keep it that way.
    if (app.session->records)
        input.waiting = waiting_payments(state, *app.session->records->lock(),
                                         system_clock().unix_now());
    spawn_or_fail(app, state, "prepare",
                  [input = std::move(input)](std::stop_token) { prepare_payment_thread(input); });
}

void confirm_payment(WalletApp& app, AppShared& state) {
    // Taking the value out makes a second click harmless: it finds nothing prepared and returns,
    // so one review cannot start two sends.
    std::optional<send_job::Prepared> prepared = take_prepared(state.send_job);
    if (!prepared) return;
    SendInput input;
    const Hash32 txid = transaction_id(prepared->transaction);
    // Must come before the transaction is moved into `input`, because the record reads its inputs
    // and fee.
    input.details = make_payment_record(prepared->transaction, txid, prepared->to_text,
                                        prepared->amount, system_clock().unix_now());
    input.transaction = std::move(prepared->transaction);
    input.txid = txid;
    input.link = state.chain_link;
    input.records = app.session->records;
    input.amount = prepared->amount;
    input.accept_public = state.running_program_public;
    // Without a wallet view the height is 0.
    input.made_at_height = state.wallet_view ? state.wallet_view->height : 0;
    input.shared = app.session->shared;
    input.repaint = app.repaint;
    input.after_handed = app.after_payment_handed;
    // The lambda is mutable so that the input can be moved into the thread function instead of
    // being copied.
    spawn_or_fail(app, state, "send", [input = std::move(input)](std::stop_token) mutable {
        send_payment_thread(std::move(input));
    });
}

// Replacing the job destroys the prepared transaction. The form's texts stay, unlike in
// `new_payment`, so the user can change them and review again.
void cancel_review(AppShared& state) { state.send_job = send_job::Idle{}; }

void new_payment(WalletApp& app, AppShared& state) {
    app.send_tab.address_text.clear();
    app.send_tab.amount_text.clear();
    state.send_job = send_job::Idle{};
}

void start_send_without_tor(WalletApp& app, const AppShared& state) {
    // Without a link there is nothing to ask. The worker captures its own copy of the link, which
    // keeps it alive should the shared state drop or replace it meanwhile.
    if (!state.chain_link) return;
    app.threads.spawn("send no tor", [link = state.chain_link, shared = app.session->shared,
                                       repaint = app.repaint](std::stop_token) {
        send_without_tor_thread(*link, shared, repaint);
    });
}

}  // namespace vorlen::app
