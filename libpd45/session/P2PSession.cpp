#include "P2PSession.h"

#include "AcceptRace.h"
#include "RealSSL.h"
#include "SSLNet.h"
#include "Scramble.h"
#include "SessionText.h"
#include "ZKNetBase.h"
#include "ZKNetSocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The dialer's head by direction.
constexpr int32_t kHostToViewerHead[4] = {8, 1004, 0, 1588};
constexpr int32_t kViewerToHostHead[4] = {8, 1005, 1, 4872};

std::string masked(const char* text) { return pd45Masked(text ? text : ""); }

// Closes the four transports (the two listeners, NEW and ORG) of those
// that were made.
void closeFour(CNETBase* const (&t)[4])
{
    for (CNETBase* listener : {t[0], t[1]})
        if (listener)
            listener->CloseAccept();
    for (CNETBase* connection : {t[2], t[3]})
        if (connection)
            connection->Close();
}

CNETBase* makeTransport(int mode)
{
    if (mode & PD45_COMM_LOOKALIKE)
        return new CSSLNet;
    if (mode & PD45_COMM_REALSSL)
        return new CRealSSLNet;
    return new CTCPIPNet;
}

} // namespace

CP2PSession::CP2PSession(bool viewer) : viewer_(viewer)
{
    errorTexts_ = TalmErrorNo::Getinstance();
    startEvent_[0] = CreateEvent(nullptr, 0, 0, nullptr);
    startEvent_[1] = CreateEvent(nullptr, 0, 0, nullptr);
}

CP2PSession::~CP2PSession()
{
    Close();
    for (CNETBase* t : {listen4_, listen6_, new_, org_})
        delete t;
    for (CNETBase* t : retired_)
        delete t;
    CloseHandle(startEvent_[0]);
    CloseHandle(startEvent_[1]);
}

void CP2PSession::SetMsgHandle(void* handle, unsigned int message)
{
    msgHandle_ = handle;
    msgNumber_ = message;
    log_.SetMsgHandle(handle, message);
}

void CP2PSession::SetLogFunction(PD_LOG_FUNCTION fn, void* user)
{
    logFunction_ = fn;
    logUser_ = user;
    log_.SetLogFunction(fn, user);
}

int CP2PSession::encBitCrossWise(char* text, int length)
{
    if (text && length > 0)
        pd45Scramble(text, length);
    return length;
}

int CP2PSession::decBitCrossWise(char* text, int length)
{
    if (text && length > 0)
        pd45Scramble(text, length);
    return length;
}

// The transports are made and set up first, then published under the lock
// Close takes: a close on another thread (CloseSession while the login
// makes the direct peer session) closes the ones it finds whole, and the
// ones published after it are closed here at once.
void CP2PSession::SetCommMode(int mode)
{
    CNETBase* made[4];
    for (CNETBase*& t : made) {
        t = makeTransport(mode);
        // The listeners of the look-alike transport run its server half,
        // which needs the option record as little as the others; the
        // connections of a real-TLS server need it for their certificate.
        t->set_pd45option(option_);
    }
    for (CNETBase* connection : {made[2], made[3]}) {
        connection->set_packet_total_size(sizes_);
        // The viewer is the TLS server of both directions.
        if (viewer_)
            connection->set_server_mode();
    }
    CNETBase* old[4];
    bool closedFirst;
    {
        std::lock_guard<std::mutex> hold(lock_);
        commMode_ = mode;
        old[0] = listen4_;
        old[1] = listen6_;
        old[2] = new_;
        old[3] = org_;
        listen4_ = made[0];
        listen6_ = made[1];
        new_ = made[2];
        org_ = made[3];
        closedFirst = closing_;
    }
    if (closedFirst)
        closeFour(made);
    // Transports of an earlier call are closed, and kept until the session
    // goes: a close or an accept thread may still hold them.
    closeFour(old);
    std::lock_guard<std::mutex> hold(lock_);
    for (CNETBase* t : old)
        if (t)
            retired_.push_back(t);
}

