#include "node/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "chain/refusal.hpp"
#include "ledger/ids.hpp"
#include "node/admission.hpp"
#include "node/block_accept.hpp"
#include "node/block_sync.hpp"
#include "node/relay.hpp"
#include "node/relay_records.hpp"
#include "node/status.hpp"
#include "node/unsent_list.hpp"
#include "p2p/address_exchange.hpp"
#include "p2p/penalty.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace vorlen {
namespace {

// The locator is read as received, but only its first ids are looked up: our own locators hold
// well under a hundred, one match is enough, and every id costs a lookup under the chain lock.
// Only a side branch of more than this many blocks unknown here changes the answer, which then
// starts at height 1, as for a locator we do not know at all.
Result<void> serve_get_blocks(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                              const p2p::GetBlocks& request) {
    const std::size_t used = std::min(request.ids.size(), kLocatorIdLimit);
    const std::span<const Hash32> locator(request.ids.data(), used);
    BlocksToServe served;
    {
        auto chain = lock_chain(node);
        served = chain->blocks_to_serve(locator, kAnswerByteBudget);
    }
    // The older blocks' parts are read from the segment files with the chain lock let go: a
    // follower that starts from nothing would otherwise hold it for thousands of file reads.
    const bool read_files = !served.parts.empty();
    const std::uint64_t rewrites = served.file_rewrites;
    std::vector<Block> blocks = read_blocks_to_serve(std::move(served));
    if (read_files) {
        auto chain = lock_chain(node);
        // A switch of branch wrote the files again meanwhile: what was read may be of either.
        if (chain->file_rewrites != rewrites)
            blocks = chain->blocks_after_locator(locator, kAnswerByteBudget);
    }
    return peer->send_message(p2p::Message{p2p::Blocks{std::move(blocks)}});
}

Result<void> take_new_block(Node& node, const std::shared_ptr<p2p::Peer>& peer, Block block) {
    const Hash32 id = block_id(block.header);
    auto outcome = accept_block(node, std::move(block), true, peer->id, true);
    if (!outcome) {
        node.log_colored(LogTopic::Chain, colored_bold_red("rejected block") + " " +
                                              colored_label(hex_encode(id)) +
                                              " from a peer: " + outcome.error().full_text());
        node.penalize_bad_block(peer, outcome.error());
        return {};
    }
    if (std::holds_alternative<AddOutcome::UnknownParent>(outcome->value))
        return sync_from_peer(node, peer);
    update_peer_best(node, *peer, id, false, false);
    if (std::holds_alternative<AddOutcome::Extended>(outcome->value) ||
        std::holds_alternative<AddOutcome::Switched>(outcome->value)) {
        const Work work = lock_chain(node)->total_work;
        auto sync = peer->sync.lock();
        if (work >= sync->cumulative_difficulty) sync->unproven = false;
    }
    return {};
}

// A received public copy of a transaction, as far as our own payments are concerned.
enum class FluffKind : std::uint8_t {
    Foreign,
    // An own payment coming back from a peer we gave it to.
    OwnRoute,
    // An own payment coming from elsewhere: it has spread beyond the peers we gave it to.
    OwnElsewhere,
};

struct FluffClass {
    FluffKind kind = FluffKind::Foreign;
    bool wanted = true;
    bool was_stemmed = false;
};

// Decides the kind in the same hold that takes the transaction out of the stem pool: the public
// copy is out, so our own stem deadline has nothing left to do, whatever the kind.
FluffClass classify_fluff(Node& node, const Hash32& id, std::uint64_t sender) {
    FluffClass result;
    auto relay = node.relay.lock();
    if (const auto own = relay->own_payments.find(id); own != relay->own_payments.end()) {
        result.kind =
            own->second.sent_to.contains(sender) ? FluffKind::OwnRoute : FluffKind::OwnElsewhere;
        result.wanted = !own->second.fluffed;
    } else if (relay->unsent.contains(id)) {
        result.kind = FluffKind::OwnElsewhere;
    }
    result.was_stemmed = relay->stem_pool.erase(id) > 0;
    return result;
}

// The broadcast of a transaction that conflicts, which may be one we took or stem-relayed
// ourselves: a failed check here costs the sender nothing.
std::vector<std::uint64_t> rebroadcast(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                                       const Transaction& tx, FluffKind kind) {
    if (kind == FluffKind::Foreign) node.change_counter.fetch_add(1);
    if (!lock_chain(node)->precheck_pool_tx(tx)) return {};
    if (!preverify_transaction(node, tx)) return {};
    return fluff_to_peers(node, tx, peer->id);
}

void settle_own_payment(Node& node, const Hash32& id, FluffKind kind,
                        const std::vector<std::uint64_t>& reached) {
    switch (kind) {
        case FluffKind::Foreign:
            return;
        case FluffKind::OwnElsewhere: {
            lock_chain(node)->touch_pool_time(id);
            node.announce_times.lock()->erase(id);
            node.relay.lock()->forget_tx(id);
            node.change_counter.fetch_add(1);
            save_unsent_list(node);
            return;
        }
        case FluffKind::OwnRoute: {
            if (!reached.empty()) {
                own_tx_sent_to(node, id, reached, true);
                return;
            }
            // Nobody new got it from us: try again later, as after a private send.
            const Clock::Instant now = node.clock.now();
            auto relay = node.relay.lock();
            relay->waiting.erase(id);
            const auto own = relay->own_payments.find(id);
            if (own != relay->own_payments.end() && !own->second.fluffed && !own->second.retry_at)
                own->second.retry_at = now + own->second.back_off;
            return;
        }
    }
}

void take_fluff_tx(Node& node, const std::shared_ptr<p2p::Peer>& peer, const Transaction& tx) {
    const Hash32 id = transaction_id(tx);
    const FluffClass found = classify_fluff(node, id, peer->id);
    std::vector<std::uint64_t> reached;
    const bool conflict = lock_chain(node)->key_image_conflict(tx);
    if (!conflict) {
        if (lock_chain(node)->precheck_pool_tx(tx)) {
            auto check = preverify_transaction(node, tx);
            if (!check) {
                node.penalize_bad_transaction(peer, check.error());
            } else if (auto pooled = pool_and_relay(node, tx, id, *check, true, peer->id)) {
                reached = std::move(*pooled);
            }
        }
    } else {
        // Spent already: worth passing on only when it is the pending copy of a transaction we
        // were stem-relaying (its public phase has begun) or one of our own still wanted out.
        const bool pending = found.was_stemmed && lock_chain(node)->pool_contains(id);
        const bool go_on =
            found.kind == FluffKind::Foreign ? found.was_stemmed && pending : found.wanted;
        if (go_on) reached = rebroadcast(node, peer, tx, found.kind);
    }
    settle_own_payment(node, id, found.kind, reached);
}

void take_stem_tx(Node& node, const std::shared_ptr<p2p::Peer>& peer, const Transaction& tx) {
    const Hash32 id = transaction_id(tx);
    const bool was_stemmed = node.relay.lock()->stem_pool.contains(id);
    {
        auto chain = lock_chain(node);
        if (chain->key_image_conflict(tx)) return;
        if (!chain->precheck_pool_tx(tx)) return;
    }
    // Relayed once already: a second relay would only tell the next node that we are not the
    // source.
    if (was_stemmed) return;
    auto check = preverify_transaction(node, tx);
    if (!check) {
        node.penalize_bad_transaction(peer, check.error());
        return;
    }
    stem_relay(node, tx, peer->id);
}

Result<void> serve_get_peers(Node& node, const std::shared_ptr<p2p::Peer>& peer) {
    const std::uint64_t now = node.clock.unix_now();
    std::vector<SocketAddress> addresses =
        node.main_book.lock()->addresses_to_share(kSharedAddressLimit, now);
    return peer->send_message(p2p::Message{p2p::Peers{std::move(addresses)}});
}

bool is_listen_address(const Node& node, const SocketAddress& address) {
    return address.ip() == node.listen_address.ip() && address.port() == node.listen_address.port();
}

void take_peer_addresses(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                         const std::vector<SocketAddress>& addresses) {
    // Only the first answer after our request counts, so a peer cannot fill the book by
    // sending more.
    if (!peer->addresses_requested.exchange(false)) return;
    const std::set<SocketAddress> own = *node.self_addresses.lock();
    const std::uint64_t now = node.clock.unix_now();
    auto book = node.main_book.lock();
    const std::size_t looked_at = std::min(addresses.size(), p2p::kPeersAnswerLookedAt);
    for (std::size_t i = 0; i < looked_at; ++i) {
        const SocketAddress& address = addresses[i];
        if (is_listen_address(node, address) || own.contains(address)) continue;
        book->add_address(address, now);
    }
}

Result<void> handle_route_message(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                                  const p2p::Message& message) {
    // A route for our own transactions learns nothing of our chain or our peers and teaches us
    // nothing but other routes.
    if (std::holds_alternative<p2p::GetBlocks>(message.value))
        return peer->send_message(p2p::Message{p2p::Blocks{}});
    if (std::holds_alternative<p2p::GetPeers>(message.value))
        return peer->send_message(p2p::Message{p2p::Peers{}});
    if (const auto* answer = std::get_if<p2p::Peers>(&message.value)) {
        if (!peer->addresses_requested.exchange(false)) return {};
        if (node.redundant_route_peers.lock()->contains(peer->id)) return {};
        p2p::handle_peer_addresses(node, answer->addresses);
    }
    return {};
}

}  // namespace

