// A mutex together with the data it guards; the data is reachable only through a held lock.
//
// The node's locks carry a name and a rank. One order serves the whole node, outer first:
//   swap_step < outside < records < saved_unsent < chain < peer_table < relay < peer < leaf
// A thread may take a ranked lock only while its rank is above every ranked lock it holds, so two
// locks of one rank never nest. Test builds (VORLEN_TEST_HOOKS) check this on every lock() and
// abort naming both locks; try_lock() is not checked itself, but what it holds counts for the
// locks taken after it. Unranked locks are never checked.
//
// A guard destroyed while an exception unwinds leaves its data half-changed: the Guarded is then
// poisoned, and lock() throws PoisonedLock, naming the place of that lock() call, from then on. lock_even_if_poisoned() is for the few
// places that must look at the data anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "util/internal_error.hpp"

namespace vorlen {

enum class LockRank : std::uint8_t {
    swap_step = 1,  // the swap engine's lock of a lock being built: its view of the node (the
                    // window's shared state included) is read inside it
    outside,        // locks outside every node lock, such as the wallet interface's submit lock
    records,       // the window's payment records: after the window's shared state, before the node
    saved_unsent,  // the list last written to the unsent file
    chain,
    peer_table,  // the node's peer map
    relay,
    peer,  // each peer's own locks: sync, write, rate limits, fluff
    leaf,  // every other node lock; nothing is taken while one is held
};

const char* lock_rank_name(LockRank rank);

// Thrown by lock() of a Guarded whose data an exception left half-changed; where() is the place
// of that lock() call.
class PoisonedLock : public InternalError {
  public:
    PoisonedLock(const std::string& name, std::source_location where)
        : InternalError("lock " + name + " found poisoned", where) {}
};

namespace lock_order {

struct Held {
    const void* id;
    LockRank rank;
    const char* name;
};

inline std::vector<Held>& held() {
    thread_local std::vector<Held> locks;
    return locks;
}

[[noreturn]] inline void violation(const char* taking, LockRank rank, const Held& held_lock) {
    std::fprintf(stderr, "lock order violation: taking %s (%s) while holding %s (%s)\n", taking,
                 lock_rank_name(rank), held_lock.name, lock_rank_name(held_lock.rank));
    std::fflush(stderr);
    std::abort();
}

inline void check(const char* name, LockRank rank) {
#ifdef VORLEN_TEST_HOOKS
    for (const Held& h : held())
        if (h.rank >= rank) violation(name, rank, h);
#else
    (void)name;
    (void)rank;
#endif
}

// For code that must run with no node lock held, such as long computations other threads wait
// behind: test builds abort naming the lock still held.
inline void check_none_held(const char* doing) {
#ifdef VORLEN_TEST_HOOKS
    if (held().empty()) return;
    const Held& h = held().back();
    std::fprintf(stderr, "lock held while %s: %s (%s)\n", doing, h.name, lock_rank_name(h.rank));
    std::fflush(stderr);
    std::abort();
#else
    (void)doing;
#endif
}

inline void push(const void* id, const char* name, LockRank rank) {
#ifdef VORLEN_TEST_HOOKS
    held().push_back({id, rank, name});
#else
    (void)id;
    (void)name;
    (void)rank;
#endif
}

inline void pop(const void* id) {
#ifdef VORLEN_TEST_HOOKS
    auto& locks = held();
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
        if (it->id == id) {
            locks.erase(std::next(it).base());
            return;
        }
    }
#else
    (void)id;
#endif
}

}  // namespace lock_order

inline const char* lock_rank_name(LockRank rank) {
    switch (rank) {
        case LockRank::swap_step:
            return "swap_step";
        case LockRank::outside:
            return "outside";
        case LockRank::records:
            return "records";
        case LockRank::saved_unsent:
            return "saved_unsent";
        case LockRank::chain:
            return "chain";
        case LockRank::peer_table:
            return "peer_table";
        case LockRank::relay:
            return "relay";
        case LockRank::peer:
            return "peer";
        case LockRank::leaf:
            return "leaf";
    }
    return "?";
}

template <class T>
class Guarded {
  public:
    class Lock {
      public:
        Lock(Lock&& other) noexcept
            : lock_(std::move(other.lock_)),
              value_(other.value_),
              owner_(std::exchange(other.owner_, nullptr)),
              exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_.store(true, std::memory_order_release);
            if (owner_->ranked_) lock_order::pop(this_id());
        }

        T& operator*() { return *value_; }
        T* operator->() { return value_; }

      private:
        friend class Guarded;
        Lock(std::unique_lock<std::mutex> lock, T& value, Guarded* owner)
            : lock_(std::move(lock)),
              value_(&value),
              owner_(owner),
              exceptions_(std::uncaught_exceptions()) {
            if (owner_->ranked_) lock_order::push(this_id(), owner_->name_, owner_->rank_);
        }
        // The held-lock entry is the Guarded's: a moved guard still releases the same entry.
        const void* this_id() const { return owner_; }

        std::unique_lock<std::mutex> lock_;
        T* value_;
        Guarded* owner_;
        int exceptions_;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    // A node lock: checked against the lock order under its name.
    template <class... Args>
    Guarded(const char* name, LockRank rank, Args&&... args)
        : value_(std::forward<Args>(args)...), name_(name), rank_(rank), ranked_(true) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Lock lock(std::source_location where = std::source_location::current()) {
        if (ranked_) lock_order::check(name_, rank_);
        if (poisoned()) throw PoisonedLock(name_, where);
        std::unique_lock<std::mutex> held(mutex_);
        if (poisoned()) throw PoisonedLock(name_, where);
        return Lock(std::move(held), value_, this);
    }

    // Never waits; none when another thread holds the lock.
    std::optional<Lock> try_lock(std::source_location where = std::source_location::current()) {
        if (poisoned()) throw PoisonedLock(name_, where);
        std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
        if (!held.owns_lock()) return std::nullopt;
        return Lock(std::move(held), value_, this);
    }

    Lock lock_even_if_poisoned() {
        if (ranked_) lock_order::check(name_, rank_);
        std::unique_lock<std::mutex> held(mutex_);
        return Lock(std::move(held), value_, this);
    }

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    const char* name() const { return name_; }

  private:
    std::mutex mutex_;
    T value_;
    const char* name_ = "unnamed";
    LockRank rank_ = LockRank::leaf;
    bool ranked_ = false;
    std::atomic<bool> poisoned_{false};
};

}  // namespace vorlen
