// Reads the login service's answer: the XML document DATA, flattened to
// {"DATA": {key: text}}, into a record. An answer counts only when it is
// complete: RESULT, ID, at least one session server and every page and
// address the agent needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct LoginResponseParam {
    std::int64_t result = 0;
    std::optional<std::string> loginId;
    std::vector<std::string> sessionIPArr;
    std::vector<std::string> sessionPortArr;
    std::optional<std::string> displayName;
    std::optional<std::string> ssl;
    std::optional<std::string> sharedFolder;
    std::optional<std::string> logoutPage;
    std::optional<std::string> sessionResultPage;
    std::optional<std::string> accountChangePage;
    std::optional<std::string> configModifyPage;
    std::optional<std::string> configQueryPage;
    std::optional<std::string> RMTCallConnectPage;
    std::optional<std::string> RMTCallDisconnectPage;
    std::optional<std::string> RMTFTPConnectPage;
    std::optional<std::string> RMTFTPDiscconectPage;
    std::optional<std::string> agentHelpPage;
    std::optional<std::string> loginPage;
    std::optional<std::string> authWebServer;
    std::optional<std::string> authWebPort;
    std::optional<std::string> updateCheckPage;
    std::optional<std::string> updateAddr;
    std::optional<std::string> updatePort;
    std::optional<std::string> updateDir;
    std::optional<std::string> autoScreenLock;
    std::optional<std::string> enabledEXT;
    std::optional<std::string> connectSSLType;
    std::optional<std::string> viewerHostConnectSuccessURL;
    std::vector<std::string> multiUpdateServer;
    std::optional<std::string> FVOEMType;
};

class LoginResponse {
public:
    // None when the table is none, has no DATA or RESULT, or is incomplete.
    std::optional<LoginResponseParam> LoginWebQueryResponseParsing(const std::optional<nlohmann::json>& table) const;
    static bool isValidResult(const LoginResponseParam& param);
    // The value of `key` and its numbered followers (key2, key3, ... up to
    // SESSIONSERVER_COUNT, stopping at the first gap); none when `key` is missing.
    static std::optional<std::vector<std::string>> multipleKey(const std::string& key, const nlohmann::json& dic);
};

// The leading decimal number of a text (after white space, with an optional
// sign); 0 when it has none.
std::int64_t leadingInteger(const std::string& text);
