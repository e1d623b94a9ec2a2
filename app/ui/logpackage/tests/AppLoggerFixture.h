// A logger set up as the application sets up its own: daily files in
// <logPath>/CuralisFVMac/, every level written, nothing swept; and lines
// for the logs of a test.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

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

// Lines of a log of the application or the product, about `size` bytes (the
// last one whole): "<tag> line 000001 ...\n".
inline std::string logLines(const std::string& tag, std::size_t size)
{
    std::string text;
    for (int line = 1; text.size() < size; ++line) {
        char row[128];
        std::snprintf(row, sizeof row, "%s line %06d the product did something worth a line\n", tag.c_str(), line);
        text += row;
    }
    return text;
}
