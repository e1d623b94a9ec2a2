// The hand-over of the web checks: an exchange runs as a task on the global
// concurrent queue while the diagnosis worker waits for it a limited time.
// Every exchange has its own hand-over record, shared by the task and the
// waiter, so a task that ends after the waiter gave up writes only into its
// own record and its result is dropped: it can never pass for the answer of
// a later exchange. A waiter that gives up sets the record's abandoned flag,
// and the exchange stops at its next chance instead of running on alone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Executors.h"
#include "http/NetHttpResponse.h"
#include "Semaphore.h"

namespace curalis::web {

// How long a web check waits for its exchange.
inline constexpr std::chrono::seconds kExchangeWait{10};

// Runs `work` on the global concurrent queue and waits at most `limit` for
// it. Its result, or none when the time ran out; `work` is then told through
// its flag that nobody waits any more.
template <class Result>
std::optional<Result> runWithTimeLimit(std::function<Result(const std::atomic<bool>& abandoned)> work,
                                       std::chrono::steady_clock::duration limit)
{
    struct HandOver {
        curalis::platform::Semaphore finished;
        std::mutex mutex;
        std::optional<Result> result;
        std::atomic<bool> abandoned{false};
    };
    auto handOver = std::make_shared<HandOver>();
    curalis::platform::globalExecutor().post([handOver, work = std::move(work)] {
        Result result = work(handOver->abandoned);
        {
            std::lock_guard lock(handOver->mutex);
            handOver->result = std::move(result);
        }
        handOver->finished.signal();
    });
    if (!handOver->finished.waitFor(limit)) {
        handOver->abandoned = true;
        return std::nullopt;
    }
    std::lock_guard lock(handOver->mutex);
    return std::move(handOver->result);
}

// One web query: runs the exchange with the web checks' wait and tells the
// console "<name> Web Query Timeout", "... Success" (an answer of any HTTP
// status) or "... Fail". None after a time-out.
std::optional<NetHttpResponse> runWebQuery(std::function<NetHttpResponse(const std::atomic<bool>& abandoned)> exchange,
                                           const char* name);

}  // namespace curalis::web
