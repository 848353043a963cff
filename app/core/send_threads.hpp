// The Send tab's two workers: one builds the payment while the tab shows a spinner, the other
// hands the confirmed payment to a node and records it. Each locks "app shared" only for its final
// write, then asks for a repaint. The hand-over to the copy already running on this computer
// checks how it would send the payment and submits it on one connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_shared.hpp"
#include "app/core/repaint_request.hpp"
#include "ledger/keys.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"
#include "wallet/records.hpp"

namespace vorlen::app {

struct PrepareInput {
    std::string to_text;  // trimmed
    WalletAddress to;
    std::uint64_t amount = 0;
    std::uint8_t priority = 0;
    std::shared_ptr<const OpenedWallet> wallet;
    ChainViewPtr view;
    SharedState shared;
    RepaintRequest repaint;
    // The recorded payments that may still be on their way when the review was asked for.
    std::vector<Payment> waiting{};
};
// Builds the payment and writes Prepared, or Failed with the error's whole chain, or with the
// refusal of a payment that spends a coin of a waiting one.
void prepare_payment_thread(const PrepareInput& input);

struct SendInput {
    Transaction transaction;
    // The transaction's id, hashed once at the confirming click and carried to the relay; the
    // thread hashes it when none is given.
    std::optional<Hash32> txid{};
    std::optional<Payment> details;
    std::shared_ptr<ChainLink> link;  // as it was at the confirming click; none: not sent
    SharedRecords records;
    std::uint64_t amount = 0;
    // The review warned that the payment would leave directly: the running program's interface
    // was open to everyone at the confirming click.
    bool accept_public = false;
    std::uint64_t made_at_height = 0;  // the wallet view's block count at the confirming click
    SharedState shared;
    RepaintRequest repaint;
    // Runs once the node or the running program took the payment, or may have: tests stop the
    // thread there.
    std::function<void()> after_handed{};
};
// Adds the payment's details to the records, then delivers the payment by `link`; takes the
// details out again only when it certainly did not leave (a refusal, no connection). Then writes
// the outcome and asks the open routine for a new wallet view.
void send_payment_thread(SendInput input);

// The payment's details for the records; none for a transaction without inputs. `txid` is the
// transaction's id; the overload without it hashes it.
std::optional<Payment> make_payment_record(const Transaction& tx, const Hash32& txid,
                                           std::string_view to_text, std::uint64_t amount,
                                           std::uint64_t now_unix);
std::optional<Payment> make_payment_record(const Transaction& tx, std::string_view to_text,
                                           std::uint64_t amount, std::uint64_t now_unix);

struct HandOver {
    // The running program's reason the payment has not left yet, if it gave one (quoted).
    Result<std::optional<std::string>> result;
    bool public_flag = false;
    // The request went out and no answer told what became of it (the connection ended, a time-out,
    // an answer of another kind): the program may have taken it. `result` holds why.
    bool outcome_unknown = false;
};
// Connects to the running program's wallet interface at `address`, which must prove with the
// cookie in `cookie_folder` that it holds that chain folder, asks "info" and, when the answer
// allows, submits the payment on the same connection. A program that does not prove it gets
// nothing, and the refusal says so.
HandOver hand_to_running_program(std::string_view address, const Transaction& tx,
                                 bool accept_public,
                                 const std::optional<std::filesystem::path>& cookie_folder);

// The text of HandedOn (`reason` none) or HandedWaiting.
std::string handed_to_running_program_text(std::uint64_t amount, std::string_view txid_hex,
                                           bool is_public,
                                           const std::optional<std::string>& reason);

// Copies the own-payment waits and the unsent list's state, as the open routine does.
void copy_own_payment_waits(AppShared& shared, const PaymentWaits& waits);

}  // namespace vorlen::app

namespace vorlen::app {

struct WalletApp;

// ---- What the Send tab's clicks start, on the window thread with "app shared" held as `state`.

// "Review payment": the form's checks, then Preparing and the prepare thread.
void start_review(WalletApp& app, AppShared& state);
// "Confirm and send": the prepared payment is taken out, the job becomes Sending, and the send
// thread gets it with copies of the link and the route warning as they are now.
void confirm_payment(WalletApp& app, AppShared& state);
// "Cancel" of the review: Idle; the built payment goes.
void cancel_review(AppShared& state);
// "New payment": Idle with the form emptied.
void new_payment(WalletApp& app, AppShared& state);
// "Send without Tor" of the dialog: the worker asks the link, which sends only from this
// computer's own node.
void start_send_without_tor(WalletApp& app, const AppShared& state);

}  // namespace vorlen::app
