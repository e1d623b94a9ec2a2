// The push check: fetches the broker credentials from the product's web
// site, connects to the push broker over TLS (directly, or through the
// system proxy when one applies and its test passes), subscribes to the
// diagnosis topic and publishes a JOIN message on it. The check returns
// without waiting: the broker's delivery of a message on the diagnosis
// topic sets the manager's mqttMessageReceiveSuccess later, on the MQTT
// library's thread. Nothing in the diagnosis sequence runs this check.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "manager/ServerCheckModule.h"
#include "proxy/ProxyManager.h"
#include "push/ZKMqttManager.h"

class PushCheckModule : public ServerCheckModule, public ZKMqttManagerDelegate {
public:
    PushCheckModule() : PushCheckModule(ZKMqttManager::defaultOptions()) {}
    // The proxy environment of the options serves the system proxy test too.
    explicit PushCheckModule(ZKMqttManager::Options options);
    ~PushCheckModule() override;

    // "/cura_lis/" and the diagnostic client GUID.
    static std::string diagnosisTopic();
    // The credential service: the product's web site and "jwk/cura-lis-auth".
    static std::string credentialUrl();

    // The manager has checked that host and port are present and not empty.
    // True when the JOIN went out (the outcome comes later).
    bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                  const std::optional<std::string>& port) override;

    // Fetches the broker credentials; a failed fetch keeps the earlier ones.
    void setPNSAuthInfo();
    // Publishes the JOIN message on the topic.
    void sendMessageJoin(const std::string& topic);
    // Publishes the text's bytes with quality of service 2.
    void sendMqtt(const std::string& topic, const std::string& message);

    // ZKMqttManagerDelegate, on the MQTT library's threads.
    void received(const std::optional<std::string>& message, const std::string& topic) override;
    void sended(int token) override;
    void disconnected(const std::string& cause) override;

    ZKMqttManager& mqttManager() { return *mqtt_; }
    const std::optional<std::string>& mqttUserName() const { return _mqtt_username; }
    bool hasMqttPassword() const { return _mqtt_password.has_value(); }

private:
    ProxyManager& initializeProxyManager();

    ZKMqttManager::Options options_;
    std::unique_ptr<ProxyManager> _proxy_manager;
    std::optional<std::string> _mqtt_username;
    std::optional<std::string> _mqtt_password;
    // The manager whose flag the events set; the manager owns this module.
    std::atomic<ModuleManager*> manager_{nullptr};
    std::unique_ptr<ZKMqttManager> _mqtt_manager;
    ZKMqttManager* const mqtt_;  // the same, as the callbacks reach it
};
