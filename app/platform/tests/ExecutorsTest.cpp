// Ordering, waiting and cancellation of the executors, the semaphore, the
// worker thread and the timer service.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Executors.h"
#include "Semaphore.h"
#include "TimerService.h"
#include "WorkerThread.h"

using namespace curalis::platform;
using namespace std::chrono_literals;

// 500 tasks share an unguarded vector. The inside counter goes above zero only if two tasks
// overlap.
TEST(SerialExecutor, RunsTasksOneAtATimeInPostingOrder)
{
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    {
        SerialExecutor queue("test");
        for (int i = 0; i < 500; ++i) {
            queue.post([&, i] {
                if (inside.fetch_add(1) != 0) {
                    overlapped = true;
                }
                order.push_back(i);
                inside.fetch_sub(1);
            });
        }
        // An empty sync returns once every earlier post has run, because tasks run in posting
        // order.
        queue.sync([] {});
        EXPECT_EQ(order.size(), 500u);
    }
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(order[i], i);
    }
}

// A sync issued from the queue's own thread has to run inline. Waiting for the queue would wait on
// the very task making the call.
TEST(SerialExecutor, SyncFromItsOwnThreadRunsInline)
{
    SerialExecutor queue;
    std::atomic<bool> ran{false};
    queue.sync([&] { queue.sync([&] { ran = true; }); });
    EXPECT_TRUE(ran);
}

// Destroying the executor runs the 100 queued tasks instead of dropping them.
TEST(SerialExecutor, DestructionRunsWhatIsQueued)
{
    std::atomic<int> count{0};
    {
        SerialExecutor queue;
        for (int i = 0; i < 100; ++i) {
            queue.post([&] { ++count; });
        }
    }
    EXPECT_EQ(count, 100);
}

TEST(ConcurrentExecutor, RunsTasksAtTheSameTime)
{
    ConcurrentExecutor pool(4);
    // Four tasks that each wait for all four to have started: only possible
    // when they truly run at once.
    Semaphore started;
    Semaphore release;
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i) {
        pool.post([&] {
            started.signal();
            release.wait();
            ++finished;
        });
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(started.waitFor(5s));
    }
    for (int i = 0; i < 4; ++i) {
        release.signal();
    }
    // The loop waits until all four increments are visible, whatever sync guarantees about the
    // other workers.
    pool.sync([] {});
    while (finished < 4) {
        std::this_thread::yield();
    }
    EXPECT_EQ(finished, 4);
}

TEST(GlobalExecutor, IsOneSharedPool)
{
    // Each call returns the same object.
    EXPECT_EQ(&globalExecutor(), &globalExecutor());
    Semaphore done;
    globalExecutor().post([&] { done.signal(); });
    EXPECT_TRUE(done.waitFor(5s));
}

TEST(LoopMainQueue, RunsPostsFromOtherThreadsOnTheLoopThreadInOrder)
{
    LoopMainQueue main;
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread poster([&] {
        for (int i = 0; i < 10; ++i) {
            main.post([&, i] {
                order.push_back(i);
                ranOn = std::this_thread::get_id();
            });
        }
    });
    // Posts made from another thread run on the thread calling runUntil, in posting order.
    // runUntil returns true once the predicate holds.
    EXPECT_TRUE(main.runUntil([&] { return order.size() == 10; }, 5s));
    poster.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(order[i], i);
    }
    // A predicate that never holds gives false after the 20 ms timeout.
    EXPECT_FALSE(main.runUntil([] { return false; }, 20ms));
}

TEST(Semaphore, WaitForTimesOutAndCountsSignals)
{
    Semaphore sem;
    const auto start = std::chrono::steady_clock::now();
    // With no signal, the wait lasts at least its timeout and then fails.
    EXPECT_FALSE(sem.waitFor(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    sem.signal();
    sem.signal();
    // Two signals allow exactly two zero-length waits to succeed; the third fails.
    EXPECT_TRUE(sem.waitFor(0ms));
    EXPECT_TRUE(sem.waitFor(0ms));
    EXPECT_FALSE(sem.waitFor(0ms));
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        sem.signal();
    });
    EXPECT_TRUE(sem.waitFor(5s));
    later.join();
}

