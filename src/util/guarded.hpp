// A mutex together with the data it guards; the data is reachable only through a held lock.
#pragma once

#include <mutex>
#include <utility>

namespace vorlen {

template <class T>
class Guarded {
public:
    class Lock {
    public:
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        friend class Guarded;
        Lock(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Lock lock() { return Lock(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace vorlen