int CP2PSession::SetServerLoginInfo(_tagSERVERLOGINFO_EX* login)
{
    login_ = login;
    return 0;
}

int CP2PSession::SetNetworkInfo(_tagNETWORKINFO_EX* network)
{
    network_ = network;
    return 0;
}

int CP2PSessionActiveX::SetNetworkInfo(_tagNETWORKINFO_EX* network)
{
    network_ = network;
    if (!network)
        return 0;
    CZKNetSocket socket;
    if (!network->hostIP[0]) {
        char found[128] = {};
        if (socket.GetLocalIP(found, 4) == 0)
            pd45CopyText(network->hostIP, sizeof network->hostIP, found);
    }
    if (!network->hostIPv6[0]) {
        char found[128] = {};
        if (socket.GetLocalIP(found, 6) == 0)
            pd45CopyText(network->hostIPv6, sizeof network->hostIPv6, found);
    }
    return 0;
}

void CP2PSession::setUpLog(const char* format, const char* start)
{
    _tagSERVERLOGINFO_EX login{};
    if (CZKNetBase* owner = owner_.load())
        owner->GetServerInfo(&login);
    char head[64];
    std::snprintf(head, sizeof head, format, login.GUID[0] ? login.GUID + 1 : "", login.channelType);
    head[29] = '\0';
    log_.SetMsgHandle(msgHandle_, msgNumber_);
    log_.SetLogFunction(logFunction_, logUser_);
    log_.SetHead(head);
    std::string mode = "Mode : ";
    if (commMode_ == 0)
        mode += "NORMAL TCP COMM.";
    if (commMode_ & PD45_COMM_LOOKALIKE) {
        mode += "DAZI COMM.";
        for (CNETBase* t : {listen4_, listen6_, new_, org_})
            if (t)
                t->setLog(&log_);
    }
    if (commMode_ & PD45_COMM_RECONNECT)
        mode += "RECONNECT COMM.";
    if (commMode_ & PD45_COMM_REALSSL)
        mode += "Real SSL COMM.";
    log_.Send(LOG_STEP, start, mode.c_str());
}

const char* CP2PSession::acceptName(int family) const
{
    if (viewer_)
        return family == 0 ? "waitActiveXConnect()" : "waitActiveXConnectIPv6()";
    return family == 0 ? "waitViewerConnect()" : "waitViewerConnectIPv6()";
}

// ------------------------------------------------------------ accepting

void CP2PSession::AcceptForOpposite(CZKNetBase* owner)
{
    owner_.store(owner);
    if (!owner || !login_ || !listen4_)
        return;
    const int family = (login_->ipVersionMode == 4 || login_->ipVersionMode == 10) ? 0 : 1;
    bool started = true;
    {
        // Started under the lock, after the closing check: Close either
        // sees the handle and joins it, or no thread starts.
        std::lock_guard<std::mutex> hold(lock_);
        if (closing_ || acceptClosed_.load() || acceptThread_[family])
            return;
        acceptRunning_.fetch_add(1);
        if (!Create_Thread(acceptThread_[family], family == 0 ? acceptThreadV4 : acceptThreadV6, this)) {
            acceptRunning_.fetch_sub(1);
            CloseHandle(acceptThread_[family]);
            acceptThread_[family] = nullptr;
            started = false;
        }
    }
    // Logged outside the lock, which closing the session takes.
    if (!started) {
        log_.Send(LOG_ERROR, "Accept thread not started");
        return;
    }
    SetEvent(startEvent_[0]);
    SetEvent(startEvent_[1]);
}

void CP2PSessionViewer::AcceptForOpposite(CZKNetBase* owner)
{
    owner_.store(owner);
    setUpLog("ZKNet45 PV - %.10s:%d", "Step : P2P Viewer Start (%s)");
    CP2PSession::AcceptForOpposite(owner);
}

void* CP2PSession::acceptThreadV4(void* self)
{
    static_cast<CP2PSession*>(self)->runAccept(0);
    return nullptr;
}

void* CP2PSession::acceptThreadV6(void* self)
{
    static_cast<CP2PSession*>(self)->runAccept(1);
    return nullptr;
}

