// Settings of one Session check run.
#pragma once

#include <optional>
#include <string>

struct SessionConfig {
    std::optional<std::string> authServer;
    int connectSSLType = 0;  // NET_MODE of the socket client: plain TCP
    int proxySocket = -1;    // descriptor of an open proxy tunnel
    std::string GUID = "5C2E8A0F71D94B36E0A7C5182F9D4E6B";
    std::string logoutPage = "/services/api/agent/logout";
    bool isUseProxy = false;
    std::optional<std::string> proxyUrl, proxyPort, proxyUser, proxyPass;
};
