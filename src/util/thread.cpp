/*
 * Each thread body runs inside run_guarded, which names the thread and turns whatever is thrown
 * into a report to one process-wide handler. ThreadSet lists its threads under a mutex, each
 * beside a flag that the thread raises once its body has ended. A new spawn joins the flagged
 * ones; stopping requests stop first and then joins whatever is listed.
 */
#include "util/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "util/internal_error.hpp"

namespace vorlen {
namespace {

std::mutex& handler_mutex() {
    static std::mutex mutex;
    return mutex;
}

UnexpectedErrorHandler& handler_slot() {
    static UnexpectedErrorHandler handler;
    return handler;
}

void name_this_thread(const std::string& name) {
    // Linux allows 16 bytes including the final zero and refuses a longer name outright, so the
    // cut keeps at least its start.
    if (name.empty()) return;
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void run_guarded(const std::string& name, const std::function<void(std::stop_token)>& body,
                 std::stop_token token) {
    name_this_thread(name);
    // An exception that leaves a thread's function ends the process through std::terminate, so
    // nothing may get past these handlers.
    try {
        body(std::move(token));
    } catch (const InternalError& error) {
        report_unexpected_error(error.what(), error.where());
    } catch (const std::exception& error) {
        report_unexpected_error(error.what(), std::nullopt);
    } catch (...) {
        report_unexpected_error("unknown exception", std::nullopt);
    }
}

}  // namespace

void set_unexpected_error_handler(UnexpectedErrorHandler handler) {
    std::lock_guard lock(handler_mutex());
    handler_slot() = std::move(handler);
}

void report_unexpected_error(std::string_view text, ErrorPlace where) {
    // The handler is copied out and called without the lock, so it may itself report an error or
    // install another handler. If it returns, so does this function.
    UnexpectedErrorHandler handler;
    {
        std::lock_guard lock(handler_mutex());
        handler = handler_slot();
    }
    if (handler) {
        handler(text, where);
        return;
    }
    const std::string description = describe_unexpected_error(text, where);
    std::fprintf(stderr, "unexpected internal error: %s\n", description.c_str());
    std::fflush(stderr);
    std::abort();
}

std::jthread spawned_thread_or_exit(std::string_view name,
                                    std::function<void(std::stop_token)> body) {
    try {
        return std::jthread(
            [name = std::string(name), body = std::move(body)](std::stop_token token) {
                run_guarded(name, body, std::move(token));
            });
    } catch (const std::system_error&) {
        report_unexpected_error("failed to spawn thread");
        return {};
    }
}

ThreadSet::~ThreadSet() {
    stop_.request_stop();
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (!entry.thread.joinable()) continue;
        // The last owner may let go from one of the set's own threads.
        if (entry.thread.get_id() == std::this_thread::get_id())
            entry.thread.detach();
        else
            entry.thread.join();
    }
}

void ThreadSet::reap_finished() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
            if (it->thread.joinable()) it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

bool ThreadSet::spawn(std::string_view name, std::function<void(std::stop_token)> body) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that guards the list: a spawn that passes has listed its thread
        // before stop_and_join can take the list, and a later one sees the stop.
        if (stop_.stop_requested()) return false;
        reap_finished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([name = std::string(name), body = std::move(body), done,
                                token = stop_.get_token()] {
                run_guarded(name, body, token);
                // The flag has shared ownership, so a thread the destructor detached can still set
                // it after the set is gone.
                done->store(true);
            });
            entries_.push_back({std::move(thread), std::move(done)});
            return true;
        } catch (const std::system_error&) {
        }
    }
    // Reported without the set's lock: the handler may wait for the window, which may spawn.
    report_unexpected_error("failed to spawn thread");
    return false;
}

void ThreadSet::stop_and_join() {
    stop_.request_stop();
    // Swapping the list out lets the joins run without the lock, which an ending thread may need
    // for running() or spawn().
    for (;;) {
        std::list<Entry> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(entries_);
        }
        if (taken.empty()) return;
        for (auto& entry : taken)
            if (entry.thread.joinable()) entry.thread.join();
    }
}

// Threads that stop_and_join has taken out to join are no longer counted, even while they still
// run.
std::size_t ThreadSet::running() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : entries_)
        if (!entry.done->load()) ++count;
    return count;
}

}  // namespace vorlen
