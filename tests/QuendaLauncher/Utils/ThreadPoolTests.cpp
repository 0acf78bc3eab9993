/*
 * Checks a pool with a set number of workers, where Submit returns a future carrying the job's
 * result or exception. Jobs come from the test thread and from a running job, and destroying the
 * pool must finish what is queued. Latches hold jobs in place so the outcome does not hang on
 * timing.
 */
#include "QuendaLauncher/Utils/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {

TEST(ThreadPool, ResultsAndFailuresReachTheFutures) {
    ThreadPool pool(2);
    EXPECT_EQ(pool.Size(), 2u);
    auto number = pool.Submit([] { return 42; });
    auto text = pool.Submit([] { return std::string("done"); });
    // The captured unique_ptr makes this job impossible to copy, so the pool has to move it all
    // the way to the worker.
    auto moveOnly = pool.Submit([value = std::make_unique<int>(7)]() mutable { return std::move(value); });
    bool ran = false;
    auto nothing = pool.Submit([&ran] { ran = true; });
    auto failure = pool.Submit([]() -> int { throw DamagedDataError("hash mismatch"); });

    EXPECT_EQ(number.get(), 42);
    EXPECT_EQ(text.get(), "done");
    EXPECT_EQ(*moveOnly.get(), 7);
    // Waits for the job, which makes reading the plain bool below well ordered after its write.
    nothing.get();
    EXPECT_TRUE(ran);
    try {
        failure.get();
        FAIL() << "the failure did not reach the future";
    } catch (const DamagedDataError& error) {
        EXPECT_STREQ(error.what(), "hash mismatch");
    }
    // A failed job does not take its worker down.
    EXPECT_EQ(pool.Submit([] { return 1; }).get(), 1);
}

TEST(ThreadPool, RunsWorkInParallel) {
    ThreadPool pool(3);
    // With fewer than three jobs running at once, the waits would not end and the test would hang.
    std::latch together(3);
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 3; ++i) {
        // Completes only when all three are running at once.
        jobs.push_back(pool.Submit([&together] { together.arrive_and_wait(); }));
    }
    for (auto& job : jobs) {
        job.get();
    }
}

TEST(ThreadPool, DestructorRunsQueuedWork) {
    std::atomic<int> ran{0};
    std::vector<std::future<void>> futures;
    {
        ThreadPool pool(1);
        std::latch gate(1);
        // Holds the only worker, so the 200 counting jobs pile up behind it.
        futures.push_back(pool.Submit([&gate] { gate.wait(); }));
        for (int i = 0; i < 200; ++i) {
            futures.push_back(pool.Submit([&ran] { ++ran; }));
        }
        gate.count_down();
    }
    EXPECT_EQ(ran, 200);
    for (auto& future : futures) {
        // A zero wait only polls, so the futures must be ready already.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
}

TEST(ThreadPool, WorkMayQueueMoreWork) {
    std::future<int> innerResult;
    {
        ThreadPool pool(1);
        std::promise<std::future<int>> queued;
        // The job passes the inner future out; waiting for it here would block the one worker that
        // has to run it.
        pool.Submit([&pool, &queued] { queued.set_value(pool.Submit([] { return 5; })); }).get();
        innerResult = queued.get_future().get();
    }
    EXPECT_EQ(innerResult.get(), 5);
}

}  // namespace
}  // namespace QuendaLauncher
