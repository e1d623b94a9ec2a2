// The settings of one libpd45 gateway login (a plain record; a copy carries
// every field).
#pragma once

#include <optional>
#include <string>

struct PD45Configure {
    std::optional<std::string> url;  // gateway address
    int port = -1;
    std::optional<std::string> companyID;
    std::optional<std::string> sessionID;
    std::optional<std::string> userID;
    int productType = 0;
    int channelID = 0;
    int sslType = 0;  // 0 look-alike TLS, 1 real TLS
    std::optional<std::string> proxyAddress;
    int proxyPort = 0;  // -1: no proxy
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPwd;
};
