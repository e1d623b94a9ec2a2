// Whether the remote-access agent is installed (its support folder has
// entries) and which of its services the service manager knows. One per
// module manager.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "checks/AgentInstallation.h"

class AgentInfo {
public:
    static constexpr std::int64_t NotInstalled = 301;

    // `serviceManager` is the systemctl program; `listingTimeLimit` bounds
    // the whole service listing (both scopes together).
    explicit AgentInfo(AgentInstallation installation = AgentInstallation::configured(),
                       std::filesystem::path serviceManager = "/usr/bin/systemctl",
                       std::chrono::milliseconds listingTimeLimit = std::chrono::seconds(5));

    // True when the support folder can be listed and has an entry; otherwise
    // sets the error code to 301.
    bool checkAgent();

    // The agent's units ("com.talmoro" in the line) among the system's and
    // the user's units, one per line; empty when there are none or no
    // service manager answers in time. Only logged: it decides nothing.
    std::string checkRunningApp();

    // The last failure's code as decimal text ("0" before any failure).
    std::string getErrorCode() const;

private:
    AgentInstallation installation_;
    std::filesystem::path serviceManager_;
    std::chrono::milliseconds listingTimeLimit_;
    std::atomic<std::int64_t> _error_code{0};
};
