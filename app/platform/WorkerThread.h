// A cancellable worker thread: the body receives a stop token and is expected
// to look at it (or sleep through WorkerThread::sleepFor) and return soon after
// cancel(). The destructor cancels and joins.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <stop_token>
#include <thread>

namespace curalis::platform {

class WorkerThread {
public:
    using Body = std::function<void(std::stop_token)>;
    WorkerThread() = default;
    explicit WorkerThread(Body body) { start(std::move(body)); }
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the body on a new thread; a running body is cancelled and joined first.
    void start(Body body);
    void cancel();
    bool isCancelled() const;
    bool isRunning() const;
    // Waits for the body to return (no-op when none runs or on its own thread).
    void join();

    // Sleeps up to `duration` on the calling worker; returns false when the
    // token was (or becomes) stopped, at once.
    static bool sleepFor(std::stop_token token, std::chrono::steady_clock::duration duration);

private:
    std::jthread thread_;
    std::stop_source stop_{std::nostopstate};
    std::shared_ptr<std::atomic<bool>> running_;
};

}  // namespace curalis::platform