void CP2PSession::runAccept(int family)
{
    const bool ipv6 = family == 1;
    const std::string name = acceptName(family);
    CZKNetBase* owner = owner_.load();
    if (viewer_)
        log_.Send(LOG_STEP, "%s", ipv6 ? "step :  Accept-Host thread start IPv6" : "step : Accept-Host thread start");
    const unsigned long started = WaitForSingleObject(startEvent_[family], 3000);
    if (started != WAIT_OBJECT_0)
        log_.Send(LOG_WARN, ipv6 ? "beginthread return wait info(ipv6) : %d/%d" : "beginthread return wait info : %d/%d",
                  static_cast<int>(started), errno);
    owner->IncreaseThreadNumber(name.c_str());
    void* registration = acceptThread_[family];
    auto leave = [&](int exit) {
        const std::string at = name + " #" + std::to_string(exit);
        owner->ResetThreadHandle(&registration, at.c_str());
        acceptRunning_.fetch_sub(1);
    };
    _tagNETWORKINFO_EX network{};
    _tagSERVERLOGINFO_EX login{};
    owner->GetNetInfo(&network);
    owner->GetServerInfo(&login);
    if (!viewer_ && !ipv6)
        log_.Send(LOG_STEP, "Step : NetworkInfo Check HostIP=[%s] HostPort=[%d]", masked(network.hostIP).c_str(),
                  network.hostPort);
    CNETBase* listener = ipv6 ? listen6_ : listen4_;
    CNETBase* accepting = viewer_ ? org_ : new_;
    std::atomic<int>& takenFd = viewer_ ? orgFd_ : newFd_;
    char* address = viewer_ ? (ipv6 ? network.viewerIPv6 : network.viewerIP) : (ipv6 ? network.hostIPv6 : network.hostIP);
    const int port = viewer_ ? (ipv6 ? network.viewerPortIPv6 : network.viewerPort)
                             : (ipv6 ? network.hostPortIPv6 : network.hostPort);
    // Only the address and port the gateway session chose: without them
    // there is no direct path to offer (never every address of the machine
    // at a port nobody was told).
    int rc = -1;
    if (!address[0] || port < 1 || port > 65535) {
        log_.Send(LOG_WARN, "Step : no direct-path listen address (%s:%d)", masked(address).c_str(), port);
        leave(1);
        return;
    }
    bool closedFirst;
    {
        // Closing the listeners and starting to listen exclude each other:
        // a listener opened after CloseAccept would never be woken.
        std::lock_guard<std::mutex> hold(listenLock_);
        closedFirst = acceptClosed_.load();
        if (!closedFirst)
            rc = ipv6 ? listener->ListenIPv6(port, address) : listener->Listen(port, address);
    }
    if (closedFirst) {
        log_.Send(LOG_STEP, "Step : accept closed before listening");
        leave(1);
        return;
    }
    if (rc != 0) {
        listener->CloseAccept();
        leave(1);
        log_.Send(LOG_ERROR, "%s", TalmErrorNo::GetListenError(rc));
        if (viewer_)
            log_.Send(LOG_ERROR, ipv6 ? "[P2P] Viewer ListenIPv6 Fail... %d" : "[P2P] Viewer Listen Fail... %d", rc);
        else
            log_.Send(LOG_ERROR, "Host_P2P Listen Fail... %d", rc);
        return;
    }
    if (viewer_) {
        accepting->set_pd45option(option_);
        accepting->set_packet_total_size(sizes_);
        accepting->setLog(&log_);
    }
    accepting->Close();
    // Connectors shake hands side by side, each on a transport of its own:
    // one that says nothing, drips or stops halfway holds a slot of the
    // race for as long as its waits allow, not the listener. The first to
    // prove itself is taken over on its own thread before its echo, and
    // settled after it (settle closes the listener, which ends the Accept
    // here).
    CAcceptRace race({[this] { return makeConnector(); },
                      [this, accepting, &takenFd](CNETBase* connection, int fd, bool, const CAcceptRace::Claim& claim) {
                          return acceptConnector(connection, fd, claim, accepting, takenFd);
                      },
                      [this, listener, accepting] { settle(listener, accepting); }, &checking_});
    for (;;) {
        const int fd = listener->AcceptRaw();
        if (race.Won()) {
            if (fd >= 0)
                closesocket(fd);
            break;
        }
        if (fd < 0) {
            // A closed listener ends the thread; anything else (no
            // descriptor left) waits a moment and accepts the next
            // connector.
            if (acceptClosed_.load()) {
                race.Stop();
                leave(2);
                listener->CloseAccept();
                if (viewer_ || ipv6)
                    log_.Send(LOG_STEP, "%s",
                              ipv6 ? "Step : thread close - acceptIPv6 closed" : "step : thread close - accept closed");
                return;
            }
            Sleep(50);
            continue;
        }
        if (acceptClosed_.load()) {
            closesocket(fd);
            continue;
        }
        race.Add(fd);
    }
    race.Stop();
    leave(3);
    if (viewer_)
        log_.Send(LOG_STEP, "%s",
                  ipv6 ? "step : thread end - accept IPv6 end(org talm)" : "step : thread end - accept end(org talm)");
    else
        log_.Send(LOG_STEP, "%s",
                  ipv6 ? "Step : thread end - accept IPv6 end(new talm)" : "Step : Host_P2P Accept Thread Destroy.");
    (ipv6 ? listen4_ : listen6_)->CloseAccept();
}

