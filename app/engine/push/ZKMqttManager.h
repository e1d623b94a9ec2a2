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
// cannot destroy a client from its own callback, and closes only the client
// whose callback asked: clients are told apart by a generation, one per
// connect, never by their address.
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
        // A close waits this long for the client's events in progress to
        // end and, after the connection was lost, for the library's
        // connection-lost call to have started.
        std::chrono::milliseconds lostCallbackWait{5000};
        // The destructor waits this long for client events still being
        // handled; a client whose event outlasts it is left to the library
        // (not destroyed under the event), and the event no longer reaches
        // this manager once it returns.
        std::chrono::milliseconds callbackWait{10000};
        // Proxy settings and credential lookup of the tunnel.
        ProxyModule::Environment proxyEnvironment;
    };

    // The most of one message's payload the client keeps and hands on.
    static constexpr std::size_t kMaxKeptPayload = 64 * 1024;

    // The options a default-made manager uses; a test program may change
    // them first.
    static Options& defaultOptions();

    ZKMqttManager() : ZKMqttManager(defaultOptions()) {}
    explicit ZKMqttManager(Options options);
    ~ZKMqttManager();  // waits (bounded) for running callbacks, then closes the client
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
    // The closing thread's queue: the closes asked for inside events run
    // there in order (a test holds it to order such a close after a later
    // connect).
    curalis::platform::SerialExecutor& closingQueue() { return *closer_; }

    // Hand one event to the delegate.
    void callbackReceive(const std::optional<std::string>& message, const std::string& topic);
    void callbackSended(int token);
    void callbackDisconnected(const std::string& cause);

    // Entry points for ZKMqttCallback.
    void connectionLost(const char* cause);
    void delivered(MQTTClient_deliveryToken token);
    void messageArrived(const char* topicName, MQTTClient_message* message);

    ZKMqttCallback& callback() { return *_mqtt_callbak; }

    // What a library callback reaches before the manager: shared with the
    // callbacks in progress, so it outlives a manager that stopped waiting.
    struct CallbackGate {
        std::mutex mutex;
        std::condition_variable changed;
        ZKMqttManager* manager = nullptr;  // none once the manager takes no more callbacks
        int running = 0;                   // callbacks inside the manager
        std::uint64_t lostStarted = 0;     // generation whose connection-lost call has begun
    };
    // ZKMqttCallback only: finds the manager of the client of `generation`
    // and counts a callback in it (a connection-lost call is noted as
    // begun). No manager (and a null or a closed gate) when the client is
    // closed or the manager is going.
    static std::shared_ptr<CallbackGate> enterCallback(std::uint64_t generation, bool connectionLost,
                                                       ZKMqttManager*& manager);
    static void leaveCallback(CallbackGate& gate);

    std::optional<std::string> serverId;  // kept, never set

private:
    // Opens the socket the library will use: a direct connection, or the
    // proxy tunnel; -1 on failure (with `error` filled where a reason is set).
    int openUpstream(const ZKMqttConfigure& c, bool& proxyMode, std::optional<ZKError>* error,
                     std::chrono::steady_clock::time_point deadline);
    // Closes the client of `generation` if it is still the current one.
    void closeClient(std::uint64_t generation);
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

    // Guards _client, its generation, shim_ and the connect; never taken
    // inside a callback.
    mutable std::mutex clientMutex_;
    mutable std::mutex topicsMutex_;
    std::uint64_t clientGeneration_ = 0;  // of _client
    bool wasConnected_ = false;           // whether _client got connected

    std::shared_ptr<CallbackGate> gate_;
    std::unique_ptr<curalis::platform::SerialExecutor> closer_;
};
