// One timer thread with a deadline heap for the whole process: one-shot and
// repeating timers, run on the timer thread or posted to an executor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Executors.h"

namespace curalis::platform {

class TimerService {
public:
    using TimerId = std::uint64_t;
    using Duration = std::chrono::steady_clock::duration;

    TimerService();
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    static TimerService& shared();

    // Runs `task` after `delay`, then every `repeat` when that is above zero.
    // With `target` the task is posted there instead of running on the timer
    // thread. Returns an id (never 0).
    TimerId schedule(Duration delay, Task task, Duration repeat = Duration::zero(),
                     Executor* target = nullptr);
    // Stops a timer. Once this returns the task will not start again; a run
    // already in progress on the timer thread is waited for (unless cancel is
    // called from inside it); a tick already posted to a target executor may
    // still run there. Returns false for an unknown or finished timer.
    bool cancel(TimerId id);
    bool isScheduled(TimerId id);

private:
    struct Entry {
        Task task;
        Duration repeat;
        Executor* target;
        std::chrono::steady_clock::time_point due;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::map<TimerId, Entry> timers_;
    std::set<std::pair<std::chrono::steady_clock::time_point, TimerId>> deadlines_;
    TimerId nextId_ = 1;
    TimerId runningId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace curalis::platform
