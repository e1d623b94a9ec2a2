// Settings of the error reporter; a new record has empty texts and zeros.
#pragma once

#include <cstdint>
#include <string>

struct ZKErrorManagerConfigure {
    // Collector base address: scheme and host (and port), no trailing "/".
    std::string serverAddress;
    // 1 selects the Farvela forms, 0 the Pindrel forms.
    std::int64_t productType = 0;
    // Remote engine, 0 to 3 (see ZKErrorManager::getRemoteEngineTypeString).
    std::int64_t engineType = 0;
    std::string appType;
    std::string appVersion;
    std::string osType;
    std::string osVersion;
    std::string osName;
    std::string deviceModel;
    // Log package sent with an error that asks for the log.
    std::string logPackagePath;
    // Package used once in place of logPackagePath.
    std::string disposablePackagePath;
};