// ------------------------------------------------------------ handshake

// On the thread of the connector that has won, once its echo is out: the
// listener is closed (which wakes the accept thread); the viewer's path is
// the host's dial.
void CP2PSession::settle(CNETBase* listener, CNETBase* accepting)
{
    std::lock_guard<std::mutex> hold(lock_);
    const bool taken = !closing_ && !acceptClosed_.load();
    if (taken)
        accepting->SetTcpNoDelayMode();
    listener->CloseAccept();
    if (taken && viewer_) {
        CZKNetBase* owner = owner_.load();
        owner->SetConnectPath(PD45_PATH_HOST_TO_VIEWER);
        owner->CallCommTypeEvent();
    }
}

CNETBase* CP2PSession::makeConnector()
{
    CNETBase* t = makeTransport(commMode_);
    t->set_pd45option(option_);
    t->set_packet_total_size(sizes_);
    if (viewer_)
        t->set_server_mode();
    if (viewer_ || (commMode_ & PD45_COMM_LOOKALIKE))
        t->setLog(&log_);
    return t;
}

// A connector's whole handshake on its own transport: the descriptor (a
// real-TLS transport runs its TLS handshake, the look-alike one its server
// half), then the acceptor's half of the head and GUID. Once the GUID
// matches, the connection becomes this side's accepted one (host NEW,
// viewer ORG) under the side's lock, before the echo: the dialer takes
// the path once it has the echo, and tells the other side at once.
bool CP2PSession::acceptConnector(CNETBase* connection, int fd, const CAcceptRace::Claim& claim, CNETBase* accepting,
                                  std::atomic<int>& takenFd)
{
    // A fresh TLS engine for each connector; the role is the side's.
    connection->SetRealSSLServerMode();
    const int adopted = connection->Setfd(fd);
    if (adopted != 0) {
        log_.Send(LOG_ERROR, "====>> PD45 Explanation : %s", TalmErrorNo::GetServerConnectError(adopted));
        return false;
    }
    if (connection->AcceptHandshake(fd) != 0)
        return false;
    bool claimed = false, taken = false;
    const int step = AcceptorHandshake(connection, [&]() -> CNETBase* {
        claimed = claim();
        if (!claimed)
            return nullptr;
        std::lock_guard<std::mutex> hold(lock_);
        taken = !closing_ && !acceptClosed_.load() && pd45TakeOverConnection(accepting, connection);
        if (!taken)
            return nullptr;
        takenFd.store(accepting->GetfdPtr());
        return accepting;
    });
    if (step == 0)
        return true;
    // A claimed connection is this side's to close.
    if (taken) {
        std::lock_guard<std::mutex> hold(lock_);
        takenFd.store(-1);
        accepting->Close();
    } else if (claimed) {
        connection->Close();
    }
    return false;
}

