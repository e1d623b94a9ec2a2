#include "StandAlone.h"

#include "AcceptRace.h"
#include "ErrorCodes.h"
#include "Log.h"
#include "RealSSL.h"
#include "Scramble.h"
#include "SessionText.h"
#include "ZKNetSocket.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int32_t readInt(const char* at)
{
    int32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

void writeInt(char* at, int32_t v) { std::memcpy(at, &v, 4); }

} // namespace

CZKNet42StandAlone::CZKNet42StandAlone()
{
    InitializeCriticalSection(&threadLock_);
    InitializeCriticalSection(&modeLock_);
    event_ = CreateEvent(nullptr, 0, 0, nullptr);
}

CZKNet42StandAlone::~CZKNet42StandAlone()
{
    CloseSession();
    // Every thread of the object has ended before its parts are freed.
    for (void** handle : {&acceptHandle_, &connectHandle_}) {
        if (*handle) {
            WaitForSingleObject(*handle, PD45_INFINITE_WAIT);
            CloseHandle(*handle);
            *handle = nullptr;
        }
    }
    delete listener_.load();
    delete accepted_.load();
    delete direct_.load();
    delete proxy_.load();
    CloseHandle(event_);
    DeleteCriticalSection(&threadLock_);
    DeleteCriticalSection(&modeLock_);
}

void CZKNet42StandAlone::send(int level, const char* format, ...)
{
    if (!log_)
        return;
    char line[LOG::LineMax];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_->Send(level, "%s", line);
}

void CZKNet42StandAlone::SetMsgHandle(void* handle, unsigned int message)
{
    msgHandle_ = handle;
    msgNumber_ = message;
}

CNETBase* CZKNet42StandAlone::makeTransport(int commMode)
{
    if (commMode & PD45_COMM_REALSSL)
        return new CRealSSLNet;
    return new CTCPIPNet;
}

bool CZKNet42StandAlone::setConnectToMode(int mode)
{
    EnterCriticalSection(&modeLock_);
    const bool set = connectMode_ == 0;
    if (set)
        connectMode_ = mode;
    LeaveCriticalSection(&modeLock_);
    return set;
}

int CZKNet42StandAlone::connectMode()
{
    EnterCriticalSection(&modeLock_);
    const int mode = connectMode_;
    LeaveCriticalSection(&modeLock_);
    return mode;
}

void CZKNet42StandAlone::addThread(int delta)
{
    EnterCriticalSection(&threadLock_);
    threadCount_ += delta;
    LeaveCriticalSection(&threadLock_);
}

int CZKNet42StandAlone::GetThreadNumber()
{
    EnterCriticalSection(&threadLock_);
    const int n = threadCount_;
    LeaveCriticalSection(&threadLock_);
    return n;
}

// ------------------------------------------------------------------ viewer

int CZKNet42StandAlone::ZKAccept(const char* identifier, int commMode, int port, const char* address)
{
    // An empty identifier would match an empty body: anyone could connect.
    if (!identifier || !*identifier) {
        send(LOG_ERROR, "StandAlone : empty session identifier refused");
        return -3;
    }
    // Transports are made under the thread lock, which a concurrent
    // CloseSession takes to find them.
    EnterCriticalSection(&threadLock_);
    if (stopping_.load()) {
        LeaveCriticalSection(&threadLock_);
        return -2;
    }
    CNETBase* listener = makeTransport(commMode);
    CNETBase* accepted = makeTransport(commMode);
    listener->set_pd45option(option_);
    accepted->set_pd45option(option_);
    listener_.store(listener);
    accepted_.store(accepted);
    LeaveCriticalSection(&threadLock_);
    commMode_ = commMode;
    pd45CopyText(identifier_, sizeof identifier_, identifier);

    char ip[64] = {};
    if (address && *address)
        pd45CopyText(ip, sizeof ip, address);
    else if (CZKNetSocket().GetLocalIP(ip, 4) != 0)
        ip[0] = '\0';
    const int found = CZKNetSocket().CheckUsablePort3(ip, 0, port);
    if (found < 1) {
        send(LOG_ERROR, "StandAlone CheckUsablePort Error [%d]", found);
        return -1;
    }
    // The listener takes the address it was given (or found), not every
    // address of the machine.
    send(LOG_INFO, "Listen Info : IP=[%s], Port=[%d]", *ip ? ip : "ANY", found);
    const int rc = listener_.load()->Listen(found, ip);
    if (rc != 0) {
        const char* reason = rc == -1 ? "Socket Create Error"
                             : rc == -2 ? "Socket Bind Error"
                             : rc == -3 ? "Socket Listen Error"
                                        : "Unknown";
        send(LOG_ERROR, "StandAlone Listen Info : IP=[%s], Port=[%d] ERROR[%s]", *ip ? ip : "ANY", found, reason);
        return -2;
    }
    pd45CopyText(listenAddress_, sizeof listenAddress_, ip);
    listenPort_ = found;
    // Waiting before the accept thread runs: a host that is quick cannot
    // have its settled status overwritten.
    SetTunnelStatus(ZKNET_ANOTHER_END);
    addThread(1);
    if (!Create_Thread(acceptHandle_, acceptThread, this)) {
        addThread(-1);
        listener_.load()->CloseAccept();
        send(LOG_ERROR, "StandAlone : accept thread not started");
        return -2;
    }
    return 0;
}

