// Settings record of the logger. A new record has every text empty, every
// number 0 and every flag false.
#pragma once

#include <cstdint>
#include <string>

struct IntegrationLoggerConfigure {
    std::string logVersion;      // first field of the record header
    std::string productCode;     // second field of the record header
    std::int64_t limitLevel = 0; // lowest level that is written
    std::string logPath;         // base folder of all log output
    std::string logFileName;     // file-name stem; prefix the retention sweep matches
    std::string extension;       // file extension, without the dot
    std::int64_t storeDay = 0;   // retention in days; negative keeps everything
    std::string appKey;          // name under which records are forwarded to the viewer
    bool isShowNSLog = false;    // also print each message to the console (stderr)
    std::int64_t runType = 0;    // 1: <logPath>/<appCode>, daily files; else a dated folder
    std::string logKey;          // second half of the dated folder name (runType != 1)
    std::string appCode;         // folder name under logPath
    std::string appName;         // third field of the record header
    std::string appVersion;      // fourth field of the record header
    bool useStoreCheck = false;  // sweep again at every day change

    static IntegrationLoggerConfigure defaultLoggerConfigureFV();
    static IntegrationLoggerConfigure defaultLoggerConfigurePD();
};