int CP2PSession::AcceptorHandshake(CNETBase* connection, const std::function<CNETBase*()>& answerOn)
{
    const int32_t* expected = viewer_ ? kHostToViewerHead : kViewerToHostHead;
    const bool ipv4Host = !viewer_;
    char head[16];
    int rc = connection->ReadExact(head, sizeof head, 5, 0);
    if (rc != 0) {
        log_.Send(LOG_ERROR, "====>> PD45 Explanation : %s", TalmErrorNo::GetReadError(rc));
        return HeadRead;
    }
    for (int i = 0; i < 4; ++i) {
        if (pd45GetInt(head + 4 * i) != expected[i]) {
            log_.Send(LOG_ERROR, "%s", viewer_ ? "res  : handshake type err" : "Result : HandShake Type Error.");
            return HeadWrong;
        }
    }
    char lengthField[4];
    rc = connection->ReadExact(lengthField, 4, 5, 0);
    if (rc != 0) {
        log_.Send(LOG_ERROR, "====>> PD45 Explanation : %s", TalmErrorNo::GetReadError(rc));
        return LengthRead;
    }
    const int32_t length = pd45GetInt(lengthField);
    if (length < 0 || length > MaxGuid) {
        log_.Send(LOG_ERROR, ipv4Host ? "Result : HandShake Header Length Error : [%d] / LaseErrorNo [%d]"
                                      : "res  : handshake head len err:%d/%d",
                  length, errno);
        return LengthBad;
    }
    char body[MaxGuid + 4] = {};
    if (length > 0 && connection->ReadExact(body, length, 5, 0) != 0) {
        log_.Send(LOG_ERROR, ipv4Host ? "Result  : HandShake body Read(socket) Error : [%d] / LaseErrorNo [%d]"
                                      : "res  : handshake body read err:%d/%d",
                  length, errno);
        return BodyRead;
    }
    pd45Scramble(body, length);
    // The GUID must be exactly this side's (its first 48 characters).
    const size_t own = login_ ? strnlen(login_->GUID, sizeof login_->GUID) : 0;
    const size_t compared = own < static_cast<size_t>(MaxGuid) ? own : static_cast<size_t>(MaxGuid);
    if (own == 0 || static_cast<size_t>(length) != compared || std::memcmp(body, login_->GUID, compared) != 0) {
        log_.Send(LOG_ERROR, ipv4Host ? "Result  : HandShake Compare Error : [%d] / LaseErrorNo [%d]"
                                      : "res  : handshake compare err:%d/%d",
                  length, errno);
        return Compare;
    }
    CNETBase* answering = answerOn ? answerOn() : connection;
    if (!answering)
        return Claim;
    char echo[4 + MaxGuid];
    pd45PutInt(echo, length);
    std::memcpy(echo + 4, body, static_cast<size_t>(length));
    pd45Scramble(echo + 4, length);
    if (answering->WriteExact(echo, 4 + length) != 0) {
        log_.Send(LOG_ERROR, ipv4Host ? "Result  : HandShake Send(Socket) Error : [%d] / LaseErrorNo[%d]"
                                      : "res  : handshake write err:%d/%d",
                  length, errno);
        return EchoWrite;
    }
    return 0;
}

