// The plain downloads of the upload and update checks: one GET on the
// calling thread with a 5 s time-out without a byte and a limit on the
// body's length; the whole transfer ends after those 5 s plus the limit at
// the slowest line it is waited for (NetHttpManager::wholeExchangeLimit).
// Only a complete answer counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace curalis::web {

// How long one download may wait without a byte.
inline constexpr std::chrono::seconds kDownloadTimeOut{5};

struct DownloadLimits {
    // A longer body stops the transfer; it also sets how long the whole
    // transfer may take.
    std::size_t largestBody;
    // Set by a caller that stopped waiting: the transfer stops.
    const std::atomic<bool>* abandoned = nullptr;
};

struct Download {
    // The body of a 200 answer that is not empty; none in every other case.
    std::optional<std::string> bytes;
    // The body passed the limit and the transfer was stopped.
    bool tooLarge = false;
};

// Fetches `url` (none: nothing is fetched).
Download synchronousDownload(const std::optional<std::string>& url, const DownloadLimits& limits);

}  // namespace curalis::web
