#include "app/core/own_payment_queries.hpp"

#include <algorithm>
#include <optional>

#include "util/hex.hpp"

namespace vorlen::app {
namespace {

// The node and the decoded id, when both queries may ask at all.
std::optional<std::pair<Node*, Hash32>> own_node_and_id(const AppShared& shared,
                                                        std::string_view txid) {
    const auto* own = std::get_if<OwnNode>(&shared.chain_link);
    if (own == nullptr || own->node == nullptr || txid.size() % 2 != 0) return std::nullopt;
    auto bytes = hex_decode(txid);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Hash32 id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return std::pair{own->node.get(), id};
}

}  // namespace

OwnPaymentState own_payment_state(const AppShared& shared, std::string_view txid) {
    auto asked = own_node_and_id(shared, txid);
    if (!asked) return OwnPaymentState::NotWaiting;
    auto [node, id] = *asked;
    if (node->own_tx_waits_for_route(id)) return OwnPaymentState::WaitsForRoute;
    if (node->own_tx_waiting(id)) return OwnPaymentState::WaitsToLeaveDirectly;
    return OwnPaymentState::NotWaiting;
}

bool own_payment_given_up(const AppShared& shared, std::string_view txid) {
    auto asked = own_node_and_id(shared, txid);
    return asked && asked->first->own_tx_given_up(asked->second);
}

}  // namespace vorlen::app
