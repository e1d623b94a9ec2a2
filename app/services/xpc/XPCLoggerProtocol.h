// The outer record of a log line sent to the viewer: category 0, command 0
// and the archived XPCLoggerSendData as commandData.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "XPCArchive.h"

struct XPCLoggerProtocol {
    std::int64_t category = 0;
    std::int64_t command = 0;
    XPCBlob commandData;

    // Archive keys "category", "command" (integers) and "commandData" (bytes).
    XPCBlob archive() const;
    // Strict decode; none with `error` set when a key is missing or mistyped.
    static std::optional<XPCLoggerProtocol> unarchive(const XPCBlob& blob, std::string& error);
    bool operator==(const XPCLoggerProtocol&) const = default;
};
