/*
 * Forwards diagnosis log lines to the shared logger g_logger. moduleLog passes a printf format and
 * its arguments on as a va_list, and moduleLogText passes finished text. Both return silently
 * while g_logger is null.
 */
#include "model/ModuleLog.h"

#include <cstdarg>

#include "model/CuralisShareData.h"
#include "IntegrationLogger.h"

void moduleLog(std::int64_t level, const std::string& code, const char* format, ...) {
    IntegrationLogger* logger = g_logger.load(std::memory_order_acquire);
    if (!logger) return;
    va_list args;
    va_start(args, format);
    // logLevelV takes the va_list itself, so va_start and va_end must bracket this one call.
    logger->logLevelV(level, code, format, args);
    va_end(args);
}

void moduleLogText(std::int64_t level, const std::string& code, const std::string& text) {
    IntegrationLogger* logger = g_logger.load(std::memory_order_acquire);
    if (!logger) return;
    logger->swiftLogLevel(level, code, text);
}
