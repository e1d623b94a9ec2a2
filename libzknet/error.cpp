/*
 * Formats the printf-style arguments into a zeroed fixed buffer, cut to fit and zero-terminated.
 */
#include "error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

Error::Error(char const* format, ...)
{
    std::memset(message_, 0, sizeof(message_));
    va_list args;
    va_start(args, format);
    std::vsnprintf(message_, sizeof(message_), format, args);
    va_end(args);
}
