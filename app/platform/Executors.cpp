/*
 * Implements the executors. Each keeps a mutex-guarded deque drained by its workers, which sleep
 * on a condition variable until a task arrives or stopping is set. A worker runs each task with
 * the lock released and exits only when stopping is set and the queue is empty. The destructors
 * set stopping_, wake all workers and join them, so queued tasks still run. After that, post drops
 * tasks except those posted from the executor's own threads. sync is built on post plus a
 * semaphore, and the main queue is a process-wide atomic pointer.
 */
#include "Executors.h"

#include <algorithm>
#include <atomic>

#include "Semaphore.h"

namespace curalis::platform {

void Executor::sync(Task task)
{
    // Running inline avoids waiting on a task queued behind the caller itself.
    if (runsOnThisThread()) {
        task();
        return;
    }
    Semaphore done;
    // The lambda captures by reference; sync does not return until the task signals, so `task` and
    // `done` outlive it.
    post([&] {
        task();
        done.signal();
    });
    done.wait();
}

SerialExecutor::SerialExecutor(std::string label) : label_(std::move(label))
{
    // Started in the body, after every member is constructed.
    thread_ = std::thread([this] { run(); });
}

SerialExecutor::~SerialExecutor()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SerialExecutor::post(Task task)
{
    // Notify under the lock: once the task can run, the executor may be
    // destroyed by whoever waits for it.
    std::lock_guard lock(mutex_);
    // A running task may still post follow-ups during shutdown, and run() drains them before it
    // exits.
    if (stopping_ && std::this_thread::get_id() != thread_.get_id()) {
        return;
    }
    queue_.push_back(std::move(task));
    wake_.notify_one();
}

std::size_t SerialExecutor::pending() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool SerialExecutor::runsOnThisThread() const
{
    return std::this_thread::get_id() == thread_.get_id();
}

void SerialExecutor::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Woken by stopping with nothing left to run.
        if (queue_.empty()) {
            return;  // stopping and drained
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked while the task runs so posts, including ones from the task, do not block.
        lock.unlock();
        task();
        task = nullptr;  // destroy captured state outside the lock
        lock.lock();
    }
}

namespace {
// Set by each ConcurrentExecutor worker to its pool, so a thread can tell which pool it belongs
// to.
thread_local const void* t_currentPool = nullptr;
}

ConcurrentExecutor::ConcurrentExecutor(unsigned threads, std::string label) : label_(std::move(label))
{
    // Asking for zero threads gives one.
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
    }
}

ConcurrentExecutor::~ConcurrentExecutor()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        t.join();
    }
}

void ConcurrentExecutor::post(Task task)
{
    std::lock_guard lock(mutex_);
    if (stopping_ && t_currentPool != this) {
        return;
    }
    queue_.push_back(std::move(task));
    wake_.notify_one();
}

bool ConcurrentExecutor::runsOnThisThread() const
{
    return t_currentPool == this;
}

void ConcurrentExecutor::run()
{
    t_currentPool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

Executor& globalExecutor()
{
    // Never destroyed: tasks may still be posted while static objects go away.
    static auto* pool = new ConcurrentExecutor(std::max(4u, std::thread::hardware_concurrency()), "global");
    return *pool;
}

void LoopMainQueue::post(Task task)
{
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // notify_all wakes every runUntil waiter.
    wake_.notify_all();
}

std::size_t LoopMainQueue::runPending()
{
    std::size_t ran = 0;
    std::unique_lock lock(mutex_);
    // The caller counts as the main thread only while this runs. Tasks posted meanwhile are run
    // too, since the loop rechecks the queue.
    runner_ = std::this_thread::get_id();
    while (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        ++ran;
        lock.lock();
    }
    runner_ = std::thread::id();
    return ran;
}

bool LoopMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        if (done()) {
            return true;
        }
        std::unique_lock lock(mutex_);
        // Returns done() when no task arrives before the deadline; otherwise it loops and runs
        // what came.
        if (!wake_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
            lock.unlock();
            return done();
        }
    }
}

bool LoopMainQueue::runsOnThisThread() const
{
    // Atomic because other threads read it while the runner sets it.
    return runner_.load() == std::this_thread::get_id();
}

namespace {
std::atomic<MainQueue*> g_mainQueue{nullptr};
}

void setMainQueue(MainQueue* queue)
{
    // Only the pointer is kept; the caller owns the queue and must keep it alive.
    g_mainQueue.store(queue);
}

MainQueue* mainQueue()
{
    return g_mainQueue.load();
}

}  // namespace curalis::platform
