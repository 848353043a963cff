/*
 * Translates the chain link's calls into exchanges with another process over its wallet interface,
 * and that process's answers back into the link's own types. Nothing learned in one call is kept
 * for the next: the object holds only where to ask, how to prove ownership and how long to wait.
 */
#include "app/core/running_program_link.hpp"

#include <utility>

#include "app/core/open_routine.hpp"
#include "app/core/send_threads.hpp"
#include "wallet_interface/client.hpp"

namespace vorlen::app {

std::optional<LinkStatus> RunningProgramLink::status() {
    if (!cookie_folder_) return std::nullopt;
    const std::optional<wi::Info> info = query_running_program(
        address_, *cookie_folder_, std::chrono::steady_clock::now() + answer_limit_);
    if (!info) return std::nullopt;
    LinkStatus status;
    status.blocks = info->height;
    status.blocks_behind = info->behind;
    status.peers = info->peers;
    status.is_public = info->is_public;
    status.hashes = info->hashes;
    return status;
}

Result<LinkView> RunningProgramLink::wallet_view() {
    auto view = wi::sync_from_node(address_, network_, cookie_folder_);
    if (!view) return std::unexpected(std::move(view.error()));
    // Read before the view is moved from: the braces below are evaluated left to right, so reading
    // the height there would come after the move.
    const std::uint64_t blocks = (*view)->height;
    return LinkView{std::move(*view), blocks, 0};
}

Submission RunningProgramLink::submit_payment(const Transaction& tx, DirectRoute direct) {
    if (direct == DirectRoute::NotAsked) {
        // As the owner: the running program takes this user's transactions even while it has no
        // peer, as it takes the follower's own payments.
        auto sent = wi::send_transaction_to_node(address_, tx, cookie_folder_);
        if (!sent) return {std::move(sent.error()), std::nullopt};
        return {submission::Handed{std::move(*sent), false}, std::nullopt};
    }
    HandOver handed =
        hand_to_running_program(address_, tx, direct == DirectRoute::Accepted, cookie_folder_);
    if (handed.result)
        return {submission::Handed{std::move(*handed.result), handed.public_flag},
                handed.public_flag};
    // Tested before the plain error, since both carry one: only MaybeHanded keeps the knowledge
    // that the payment may already be out. `public_flag` goes along with every outcome of this
    // route.
    if (handed.outcome_unknown)
        return {submission::MaybeHanded{std::move(handed.result.error())}, handed.public_flag};
    return {std::move(handed.result.error()), handed.public_flag};
}

Result<void> RunningProgramLink::start_mining(const WalletAddress&, std::uint64_t) {
    return fail("mining is done by the program already running on this computer");
}

}  // namespace vorlen::app
