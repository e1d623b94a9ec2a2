/*
 * Wraps one std::jthread whose body receives its stop token. start cancels and joins any earlier
 * body before launching the next, then copies the thread's stop source into stop_ so isCancelled
 * can read it. running_ is an atomic flag shared with the thread, which clears it when the body
 * returns.
 */
#include "WorkerThread.h"

#include <condition_variable>
#include <mutex>

namespace curalis::platform {

WorkerThread::~WorkerThread()
{
    cancel();
    join();
}

void WorkerThread::start(Body body)
{
    cancel();
    join();
    running_ = std::make_shared<std::atomic<bool>>(true);
    auto running = running_;
    thread_ = std::jthread([body = std::move(body), running](std::stop_token token) {
        body(token);
        running->store(false);
    });
    // Until the first start, stop_ has no stop state, so isCancelled reports false.
    stop_ = thread_.get_stop_source();
}

void WorkerThread::cancel()
{
    if (thread_.joinable()) {
        thread_.request_stop();
    }
}

bool WorkerThread::isCancelled() const
{
    return stop_.stop_requested();
}

bool WorkerThread::isRunning() const
{
    return running_ && running_->load();
}

void WorkerThread::join()
{
    // Joining from the body's own thread would fail, so that case returns without waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool WorkerThread::sleepFor(std::stop_token token, std::chrono::steady_clock::duration duration)
{
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // Nothing ever notifies cv: the wait ends at the deadline or on a stop request.
    cv.wait_until(lock, token, std::chrono::steady_clock::now() + duration, [] { return false; });
    // This gives true after a full sleep, and false as soon as a stop is requested.
    return !token.stop_requested();
}

}  // namespace curalis::platform