int CP2PSession::DialerHandshake(CNETBase* connection)
{
    const int32_t* head = viewer_ ? kViewerToHostHead : kHostToViewerHead;
    char frame[16];
    for (int i = 0; i < 4; ++i)
        pd45PutInt(frame + 4 * i, head[i]);
    if (connection->WriteExact(frame, sizeof frame) != 0) {
        if (viewer_) {
            log_.Send(LOG_ERROR, "Step : Thread end - handshake write fail(type):%d/%d", -1, errno);
        } else {
            log_.Send(LOG_WARN, "Step : Host->Viewer handshake write fail(type)");
            log_.Send(LOG_WARN, "%s", TalmErrorNo::GetWriteError(-4));
        }
        return HeadWrite;
    }
    const int own = login_ ? static_cast<int>(strnlen(login_->GUID, sizeof login_->GUID)) : 0;
    char proof[4 + sizeof login_->GUID];
    pd45PutInt(proof, own);
    if (own > 0)
        std::memcpy(proof + 4, login_->GUID, static_cast<size_t>(own));
    pd45Scramble(proof + 4, own);
    if (connection->WriteExact(proof, 4 + own) != 0) {
        log_.Send(LOG_ERROR, viewer_ ? "Step : thread end - handshake write  fail:%d/%d"
                                     : "Step : thread end - handshake write fail:%d/%d",
                  own, errno);
        return GuidWrite;
    }
    char lengthField[4];
    if (connection->ReadExact(lengthField, 4, 3, 0) != 0) {
        log_.Send(LOG_ERROR, viewer_ ? "Step : thread end - handshake head read  fail:%d/%d"
                                     : "Step : thread end - handshake head read fail:%d/%d",
                  own, errno);
        return LengthRead;
    }
    const int32_t length = pd45GetInt(lengthField);
    if (length < 0 || length > MaxGuid) {
        log_.Send(LOG_ERROR, viewer_ ? "Step : thread end - handshake body len  fail:%d/%d"
                                     : "Step : thread end - handshake body len fail:%d/%d",
                  length, errno);
        return LengthBad;
    }
    char echo[MaxGuid + 4];
    if (length > 0 && connection->ReadExact(echo, length, 5, 0) != 0) {
        log_.Send(LOG_ERROR, "Step : thread end - handshake body read  fail:%d/%d", length, errno);
        return BodyRead;
    }
    if (length != own || std::memcmp(echo, proof + 4, static_cast<size_t>(length)) != 0) {
        log_.Send(LOG_ERROR, "Step : thread end - handshake compare  fail:%d/%d", length, errno);
        return Compare;
    }
    return 0;
}

// ------------------------------------------------------------ dialling

bool CP2PSession::excludedIPv4(const char* address)
{
    return !address || !*address || !std::strcmp(address, "255.255.255.255") || !std::strcmp(address, "127.0.0.1") ||
           !std::strcmp(address, "0.0.0.0");
}

bool CP2PSession::excludedIPv6(const char* address)
{
    return !address || !*address || !std::strcmp(address, "ffff:ffff:ffff:ffff:ffff:ffff") ||
           !std::strcmp(address, "::1") || !std::strcmp(address, "::");
}

bool CP2PSession::dial(CNETBase* connection, bool ipv6, const char* address, int port, std::atomic<int>& keptFd)
{
    // A port may still carry the host's 100000 mark: it is dialled without.
    if (port >= 100000)
        port -= 100000;
    if (port < 1 || port > 65535)
        return false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closing_)
            return false;
    }
    char ip[128] = {};
    pd45CopyText(ip, sizeof ip, address);
    const int rc = connection->Connect(ipv6 ? "" : ip, port, ip, 1, 0);
    if (rc != 0) {
        connection->Close();
        return false;
    }
    keptFd.store(connection->GetfdPtr());
    if (DialerHandshake(connection) != 0) {
        connection->Close();
        keptFd.store(-1);
        return false;
    }
    connection->SetTcpNoDelayMode();
    std::lock_guard<std::mutex> hold(lock_);
    if (closing_) {
        connection->Close();
        keptFd.store(-1);
        return false;
    }
    return true;
}

