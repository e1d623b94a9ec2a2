// One recorded application error.
#pragma once

#include <any>
#include <chrono>
#include <string>

struct ZKError {
    std::string errorCode;
    std::string errorMessage;
    // The error object handed in by the caller; kept, never sent.
    std::any errorData;
    std::chrono::system_clock::time_point errorTime{};
};
