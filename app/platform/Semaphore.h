// A counting semaphore with a bounded wait, on the steady clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace curalis::platform {

class Semaphore {
public:
    explicit Semaphore(long initial = 0) : count_(initial) {}
    void signal();
    void wait();
    // Takes one unit, waiting at most `timeout`; false when the time ran out.
    bool waitFor(std::chrono::steady_clock::duration timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_;
};

}  // namespace curalis::platform