void* CZKNet42StandAlone::acceptThread(void* self)
{
    static_cast<CZKNet42StandAlone*>(self)->runAccept();
    return nullptr;
}

CNETBase* CZKNet42StandAlone::makeConnector()
{
    CNETBase* t = makeTransport(commMode_);
    t->set_pd45option(option_);
    return t;
}

// A connector's whole handshake on a transport of its own: the descriptor
// (a real-TLS transport runs the server's TLS handshake), then the frame.
// Once the identifier matches, the connection becomes the accepted one
// (unless the session is closing) and the echo goes out on it.
bool CZKNet42StandAlone::acceptConnector(CNETBase* connection, int fd, bool first, const CAcceptRace::Claim& claim)
{
    connection->SetRealSSLServerMode();
    send(LOG_STEP, "step : RealSSLServerStart");
    connection->set_server_mode();
    send(LOG_STEP, "step : SetServerMode");
    const int adopted = connection->Setfd(fd);
    send(LOG_INFO, "StandaloneNet : Host To Agent Connected [%d]", fd);
    if (adopted != 0) {
        send(LOG_ERROR, "StandAloneNet : TLS handshake err:%d/%d", adopted, errno);
        return false;
    }
    bool claimed = false, taken = false;
    auto takeOver = [&]() -> CNETBase* {
        claimed = claim();
        if (!claimed)
            return nullptr;
        CNETBase* accepted = accepted_.load();
        accepted->set_server_mode();
        taken = !stopping_.load() && pd45TakeOverConnection(accepted, connection);
        return taken ? accepted : nullptr;
    };
    const bool passed = (option_ && option_->normalSocketMode) ? takeOver() != nullptr
                                                                : acceptHandshake(connection, first, takeOver);
    if (passed)
        return true;
    // A claimed connection is this side's to close.
    if (taken)
        accepted_.load()->Close();
    else if (claimed)
        connection->Close();
    return false;
}

// On the thread of the connector that has won, once its echo is out: the
// listener is closed (no further connections, and the accept thread
// wakes), and the session stands unless it is closing.
void CZKNet42StandAlone::settle()
{
    CNETBase* accepted = accepted_.load();
    listener_.load()->CloseAccept();
    // Closed while the connection was being taken over: the close may have
    // come before it was stored.
    if (stopping_.load()) {
        accepted->Close();
        return;
    }
    accepted->SetTcpNoDelayMode();
    establishedFd_.store(accepted->GetfdPtr());
    SetTunnelStatus(ZKNET_NORMAL_TUNNEL);
    setConnectToMode(3);
    // The accept thread's count: it has done its work and only ends the
    // other handshakes now.
    acceptCounted_.store(false);
    addThread(-1);
}

