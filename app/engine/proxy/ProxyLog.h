// Log lines of the proxy classes go through the diagnosis modules' logger.
#pragma once

#include <cstdint>
#include <string>

#if __has_include("model/ModuleLog.h") && __has_include("IntegrationLogger.h")
#include "model/ModuleLog.h"
#define CURALIS_PROXY_HAS_LOGGER 1
#endif

namespace curalis::proxy {

template <typename... Args>
inline void proxyLog(std::int64_t level, const std::string& code, const char* format, Args... args)
{
#ifdef CURALIS_PROXY_HAS_LOGGER
    moduleLog(level, code, format, args...);
#else
    (void)level, (void)code, (void)format, ((void)args, ...);
#endif
}

}  // namespace curalis::proxy
