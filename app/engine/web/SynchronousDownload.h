// The plain downloads of the upload and update checks: one GET on the
// calling thread with a 5 s time-out (idle, and for the whole transfer) and
// a limit on the body's length. Only a complete answer counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace curalis::web {

// How long one download may take in all, and wait without a byte.
inline constexpr std::chrono::seconds kDownloadTimeOut{5};

struct DownloadLimits {
    // A longer body stops the transfer.
    std::size_t largestBody;
    // The whole transfer, however the bytes trickle in.
    std::chrono::milliseconds deadline = kDownloadTimeOut;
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
