// The records a JOIN message describes its sender with: the push and
// session identities, the user and application, and the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct PNSServerInfo {
    std::optional<std::string> pnsId;
    std::optional<std::string> zknetId;
};

struct PNSUserInfo {
    std::optional<std::string> userName;
    std::int64_t clientType = 0;
    std::int64_t product = 0;
    std::int64_t productType = 0;
    std::int64_t appType = 0;
    std::int64_t protocolType = 0;  // not written into the message
    bool owner = false;
    std::optional<std::string> appVersion;
    std::int64_t videoFormat = 0;   // not written into the message
};

struct PNSSysInfo {
    std::int64_t language = 0;
    std::optional<std::string> browserCode;
    std::optional<std::string> browserVersion;
    std::optional<std::string> deviceModel;
    std::optional<std::string> computerName;
    std::int64_t osCode = 0;
    std::optional<std::string> osName;
    std::optional<std::string> osVersion;
};
