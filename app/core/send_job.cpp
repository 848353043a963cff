/*
 * Moves the payment job between its states and follows a submitted payment through later wallet
 * views. Each new view is searched for the payment's key image, and the finding is stored in the
 * job beside a count of views, which the outcome text later judges by.
 */
#include "app/core/send_job.hpp"

#include <algorithm>

namespace vorlen::app {

// Lists the states that lock the form, so a new state leaves it editable unless added here.
// HandedUnknown does not lock it; there the emptied form is what guards against a repeat.
bool send_form_editable(const SendJob& job) {
    return !std::holds_alternative<send_job::Preparing>(job) &&
           !std::holds_alternative<send_job::Prepared>(job) &&
           !std::holds_alternative<send_job::Sending>(job);
}

bool send_job_has_result(const SendJob& job) {
    return std::holds_alternative<send_job::HandedOn>(job) ||
           std::holds_alternative<send_job::HandedWaiting>(job) ||
           std::holds_alternative<send_job::HandedUnknown>(job) ||
           std::holds_alternative<send_job::Submitted>(job);
}

void empty_form_after_unknown_hand_over(SendJob& job, std::string& address_text,
                                        std::string& amount_text) {
    auto* unknown = std::get_if<send_job::HandedUnknown>(&job);
    if (unknown == nullptr || unknown->form_emptied) return;
    // Remembered in the job, or the next frame would clear what the user types afterwards.
    unknown->form_emptied = true;
    address_text.clear();
    amount_text.clear();
}

std::optional<send_job::Prepared> take_prepared(SendJob& job) {
    auto* prepared = std::get_if<send_job::Prepared>(&job);
    if (prepared == nullptr) return std::nullopt;
    // Moved out first: assigning Sending destroys the object `prepared` points to.
    send_job::Prepared taken = std::move(*prepared);
    job = send_job::Sending{};
    return taken;
}

SpendSeen find_spend(const ChainView& view, const Bytes32& key_image, const Bytes32& tx_public,
                     std::uint64_t from_height) {
    if (!view.spent.contains(key_image))
        return view.pending.contains(key_image) ? SpendSeen::InPool : SpendSeen::Nowhere;
    for (auto block = view.blocks.rbegin(); block != view.blocks.rend(); ++block) {
        // Relies on the blocks being in ascending height. With `from_height` 100, block 100 is
        // still searched and 99 ends the walk.
        if (block->height < from_height) break;
        for (const CompactTx& tx : block->txs) {
            if (std::find(tx.key_images.begin(), tx.key_images.end(), key_image) ==
                tx.key_images.end())
                continue;
            // The key image only shows that the coin was spent; the transaction's public key tells
            // which payment did it.
            return tx.tx_public == tx_public ? SpendSeen::ByThisPayment : SpendSeen::ByAnother;
        }
    }
    // Spent in a block the walk did not reach: not by this payment, which is younger.
    return SpendSeen::ByAnother;
}

void note_wallet_view(AppShared& shared) {
    auto* submitted = std::get_if<send_job::Submitted>(&shared.send_job);
    if (submitted == nullptr || !submitted->key_image || shared.wallet_view == nullptr ||
        shared.wallet_view == submitted->last_view)
        return;
    submitted->last_view = shared.wallet_view;
    ++submitted->views_seen;
    submitted->spend = find_spend(*shared.wallet_view, *submitted->key_image, submitted->tx_public,
                                  submitted->made_at_height);
}

}  // namespace vorlen::app
