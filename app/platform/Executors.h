// Task queues: a serial executor (one thread, tasks in posting order), a
// concurrent pool, the process-wide global pool, and the main-queue interface
// that the window binds to its event loop (tests bind it to LoopMainQueue).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace curalis::platform {

using Task = std::function<void()>;

class Executor {
public:
    virtual ~Executor() = default;
    // Queues a task; returns at once. Tasks posted after shutdown are dropped.
    virtual void post(Task task) = 0;
    // Runs a task on the executor and waits for it to finish. Called from a
    // thread of this executor it runs the task inline (no self-deadlock).
    void sync(Task task);

protected:
    virtual bool runsOnThisThread() const = 0;
};

// One worker thread; tasks run one at a time, in the order posted.
class SerialExecutor final : public Executor {
public:
    explicit SerialExecutor(std::string label = {});
    ~SerialExecutor() override;  // runs what is queued, then joins
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(Task task) override;
    const std::string& label() const { return label_; }
    // Tasks queued and not yet started.
    std::size_t pending() const;

protected:
    bool runsOnThisThread() const override;

private:
    void run();
    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// A fixed pool of threads; tasks start in posting order and may run at once.
class ConcurrentExecutor final : public Executor {
public:
    explicit ConcurrentExecutor(unsigned threads, std::string label = {});
    ~ConcurrentExecutor() override;  // runs what is queued, then joins
    ConcurrentExecutor(const ConcurrentExecutor&) = delete;
    ConcurrentExecutor& operator=(const ConcurrentExecutor&) = delete;

    void post(Task task) override;
    unsigned threadCount() const { return static_cast<unsigned>(threads_.size()); }

protected:
    bool runsOnThisThread() const override;

private:
    void run();
    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The process-wide concurrent pool (at least 4 threads, so blocking web
// checks cannot starve each other on a small machine).
Executor& globalExecutor();

// The thread that owns the user interface. post() may be called from any
// thread; tasks run on the main thread in posting order.
class MainQueue : public Executor {};

// A main queue driven by an explicit loop, for tests and headless runs: the
// thread that calls run*() is the main thread while it does.
class LoopMainQueue final : public MainQueue {
public:
    void post(Task task) override;
    // Runs every task queued, including ones they post; returns how many ran.
    std::size_t runPending();
    // Runs tasks as they come until `done` holds or the time is up; returns done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

protected:
    bool runsOnThisThread() const override;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    std::atomic<std::thread::id> runner_{};
};

// The main queue of the process; set once by the program (Qt binding) or by a
// test. Posting to an unset main queue drops the task.
void setMainQueue(MainQueue* queue);
MainQueue* mainQueue();

}  // namespace curalis::platform
