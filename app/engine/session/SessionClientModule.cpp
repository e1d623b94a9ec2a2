#include "session/SessionClientModule.h"

#include <cstdio>
#include <cstdlib>

#include "session/ZKMessageData.h"

// One socket client and the delegate that tags what it reports with the
// attempt it belongs to. The client goes first (its thread is joined)
// before the tag it reports through.
struct SessionClientModule::Connection : ZKBaseSocketClientDelegate {
    Connection(SessionClientModule& module, std::uint64_t generation, int sslType)
        : owner(module), tag(generation), client(std::make_unique<ZKBaseSocketClient>(sslType))
    {
        client->setDelegate(this);
    }
    ~Connection() override { client.reset(); }
    void recvRawData(const std::vector<std::uint8_t>& packet) override { owner.onPacket(tag, packet); }
    void socketError(const SocketErrorRecord& error) override { owner.onSocketError(tag, error); }

    SessionClientModule& owner;
    const std::uint64_t tag;
    std::unique_ptr<ZKBaseSocketClient> client;
};

SessionClientModule::SessionClientModule(std::shared_ptr<const SessionClientConfigure> configure)
    : configure_(std::move(configure))
{
}

SessionClientModule::~SessionClientModule()
{
    stopKeepAliveTimer();
    dropConnection();
    {
        std::lock_guard lock(mutex_);
        ++generation_;  // loss tasks still queued find nothing to do
    }
}

void SessionClientModule::replaceConfigure(std::shared_ptr<const SessionClientConfigure> configure)
{
    std::lock_guard lock(mutex_);
    configure_ = std::move(configure);
    sslType_ = 2;
    connectedIndex_ = 0;
}

int SessionClientModule::SSLTypeSetting()
{
    std::lock_guard lock(mutex_);
    sslType_ = configure_ && configure_->connectSSLType == "1" ? 1 : 2;
    return sslType_;
}

std::shared_ptr<SessionClientModule::Connection> SessionClientModule::newConnection()
{
    dropConnection();
    std::lock_guard lock(mutex_);
    connection_ = std::make_shared<Connection>(*this, ++generation_, sslType_.load());
    return connection_;
}

std::shared_ptr<SessionClientModule::Connection> SessionClientModule::currentConnection() const
{
    std::lock_guard lock(mutex_);
    return connection_;
}

void SessionClientModule::dropConnection()
{
    std::shared_ptr<Connection> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(connection_);
    }
    // Outside the lock: the receive thread may be waiting for it.
    if (old) old->client->closeSocket();
}

bool SessionClientModule::connectSession()
{
    SSLTypeSetting();
    bool useProxy = false;
    int tunnel = -1;
    {
        std::lock_guard lock(mutex_);
        if (configure_) {
            useProxy = configure_->isUseProxy;
            tunnel = configure_->socket;
        }
    }
    return useProxy ? connectByProxy(tunnel) != 0 : connectedByBasic();
}

bool SessionClientModule::loginOn(const std::shared_ptr<Connection>& connection, std::size_t index)
{
    auto answered = std::make_shared<curalis::platform::Semaphore>();
    {
        std::lock_guard lock(mutex_);
        connectedIndex_ = index;
        connected_ = false;
        // Made before the login leaves, so an early answer is not lost.
        loginAnswered_ = answered;
    }
    connection->client->receiveThreadStart();
    if (sendSessionLoginPacket()) answered->waitFor(loginWait_);
    std::lock_guard lock(mutex_);
    return connected_;
}

bool SessionClientModule::connectedByBasic()
{
    std::vector<std::string> ips, ports;
    {
        std::lock_guard lock(mutex_);
        if (configure_) {
            ips = configure_->sessionIPArr;
            ports = configure_->sessionPortArr;
        }
    }
    // Entries without a partner in the other list are not tried.
    const std::size_t count = std::min(ips.size(), ports.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto connection = newConnection();
        if (connection->client->connectWithHost(ips[i], std::atoi(ports[i].c_str())) && loginOn(connection, i))
            return finishConnect(true);
        {
            std::lock_guard lock(mutex_);
            connected_ = false;
        }
        dropConnection();
    }
    return finishConnect(false);
}

