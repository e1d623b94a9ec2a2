/*
 * Owns one MQTT library client at a time and the socket path under it. mqttConnect opens the
 * upstream, either direct TCP or a proxy tunnel, and wraps it in a shim that the library reaches
 * as its proxy. It then creates the client and registers it under a new generation in a
 * process-wide registry. The library's callbacks carry that generation, and enterCallback maps it
 * back to this manager's gate, which counts running callbacks so closeLocked and the destructor
 * can wait for them before destroying the client. clientMutex_ guards the client and topicsMutex_
 * the topic lists.
 */
#include "push/ZKMqttManager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "Settings.h"
#include "TextUtil.h"
#include "proxy/ProxyTunnel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds MQTTClient_disconnect may spend finishing in-flight work before it returns.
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
    // Rounds up: 1500 ms left gives (1500+999)/1000 = 2, and a deadline already passed, say -200
    // ms, gives 0 and is raised to 1.
    return std::max<int>(1, static_cast<int>((left + 999) / 1000));
}

}  // namespace

ZKMqttManager::Options& ZKMqttManager::defaultOptions()
{
    // The CA file the settings name for the web checks serves the broker
    // too (a stand-in installation whose servers carry a private CA).
    static Options options = [] {
        // Built on the first call and returned by non-const reference, so a change made through it
        // is seen by every module constructed later with the defaults.
        Options o;
        // An unset setting leaves caFile empty, and mqttConnect then gives the TLS options no
        // trust store.
        o.caFile = curalis::platform::Settings::shared().string("trustedCaFile").value_or("");
        return o;
    }();
    return options;
}

namespace {

// Which manager made the client of each generation: the library's callbacks
// carry the generation as their context. An entry lives from the connect
// until the client is destroyed.
struct CallbackRegistry {
    std::mutex mutex;
    // Shared pointers let a callback keep its gate after the manager has unregistered and gone.
    std::map<std::uint64_t, std::shared_ptr<ZKMqttManager::CallbackGate>> gates;
    std::uint64_t lastGeneration = 0;
};

CallbackRegistry& registry()
{
    static CallbackRegistry instance;
    return instance;
}

std::uint64_t registerClient(const std::shared_ptr<ZKMqttManager::CallbackGate>& gate)
{
    CallbackRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    // Pre-increment makes the first generation 1, so 0 never names a client and serves as "none"
    // in closeClient and callbackGeneration.
    const std::uint64_t generation = ++r.lastGeneration;
    r.gates.emplace(generation, gate);
    return generation;
}

void unregisterClient(std::uint64_t generation)
{
    CallbackRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.gates.erase(generation);
}

}  // namespace

ZKMqttManager::ZKMqttManager(Options options)
    : options_(std::move(options)),
      _proxy_module(std::make_unique<ProxyModule>(options_.proxyEnvironment)),
      _mqtt_callbak(std::make_unique<ZKMqttCallback>()),
      gate_(std::make_shared<CallbackGate>()),
      closer_(std::make_unique<curalis::platform::SerialExecutor>("mqtt_close"))
{
    // The gate points back here until the destructor clears it; enterCallback hands a manager out
    // only while this pointer is set.
    gate_->manager = this;
}

ZKMqttManager::~ZKMqttManager()
{
    // Cleared first, so a callback that passes the gate from here on reaches no delegate.
    delegate_.store(nullptr);
    // Events still being handled finish first (within a bound): the library
    // must not destroy a client under its own callback. One running on this
    // very thread is not waited for.
    bool idle = false;
    {
        std::unique_lock gate(gate_->mutex);
        // A callback running on this thread is itself counted in running, so the wait allows one.
        const int own = ZKMqttCallback::insideLibraryCallback() ? 1 : 0;
        // wait_for returns the predicate's value, false when callbackWait ran out with events
        // still counted.
        idle = gate_->changed.wait_for(gate, options_.callbackWait, [&] { return gate_->running <= own; });
        gate_->manager = nullptr;  // later events are dropped
    }
    if (idle) {
        std::lock_guard lock(clientMutex_);
        closeLocked();
    } else {
        std::printf("mqtt client left open: an event is still being handled after %lld ms\n",
                    static_cast<long long>(options_.callbackWait.count()));
        std::lock_guard lock(clientMutex_);
        // The client is left undestroyed, but its generation is dropped, so its later callbacks
        // find no gate and are freed and dropped.
        unregisterClient(clientGeneration_);
    }
    closer_.reset();  // a close still queued finds no client; joins the thread
}

