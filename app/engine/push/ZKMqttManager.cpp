#include "push/ZKMqttManager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Settings.h"
#include "TextUtil.h"
#include "proxy/ProxyTunnel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQuiesceMs = 10000;
constexpr int kKeepAliveSeconds = 10;

ZKError makeError(const char* code, const char* message)
{
    ZKError error;
    error.errorCode = code;
    error.errorMessage = message;
    error.errorTime = std::chrono::system_clock::now();
    return error;
}

void setError(std::optional<ZKError>* slot, const char* code, const char* message)
{
    if (slot)
        *slot = makeError(code, message);
}

bool presentAndNotEmpty(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

// Whole seconds left until the deadline, at least 1 (the library's unit).
int secondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return std::max<int>(1, static_cast<int>((left + 999) / 1000));
}

}  // namespace

ZKMqttManager::Options& ZKMqttManager::defaultOptions()
{
    // The CA file the settings name for the web checks serves the broker
    // too (a stand-in installation whose servers carry a private CA).
    static Options options = [] {
        Options o;
        o.caFile = curalis::platform::Settings::shared().string("trustedCaFile").value_or("");
        return o;
    }();
    return options;
}

ZKMqttManager::ZKMqttManager(Options options)
    : options_(std::move(options)),
      _proxy_module(std::make_unique<ProxyModule>(options_.proxyEnvironment)),
      _mqtt_callbak(std::make_unique<ZKMqttCallback>()),
      closer_(std::make_unique<curalis::platform::SerialExecutor>("mqtt_close"))
{
}

ZKMqttManager::~ZKMqttManager()
{
    {
        std::lock_guard lock(clientMutex_);
        closeLocked();
    }
    // A callback still running may hand one more close to the closer.
    {
        std::unique_lock state(stateMutex_);
        stateChanged_.wait(state, [this] { return callbacksRunning_ == 0; });
    }
    closer_.reset();  // a close still queued finds no client; joins the thread
}

void ZKMqttManager::callbackStarted()
{
    std::lock_guard state(stateMutex_);
    ++callbacksRunning_;
}

void ZKMqttManager::callbackEnded()
{
    std::lock_guard state(stateMutex_);
    --callbacksRunning_;
    stateChanged_.notify_all();
}

