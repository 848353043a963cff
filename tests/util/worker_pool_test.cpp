/*
 * Checks that WorkerPool runs each index exactly once, passes a task's exception to the caller,
 * and copes with nested and concurrent calls to run. It also checks that piece_of divides a range
 * without gaps and that the shared pool is one object.
 */
#include "util/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorlen {
namespace {

TEST(WorkerPool, RunsEveryIndexOnceWhateverTheThreadCount) {
    for (std::size_t threads : {1, 2, 8}) {
        WorkerPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        // The counts cover no tasks, fewer tasks than threads, and far more tasks than threads.
        for (std::size_t count : {0, 1, 7, 500}) {
            std::vector<std::atomic<int>> runs(count);
            pool.run(count, [&](std::size_t i) { runs[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << threads << " threads, index " << i << " of " << count;
            }
        }
    }
}

TEST(WorkerPool, AThrowingTaskReportsToTheCallerAfterEveryTaskRan) {
    WorkerPool pool(4);
    std::atomic<int> ran{0};
    try {
        pool.run(64, [&](std::size_t i) {
            ran.fetch_add(1);
            if (i == 40 || i == 9 || i == 63) throw std::runtime_error("task " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Three tasks throw, and the one with the lowest index must be reported whichever threw
        // first, so the outcome does not depend on timing.
        EXPECT_EQ(std::string(e.what()), "task 9");
    }
    EXPECT_EQ(ran.load(), 64);
    // The pool is still whole afterwards.
    std::atomic<int> again{0};
    pool.run(10, [&](std::size_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 10);
}

TEST(WorkerPool, ATaskMayUseThePoolAndCallersMayShareIt) {
    WorkerPool pool(3);
    std::atomic<int> inner{0};
    // Six outer tasks share a pool of three threads while each waits for five inner ones, 30 in
    // all. A pool whose threads merely blocked in the inner call could deadlock here.
    pool.run(6, [&](std::size_t) { pool.run(5, [&](std::size_t) { inner.fetch_add(1); }); });
    EXPECT_EQ(inner.load(), 30);

    std::atomic<int> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] { pool.run(100, [&](std::size_t) { total.fetch_add(1); }); });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(total.load(), 400);
}

TEST(WorkerPool, PiecesCoverTheRangeInOrder) {
    for (std::size_t count : {0, 1, 5, 64, 100}) {
        for (std::size_t pieces : {1, 3, 8}) {
            std::size_t next = 0;
            for (std::size_t p = 0; p < pieces; ++p) {
                const IndexRange range = piece_of(count, pieces, p);
                EXPECT_EQ(range.begin, next) << count << " in " << pieces;
                // For 100 in 8 pieces, 100 / 8 is 12, so a piece holds at most 13. For 5 in 8 the
                // limit is 1, so some pieces are empty.
                EXPECT_LE(range.end - range.begin, count / pieces + 1) << count << " in " << pieces;
                next = range.end;
            }
            EXPECT_EQ(next, count) << count << " in " << pieces;
        }
    }
    EXPECT_GE(default_worker_threads(), 1u);
    EXPECT_LE(default_worker_threads(), kMaxWorkerThreads);
    EXPECT_EQ(&shared_worker_pool(), &shared_worker_pool());
}

}  // namespace
}  // namespace vorlen
