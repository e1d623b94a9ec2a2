// Runs calls that must come back (a library lock the calling thread could
// meet again, a host function that waits) on a thread of their own.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace pd45test {

// Runs `work` and waits for it. Calls that do not come back hold locks the
// rest of the test (and the next) would need, and their thread cannot be
// ended: the test process ends there, failed.
inline void endsWithin(std::chrono::seconds limit, const std::function<void()>& work)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread runner([work, done] {
        work();
        done->set_value();
    });
    if (finished.wait_for(limit) == std::future_status::ready) {
        runner.join();
        return;
    }
    std::fprintf(stderr, "FAILED: the calls did not return within %lld s\n", static_cast<long long>(limit.count()));
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

} // namespace pd45test
