#include "node/own_upkeep.hpp"

#include <utility>
#include <vector>

#include "ledger/ids.hpp"
#include "node/status.hpp"

namespace vorlen {
namespace {

// Nothing of an own payment can have left while the node runs alone and no peer ever connected.
bool never_left_now(Node& node) {
    return node.solo_first_connection && !node.has_connected.load();
}

}  // namespace

void confirm_own_payments(Node& node) {
    std::vector<std::pair<Hash32, Transaction>> payments;
    {
        auto relay = node.relay.lock();
        payments.reserve(relay->own_payments.size());
        for (const auto& [id, payment] : relay->own_payments)
            payments.emplace_back(id, payment.transaction);
    }
    std::vector<Hash32> confirmed;
    std::uint64_t length = 0;
    {
        auto chain = lock_chain(node);
        for (const auto& [id, tx] : payments) {
            for (const TxInput& input : tx.inputs) {
                if (chain->spent_key_images.contains(input.key_image)) {
                    confirmed.push_back(id);
                    break;
                }
            }
        }
        length = chain->blocks.size();
    }
    const bool never_left = never_left_now(node);

    auto relay = node.relay.lock();
    for (const Hash32& id : confirmed) {
        relay->own_payments.erase(id);
        relay->stem_pool.erase(id);
        relay->waiting.erase(id);
        relay->no_tor_consent.erase(id);
        relay->unsent.erase(id);
        relay->left.erase(id);
        relay->guarded.erase(id);
        relay->confirmed_own[id] = ConfirmedOwn{length, never_left};
    }
    std::erase_if(relay->confirmed_own, [&](const auto& item) {
        return item.second.length + kConfirmedOwnMemory < length;
    });
    std::erase_if(relay->waiting,
                  [&](const auto& item) { return !relay->own_payments.contains(item.first); });
    std::erase_if(relay->no_tor_consent,
                  [&](const Hash32& id) { return !relay->own_payments.contains(id); });
}

}  // namespace vorlen