// Connectors shake hands side by side (AcceptRace.h): one that says
// nothing, drips or stops halfway holds a slot of the race for as long as
// its reads allow, not the listener; the first to pass is taken over on
// its own thread, and settle closes the listener, which ends the Accept
// here.
void CZKNet42StandAlone::runAccept()
{
    CNETBase* listener = listener_.load();
    CAcceptRace race({[this] { return makeConnector(); },
                      [this](CNETBase* connection, int fd, bool first, const CAcceptRace::Claim& claim) {
                          return acceptConnector(connection, fd, first, claim);
                      },
                      [this] { settle(); }});
    for (;;) {
        send(LOG_STEP, "step : Accept");
        const int fd = listener->Accept(0, 0);
        if (fd < 0 || stopping_.load() || race.Won()) {
            if (fd >= 0)
                closesocket(fd);
            break;
        }
        race.Add(fd);
    }
    // Joins the winner's thread too: its settling has ended.
    race.Stop();
    listener->CloseAccept();
    if (acceptCounted_.load())
        addThread(-1);
}

// The first head of the listener's first connector is read within 5 s when
// the session is the main one (type 0), every other within 15 s.
bool CZKNet42StandAlone::acceptHandshake(CNETBase* connection, bool firstConnector,
                                         const std::function<CNETBase*()>& answerOn)
{
    send(LOG_STEP, "step : ReadExact");
    const bool first = firstConnector && mainSessionType_ == 0;
    char head[8];
    int rc = connection->ReadExact(head, 8, first ? 5 : 15, 0);
    if (first)
        send(LOG_STEP, "step : First Read End, mainSession type: %d", mainSessionType_);
    if (rc != 0) {
        send(LOG_ERROR, "StandAloneNet : Handshake read err:%d/%d", rc, errno);
        return false;
    }
    const int32_t n = readInt(head), version = readInt(head + 4);
    if (n < 0 || n > MaxBody) {
        send(LOG_ERROR, "StandAloneNet :Handshake head len err:%d/%d", n, errno);
        return false;
    }
    if (version != handshakeVersion_) {
        send(LOG_ERROR, "StandAloneNet : Handshake head ver err:%d/%d", version, errno);
        return false;
    }
    char frame[8 + MaxBody];
    std::memcpy(frame, head, 8);
    char* body = frame + 8;
    if (n > 0 && (rc = connection->ReadExact(body, n, 15, 0)) != 0) {
        send(LOG_ERROR, "StandAloneNet : Handshake body read err:%d/%d", rc, errno);
        return false;
    }
    char text[MaxBody + 1] = {};
    std::memcpy(text, body, static_cast<size_t>(n));
    pd45Scramble(text, n);

    const size_t probeLength = std::strlen(ProbeText);
    if (static_cast<size_t>(n) >= probeLength && std::memcmp(text, ProbeText, probeLength) == 0) {
        char answer[24];
        writeInt(answer, 16);
        writeInt(answer + 4, 0);
        std::memcpy(answer + 8, ProbeAnswer, 16);
        pd45Scramble(answer + 8, 16);
        rc = connection->WriteExact(answer, sizeof answer);
        Sleep(100);
        send(LOG_INFO, "StandAloneNet : RDesktop probe answered:%d/%d", rc, errno);
        return false;
    }
    if (std::strncmp(text, identifier_, MaxBody) != 0) {
        send(LOG_ERROR, "StandAloneNet : Handshake compare err:%d/%d", n, errno);
        return false;
    }
    CNETBase* answering = answerOn();
    if (!answering)
        return false;
    if ((rc = answering->WriteExact(frame, 8 + n)) != 0) {
        send(LOG_ERROR, "StandAloneNet : Handshake write err:%d/%d", rc, errno);
        return false;
    }
    return true;
}

// -------------------------------------------------------------------- host