void CP2PSessionActiveX::ConnectToOpposite(CZKNetBase* owner)
{
    owner_.store(owner);
    if (!owner || !org_)
        return;
    setUpLog("ZKNet42 PA - %.10s:%d", "Step : P2P Host Start (%s)");
    log_.Send(LOG_STEP, "Step : Connect Host->Viewer Start");
    _tagNETWORKINFO_EX network{};
    owner->GetNetInfo(&network);
    log_.Send(LOG_INFO, "Info : Viewer IP:%s. %s  Port:%d, %d", masked(network.viewerIP).c_str(),
              masked(network.viewerIPv6).c_str(), network.viewerPort, network.viewerPortIPv6);
    bool connected = false;
    if (!excludedIPv6(network.viewerIPv6) && network.viewerPortIPv6 != 0)
        connected = dial(org_, true, network.viewerIPv6, network.viewerPortIPv6, orgFd_);
    if (!connected && !excludedIPv4(network.viewerIP) && network.viewerPort != 0)
        connected = dial(org_, false, network.viewerIP, network.viewerPort, orgFd_);
    if (!connected) {
        org_->Close();
        orgFd_.store(-1);
        log_.Send(LOG_WARN, "Step : Host->Viewer connect fail. Thread End.");
        return;
    }
    owner->SetConnectPath(PD45_PATH_HOST_TO_VIEWER);
    log_.Send(LOG_STEP, "Step : Host P2P Thread End.");
}

void CP2PSessionViewer::ConnectToOpposite(CZKNetBase* owner)
{
    owner_.store(owner);
    if (!owner || !new_)
        return;
    log_.Send(LOG_STEP, "Step : Connect Viewer->Host Start");
    _tagNETWORKINFO_EX network{};
    owner->GetNetInfo(&network);
    CZKNetSocket socket;
    bool connected = false;
    if (!excludedIPv6(network.hostIPv6) && network.hostPortIPv6 != 0 &&
        socket.CheckLocalIP(network.hostIPv6, 6) == 0) {
        log_.Send(LOG_STEP, "Step : Try connecting Viewer->Host IPv6");
        connected = dial(new_, true, network.hostIPv6, network.hostPortIPv6, newFd_);
    }
    if (!connected && !excludedIPv4(network.hostIP) && network.hostPort != 0 &&
        socket.CheckLocalIP(network.hostIP, 4) == 0) {
        log_.Send(LOG_STEP, "Step : Try connecting Viewer->Host IPv4");
        new_->setLog(&log_);
        connected = dial(new_, false, network.hostIP, network.hostPort, newFd_);
    }
    if (!connected) {
        log_.Send(LOG_STEP, "Step : Viewer->Host Connect Fail. Thread end");
        return;
    }
    log_.Send(LOG_STEP, "Step : Viewer->Host Connect Success.");
    owner->SetConnectPath(PD45_PATH_VIEWER_TO_HOST);
    owner->CallCommTypeEvent();
    log_.Send(LOG_STEP, "Step : Viewer P2P Thread End.");
}

// ------------------------------------------------------------ closing

// An accept thread that closes the session itself (from a callback on it)
// is not waited for: it is joined later, by whoever destroys the session.
void CP2PSession::joinAcceptThreads()
{
    void* threads[2];
    {
        std::lock_guard<std::mutex> hold(lock_);
        threads[0] = acceptThread_[0];
        threads[1] = acceptThread_[1];
    }
    for (void* t : threads)
        if (t && !IsCurrentThread(t))
            WaitForSingleObject(t, PD45_INFINITE_WAIT);
}

void CP2PSession::CloseAccept()
{
    CNETBase* listeners[2];
    {
        std::lock_guard<std::mutex> hold(lock_);
        listeners[0] = listen4_;
        listeners[1] = listen6_;
    }
    const bool any = listeners[0] || listeners[1];
    {
        std::lock_guard<std::mutex> hold(listenLock_);
        acceptClosed_.store(true);
        for (CNETBase* t : listeners)
            if (t)
                t->CloseAccept();
    }
    if (!any)
        return;
    // An accept thread wakes from its Accept at once and ends the
    // handshakes it runs (their connections are shut down); Close joins it.
    // Steps of 5 ms within the 500 ms: the thread of a connection just
    // taken leaves a moment after its echo, when the other side may have
    // named that path already.
    for (int i = 0; i < 100 && acceptRunning_.load() > 0; ++i)
        Sleep(5);
}

