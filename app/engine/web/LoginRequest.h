// The login query of the Auth check: a form POST of the diagnostic client
// GUID to the login service, answered in XML. The exchange runs on the
// global queue and is awaited at most 10 s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/NetHttpManager.h"

// The fixed identity of the diagnosis tool towards the web services.
inline constexpr const char* kDiagnosticClientGuid = "5C2E8A0F71D94B36E0A7C5182F9D4E6B";

struct LoginRquestParam {
    std::optional<std::string> url;
    std::string guid = kDiagnosticClientGuid;
    std::int32_t zkvFlag = 64;
};

class LoginRequest {
public:
    LoginRequest() = default;
    explicit LoginRequest(NetHttpManager manager) : _net_http_manager(std::move(manager)) {}

    // True when an answer of any HTTP status arrived within the wait.
    bool sendLoginWebQuery(const LoginRquestParam& param);
    NetHttpRequest createNetHttpRequest(const LoginRquestParam& param) const;

    // Of the last failed answer; kept until the next failure.
    const std::optional<std::string>& getErrorCode() const { return _error_code; }
    const std::optional<std::string>& getErrorMessage() const { return _error_msg; }
    // The flattened XML table of the last successful answer.
    const std::optional<nlohmann::json>& getResultData() const { return _result_data; }
    // Whether the last query ran out of time.
    bool isTimeout() const { return isTimeout_; }

private:
    std::optional<std::string> _error_code;
    std::optional<std::string> _error_msg;
    std::optional<nlohmann::json> _result_data;
    NetHttpManager _net_http_manager;
    bool isTimeout_ = false;
};
