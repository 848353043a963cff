// A fixed set of worker threads for work that splits into independent pieces: the transfer
// checks of one block and the scan of a chain view. The calling thread works on its own job too,
// so a pool of one thread has no worker at all, and a task may itself use the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlen {

inline constexpr std::size_t kMaxWorkerThreads = 8;

class WorkerPool {
  public:
    // `threads` counts the calling thread: threads − 1 workers are started (at least 1 thread).
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();  // joins every worker
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t threads() const { return workers_.size() + 1; }

    // Runs task(0) … task(count − 1), in no fixed order and on any of the threads, and returns
    // when all have finished. When tasks throw, every task still runs to its end and the
    // exception of the lowest index is rethrown here, on the caller's thread.
    void run(std::size_t count, const std::function<void(std::size_t)>& task);

  private:
    struct Job;
    void work();
    // Runs one index of `job` if one is left; called with the lock held, returns with it held.
    bool run_one(Job& job, std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// min(processors, 8), and 1 when the processor count is unknown.
std::size_t default_worker_threads();

// The process's pool, sized by default_worker_threads(), started on first use and joined at exit.
WorkerPool& shared_worker_pool();

// [begin, end) of piece `index` when `count` items are cut into `pieces` contiguous pieces whose
// sizes differ by at most one.
struct IndexRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};
IndexRange piece_of(std::size_t count, std::size_t pieces, std::size_t index);

}  // namespace vorlen
