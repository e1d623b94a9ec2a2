// The settings of one broker connect. A configure always names its client
// identifier: there is no way to make one without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ZKMqttConfigure {
    explicit ZKMqttConfigure(std::string clientId) : mqttClientId(std::move(clientId)) {}

    std::optional<std::string> mqttServer;
    std::int32_t mqttPort = 0;
    std::optional<std::string> mqttUserName;  // sent when present and not empty
    std::string mqttClientId;
    std::optional<std::string> mqttUserPwd;   // sent when present and not empty; never logged
    // 0 direct, 1 through the system proxy, 2 through the proxy given
    // below; any other value is refused.
    std::int32_t proxyUse = 0;
    std::int32_t proxyManualType = 0;          // kept, not read
    std::optional<std::string> proxyAutoPacUrl;  // kept, not read
    std::optional<std::string> proxyServer;
    std::int32_t proxyPort = 0;
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPassword;
    bool useSSL = false;  // TLS ("ssl://") or plain TCP ("tcp://")
    // Kept, not read: the broker is checked against the trust store of
    // ZKMqttManager::Options, and no client certificate is sent.
    std::optional<std::string> trustCA;
    std::optional<std::string> clientCertificate;
    std::optional<std::string> clientPrivateKey;
    bool useWill = false;
    std::optional<std::string> willTopic;
    std::vector<std::uint8_t> willMessage;
    std::int32_t willQOS = 0;
};
