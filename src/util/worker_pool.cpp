/*
 * Shares the indices of a job between the calling thread and the workers. run() keeps the job on
 * its own stack and queues a pointer to it; workers and caller then take one index at a time
 * through run_one. One mutex guards the queue and all job counters, and is released only while a
 * task runs or a thread waits.
 */
#include "util/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace vorlen {

struct WorkerPool::Job {
    std::size_t count = 0;
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t next = 0;      // the next index to hand out
    std::size_t finished = 0;  // indices that have run to their end
    // Above every real index, so the first failure is always recorded; if 5 fails and then 2, the
    // error of 2 replaces it.
    std::size_t error_index = SIZE_MAX;
    std::exception_ptr error;
    std::condition_variable done;
};

WorkerPool::WorkerPool(std::size_t threads) {
    // Raising 0 to 1 first keeps the unsigned subtraction from wrapping.
    const std::size_t workers = std::max<std::size_t>(threads, 1) - 1;
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { work(); });
        const std::string name = "vorlen-work-" + std::to_string(i + 1);
        pthread_setname_np(workers_.back().native_handle(), name.c_str());
    }
}

WorkerPool::~WorkerPool() {
    {
        // Set under the lock, so a worker cannot miss the wake-up between testing the condition
        // and falling asleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

bool WorkerPool::run_one(Job& job, std::unique_lock<std::mutex>& lock) {
    if (job.next >= job.count) return false;
    const std::size_t index = job.next++;
    if (job.next == job.count) {
        // Nothing is left to hand out: later arrivals go on to the next job.
        const auto found = std::find(queue_.begin(), queue_.end(), &job);
        if (found != queue_.end()) queue_.erase(found);
    }
    lock.unlock();
    std::exception_ptr error;
    try {
        (*job.task)(index);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error && index < job.error_index) {
        job.error_index = index;
        job.error = error;
    }
    // Notified with the lock held: run() cannot return and destroy the job until this thread has
    // finished touching it.
    if (++job.finished == job.count) job.done.notify_all();
    return true;
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Job* job = queue_.front();
        run_one(*job, lock);
    }
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    Job job;
    job.count = count;
    job.task = &task;
    std::unique_lock lock(mutex_);
    if (!workers_.empty() && count > 1) {
        queue_.push_back(&job);
        wake_.notify_all();
    }
    // Because the caller takes indices itself, a task that calls run() gets its inner job done
    // even when every worker is busy.
    while (run_one(job, lock)) {
    }
    job.done.wait(lock, [&job] { return job.finished == job.count; });
    lock.unlock();
    if (job.error) std::rethrow_exception(job.error);
}

std::size_t default_worker_threads() {
    const unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) return 1;
    return std::min<std::size_t>(processors, kMaxWorkerThreads);
}

WorkerPool& shared_worker_pool() {
    static WorkerPool pool(default_worker_threads());
    return pool;
}

// `pieces` must not be 0. The first `extra` pieces get one item more: 10 items in 4 pieces give
// [0,3), [3,6), [6,8), [8,10).
IndexRange piece_of(std::size_t count, std::size_t pieces, std::size_t index) {
    const std::size_t base = count / pieces;
    const std::size_t extra = count % pieces;
    const std::size_t begin = index * base + std::min(index, extra);
    return IndexRange{begin, begin + base + (index < extra ? 1 : 0)};
}

}  // namespace vorlen