int ZKMqttManager::openUpstream(const ZKMqttConfigure& c, bool& proxyMode, std::optional<ZKError>* error,
                                Clock::time_point deadline)
{
    const std::string server = c.mqttServer.value_or("");
    if (c.proxyUse == 0) {
        proxyMode = false;
        const int fd = curalis::proxy::connectTcp(
            server, c.mqttPort, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (fd < 0) {
            std::printf("mqtt client failed to connect, %d\n", MQTTCLIENT_FAILURE);
            setError(error, "52600", "mqtt normal connection fail.");
        }
        return fd;
    }

    proxyMode = true;
    auto proxy = std::make_shared<ProxyModuleConfigure>();
    proxy->targetAddress = server;
    proxy->targetPort = c.mqttPort;
    proxy->useSSL = true;
    proxy->isManualSetting = c.proxyUse == 2;
    if (c.proxyUse == 2) {
        proxy->proxyAddress = c.proxyServer;
        proxy->proxyPort = c.proxyPort;
    }
    const bool credentials = c.proxyUser && c.proxyPassword;
    proxy->proxyUser = credentials ? *c.proxyUser : std::string();
    proxy->proxyPwd = credentials ? *c.proxyPassword : std::string();
    // A decision that finds no proxy opens no tunnel either.
    if (_proxy_module->checkProxy(0, proxy) != ProxyModule::kProxyKnown
        || _proxy_module->connect() != ProxyModule::kTunnelOpen)
        return -1;
    return _proxy_module->getProxySocket();
}

bool ZKMqttManager::mqttConnect(const ZKMqttConfigure& c, std::optional<ZKError>* error)
{
    std::lock_guard lock(clientMutex_);
    _mqtt_configure = c;
    closeLocked();  // never two clients

    if (c.proxyUse < 0 || c.proxyUse > 2) {
        setError(error, "111111", "The proxy usage setting is incorrect.");
        return false;
    }
    bool proxyMode = false;
    auto deadline = Clock::now() + options_.connectTimeout;
    const int upstream = openUpstream(c, proxyMode, error, deadline);
    if (upstream < 0)
        return false;
    if (proxyMode)
        deadline = Clock::now() + options_.connectTimeout;  // the tunnel had limits of its own
    const char* failCode = proxyMode ? "52601" : "52600";
    const char* failMessage = proxyMode ? "mqtt proxy connection fail." : "mqtt normal connection fail.";

    shim_ = std::make_unique<MqttSocketShim>(
        upstream, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    const std::string server = c.mqttServer.value_or("");
    const bool literalV6 = server.find(':') != std::string::npos;
    const std::string uri = std::string(c.useSSL ? "ssl://" : "tcp://") + (literalV6 ? "[" + server + "]" : server)
                            + ":" + std::to_string(c.mqttPort);

    MQTTClient client = nullptr;
    int rc = shim_->listening()
                 ? MQTTClient_create(&client, uri.c_str(), c.mqttClientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr)
                 : MQTTCLIENT_FAILURE;
    if (rc == MQTTCLIENT_SUCCESS) {
        MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
        options.MQTTVersion = MQTTVERSION_3_1;
        options.keepAliveInterval = kKeepAliveSeconds;
        options.cleansession = 1;
        options.reliable = 0;
        options.connectTimeout = secondsLeft(deadline);
        if (presentAndNotEmpty(c.mqttUserName))
            options.username = c.mqttUserName->c_str();
        if (presentAndNotEmpty(c.mqttUserPwd))
            options.password = c.mqttUserPwd->c_str();

        MQTTClient_SSLOptions tls = MQTTClient_SSLOptions_initializer;
        tls.trustStore = options_.caFile.empty() ? nullptr : options_.caFile.c_str();
        tls.enableServerCertAuth = 1;
        tls.verify = 1;
        if (c.useSSL)
            options.ssl = &tls;

        MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
        const std::string willTopic = c.willTopic.value_or("");
        if (c.useWill) {
            will.topicName = willTopic.c_str();
            will.message = nullptr;
            will.payload.len = static_cast<int>(c.willMessage.size());
            will.payload.data = c.willMessage.data();
            will.qos = c.willQOS;
            will.retained = 0;
            options.will = &will;
        }

        // The library's only connection is to the shim: set for both
        // schemes, so no proxy from the environment is ever used.
        const std::string viaShim = shim_->proxyAddress();
        options.httpProxy = viaShim.c_str();
        options.httpsProxy = viaShim.c_str();

        {
            std::lock_guard state(stateMutex_);
            wasConnected_ = false;
            lostCalled_ = false;
        }
        rc = MQTTClient_setCallbacks(client, this, &ZKMqttCallback::callbackConnectionLost,
                                     &ZKMqttCallback::callbackMessageArrived, &ZKMqttCallback::callbackDelevered);
        if (rc == MQTTCLIENT_SUCCESS)
            rc = MQTTClient_connect(client, &options);
    }

    if (rc == MQTTCLIENT_SUCCESS) {
        {
            std::lock_guard state(stateMutex_);
            wasConnected_ = true;
            currentClient_ = client;
        }
        _client = client;
        std::printf("%s\n", proxyMode ? "mqtt proxy mode connected" : "mqtt normal mode connected");
        return true;
    }
    std::printf("mqtt client failed to connect, %d\n", rc);
    if (client)
        MQTTClient_destroy(&client);
    shim_.reset();
    setError(error, failCode, failMessage);
    return false;
}

int ZKMqttManager::subscribeTopic(const std::string& topic, int qos)
{
    std::printf("topic :%s\n", topic.c_str());
    {
        std::lock_guard topics(topicsMutex_);
        subscribeTopicArr.push_back(topic);
    }
    std::lock_guard lock(clientMutex_);
    return _client ? MQTTClient_subscribe(_client, topic.c_str(), qos) : MQTTCLIENT_DISCONNECTED;
}

int ZKMqttManager::unsubscribeTopic(const std::string& topic)
{
    {
        std::lock_guard topics(topicsMutex_);
        auto it = std::find(subscribeTopicArr.begin(), subscribeTopicArr.end(), topic);
        if (it != subscribeTopicArr.end())
            subscribeTopicArr.erase(it);
    }
    std::lock_guard lock(clientMutex_);
    return _client ? MQTTClient_unsubscribe(_client, topic.c_str()) : MQTTCLIENT_DISCONNECTED;
}

int ZKMqttManager::publishData(const std::string& bytes, const std::string& topic, int qos)
{
    std::lock_guard lock(clientMutex_);
    if (!_client)
        return MQTTCLIENT_DISCONNECTED;
    return MQTTClient_publish(_client, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), qos, 0, nullptr);
}

void ZKMqttManager::closeMqtt()
{
    if (ZKMqttCallback::insideLibraryCallback()) {
        // Only this one client: a later connect may have made another.
        MQTTClient client = nullptr;
        {
            std::lock_guard state(stateMutex_);
            client = currentClient_;
        }
        closer_->post([this, client] { closeClient(client); });
        return;
    }
    std::lock_guard lock(clientMutex_);
    closeLocked();
}

void ZKMqttManager::closeClient(MQTTClient client)
{
    std::lock_guard lock(clientMutex_);
    if (client && _client == client)
        closeLocked();
}

void ZKMqttManager::closeLocked()
{
    if (_client) {
        if (MQTTClient_disconnect(_client, kQuiesceMs) == MQTTCLIENT_DISCONNECTED) {
            // The connection was lost: the library has started (or is about
            // to start) its connection-lost call, which reads the client.
            std::unique_lock state(stateMutex_);
            if (wasConnected_)
                stateChanged_.wait_for(state, options_.lostCallbackWait, [this] { return lostCalled_; });
        }
        MQTTClient_destroy(&_client);
        _client = nullptr;
        std::lock_guard state(stateMutex_);
        currentClient_ = nullptr;
    }
    shim_.reset();
}

bool ZKMqttManager::hasClient() const
{
    std::lock_guard lock(clientMutex_);
    return _client != nullptr;
}

std::vector<std::string> ZKMqttManager::getSubscribeTopicList() const
{
    std::lock_guard topics(topicsMutex_);
    return subscribeTopicArr;
}

std::vector<std::string> ZKMqttManager::getPublishTopicList() const
{
    std::lock_guard topics(topicsMutex_);
    return publishTopicArr;
}

void ZKMqttManager::callbackReceive(const std::optional<std::string>& message, const std::string& topic)
{
    if (ZKMqttManagerDelegate* d = delegate_.load())
        d->received(message, topic);
}

void ZKMqttManager::callbackSended(int token)
{
    if (ZKMqttManagerDelegate* d = delegate_.load())
        d->sended(token);
}

void ZKMqttManager::callbackDisconnected(const std::string& cause)
{
    if (ZKMqttManagerDelegate* d = delegate_.load())
        d->disconnected(cause);
}

void ZKMqttManager::connectionLost(const char* cause)
{
    std::printf("Connection lost\ncause : %s\n", cause ? cause : "(null)");
    {
        std::lock_guard state(stateMutex_);
        lostCalled_ = true;
        stateChanged_.notify_all();
    }
    callbackDisconnected(cause ? cause : "");
}

void ZKMqttManager::delivered(MQTTClient_deliveryToken token)
{
    std::printf("Message with token value %d delivery confirmed\n", token);
    callbackSended(token);
}

void ZKMqttManager::messageArrived(const char* topicName, MQTTClient_message* message)
{
    // The payload is read as text up to its first zero byte.
    std::vector<char> payload(static_cast<size_t>(std::max(message->payloadlen, 0)) + 1, '\0');
    if (message->payloadlen > 0)
        std::memcpy(payload.data(), message->payload, static_cast<size_t>(message->payloadlen));
    const std::string bytes(payload.data());
    std::optional<std::string> text;
    if (curalis::text::isValidUtf8(bytes))
        text = bytes;
    callbackReceive(text, topicName ? topicName : "");
}
