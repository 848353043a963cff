// Every thread of the program starts here: named, with a top-level catch, and (for the node's
// threads) registered in one set that hands out the stop token and can wait for them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace vorlen {

// Where an unexpected error was raised; none when nobody knows (an exception other than an
// InternalError that left a thread body).
using ErrorPlace = std::optional<std::source_location>;

// Receives the text of an error nobody expected (an exception that left a thread body, a thread
// that could not be made, a lock found poisoned) and where it was raised. A handler may be
// written for the text alone; it is then called without the place.
class UnexpectedErrorHandler {
  public:
    UnexpectedErrorHandler() = default;
    UnexpectedErrorHandler(std::nullptr_t) {}
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, UnexpectedErrorHandler> &&
                 std::is_invocable_v<F&, std::string_view, ErrorPlace>)
    UnexpectedErrorHandler(F handler) : call_(std::move(handler)) {}
    template <class F>
        requires(!std::is_invocable_v<F&, std::string_view, ErrorPlace> &&
                 std::is_invocable_v<F&, std::string_view>)
    UnexpectedErrorHandler(F handler)
        : call_([handler = std::move(handler)](std::string_view text, ErrorPlace) mutable {
              handler(text);
          }) {}

    void operator()(std::string_view text, ErrorPlace where = std::nullopt) const {
        call_(text, where);
    }
    explicit operator bool() const { return static_cast<bool>(call_); }

  private:
    std::function<void(std::string_view, ErrorPlace)> call_;
};

// Installs the process-wide handler (none restores the default, which writes the description
// to standard error and aborts). The desktop program installs its fatal report; tests a recorder.
void set_unexpected_error_handler(UnexpectedErrorHandler handler);
// Hands the text to the handler with `where`, by default the caller's own place.
void report_unexpected_error(std::string_view text,
                             ErrorPlace where = std::source_location::current());

// Starts `body` on a new thread named `name` (cut to 15 characters; empty leaves it unnamed).
// Whatever the body throws goes to report_unexpected_error, with the place of an InternalError
// (none for other exceptions). When the thread cannot be made, that
// is reported as "failed to spawn thread" and the returned thread is empty.
std::jthread spawned_thread_or_exit(std::string_view name,
                                    std::function<void(std::stop_token)> body);

// The threads of one owner. Each gets the set's stop token; finished threads are joined as new
// ones start, and stop_and_join() ends them all.
class ThreadSet {
  public:
    // Threads get tokens of `stop`, which the owner may share with other waiters.
    explicit ThreadSet(std::stop_source stop = {}) : stop_(std::move(stop)) {}
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;
    ~ThreadSet();

    // False once stop was requested: nothing starts any more.
    bool spawn(std::string_view name, std::function<void(std::stop_token)> body);

    std::stop_token stop_token() const { return stop_.get_token(); }
    bool stop_requested() const { return stop_.stop_requested(); }
    std::stop_source& stop_source() { return stop_; }

    // Requests stop and returns once every thread of the set has ended. Must not run on one.
    void stop_and_join();
    std::size_t running();

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_finished();  // with mutex_ held

    std::stop_source stop_;
    std::mutex mutex_;
    std::list<Entry> entries_;  // guarded by mutex_
};

}  // namespace vorlen
