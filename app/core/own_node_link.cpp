/*
 * Answers the chain link's questions by calling the node's own functions and reshaping their
 * results into the link's types. Apart from the node pointer, the one thing kept between calls is
 * the last chain view, which wallet_view hands back to the node as the base for the next. Payments
 * go through submit_payment, and their later state is read by own_payment and the waits.
 */
#include "app/core/own_node_link.hpp"

#include <utility>

#include "app/core/open_routine.hpp"
#include "ledger/ids.hpp"
#include "node/mining.hpp"
#include "node/node_snapshot.hpp"
#include "node/own_payments.hpp"
#include "node/send_without_tor.hpp"
#include "p2p/outbound.hpp"

namespace vorlen::app {
namespace {

std::optional<std::chrono::seconds> seconds_of(const std::optional<Clock::Duration>& wait) {
    if (!wait) return std::nullopt;
    // The cast cuts toward zero, so a wait of 1.9 s is reported as 1 s.
    return std::chrono::duration_cast<std::chrono::seconds>(*wait);
}

PaymentWaits payment_waits(const OwnPaymentWaits& waits) {
    return {seconds_of(waits.for_route), seconds_of(waits.without_route),
            waits.unsent_list_unsaved};
}

}  // namespace

std::optional<LinkStatus> OwnNodeLink::status() {
    // One snapshot feeds the whole status, so the fields are not gathered by separate queries.
    const NodeSnapshot snapshot = node_snapshot(*node_);
    LinkStatus status;
    status.blocks = snapshot.blocks;
    status.tip_time = snapshot.tip_time;
    status.pool_size = snapshot.pool_size;
    status.blocks_behind = snapshot.blocks_behind;
    status.peers = snapshot.peers;
    status.peers_ahead = snapshot.peers_ahead;
    status.synced_peers = snapshot.synced_peers;
    status.outbound_peers = snapshot.outbound_peers;
    status.route_peers = snapshot.route_peers;
    // Says whether route candidates exist, not whether one is connected: with candidates but no
    // route peer this is true while route_peers is 0.
    status.route_setting = snapshot.route_candidates != 0;
    status.waits = payment_waits(snapshot.waits);
    status.clock_ahead = clock_warning_shown(snapshot.clock);
    status.mining = snapshot.mining;
    status.mining_stopped_reason = snapshot.mining_stopped_reason;
    status.mined_accepted = snapshot.mined_accepted;
    status.mined_rejected = snapshot.mined_rejected;
    status.hashes = snapshot.hashes;
    return status;
}

Result<LinkView> OwnNodeLink::wallet_view() {
    // The lock is held only while the pointer is copied, not while the view is built, because
    // building calls into the node and this is a leaf lock. Two calls at once may start from the
    // same earlier view; the one that finishes last leaves its view here.
    ChainViewPtr earlier = *last_view_.lock();
    NodeChainView built = node_chain_view(*node_, earlier);
    *last_view_.lock() = built.view;
    // Moves the pointer out, so it has to come after the copy into last_view_.
    return LinkView{std::move(built.view), built.blocks, built.pool_size};
}

Submission OwnNodeLink::submit_payment(const Transaction& tx, DirectRoute direct) {
    return submit_payment(tx, transaction_id(tx), direct);
}

Submission OwnNodeLink::submit_payment(const Transaction& tx, const Hash32& txid, DirectRoute) {
    auto submitted = submit_own_transaction(*node_, tx, txid);
    if (!submitted) return {std::move(submitted.error()), std::nullopt};
    // The waits are read after the payment was taken in, so they can already reflect it.
    return {submission::Kept{payment_waits(own_payment_waits(*node_))}, std::nullopt};
}

Result<void> OwnNodeLink::start_mining(const WalletAddress& payout, std::uint64_t threads) {
    // The namespace is needed: a bare start_mining would find this member function instead of the
    // node's. The same holds for stop_mining below.
    return vorlen::start_mining(node_, payout, threads);
}

void OwnNodeLink::stop_mining() { (void)vorlen::stop_mining(*node_); }

OwnPaymentStanding OwnNodeLink::own_payment(const Hash32& txid) {
    const OwnTxStanding held = own_tx_standing(*node_, txid);
    OwnPaymentStanding standing;
    // Waiting for a route takes precedence when both flags are set. With neither, the state keeps
    // its default.
    if (held.waits_for_route)
        standing.state = OwnPaymentState::WaitsForRoute;
    else if (held.waiting)
        standing.state = OwnPaymentState::WaitsToLeaveDirectly;
    standing.given_up = held.given_up;
    standing.kept = held.kept;
    return standing;
}

std::optional<WithoutTorSent> OwnNodeLink::send_without_tor() {
    WithoutTorSent done;
    // Sending comes first, so the peer count and the waits describe the node after the attempt.
    done.sent = send_own_transactions(*node_);
    done.outbound_peers = node_->count_outbound_peers();
    done.waits = payment_waits(own_payment_waits(*node_));
    return done;
}

std::optional<PeerDialling> OwnNodeLink::peer_dialling() {
    PeerDialling dialling;
    // Each closure holds its own shared pointer to the node, so the node object stays alive for as
    // long as the window keeps the closures, even after this link is gone.
    dialling.is_own = [node = node_](std::string_view text) {
        return p2p::is_own_address(*node, text);
    };
    dialling.dial = [node = node_](const SocketAddress& address) {
        p2p::connect_user_address(*node, address);
    };
    dialling.route = [node = node_](const std::string& text) {
        p2p::connect_to_addresses(*node, {text});
    };
    return dialling;
}

}  // namespace vorlen::app
