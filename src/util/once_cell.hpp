// A value stored at most once and then read from any thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace vorlen {

// The first store wins; a store that loses a race, and every later one, is dropped without a
// report. A reader sees nothing until the winner has finished storing, so it never sees a half
// written value and never waits.
template <class T>
class OnceCell {
  public:
    constexpr OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    void set(T value) {
        State expected = State::Empty;
        if (!state_.compare_exchange_strong(expected, State::Storing, std::memory_order_acquire))
            return;
        try {
            value_.emplace(std::move(value));
        } catch (...) {
            state_.store(State::Empty, std::memory_order_release);
            throw;
        }
        state_.store(State::Set, std::memory_order_release);
    }

    // The stored value, or nullptr while none is (completely) stored.
    const T* get() const noexcept {
        if (state_.load(std::memory_order_acquire) != State::Set) return nullptr;
        return &*value_;
    }

    std::optional<T> value() const {
        const T* stored = get();
        if (stored == nullptr) return std::nullopt;
        return *stored;
    }

#ifdef VORLEN_TEST_HOOKS
    // Empties the cell again, for tests that run one after another in one process. Only while no
    // other thread can read it.
    void reset_for_tests() {
        value_.reset();
        state_.store(State::Empty, std::memory_order_release);
    }
#endif

  private:
    enum class State : std::uint8_t { Empty, Storing, Set };

    std::atomic<State> state_{State::Empty};
    std::optional<T> value_;
};

}  // namespace vorlen
