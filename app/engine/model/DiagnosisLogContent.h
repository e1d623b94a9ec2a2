// One row of the log table. Every field is text and absent until set.
#pragma once

#include <optional>
#include <string>

struct DiagnosisLogContent {
    std::optional<std::string> checkedModule;      // sector category name, or "group" for a header row
    std::optional<std::string> diagnosisTime;      // "HH:mm:ss" when the row was filled
    std::optional<std::string> content;            // masked server, local message or error explanation
    std::optional<std::string> port;               // item's port for network checks
    std::optional<std::string> diagnosisDuration;  // decimal milliseconds followed by "ms"
    std::optional<std::string> result;             // "OK", "Error(<code>)", "Running", "Stop"
    std::optional<std::string> additionalInfo;     // left empty by every writer
};
