// Writing a diagnosis module's log line through g_logger. Lines written
// before the shared CuralisShareData exists find g_logger null and are
// dropped.
#pragma once

#include <cstdint>
#include <string>

void moduleLog(std::int64_t level, const std::string& code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes `text` as it stands (no formatting), for lines that come finished
// from elsewhere, such as a library's log callback.
void moduleLogText(std::int64_t level, const std::string& code, const std::string& text);
