// The moves of the Send tab's job (SendJob of app_shared.hpp) that the window thread makes, and
// what a submitted payment learns from each new wallet view. All run with "app shared" held.
#pragma once

#include <optional>
#include <string>

#include "app/core/app_shared.hpp"

namespace vorlen::app {

// The form may be edited, and "Review payment" shows: Idle, HandedOn, HandedWaiting, Submitted
// and Failed.
bool send_form_editable(const SendJob& job);
// "New payment" follows the outcome: HandedOn, HandedWaiting, HandedUnknown and Submitted.
bool send_job_has_result(const SendJob& job);

// Each frame, whatever tab shows: a hand-over whose outcome is unknown empties the form once, so
// that the same payment is not made again by a second "Review payment".
void empty_form_after_unknown_hand_over(SendJob& job, std::string& address_text,
                                        std::string& amount_text);

// "Confirm and send": the prepared contents are taken out and the job becomes Sending, so a second
// click in the same or a later frame finds nothing to send. None unless the job was Prepared.
std::optional<send_job::Prepared> take_prepared(SendJob& job);

// Where `view` finds `key_image`: a walk back from the tip over the blocks from `from_height` on
// runs only when the view's set of spent key images holds it.
SpendSeen find_spend(const ChainView& view, const Bytes32& key_image, const Bytes32& tx_public,
                     std::uint64_t from_height);

// Each frame, whatever tab shows: a Submitted job with a key image counts a wallet view it has not
// seen and searches it once.
void note_wallet_view(AppShared& shared);

}  // namespace vorlen::app