std::shared_ptr<ZKMqttManager::CallbackGate> ZKMqttManager::enterCallback(std::uint64_t generation,
                                                                         bool connectionLost, ZKMqttManager*& manager)
{
    manager = nullptr;
    CallbackRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.gates.find(generation);
    // For a generation already unregistered there is no gate and no manager, and nothing is
    // counted.
    if (found == r.gates.end())
        return nullptr;
    std::shared_ptr<CallbackGate> gate = found->second;
    std::lock_guard state(gate->mutex);
    if (connectionLost) {
        // Recorded even when the manager is gone, so closeLocked can tell that the connection-lost
        // call of its client has begun.
        gate->lostStarted = generation;
        gate->changed.notify_all();
    }
    if (gate->manager) {
        // Counted under the gate's mutex so the wait predicates of the destructor and closeLocked
        // see it; leaveCallback undoes it.
        ++gate->running;
        manager = gate->manager;
    }
    return gate;
}

void ZKMqttManager::leaveCallback(CallbackGate& gate)
{
    std::lock_guard state(gate.mutex);
    --gate.running;
    // Wakes a waiting destructor or closeLocked to check its predicate again.
    gate.changed.notify_all();
}

int ZKMqttManager::openUpstream(const ZKMqttConfigure& c, bool& proxyMode, std::optional<ZKError>* error,
                                Clock::time_point deadline)
{
    const std::string server = c.mqttServer.value_or("");
    // proxyUse 0 connects straight to the broker; 1 and 2 go through the proxy module, and other
    // values were refused by mqttConnect before this.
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
    // The tunnel is set up with useSSL true for every proxy connect, independent of the
    // configure's useSSL.
    proxy->useSSL = true;
    // With 1 the proxy module decides on the proxy itself; with 2 it gets the server and port from
    // the configure.
    proxy->isManualSetting = c.proxyUse == 2;
    if (c.proxyUse == 2) {
        proxy->proxyAddress = c.proxyServer;
        proxy->proxyPort = c.proxyPort;
    }
    // A user without a password, or a password without a user, sends neither.
    const bool credentials = c.proxyUser && c.proxyPassword;
    proxy->proxyUser = credentials ? *c.proxyUser : std::string();
    proxy->proxyPwd = credentials ? *c.proxyPassword : std::string();
    // A decision that finds no proxy opens no tunnel either.
    if (_proxy_module->checkProxy(0, proxy) != ProxyModule::kProxyKnown
        || _proxy_module->connect() != ProxyModule::kTunnelOpen)
        return -1;
    // This socket becomes the upstream the shim relays to, as a direct connect's socket would.
    return _proxy_module->getProxySocket();
}

bool ZKMqttManager::mqttConnect(const ZKMqttConfigure& c, std::optional<ZKError>* error)
{
    std::lock_guard lock(clientMutex_);
    // Kept even when the connect below fails.
    _mqtt_configure = c;
    closeLocked();  // never two clients

    // Checked after the old client is closed, so a refused setting still leaves no client.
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
    std::uint64_t generation = 0;
    // If the shim is not listening, create is skipped and rc reads as a failure.
    int rc = shim_->listening()
                 ? MQTTClient_create(&client, uri.c_str(), c.mqttClientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr)
                 : MQTTCLIENT_FAILURE;
    if (rc == MQTTCLIENT_SUCCESS) {
        MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
        options.MQTTVersion = MQTTVERSION_3_1;
        options.keepAliveInterval = kKeepAliveSeconds;
        options.cleansession = 1;
        options.reliable = 0;
        // The library's connect timeout is what remains of the deadline, rounded up by
        // secondsLeft.
        options.connectTimeout = secondsLeft(deadline);
        if (presentAndNotEmpty(c.mqttUserName))
            options.username = c.mqttUserName->c_str();
        if (presentAndNotEmpty(c.mqttUserPwd))
            options.password = c.mqttUserPwd->c_str();

        MQTTClient_SSLOptions tls = MQTTClient_SSLOptions_initializer;
        // An empty caFile passes no trust store; the server certificate is checked either way.
        tls.trustStore = options_.caFile.empty() ? nullptr : options_.caFile.c_str();
        tls.enableServerCertAuth = 1;
        tls.verify = 1;
        if (c.useSSL)
            options.ssl = &tls;

        MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
        // Held in a local because will.topicName points into it and must stay valid through
        // MQTTClient_connect.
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

        // Registered before setCallbacks, so the very first callback already finds this manager's
        // gate.
        generation = registerClient(gate_);
        rc = MQTTClient_setCallbacks(client, ZKMqttCallback::contextFor(generation),
                                     &ZKMqttCallback::callbackConnectionLost, &ZKMqttCallback::callbackMessageArrived,
                                     &ZKMqttCallback::callbackDelevered);
        if (rc == MQTTCLIENT_SUCCESS)
            rc = MQTTClient_connect(client, &options);
    }

    if (rc == MQTTCLIENT_SUCCESS) {
        // Only a successful connect sets _client; closeLocked at the top has already emptied it.
        _client = client;
        clientGeneration_ = generation;
        wasConnected_ = true;
        std::printf("%s\n", proxyMode ? "mqtt proxy mode connected" : "mqtt normal mode connected");
        return true;
    }
    std::printf("mqtt client failed to connect, %d\n", rc);
    // Each step that was reached is undone: the client if it was created, the registration if it
    // was made, and the shim.
    if (client)
        MQTTClient_destroy(&client);
    if (generation)
        unregisterClient(generation);
    shim_.reset();
    setError(error, failCode, failMessage);
    return false;
}

