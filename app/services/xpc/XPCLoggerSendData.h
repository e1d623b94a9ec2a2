// The inner record of a log line: the application's viewer name and the
// complete record as written to the log file.
#pragma once

#include <optional>
#include <string>

#include "XPCArchive.h"

struct XPCLoggerSendData {
    std::string appName;
    std::string log;

    // Archive keys "appName" and "log", both strings.
    XPCBlob archive() const;
    static std::optional<XPCLoggerSendData> unarchive(const XPCBlob& blob, std::string& error);
    bool operator==(const XPCLoggerSendData&) const = default;
};