// The tunnel reaches one server: the first of the list.
int SessionClientModule::connectByProxy(int fd)
{
    auto connection = newConnection();
    const bool ok = fd >= 0 && connection->client->connectServerWithAlreadySocket(fd) && loginOn(connection, 0);
    if (!ok) {
        {
            std::lock_guard lock(mutex_);
            connected_ = false;
        }
        dropConnection();
    }
    return finishConnect(ok) ? 1 : 0;
}

int SessionClientModule::finishConnect(bool connected)
{
    if (!connected) return 0;
    startKeepAliveTimer();
    std::shared_ptr<sessionClientModuleCommDelegate> receiver;
    {
        std::lock_guard lock(mutex_);
        receiver = commDelegate_;
    }
    curalis::platform::Executor* queue = receiver ? receiver->getTargetQueue() : nullptr;
    std::lock_guard lock(mutex_);
    commandQueue_ = queue;
    return 1;
}

void SessionClientModule::disconnectSession(bool leaveReceiveThread)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return;
        connected_ = false;
        connection = std::move(connection_);
    }
    stopKeepAliveTimer();
    if (!connection) return;
    if (!leaveReceiveThread) connection->client->receiveThreadStop();
    connection->client->closeSocket();
}

bool SessionClientModule::isConnectedSession() const
{
    std::lock_guard lock(mutex_);
    return connected_;
}

std::optional<std::string> SessionClientModule::connectedSessionIP() const
{
    std::lock_guard lock(mutex_);
    if (!connected_ || !configure_ || connectedIndex_ >= configure_->sessionIPArr.size()) return std::nullopt;
    return configure_->sessionIPArr[connectedIndex_];
}

std::optional<std::string> SessionClientModule::connectedSessionPort() const
{
    std::lock_guard lock(mutex_);
    if (!connected_ || !configure_ || connectedIndex_ >= configure_->sessionPortArr.size()) return std::nullopt;
    return configure_->sessionPortArr[connectedIndex_];
}

bool SessionClientModule::sendMessage(const std::vector<std::uint8_t>& packet)
{
    auto connection = currentConnection();
    return connection && connection->client->sendMessage(packet);
}

bool SessionClientModule::setSocket(int fd)
{
    auto connection = currentConnection();
    return connection && connection->client->connectServerWithAlreadySocket(fd);
}

void SessionClientModule::startKeepAliveTimer()
{
    stopKeepAliveTimer();
    const auto id = curalis::platform::TimerService::shared().schedule(
        keepAliveInterval_, [this] { sendSessionKeepAlivePacket(); }, keepAliveInterval_);
    std::lock_guard lock(mutex_);
    keepAliveTimer_ = id;
}

void SessionClientModule::stopKeepAliveTimer()
{
    curalis::platform::TimerService::TimerId id = 0;
    {
        std::lock_guard lock(mutex_);
        std::swap(id, keepAliveTimer_);
    }
    // Outside the lock: a tick in progress is waited for and takes it.
    if (id) curalis::platform::TimerService::shared().cancel(id);
}

std::vector<std::uint8_t> SessionClientModule::loginPacket(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    const SessionClientConfigure empty;
    const SessionClientConfigure& c = configure_ ? *configure_ : empty;
    const std::string server = index < c.sessionIPArr.size() ? c.sessionIPArr[index] : std::string();
    ZKMessageData m;
    m.addInteger(kLogin);
    m.addString("Talmoro SessionServer For Agnet 3.0");
    m.addInteger(0);
    m.addString(c.GUID);
    m.addString("");
    m.addString("");
    m.addString("");
    m.addString(c.authWebServer + c.logoutPage + "?GUID=" + c.GUID + "&SESSIONIP=" + server);
    return m.getDataForSending();
}

bool SessionClientModule::sendSessionLoginPacket()
{
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = connectedIndex_;
    }
    return sendMessage(loginPacket(index));
}

