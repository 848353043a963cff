// How this computer's node holds a payment the user made, asked by its transaction id text. Both
// queries run on the window thread with "app shared" held; the node's relay lock is taken inside.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/core/app_shared.hpp"

namespace vorlen::app {

enum class OwnPaymentState : std::uint8_t {
    WaitsForRoute = 0,         // held until a route through Tor or I2P is found
    WaitsToLeaveDirectly = 1,  // held for the node's next direct try
    NotWaiting = 2,            // not held back, or no own node to ask
};

// NotWaiting unless `chain_link` is the own node and `txid` is 64 hexadecimal digits.
OwnPaymentState own_payment_state(const AppShared& shared, std::string_view txid);
// Whether the own node kept the payment a day and a half without it leaving and dropped it; false
// for a malformed id or without an own node.
bool own_payment_given_up(const AppShared& shared, std::string_view txid);

}  // namespace vorlen::app
