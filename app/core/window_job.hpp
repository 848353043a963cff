// The one-off jobs of the window (open a wallet file, check a backup password, look up a name,
// check bridge lines): each runs on a thread of the window's set with copies of what it needs and
// leaves one outcome, which the frame step takes once. A job knows nothing of the window state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "app/core/repaint_request.hpp"
#include "util/guarded.hpp"
#include "util/thread.hpp"

namespace vorlen::app {

template <class Outcome>
class WindowJob {
    struct Slot {
        Guarded<std::optional<Outcome>> outcome;
        std::atomic<bool> ended = false;
    };

  public:
    // Whether the work started last has ended, also once the window let go of it.
    class Watch {
      public:
        bool ended() const {
            const std::shared_ptr<Slot> slot = slot_.lock();
            return slot == nullptr || slot->ended.load();
        }

      private:
        friend class WindowJob;
        explicit Watch(std::weak_ptr<Slot> slot) : slot_(std::move(slot)) {}
        std::weak_ptr<Slot> slot_;
    };

    // Starts `work` on the thread `name` of `threads`, which asks for a repaint once the outcome
    // is there. Nothing while a job runs or once the set stops.
    bool spawn(ThreadSet& threads, std::string_view name, const RepaintRequest& repaint,
               std::function<Outcome()> work) {
        if (running_) return false;
        auto slot = std::make_shared<Slot>();
        const bool started = threads.spawn(
            name, [slot, work = std::move(work), hold = hold_, repaint](std::stop_token) {
                if (hold) hold();
                Outcome outcome = work();
                *slot->outcome.lock() = std::move(outcome);
                slot->ended.store(true);
                repaint.request();
            });
        if (started) running_ = std::move(slot);
        return started;
    }

    bool busy() const { return running_ != nullptr; }

    // The outcome of the job once it has one, a single time; then the job is idle again.
    std::optional<Outcome> take() {
        if (!running_) return std::nullopt;
        std::optional<Outcome> outcome;
        {
            auto slot = running_->outcome.lock();
            if (!*slot) return std::nullopt;
            outcome = std::move(*slot);
            slot->reset();
        }
        running_.reset();
        return outcome;
    }

    // Lets go of the running job: its outcome is dropped, and destroyed, when it comes.
    void abandon() { running_.reset(); }

    Watch watch() const { return Watch(running_); }

    // Tests: runs on the worker before each work, so that a test looks at the frames drawn
    // meanwhile. None lets the work run at once.
    void hold(std::function<void()> before) { hold_ = std::move(before); }

  private:
    std::shared_ptr<Slot> running_;
    std::function<void()> hold_;
};

}  // namespace vorlen::app
