// Events, thread handles and critical sections (also run under TSan).
#include "IFSyncCS.h"
#include "Win32Compat.h"
#include "ZKQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One event scenario. It gives the reset mode, whether SetEvent comes before the first wait, that
// wait's time-out in ms, and the expected results of the first wait and of a zero wait right
// after.
struct EventCase {
    const char* name;
    int manualReset;
    bool setFirst;
    unsigned long firstWait;
    unsigned long first;
    unsigned long second;
};

TEST(Pd45Primitives, EventWaitResults)
{
    const EventCase cases[] = {
        {"auto-reset set before the wait is consumed", 0, true, 0, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"manual-reset stays set", 1, true, 0, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"zero wait polls an unset event", 0, false, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {"short wait times out", 1, false, 20, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument 0 creates the event unset.
        void* event = CreateEvent(nullptr, c.manualReset, 0, nullptr);
        ASSERT_NE(event, nullptr);
        if (c.setFirst) {
            EXPECT_EQ(SetEvent(event), 1);
        }
        EXPECT_EQ(WaitForSingleObject(event, c.firstWait), c.first);
        // The zero wait after the first one shows whether the signal survived: an auto-reset event
        // is spent by the first wait, a manual-reset one is not.
        EXPECT_EQ(WaitForSingleObject(event, 0), c.second);
        // ResetEvent clears either kind, so a final poll always times out.
        EXPECT_EQ(ResetEvent(event), 1);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_EQ(CloseHandle(event), 1);
    }
}

TEST(Pd45Primitives, NullAndUnknownHandles)
{
    // Null handles fail in every call: WAIT_FAILED for the wait, 0 for the others.
    EXPECT_EQ(WaitForSingleObject(nullptr, 10), WAIT_FAILED);
    EXPECT_EQ(SetEvent(nullptr), 0);
    EXPECT_EQ(ResetEvent(nullptr), 0);
    EXPECT_EQ(CloseHandle(nullptr), 0);
    // `out` starts as a marker so the test can see that GetQorvitHandle leaves it untouched when
    // it returns null for the value 7.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(GetQorvitHandle(&out, static_cast<QORVIT_ENUM>(7)), nullptr);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
}

TEST(Pd45Primitives, TimedWaitRunsItsLength)
{
    void* event = CreateEvent(nullptr, 0, 0, nullptr);
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 1500), WAIT_TIMEOUT);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // 10 ms of slack allows for clock rounding; the 5 s upper bound only catches a wait that runs
    // far too long.
    EXPECT_GE(took, 1490);
    EXPECT_LT(took, 5000);
    CloseHandle(event);
}

TEST(Pd45Primitives, ManualResetReleasesEveryWaiter)
{
    void* event = CreateEvent(nullptr, 1, 0, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0)
                ++released;
        });
    // Gives the waiters time to block. A waiter that starts later still passes, because a
    // manual-reset event stays set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(event);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 4);
    CloseHandle(event);
}

TEST(Pd45Primitives, AutoResetHandsEachSignalToOneWaiter)
{
    // Signals racing waits that expire: every signal is taken exactly once,
    // none is swallowed by a waiter that timed out.
    void* event = CreateEvent(nullptr, 0, 0, nullptr);
    // Three waiters poll with 1 ms time-outs, so signals often race waits that are just expiring.
    constexpr int signals = 2000;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            while (!stop.load()) {
                if (WaitForSingleObject(event, 1) == WAIT_OBJECT_0)
                    ++taken;
            }
        });
    int sent = 0;
    for (int i = 0; i < signals; ++i) {
        // Wait until the previous signal was consumed so that none merge.
        while (taken.load() < sent)
            std::this_thread::yield();
        SetEvent(event);
        ++sent;
    }
    // 20 s to let the last signals be taken before the waiters are stopped.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (taken.load() < signals && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(taken.load(), signals);
    CloseHandle(event);
}

void* setFlagLater(void* arg)
{
    // The 100 ms delay makes a wait that returns before the thread ends see `done` still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    static_cast<std::atomic<bool>*>(arg)->store(true);
    return nullptr;
}

TEST(Pd45Primitives, WaitOnThreadJoinsOnce)
{
    std::atomic<bool> done{false};
    void* handle = nullptr;
    ASSERT_TRUE(Create_Thread(handle, setFlagLater, &done));
    ASSERT_NE(handle, nullptr);
    // A wait on a thread handle joins the thread even with a zero time-out, so the flag is already
    // set when it returns.
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(done.load());
    // A second wait must not join the same thread again.
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    EXPECT_EQ(CloseHandle(handle), 1);
}

// A thread that hands its own handle to another thread: a wait on it
// from there must join the body, even while Create_Thread is still
// returning on the starting thread (ThreadSanitizer sees the unordered
// start flag at once; the plain build only when the timing meets it).
struct SelfPublishing {
    // Create_Thread fills in `handle`; `published` is the atomic through which the body passes it
    // to the waiter.
    void* handle = nullptr;
    std::atomic<void*> published{nullptr};
    std::atomic<bool> done{false};
};

