// How the node the wallet follows holds a payment the user made, asked by its transaction id
// text. Both queries run on the window thread with "app shared" held; the own node's relay lock is
// taken inside.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/core/app_shared.hpp"

namespace vorlen::app {

// Asked of the chain link. NotWaiting without a link, for a keeper that cannot tell, and unless
// `txid` is 64 hexadecimal digits.
OwnPaymentState own_payment_state(const AppShared& shared, std::string_view txid);
// Whether the keeper kept the payment a day and a half without it leaving and dropped it; false
// for a malformed id, without a link, or where the keeper cannot tell.
bool own_payment_given_up(const AppShared& shared, std::string_view txid);
// Whether the keeper still keeps the payment among its own; true without a link, as nothing then
// says otherwise, and false for a malformed id.
bool own_payment_kept(const AppShared& shared, std::string_view txid);

}  // namespace vorlen::app
