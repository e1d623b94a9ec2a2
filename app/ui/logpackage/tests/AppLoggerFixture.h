// A logger set up as the application sets up its own: daily files in
// <logPath>/CuralisFVMac/, every level written, nothing swept.
#pragma once

#include <filesystem>

#include "IntegrationLoggerConfigure.h"

inline IntegrationLoggerConfigure appLoggerConfigure(const std::filesystem::path& logPath)
{
    IntegrationLoggerConfigure c;
    c.logVersion = "v3";
    c.productCode = "FV";
    c.appName = "CuralisFVMac";
    c.appVersion = "8.1.2";
    c.limitLevel = 0;
    c.logPath = logPath.string();
    c.logFileName = "CuralisFVMac";
    c.extension = "log";
    c.storeDay = -1;
    c.runType = 1;
    c.appCode = "CuralisFVMac";
    return c;
}

// A configuration under which the logger can write no file (its folder would
// lie below a regular file): it gives no package, as a logger that was never
// configured.
inline IntegrationLoggerConfigure appLoggerConfigureNowhere(const std::filesystem::path& regularFile)
{
    return appLoggerConfigure(regularFile / "below-a-file");
}
