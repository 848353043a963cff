// What the Send tab and its "Send without Tor?" dialog ask for in one frame. The frame step
// carries each request out with "app shared" held (app/core/send_threads.hpp).
#pragma once

namespace vorlen::app {

struct SendRequests {
    bool review = false;            // "Review payment"
    bool confirm = false;           // "Confirm and send" of the review
    bool cancel = false;            // "Cancel" of the review
    bool new_payment = false;       // "New payment" after an outcome
    bool send_without_tor = false;  // "Send without Tor" of the dialog
    bool any() const { return review || confirm || cancel || new_payment || send_without_tor; }
};

}  // namespace vorlen::app