// One close at a time: a second one (the path thread ending while the
// session is closed) waits for the first, which joins and frees the handles
// of the accept threads. The transports are taken under the lock that
// SetCommMode publishes them under; the ones it publishes after the close
// began it closes itself.
void CP2PSession::Close()
{
    std::lock_guard<std::mutex> closing(closeLock_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        closing_ = true;
    }
    {
        std::lock_guard<std::mutex> hold(listenLock_);
        acceptClosed_.store(true);
    }
    auto closeAll = [&] {
        CNETBase* t[4];
        {
            std::lock_guard<std::mutex> hold(lock_);
            t[0] = listen4_;
            t[1] = listen6_;
            t[2] = new_;
            t[3] = org_;
        }
        closeFour(t);
    };
    closeAll();
    joinAcceptThreads();
    // A connection an accept thread took while it was being closed.
    closeAll();
    orgFd_.store(-1);
    newFd_.store(-1);
    std::lock_guard<std::mutex> hold(lock_);
    for (void*& t : acceptThread_) {
        if (t && !IsCurrentThread(t)) {
            CloseHandle(t);
            t = nullptr;
        }
    }
}

// ------------------------------------------------------------ path callbacks

namespace {

// Host lines read "P2P ...", viewer lines name the connection.
int talmRead(CNETBase* t, LOG& log, const char* prefix, char* buffer, int length)
{
    if (!t)
        return -1;
    const int rc = t->Read(buffer, length);
    if (rc == 0)
        log.Send(LOG_ERROR, "%s Read == 0  WSAGetLastError() :%d", prefix, WSAGetLastError());
    else if (rc < 0)
        log.Send(LOG_ERROR, "%s Read < 0  WSAGetLastError() :%d", prefix, WSAGetLastError());
    return rc;
}

} // namespace

int CP2PSession::org_talm_read(void* context, char* buffer, int length)
{
    auto* self = static_cast<CP2PSession*>(context);
    return self ? talmRead(self->org_, self->log_, self->viewer_ ? "org" : "P2P", buffer, length) : -1;
}

int CP2PSession::new_talm_read(void* context, char* buffer, int length)
{
    auto* self = static_cast<CP2PSession*>(context);
    return self ? talmRead(self->new_, self->log_, self->viewer_ ? "new" : "P2P", buffer, length) : -1;
}

int CP2PSession::org_talm_write(void* context, char* buffer, int length)
{
    auto* self = static_cast<CP2PSession*>(context);
    if (!self || !self->org_)
        return -1;
    const int rc = self->org_->WriteExact(buffer, length);
    if (rc != 0)
        self->log_.Send(LOG_ERROR, "%s Write != 0  WSAGetLastError() :%d", self->viewer_ ? "org" : "P2P",
                        WSAGetLastError());
    return rc;
}

int CP2PSession::new_talm_write(void* context, char* buffer, int length)
{
    auto* self = static_cast<CP2PSession*>(context);
    if (!self || !self->new_)
        return -1;
    const int rc = self->new_->WriteExact(buffer, length);
    if (rc != 0)
        self->log_.Send(LOG_ERROR, "%s Write != 0  WSAGetLastError() :%d", self->viewer_ ? "new" : "P2P",
                        WSAGetLastError());
    return rc;
}

int CP2PSession::org_talm_isreadable(void* context, int seconds, int microseconds)
{
    auto* self = static_cast<CP2PSession*>(context);
    if (!self || !self->org_)
        return -1;
    const int rc = self->org_->IsReadable(seconds, microseconds);
    if (rc < 0)
        self->log_.Send(LOG_ERROR, "%s IsReadable < 0  WSAGetLastError() :%d", self->viewer_ ? "org" : "P2P",
                        WSAGetLastError());
    return rc;
}

int CP2PSession::new_talm_isreadable(void* context, int seconds, int microseconds)
{
    auto* self = static_cast<CP2PSession*>(context);
    if (!self || !self->new_)
        return -1;
    const int rc = self->new_->IsReadable(seconds, microseconds);
    if (rc < 0)
        self->log_.Send(LOG_ERROR, "%s IsReadable < 0  WSAGetLastError() :%d", self->viewer_ ? "new" : "P2P",
                        WSAGetLastError());
    return rc;
}