TEST(WorkerThread, CancelWakesASleepingBodyAtOnce)
{
    std::atomic<bool> sawCancel{false};
    WorkerThread worker([&](std::stop_token token) {
        // sleepFor returns false when the stop token is triggered during the sleep.
        if (!WorkerThread::sleepFor(token, 60s)) {
            sawCancel = true;
        }
    });
    EXPECT_TRUE(worker.isRunning());
    const auto start = std::chrono::steady_clock::now();
    worker.cancel();
    worker.join();
    // The 60 s sleep must end far sooner than that once cancel is called.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(sawCancel);
    EXPECT_TRUE(worker.isCancelled());
    EXPECT_FALSE(worker.isRunning());
}

TEST(WorkerThread, SleepRunsItsFullTimeWithoutCancel)
{
    std::atomic<bool> slept{false};
    // With no cancel, sleepFor returns true after its full 30 ms.
    WorkerThread worker([&](std::stop_token token) { slept = WorkerThread::sleepFor(token, 30ms); });
    worker.join();
    EXPECT_TRUE(slept);
}

TEST(TimerService, OneShotRepeatAndCancel)
{
    TimerService timers;
    Semaphore fired;
    timers.schedule(10ms, [&] { fired.signal(); });
    EXPECT_TRUE(fired.waitFor(5s));

    std::atomic<int> ticks{0};
    // First run after 1 ms, then a repeat every 5 ms until cancelled.
    const auto id = timers.schedule(1ms, [&] { ++ticks; }, 5ms);
    while (ticks < 3) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(timers.cancel(id));
    const int after = ticks;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks, after);
    // Once cancelled, the id is unknown, so a second cancel returns false.
    EXPECT_FALSE(timers.cancel(id));

    std::atomic<bool> cancelledRan{false};
    const auto never = timers.schedule(200ms, [&] { cancelledRan = true; });
    // The timer stays scheduled until it fires or is cancelled.
    EXPECT_TRUE(timers.isScheduled(never));
    EXPECT_TRUE(timers.cancel(never));
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(cancelledRan);
}

// Deadlines come from the moment of each schedule call: a timer scheduled
// first with the latest deadline fires after the ones scheduled later with
// earlier deadlines, however long the calls in between took (as long as
// that is well below an hour).
TEST(TimerService, FiresInDeadlineOrderOnATargetExecutor)
{
    TimerService timers;
    SerialExecutor target;
    std::mutex mutex;
    std::vector<int> order;
    Semaphore fired;
    auto record = [&](int i) {
        return [&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            fired.signal();
        };
    };
    // The 1 h timer is cancelled once the two others have signalled, so only 1 and 2 reach the
    // order.
    const auto last = timers.schedule(1h, record(3), {}, &target);
    timers.schedule(0ms, record(1), {}, &target);
    timers.schedule(5ms, record(2), {}, &target);
    ASSERT_TRUE(fired.waitFor(5s));
    ASSERT_TRUE(fired.waitFor(5s));
    EXPECT_TRUE(timers.cancel(last));
    // An empty sync on the target lets any work still queued there finish before the order is
    // read.
    target.sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Cancelling a timer whose callback is running blocks until that callback returns, so finished is
// already true afterwards.
TEST(TimerService, CancelWaitsForARunningTick)
{
    TimerService timers;
    Semaphore entered;
    std::atomic<bool> finished{false};
    const auto id = timers.schedule(0ms, [&] {
        entered.signal();
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    ASSERT_TRUE(entered.waitFor(5s));
    timers.cancel(id);
    EXPECT_TRUE(finished);
}