void* publishThenFinish(void* arg)
{
    auto* s = static_cast<SelfPublishing*>(arg);
    s->published.store(s->handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s->done.store(true);
    return nullptr;
}

TEST(Pd45Primitives, WaitFromAnotherThreadRightAfterTheStartJoins)
{
    int early = 0;
    // 100 rounds, because the early wait happens only when the timing lines up.
    for (int round = 0; round < 100; ++round) {
        SelfPublishing s;
        std::thread waiter([&] {
            void* h = nullptr;
            while (!(h = s.published.load()))
                std::this_thread::yield();
            EXPECT_EQ(WaitForSingleObject(h, PD45_INFINITE_WAIT), WAIT_OBJECT_0);
            // Counts waits that returned before the body finished.
            early += s.done.load() ? 0 : 1;
        });
        ASSERT_TRUE(Create_Thread(s.handle, publishThenFinish, &s));
        waiter.join();
        EXPECT_EQ(CloseHandle(s.handle), 1);
    }
    EXPECT_EQ(early, 0) << "waits returned before the thread had ended";
}

// A thread that waits for its own handle (one that closes its session from
// a callback it runs): the wait fails at once and leaves the handle
// joinable, and the owner's wait joins the thread once its body has ended.
struct WaitsForItself {
    void* handle = nullptr;
    std::atomic<void*> published{nullptr};
    // The result of the thread's wait on its own handle.
    std::atomic<unsigned long> own{0};
    std::atomic<bool> done{false};
};

void* waitForItself(void* arg)
{
    auto* s = static_cast<WaitsForItself*>(arg);
    void* h = nullptr;
    // Spins until the owner has published the handle, which it does only after Create_Thread has
    // returned.
    while (!(h = s->published.load()))
        std::this_thread::yield();
    s->own.store(WaitForSingleObject(h, PD45_INFINITE_WAIT));
    // The 100 ms after the failed self-wait make an owner's wait that returns early see `done`
    // still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->done.store(true);
    return nullptr;
}

TEST(Pd45Primitives, AThreadNeverWaitsForItself)
{
    WaitsForItself s;
    ASSERT_TRUE(Create_Thread(s.handle, waitForItself, &s));
    s.published.store(s.handle);
    EXPECT_EQ(WaitForSingleObject(s.handle, PD45_INFINITE_WAIT), WAIT_OBJECT_0);
    EXPECT_TRUE(s.done.load()) << "the owner's wait returned before the thread had ended";
    EXPECT_EQ(s.own.load(), WAIT_FAILED);
    EXPECT_EQ(CloseHandle(s.handle), 1);
}

TEST(Pd45Primitives, CriticalSectionExcludes)
{
    CRITICAL_SECTION cs;
    // InitializeCriticalSection returns 0 here.
    ASSERT_EQ(InitializeCriticalSection(&cs), 0);
    EnterCriticalSection(&cs);
    std::atomic<int> tried{-1};
    // TryEnter from another thread must fail while this thread holds the section.
    std::thread other([&] { tried = TryEnterCriticalSection(&cs) ? 1 : 0; });
    other.join();
    EXPECT_EQ(tried.load(), 0);
    LeaveCriticalSection(&cs);

    long counter = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) {
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : workers)
        t.join();
    // 4 threads * 10000 increments; any lost update leaves the count short.
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&cs);
}

TEST(Pd45Primitives, SleepWaitsAtLeastItsTime)
{
    const auto start = Clock::now();
    Sleep(30);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 30);
}

TEST(Pd45Primitives, QueueHandedBetweenThreadsUnderALock)
{
    // The owners' pattern: a writer queues records under a critical section
    // and signals; a reader wakes, takes whole records under the same lock.
    CZKQueue queue;
    // A nonzero result from add4head below means the record was not queued, and the writer tries
    // again.
    ASSERT_EQ(queue.init(256), 0);
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    void* ready = CreateEvent(nullptr, 0, 0, nullptr);
    constexpr int records = 3000;
    std::thread writer([&] {
        for (int i = 0; i < records;) {
            // `hold` guards the queue for this attempt. It is released before SetEvent, so the
            // woken reader can take the lock at once.
            IFSyncCS hold(&cs);
            if (queue.add4head(1, i, reinterpret_cast<const char*>(&i), 4) == 0) {
                ++i;
                hold.ReleaseCS();
                SetEvent(ready);
            }
        }
    });
    int expected = 0;
    while (expected < records) {
        // The 50 ms time-out limits the cost when signals merge in the auto-reset event; the inner
        // loop then drains every queued record.
        WaitForSingleObject(ready, 50);
        IFSyncCS hold(&cs);
        while (char* head = queue.get4head()) {
            int32_t fields[4];
            // The record head is four 32-bit fields; the test expects fields 1 and 2 to hold the
            // record's index, and the 4-byte body read next to hold the same index.
            std::memcpy(fields, head, 16);
            int value = -1;
            ASSERT_EQ(queue.getexact(reinterpret_cast<char*>(&value), 4), 0);
            EXPECT_EQ(fields[1], expected);
            EXPECT_EQ(fields[2], expected);
            EXPECT_EQ(value, expected);
            ++expected;
        }
    }
    writer.join();
    CloseHandle(ready);
    DeleteCriticalSection(&cs);
}

} // namespace