std::int32_t SessionClientModule::keepAliveStamp(std::chrono::system_clock::time_point now)
{
    constexpr std::int64_t kSince1970 = 978307200;  // 2001-01-01 00:00 UTC
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - kSince1970;
    const std::uint32_t product = static_cast<std::uint32_t>(seconds) * 1000u;
    return static_cast<std::int32_t>(product);
}

void SessionClientModule::sendSessionKeepAlivePacket()
{
    ZKMessageData m;
    m.addInteger(kKeepAlive);
    m.addString("Farvela Session Keep - " + std::to_string(keepAliveStamp(std::chrono::system_clock::now())));
    auto connection = currentConnection();
    if (!connection) return;
    if (!connection->client->sendMessage(m.getDataForSending()))
        onSocketError(connection->tag, {ZKBaseSocketClient::kErrorDomain, -1});
}

void SessionClientModule::commandDivider(const std::vector<std::uint8_t>& packet)
{
    ZKMessageData m;
    m.setData(packet);
    const std::int32_t code = m.readInteger();
    m.readString();  // not used
    switch (code) {
    case kLogin:
    case kLoginRefused: {
        std::shared_ptr<curalis::platform::Semaphore> answered;
        {
            std::lock_guard lock(mutex_);
            connected_ = code == kLogin;
            answered = loginAnswered_;
        }
        if (answered) answered->signal();
        break;
    }
    case kKeepAlive:
        std::puts("PC_FVELA_KEEPALIVE");
        break;
    case kAgentCommand: {
        curalis::platform::Executor* queue = nullptr;
        std::shared_ptr<sessionClientModuleCommDelegate> receiver;
        {
            std::lock_guard lock(mutex_);
            queue = commandQueue_;
            receiver = commDelegate_;
        }
        // Before the login is acknowledged there is no queue: dropped.
        if (!queue || !receiver) break;
        queue->post([receiver, envelope = m.getDataOfRemaining()] { receiver->recvComToAgentMsg(envelope); });
        break;
    }
    default:
        break;
    }
}

void SessionClientModule::onPacket(std::uint64_t generation, const std::vector<std::uint8_t>& packet)
{
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
    }
    commandDivider(packet);
}

void SessionClientModule::onSocketError(std::uint64_t generation, const SocketErrorRecord&)
{
    lossQueue_.post([this, generation] {
        std::shared_ptr<SessionClientModuleDelegate> delegate;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;  // a replaced connection
            delegate = delegate_;
        }
        disconnectSession(true);
        if (delegate) delegate->sessionDisconnected();
    });
}

void SessionClientModule::setDelegate(std::shared_ptr<SessionClientModuleDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void SessionClientModule::setSessionCommunicationDelegate(std::shared_ptr<sessionClientModuleCommDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    commDelegate_ = std::move(delegate);
}

SessionManager::SessionManager() : client_(std::make_unique<ZKBaseSocketClient>(1)) {}

SessionManager::~SessionManager()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    client_->interruptReads();  // a read in progress returns at once
    if (receiveThread_.joinable()) receiveThread_.join();
    client_->closeSocket();
}

bool SessionManager::connectWithHost(const std::string& host, int port)
{
    return client_->connectWithHost(host, port);
}

bool SessionManager::setSocket(int fd)
{
    return client_->connectServerWithAlreadySocket(fd);
}

bool SessionManager::receiveThreadStart()
{
    std::lock_guard lock(mutex_);
    if (!receiveThread_.joinable()) receiveThread_ = std::thread([this] { listenMessage(); });
    return true;
}

void SessionManager::listenMessage()
{
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
        }
        if (auto packet = client_->receiveMessage()) {
            if (auto d = delegate()) d->receiveMessage(*packet);
        }
    }
}

void SessionManager::sendMessage(const std::vector<std::uint8_t>& packet)
{
    if (client_->sendMessage(packet)) {
        if (auto d = delegate()) d->sendMessageSuccessfully();
    }
}

void SessionManager::setDelegate(std::shared_ptr<SessionManagerDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<SessionManagerDelegate> SessionManager::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}
