/*
 * Answers three questions about a payment from one lookup: standing_of turns the id text into a
 * hash and asks the chain link, and each caller picks one field and its own default for when there
 * is no answer.
 */
#include "app/core/own_payment_queries.hpp"

#include <algorithm>
#include <optional>

#include "util/hex.hpp"

namespace vorlen::app {
namespace {

// The link's answer; none when there is no link or `txid` is no id.
std::optional<OwnPaymentStanding> standing_of(const AppShared& shared, std::string_view txid) {
    if (!shared.chain_link || txid.size() % 2 != 0) return std::nullopt;
    auto bytes = hex_decode(txid);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Hash32 id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return shared.chain_link->own_payment(id);
}

}  // namespace

OwnPaymentState own_payment_state(const AppShared& shared, std::string_view txid) {
    const auto standing = standing_of(shared, txid);
    return standing ? standing->state : OwnPaymentState::NotWaiting;
}

bool own_payment_given_up(const AppShared& shared, std::string_view txid) {
    const auto standing = standing_of(shared, txid);
    return standing && standing->given_up;
}

bool own_payment_kept(const AppShared& shared, std::string_view txid) {
    // Checked apart from standing_of, which gives none both for a missing link and for a malformed
    // id, while the two need opposite answers here.
    if (!shared.chain_link) return true;
    const auto standing = standing_of(shared, txid);
    return standing && standing->kept;
}

}  // namespace vorlen::app
