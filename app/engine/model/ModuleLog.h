// Writing a diagnosis module's log line through g_logger. Lines written
// before the shared CuralisShareData exists find g_logger null and are
// dropped. Arguments are printf-style (texts as const char*).
#pragma once

#include <cstdint>
#include <string>

#include "model/CuralisShareData.h"
#include "IntegrationLogger.h"

template <typename... Args>
inline void moduleLog(std::int64_t level, const std::string& code, const char* format, Args... args) {
    if (IntegrationLogger* logger = g_logger.load(std::memory_order_acquire))
        logger->logLevel(level, code, format, args...);
}