Result<void> handle_message(Node& node, const std::shared_ptr<p2p::Peer>& peer,
                            const p2p::Message& message) {
    if (peer->own_tx_route) return handle_route_message(node, peer, message);
    return std::visit(
        [&](const auto& value) -> Result<void> {
            using Kind = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Kind, p2p::GetBlocks>) {
                return serve_get_blocks(node, peer, value);
            } else if constexpr (std::is_same_v<Kind, p2p::Blocks>) {
                if (peer->outstanding_block_requests.load() == 0) {
                    p2p::penalize_peer(node, peer, kUnaskedBlocksPoints, "blocks nobody asked for");
                    return {};
                }
                return handle_blocks_answer(node, peer, value.blocks);
            } else if constexpr (std::is_same_v<Kind, p2p::NewBlock>) {
                return take_new_block(node, peer, value.block);
            } else if constexpr (std::is_same_v<Kind, p2p::FluffTx>) {
                take_fluff_tx(node, peer, value.tx);
                return {};
            } else if constexpr (std::is_same_v<Kind, p2p::StemTx>) {
                take_stem_tx(node, peer, value.tx);
                return {};
            } else if constexpr (std::is_same_v<Kind, p2p::GetPeers>) {
                return serve_get_peers(node, peer);
            } else if constexpr (std::is_same_v<Kind, p2p::Peers>) {
                take_peer_addresses(node, peer, value.addresses);
                return {};
            } else {
                static_assert(std::is_same_v<Kind, p2p::Hello>);
                // A greeting after the greeting changes nothing.
                return {};
            }
        },
        message.value);
}

