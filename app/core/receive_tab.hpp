// The Receive tab's state between frames.
#pragma once

#include <chrono>
#include <optional>

namespace vorlen::app {

struct ReceiveTab {
    // When "Copy address" was last pressed, for the note beside the button.
    std::optional<std::chrono::steady_clock::time_point> address_copied_at;
};

}  // namespace vorlen::app
