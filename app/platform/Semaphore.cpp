#include "Semaphore.h"

namespace curalis::platform {

void Semaphore::signal()
{
    // Notify under the lock: a waiter that returns may destroy the semaphore
    // at once (a stack semaphore in Executor::sync).
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_one();
}

void Semaphore::wait()
{
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool Semaphore::waitFor(std::chrono::steady_clock::duration timeout)
{
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [this] { return count_ > 0; })) {
        return false;
    }
    --count_;
    return true;
}

}  // namespace curalis::platform