int CZKNet42StandAlone::ZKConnectTo(const char* identifier, int commMode, _tagNETWORKINFO network)
{
    if (log_)
        log_->SetMsgHandle(msgHandle_, msgNumber_);
    network_ = network;
    if (network_.connectTimeout < 1 || network_.connectTimeout > 120)
        network_.connectTimeout = 10;
    if (!identifier || !*identifier) {
        send(LOG_ERROR, "StandaloneNet : empty session identifier refused");
        return -103;
    }
    pd45CopyText(identifier_, sizeof identifier_, identifier);
    send(LOG_INFO, "%s", (commMode & PD45_COMM_REALSSL) ? "StandaloneNet : SSL Mode" : "StandaloneNet : AES Mode");
    EnterCriticalSection(&threadLock_);
    if (stopping_.load()) {
        LeaveCriticalSection(&threadLock_);
        return -103;
    }
    CNETBase* direct = makeTransport(commMode);
    direct->set_pd45option(option_);
    direct_.store(direct);
    LeaveCriticalSection(&threadLock_);

    if (!Create_Thread(connectHandle_, connectThread, this)) {
        send(LOG_ERROR, "StandaloneNet : connect thread not started");
        return -103;
    }
    // Bounded with or without a proxy in the record (the proxy variant of
    // the connect is not used: the host always connects directly).
    WaitForSingleObject(event_, static_cast<unsigned long>(network_.connectTimeout) * 2000UL);
    setConnectToMode(-1);
    const int mode = connectMode();
    if (mode != 2)
        direct_.load()->Close();   // ends a handshake still waiting for the viewer
    WaitForSingleObject(connectHandle_, PD45_INFINITE_WAIT);
    CloseHandle(connectHandle_);
    connectHandle_ = nullptr;
    if (mode == -1)
        return -101;
    if (mode == 2) {
        direct_.load()->SetTcpNoDelayMode();
        return 2;
    }
    return -103;
}

void* CZKNet42StandAlone::connectThread(void* self)
{
    static_cast<CZKNet42StandAlone*>(self)->runConnect();
    return nullptr;
}

void CZKNet42StandAlone::runConnect()
{
    const int rc = direct_.load()->Connect(nullptr, network_.viewerPort, network_.viewerIP, network_.connectTimeout, 0);
    if (rc != 0) {
        send(LOG_ERROR, "StandaloneNet : Connect Error [%s:%d] [%d/%d]", network_.viewerIP, network_.viewerPort, rc,
             errno);
        return;
    }
    // Given up or closed meanwhile: the waiter's close may have come before
    // the connect stored its descriptor.
    if (connectMode() != 0 || stopping_.load()) {
        direct_.load()->Close();
        return;
    }
    if (!(option_ && option_->normalSocketMode) && !connectHandshake()) {
        direct_.load()->Close();
        return;
    }
    const int fd = direct_.load()->GetfdPtr();
    send(LOG_STEP, "StandaloneNet : Handshake passed [%d]", fd);
    // The connection counts only when the waiter has not given up first;
    // otherwise it goes, and no descriptor of it is ever answered.
    if (!setConnectToMode(2)) {
        direct_.load()->Close();
        return;
    }
    establishedFd_.store(fd);
    SetEvent(event_);
}

