/*
 * Checks the worker's run lifecycle: start accepts a run only while none is running, join waits
 * for it to exit, cancel raises a flag that the run polls through isCancelled and that the next
 * start clears, and an optional second closure given to start is called once, after the run has
 * stopped counting as running.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "DiagnosisWorker.h"

TEST(DiagnosisWorker, ASecondStartIsRefusedUntilTheFirstRunHasExited)
{
    DiagnosisWorker worker;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int runs = 0;

    ASSERT_TRUE(worker.start([&] {
        std::unique_lock lock(m);
        // The run blocks here until release is set, so the worker is still running when the second
        // start is tried.
        cv.wait(lock, [&] { return release; });
        ++runs;
    }));
    EXPECT_TRUE(worker.isRunning());
    EXPECT_FALSE(worker.start([&] { ++runs; }));

    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    worker.join();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_TRUE(worker.start([&] {
        std::lock_guard lock(m);
        ++runs;
    }));
    worker.join();
    // Two, not three: the refused start's closure never ran.
    EXPECT_EQ(runs, 2);
}

TEST(DiagnosisWorker, CancellationIsSeenByTheRunAndClearedForTheNext)
{
    DiagnosisWorker worker;
    std::atomic<bool> sawCancel{false};
    ASSERT_TRUE(worker.start([&] {
        while (!worker.isCancelled())
            std::this_thread::yield();
        sawCancel = true;
    }));
    worker.cancel();
    worker.join();
    EXPECT_TRUE(sawCancel);
    ASSERT_TRUE(worker.start([] {}));
    EXPECT_FALSE(worker.isCancelled());
    worker.join();
}

TEST(DiagnosisWorker, TheExitNoticeComesWhenTheRunNoLongerCounts)
{
    DiagnosisWorker worker;
    std::atomic<int> notices{0};
    std::atomic<bool> runningAtNotice{true};
    ASSERT_TRUE(worker.start([] {}, [&] {
        runningAtNotice = worker.isRunning();
        ++notices;
    }));
    worker.join();
    EXPECT_EQ(notices.load(), 1);
    EXPECT_FALSE(runningAtNotice.load());
}
