/*
 * Runs every timer on one background thread, started in the constructor. schedule files each timer
 * under its id in timers_ and under (due, id) in deadlines_, then wakes the thread. run sleeps
 * until the earliest deadline, then reschedules or drops that timer and runs or posts its task
 * with the lock released. runningId_ and finished_ let cancel wait for a task in progress, and the
 * destructor sets stopping_ and joins the thread.
 */
#include "TimerService.h"

namespace curalis::platform {

TimerService::TimerService()
{
    thread_ = std::thread([this] { run(); });
}

TimerService::~TimerService()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

TimerService& TimerService::shared()
{
    // Never destroyed: timers may be cancelled while static objects go away.
    static auto* service = new TimerService();
    return *service;
}

TimerService::TimerId TimerService::schedule(Duration delay, Task task, Duration repeat, Executor* target)
{
    std::lock_guard lock(mutex_);
    const TimerId id = nextId_++;
    // A negative delay is clamped, so the timer is due at once.
    const auto due = std::chrono::steady_clock::now() + std::max(delay, Duration::zero());
    timers_.emplace(id, Entry{std::move(task), repeat, target, due});
    // The pair orders by time, then by id, so timers with equal deadlines stay distinct and fire
    // in id order.
    deadlines_.emplace(due, id);
    wake_.notify_all();
    return id;
}

bool TimerService::cancel(TimerId id)
{
    std::unique_lock lock(mutex_);
    auto it = timers_.find(id);
    const bool pending = it != timers_.end();
    if (pending) {
        deadlines_.erase({it->second.due, id});
        timers_.erase(it);
    }
    // A one-shot timer is already off the table while its task runs: wait for it too.
    if (std::this_thread::get_id() != thread_.get_id()) {
        // Waits while this id's task runs outside the lock; the wait is skipped on the timer
        // thread, which would otherwise wait for itself.
        finished_.wait(lock, [&] { return runningId_ != id; });
    }
    return pending;
}

bool TimerService::isScheduled(TimerId id)
{
    std::lock_guard lock(mutex_);
    return timers_.count(id) != 0;
}

void TimerService::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (deadlines_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto [due, id] = *deadlines_.begin();
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        deadlines_.erase(deadlines_.begin());
        auto it = timers_.find(id);
        Entry& entry = it->second;
        // The task is copied so it can run without the lock while cancel erases the entry.
        Task task = entry.task;
        Executor* target = entry.target;
        if (entry.repeat > Duration::zero()) {
            // With due at 100 ms and repeat 50 ms the next run is at 150 ms; if the thread only
            // got here at 220 ms, the next run is at 270 ms rather than two back-to-back runs.
            entry.due = due + entry.repeat;
            const auto now = std::chrono::steady_clock::now();
            if (entry.due < now) {
                entry.due = now + entry.repeat;  // do not pile up missed ticks
            }
            deadlines_.emplace(entry.due, id);
        } else {
            timers_.erase(it);
        }
        runningId_ = id;
        lock.unlock();
        if (target != nullptr) {
            target->post(std::move(task));
        } else {
            task();
        }
        // The task is destroyed before the lock is taken again.
        task = nullptr;
        lock.lock();
        runningId_ = 0;
        finished_.notify_all();
    }
}

}  // namespace curalis::platform
