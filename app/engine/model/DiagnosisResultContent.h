// One row of the result table. Every field is text and absent until set.
#pragma once

#include <optional>
#include <string>

struct DiagnosisResultContent {
    std::optional<std::string> result;         // "Error", the solution label, or "OK"
    std::optional<std::string> checkedModule;  // sector category name
    std::optional<std::string> content;        // failed target, message or error explanation
};