Result<std::vector<std::uint64_t>> pool_and_relay(Node& node, const Transaction& tx,
                                                  const Hash32& id, const RingCheck& check,
                                                  bool from_peer, std::uint64_t peer_id) {
    {
        auto chain = lock_chain(node);
        if (auto accepted = chain->accept_preverified_pool_tx(tx, check, id); !accepted)
            return std::unexpected(std::move(accepted.error()));
    }
    node.change_counter.fetch_add(1);
    if (from_peer) node.mark_peer_useful(peer_id, UsefulKind::Transaction);
    return fluff_to_peers(node, tx, id,
                          from_peer ? std::optional<std::uint64_t>(peer_id) : std::nullopt);
}

bool is_harmless_block_error(const Error& error) {
    const BlockRefusal kind = block_refusal(error);
    return kind == BlockRefusal::FutureTimestamp || kind == BlockRefusal::FilesUnwritable;
}

std::uint32_t block_refusal_points(BlockRefusal kind) {
    switch (kind) {
        case BlockRefusal::Invalid:
            return kBadBlockPoints;
        // An honest peer on an old branch, one with a clock ahead of ours, or our own disk.
        case BlockRefusal::FutureTimestamp:
        case BlockRefusal::TooDeepFork:
        case BlockRefusal::Checkpoint:
        case BlockRefusal::FilesUnwritable:
            return 0;
    }
    return kBadBlockPoints;
}

std::uint32_t tx_refusal_points(TxRefusal kind) {
    return kind == TxRefusal::PoolFull ? 0 : kBadTransactionPoints;
}

void Node::penalize_bad_block(const std::shared_ptr<p2p::Peer>& peer, const Error& error) {
    const std::uint32_t points = block_refusal_points(block_refusal(error));
    if (points == 0) return;
    p2p::penalize_peer(*this, peer, points, fmt::format("invalid block: {}", error.full_text()));
}

void Node::penalize_bad_transaction(const std::shared_ptr<p2p::Peer>& peer, const Error& error) {
    const std::uint32_t points = tx_refusal_points(tx_refusal(error));
    if (points == 0) return;
    p2p::penalize_peer(*this, peer, points,
                       fmt::format("invalid transaction: {}", error.full_text()));
}

}  // namespace vorlen
