// The Send tab's form and what it and its "Send without Tor?" dialog ask for in one frame. The
// frame step carries each request out with "app shared" held (app/core/send_threads.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace vorlen::app {

struct SendRequests {
    bool review = false;            // "Review payment"
    bool confirm = false;           // "Confirm and send" of the review
    bool cancel = false;            // "Cancel" of the review
    bool new_payment = false;       // "New payment" after an outcome
    bool send_without_tor = false;  // "Send without Tor" of the dialog
    bool any() const { return review || confirm || cancel || new_payment || send_without_tor; }
};

struct SendTab {
    std::string address_text;
    std::string amount_text;
    std::uint8_t fee_priority = 0;
    bool send_without_tor_open = false;  // the "Send without Tor?" dialog
    SendRequests requests;
};

}  // namespace vorlen::app
