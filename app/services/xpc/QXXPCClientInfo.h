// Facts about one registered client, taken from its socket's credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "XPCArchive.h"

struct QXXPCClientInfo {
    std::int32_t processUID = 0;
    std::int32_t processUserGID = 0;
    std::int32_t ProcessID = 0;
    std::string xpcClientId;
    std::string processUser;
    std::string processName;

    // Keys "processUID", "processUserGID", "ProcessID" (32-bit integers),
    // "xpcClientId", "processUser", "processName" (strings).
    XPCBlob archive() const;
    static std::optional<QXXPCClientInfo> unarchive(const XPCBlob& blob, std::string& error);
    bool operator==(const QXXPCClientInfo&) const = default;
};

// The user name of a uid from the user database; empty when unknown.
std::string xpcUserName(std::uint32_t uid);