bool CZKNet42StandAlone::connectHandshake()
{
    const int n = static_cast<int>(std::strlen(identifier_));
    char frame[8 + sizeof identifier_];
    writeInt(frame, n);
    writeInt(frame + 4, handshakeVersion_);
    std::memcpy(frame + 8, identifier_, static_cast<size_t>(n));
    pd45Scramble(frame + 8, n);
    int rc = direct_.load()->WriteExact(frame, 8 + n);
    if (rc != 0) {
        send(LOG_ERROR, "StandaloneNet : Handshake body write err:%d/%d", rc, errno);
        return false;
    }
    char head[8];
    if ((rc = direct_.load()->ReadExact(head, 8, 20, 0)) != 0) {
        send(LOG_ERROR, "StandaloneNet : Handshake body read err:%d/%d", rc, errno);
        return false;
    }
    const int32_t echoed = readInt(head), version = readInt(head + 4);
    if (echoed < 0 || echoed > MaxBody) {
        send(LOG_ERROR, "StandaloneNet : handshake head len err:%d/%d", echoed, errno);
        return false;
    }
    if (version != handshakeVersion_) {
        send(LOG_ERROR, "StandaloneNet : handshake head ver err:%d/%d", version, errno);
        return false;
    }
    char text[MaxBody + 1] = {};
    if (echoed > 0 && (rc = direct_.load()->ReadExact(text, echoed, 20, 0)) != 0) {
        send(LOG_ERROR, "StandaloneNet : handshake body read2 err:%d/%d", rc, errno);
        return false;
    }
    pd45Scramble(text, echoed);
    if (std::strncmp(text, identifier_, MaxBody) != 0) {
        send(LOG_ERROR, "StandaloneNet : Handshake compare err:%d/%d", echoed, errno);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ both sides

void CZKNet42StandAlone::closeTransports()
{
    EnterCriticalSection(&threadLock_);
    stopping_.store(true);
    CNETBase* accepted = accepted_;
    CNETBase* listener = listener_;
    CNETBase* direct = direct_;
    CNETBase* proxy = proxy_;
    LeaveCriticalSection(&threadLock_);
    if (accepted)
        accepted->Close();
    if (listener)
        listener->CloseAccept();
    if (direct)
        direct->Close();
    if (proxy)
        proxy->Close();
}

int CZKNet42StandAlone::SetTunnelStatus(int status)
{
    const int old = tunnelStatus_.exchange(status);
    if (old == status)
        return status;
    const bool toWaitingOrEnd = (status == ZKNET_NORMAL_END || status == ZKNET_ANOTHER_END) && old == ZKNET_NORMAL_TUNNEL;
    const bool toSelfEnd = status == ZKNET_SELF_END && (old == ZKNET_ANOTHER_END || old == ZKNET_NORMAL_TUNNEL);
    if (toWaitingOrEnd || toSelfEnd)
        closeTransports();
    return status;
}

int CZKNet42StandAlone::CloseSession(bool waitForThreads)
{
    closeTransports();
    // A host still waiting for its connect stops waiting.
    SetEvent(event_);
    for (int i = 0; waitForThreads && i < 20 && GetThreadNumber() > 0; ++i)
        Sleep(100);
    SetTunnelStatus(ZKNET_SELF_END);
    return GetThreadNumber();
}

int CZKNet42StandAlone::daemonwait() const
{
    switch (tunnelStatus_.load()) {
    case ZKNET_NORMAL_TUNNEL:
        return 1;
    case ZKNET_SELF_END:
        return -1;
    default:
        return 0;
    }
}

int CZKNet42StandAlone::GetListenIP(char* buffer, int size)
{
    if (!buffer || size < 40)
        return -1;
    pd45CopyText(buffer, static_cast<size_t>(size), listenAddress_);
    return static_cast<int>(std::strlen(buffer));
}

int CZKNet42StandAlone::GetPeerName(char* buffer, int size)
{
    if (!buffer || size < 1)
        return 0;
    const int fd = establishedFd_.load();
    if (fd < 0 || !CZKNetSocket().GetIpAddressBySocket(fd, size, buffer))
        pd45CopyText(buffer, static_cast<size_t>(size), "unknown");
    return 0;
}

// ------------------------------------------------------------ I/O callbacks
// Before the transport exists they fail like a closed connection.

int CZKNet42StandAlone::acceptedRead(void* context, char* buffer, int length)
{
    CNETBase* t = static_cast<CZKNet42StandAlone*>(context)->accepted_.load();
    return t ? t->Read(buffer, length) : -1;
}

int CZKNet42StandAlone::acceptedWrite(void* context, char* buffer, int length)
{
    CNETBase* t = static_cast<CZKNet42StandAlone*>(context)->accepted_.load();
    return t ? t->WriteExact(buffer, length) : -4;
}

int CZKNet42StandAlone::acceptedReadable(void* context, int seconds, int microseconds)
{
    CNETBase* t = static_cast<CZKNet42StandAlone*>(context)->accepted_.load();
    return t ? t->IsReadable(seconds, microseconds) : -1;
}

int CZKNet42StandAlone::directRead(void* context, char* buffer, int length)
{
    CNETBase* t = static_cast<CZKNet42StandAlone*>(context)->direct_.load();
    return t ? t->Read(buffer, length) : -1;
}

int CZKNet42StandAlone::directWrite(void* context, char* buffer, int length)
{
    CNETBase* t = static_cast<CZKNet42StandAlone*>(context)->direct_.load();
    return t ? t->Write(buffer, length) : -4;
}

int CZKNet42StandAlone::directReadable(void* context, int seconds, int microseconds)
{
    CNETBase* t = static_cast<CZKNet42StandAlone*>(context)->direct_.load();
    return t ? t->IsReadable(seconds, microseconds) : -1;
}
