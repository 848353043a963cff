// How a background thread asks the window to draw a new frame after it changed shared state.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace vorlen::app {

// A copyable handle on one function that any thread may call. The window's handle wakes its event
// loop; a test's counts or records. A default-made handle does nothing.
class RepaintRequest {
  public:
    RepaintRequest() = default;
    explicit RepaintRequest(std::function<void()> wake)
        : wake_(std::make_shared<const std::function<void()>>(std::move(wake))) {}

    void request() const {
        if (wake_ && *wake_) (*wake_)();
    }

  private:
    std::shared_ptr<const std::function<void()>> wake_;
};

}  // namespace vorlen::app