int ZKMqttManager::subscribeTopic(const std::string& topic, int qos)
{
    std::printf("topic :%s\n", topic.c_str());
    {
        std::lock_guard topics(topicsMutex_);
        // The topic is recorded even when there is no client and MQTTCLIENT_DISCONNECTED is
        // returned.
        subscribeTopicArr.push_back(topic);
    }
    std::lock_guard lock(clientMutex_);
    return _client ? MQTTClient_subscribe(_client, topic.c_str(), qos) : MQTTCLIENT_DISCONNECTED;
}

int ZKMqttManager::unsubscribeTopic(const std::string& topic)
{
    {
        std::lock_guard topics(topicsMutex_);
        // Only the first matching entry goes, so a topic subscribed twice stays listed once.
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
    // Not retained, and no delivery token is asked for; delivered reports the token later.
    return MQTTClient_publish(_client, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), qos, 0, nullptr);
}

void ZKMqttManager::closeMqtt()
{
    // A callback thread must not destroy the client it runs for, so the close is posted to the
    // closer thread, whose closeLocked waits for running events to end.
    if (ZKMqttCallback::insideLibraryCallback()) {
        // Only the client whose callback asked: a later connect may have
        // made another, even at the same address.
        const std::uint64_t generation = ZKMqttCallback::callbackGeneration();
        closer_->post([this, generation] { closeClient(generation); });
        return;
    }
    std::lock_guard lock(clientMutex_);
    closeLocked();
}

void ZKMqttManager::closeClient(std::uint64_t generation)
{
    std::lock_guard lock(clientMutex_);
    // A stale request, where the client was closed or replaced after posting, finds another
    // generation and does nothing.
    if (_client && generation != 0 && clientGeneration_ == generation)
        closeLocked();
}

void ZKMqttManager::closeLocked()
{
    if (_client) {
        // The library must not lose a client under one of its events: they
        // end first (within the bound).
        auto eventsEnded = [this](bool lost) {
            std::unique_lock gate(gate_->mutex);
            gate_->changed.wait_for(gate, options_.lostCallbackWait, [&] {
                // For a lost connection it also waits until the library's connection-lost call for
                // this generation has begun.
                return gate_->running == 0 && (!lost || gate_->lostStarted == clientGeneration_);
            });
        };
        eventsEnded(false);
        // A lost connection: the library has started (or is about to start)
        // its connection-lost call, which reads the client.
        eventsEnded(MQTTClient_disconnect(_client, kQuiesceMs) == MQTTCLIENT_DISCONNECTED && wasConnected_);
        MQTTClient_destroy(&_client);
        _client = nullptr;
        // Later callbacks of this generation find no gate and are dropped.
        unregisterClient(clientGeneration_);
        clientGeneration_ = 0;
        wasConnected_ = false;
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
    callbackDisconnected(cause ? cause : "");
}

void ZKMqttManager::delivered(MQTTClient_deliveryToken token)
{
    std::printf("Message with token value %d delivery confirmed\n", token);
    callbackSended(token);
}

void ZKMqttManager::messageArrived(const char* topicName, MQTTClient_message* message)
{
    // The payload is read as text up to its first zero byte, and no further
    // than kMaxKeptPayload: a broker may send up to 256 MiB in one message.
    const std::size_t length = static_cast<std::size_t>(std::max(message->payloadlen, 0));
    const char* bytes = static_cast<const char*>(message->payload);
    std::size_t kept = std::min(length, kMaxKeptPayload);
    // With kept at 0 no search is made; a zero byte at offset 5 of a 20-byte payload keeps 5 bytes
    // and prints nothing.
    if (const void* zero = kept ? std::memchr(bytes, '\0', kept) : nullptr)
        kept = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
    else if (kept < length)
        std::printf("message of %zu bytes cut to %zu\n", length, kept);
    std::string_view text(bytes, kept);
    // A cut inside a character drops that character.
    if (kept < length && !curalis::text::isValidUtf8(text)) {
        for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
            if (curalis::text::isValidUtf8(text.substr(0, text.size() - back))) {
                text.remove_suffix(back);
                break;
            }
        }
    }
    std::optional<std::string> received;
    // Text that is still not valid UTF-8 reaches the delegate as no message, with only the topic.
    if (curalis::text::isValidUtf8(text))
        received.emplace(text);
    callbackReceive(received, topicName ? topicName : "");
}
