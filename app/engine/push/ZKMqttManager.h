// The MQTT client of the push check, over the Paho MQTT C library
// (synchronous interface, OpenSSL for ssl://). One connect makes one
// library client; the broker is reached directly or through a proxy
// tunnel, and in both cases over a socket this class opens itself and hands
// to the library through a MqttSocketShim, so the library never opens a
// connection of its own (nor follows a proxy from the environment).
//
// The broker's certificate is verified (chain and host name). The broker
// password is never printed or logged.
//
// Client events come on the library's threads and go to the delegate. A
// close asked for inside one of them (as the delegate's reaction to a lost
// connection) runs on a closing thread of this manager, because the library
// cannot destroy a client from its own callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <MQTTClient.h>

#include "Executors.h"
#include "ZKError.h"
#include "proxy/ProxyModule.h"
#include "push/MqttSocketShim.h"
#include "push/ZKMqttCallback.h"
#include "push/ZKMqttConfigure.h"
#include "push/ZKMqttManagerDelegate.h"

class ZKMqttManager {
public:
    struct Options {
        // Limit of one broker connect: the TCP connect (direct mode), the
        // TLS handshake and the broker's answer to CONNECT. The proxy
        // tunnel has its own limits.
        std::chrono::milliseconds connectTimeout{10000};
        // PEM file of the CAs the broker's certificate must chain to;
        // empty: the system's trust store. By default the setting
        // trustedCaFile, as for the web checks.
        std::string caFile;
        // A close after the connection was lost waits this long for the
        // library's connection-lost call to have started.
        std::chrono::milliseconds lostCallbackWait{5000};
        // Proxy settings and credential lookup of the tunnel.
        ProxyModule::Environment proxyEnvironment;
    };

    // The options a default-made manager uses; a test program may change
    // them first.
    static Options& defaultOptions();

    ZKMqttManager() : ZKMqttManager(defaultOptions()) {}
    explicit ZKMqttManager(Options options);
    ~ZKMqttManager();  // closes the client and waits for its callbacks
    ZKMqttManager(const ZKMqttManager&) = delete;
    ZKMqttManager& operator=(const ZKMqttManager&) = delete;

    // Not owned; receives the client events.
    void setDelegate(ZKMqttManagerDelegate* delegate) { delegate_.store(delegate); }
    ZKMqttManagerDelegate* delegate() const { return delegate_.load(); }

    // Connects with the settings given (a client left from an earlier
    // connect is closed first). On failure `error`, when given, receives the
    // reason: "111111" invalid proxy setting, "52600" direct connect failed,
    // "52601" connect through the proxy failed; a tunnel that could not be
    // opened leaves it empty.
    bool mqttConnect(const ZKMqttConfigure& configure, std::optional<ZKError>* error);

    // The library's result codes (0 success); MQTTCLIENT_DISCONNECTED
    // without a client.
    int subscribeTopic(const std::string& topic, int qos);
    int unsubscribeTopic(const std::string& topic);
    int publishData(const std::string& bytes, const std::string& topic, int qos);

    // Disconnects (waiting up to 10 s for messages in flight) and destroys
    // the client. Inside a library callback the close is handed to the
    // closing thread.
    void closeMqtt();

    // Topics subscribed, in order (a close does not clear the list).
    std::vector<std::string> getSubscribeTopicList() const;
    std::vector<std::string> getPublishTopicList() const;
    const ZKMqttConfigure* mqttConfigure() const { return _mqtt_configure ? &*_mqtt_configure : nullptr; }
    // Whether a client is open (connected, or lost and not yet closed).
    bool hasClient() const;

    // Hand one event to the delegate.
    void callbackReceive(const std::optional<std::string>& message, const std::string& topic);
    void callbackSended(int token);
    void callbackDisconnected(const std::string& cause);

    // Entry points for ZKMqttCallback.
    void connectionLost(const char* cause);
    void delivered(MQTTClient_deliveryToken token);
    void messageArrived(const char* topicName, MQTTClient_message* message);

    ZKMqttCallback& callback() { return *_mqtt_callbak; }
    // Counts a library callback in progress (ZKMqttCallback only).
    void callbackStarted();
    void callbackEnded();

    std::optional<std::string> serverId;  // kept, never set

private:
    // Opens the socket the library will use: a direct connection, or the
    // proxy tunnel; -1 on failure (with `error` filled where a reason is set).
    int openUpstream(const ZKMqttConfigure& c, bool& proxyMode, std::optional<ZKError>* error,
                     std::chrono::steady_clock::time_point deadline);
    // Closes `client` if it is still the current one.
    void closeClient(MQTTClient client);
    void closeLocked();

    Options options_;
    MQTTClient _client = nullptr;
    std::unique_ptr<MqttSocketShim> shim_;
    std::unique_ptr<ProxyModule> _proxy_module;
    std::optional<ZKMqttConfigure> _mqtt_configure;
    std::unique_ptr<ZKMqttCallback> _mqtt_callbak;
    std::atomic<ZKMqttManagerDelegate*> delegate_{nullptr};
    std::vector<std::string> subscribeTopicArr;
    std::vector<std::string> publishTopicArr;

    // Guards _client, shim_ and the connect; never taken inside a callback.
    mutable std::mutex clientMutex_;
    mutable std::mutex topicsMutex_;

    // Whether the current client was connected, and whether the library has
    // called connection-lost for it since.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    // The current client, as a callback may read it (it never takes
    // clientMutex_, which a subscribe holds while it waits for the broker).
    MQTTClient currentClient_ = nullptr;
    bool wasConnected_ = false;
    bool lostCalled_ = false;
    int callbacksRunning_ = 0;

    std::unique_ptr<curalis::platform::SerialExecutor> closer_;
};
