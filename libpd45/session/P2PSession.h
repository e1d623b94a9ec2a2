// Direct peer sessions: while the gateway session net settles the path,
// each side listens for the other and the host dials the viewer, so that
// the session's data can bypass the gateway. CP2PSessionActiveX is the
// host's side, CP2PSessionViewer the viewer's. A connection counts only
// after a short handshake (integers in host byte order):
//
//   Index  Description (dialer to acceptor)
//   0      16-byte head, four int32: host to viewer {8, 1004, 0, 1588},
//          viewer to host {8, 1005, 1, 4872}
//   16     int32 L (below 49), then L bytes: the session GUID, scrambled
//
// and the acceptor, when the GUID matches the first 48 characters of its
// own, writes the same L + 4 bytes back. Host dials viewer: the ORG
// connection (path 43002); viewer dials host: NEW (43003). A completed
// connection stores its path with the owner's SetConnectPath (first wins).
//
// An accept thread shakes hands with several connectors at once, each on a
// thread and transport of its own (AcceptRace.h): connectors that say
// nothing, drip or stop halfway do not hold off the other side, and the
// first to pass is moved into the accepting transport.
//
// No thread is ever cancelled: closing a listener or a connection wakes the
// thread that waits on it (the transports shut the socket down first), and
// Close joins the accept threads, which join their handshakes' threads.
#pragma once

#include "AcceptRace.h"
#include "ErrorCodes.h"
#include "Log.h"
#include "NETBase.h"
#include "PD45Types.h"
#include "Win32Compat.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class CZKNetBase;

class CP2PSession {
public:
    // Longest GUID a handshake carries.
    static constexpr int MaxGuid = 48;

    // Closes everything and joins the accept threads.
    virtual ~CP2PSession();
    CP2PSession(const CP2PSession&) = delete;
    CP2PSession& operator=(const CP2PSession&) = delete;

    // Listens for the other side on an accept thread (IPv4 for IP version
    // mode 4 or 10, else IPv6).
    virtual void AcceptForOpposite(CZKNetBase* owner);
    // Dials the other side on the caller's thread.
    virtual void ConnectToOpposite(CZKNetBase* owner) = 0;
    // Stores the mode and makes the four transports (IPv4 and IPv6
    // listeners, NEW and ORG connections), published whole under the lock
    // Close takes (closed at once when the close came first). Called once,
    // before AcceptForOpposite.
    virtual void SetCommMode(int mode);
    virtual int SetServerLoginInfo(_tagSERVERLOGINFO_EX* login);
    virtual int SetNetworkInfo(_tagNETWORKINFO_EX* network);
    // Closes all four transports, joins the accept threads (an accept
    // thread calling it is left to the destructor); repeating it is
    // harmless.
    virtual void Close();
    // Closes both listeners; waits up to 500 ms for the accept threads to
    // leave (each ends the handshakes it runs first; Close joins it).
    virtual void CloseAccept();
    void SetMsgHandle(void* handle, unsigned int message);
    void SetLogFunction(PD_LOG_FUNCTION fn, void* user);
    static int encBitCrossWise(char* text, int length);
    static int decBitCrossWise(char* text, int length);
    int GetSocketFDOrgTalm() const { return orgFd_.load(); }
    int GetSocketFDNewTalm() const { return newFd_.load(); }
    CNETBase* GetSocketClassOrgTalm() { return org_; }
    CNETBase* GetSocketClassNewTalm() { return new_; }
    void set_pd45option(_tagPD45Option* option) { option_ = option; }
    void set_packet_total_size(_tagPacketTotalSize* sizes) { sizes_ = sizes; }

    // Path callbacks on the ORG and NEW connections (context: this object).
    static int org_talm_read(void* context, char* buffer, int length);
    static int org_talm_write(void* context, char* buffer, int length);
    static int org_talm_isreadable(void* context, int seconds, int microseconds);
    static int new_talm_read(void* context, char* buffer, int length);
    static int new_talm_write(void* context, char* buffer, int length);
    static int new_talm_isreadable(void* context, int seconds, int microseconds);

    bool isViewer() const { return viewer_; }
    // True while an accept thread checks connectors it accepted (from the
    // accept until the first to pass is taken over or every one dropped).
    bool CheckingConnector() const { return checking_.load() != 0; }
    // The two halves of the handshake on a connected transport, with this
    // side's GUID (SetServerLoginInfo): 0 done, else the failing step
    // (HandshakeStep). Used by the threads; public for the fuzz harness.
    // The acceptor echoes on what `answerOn` gives once the GUID matched
    // (null: the connector is not taken, Claim), else on `connection`.
    int AcceptorHandshake(CNETBase* connection, const std::function<CNETBase*()>& answerOn = {});
    int DialerHandshake(CNETBase* connection);
    enum HandshakeStep { HeadRead = 1, HeadWrong, LengthRead, LengthBad, BodyRead, Compare, EchoWrite, HeadWrite,
                         GuidWrite, Claim };

protected:
    explicit CP2PSession(bool viewer);
    // Dials one address of the other side on `connection` (1 s), then the
    // dialer's half of the handshake; true when the connection stands.
    bool dial(CNETBase* connection, bool ipv6, const char* address, int port, std::atomic<int>& keptFd);
    void setUpLog(const char* format, const char* start);
    void runAccept(int family);
    // A transport for one connector, set up as this side's accepting one.
    CNETBase* makeConnector();
    // A connector's whole handshake on its transport, taken over into
    // `accepting` before its echo (true: taken and echoed).
    bool acceptConnector(CNETBase* connection, int fd, const CAcceptRace::Claim& claim, CNETBase* accepting,
                         std::atomic<int>& takenFd);
    // After the winner's echo: closes the listener; the viewer's path.
    void settle(CNETBase* listener, CNETBase* accepting);
    static void* acceptThreadV4(void* self);
    static void* acceptThreadV6(void* self);
    void joinAcceptThreads();
    static bool excludedIPv4(const char* address);
    static bool excludedIPv6(const char* address);
    const char* acceptName(int family) const;

    const bool viewer_;
    void* msgHandle_ = nullptr;
    unsigned int msgNumber_ = 0;
    PD_LOG_FUNCTION logFunction_ = nullptr;
    void* logUser_ = nullptr;
    CNETBase* listen4_ = nullptr;
    CNETBase* listen6_ = nullptr;
    CNETBase* new_ = nullptr;
    CNETBase* org_ = nullptr;
    std::atomic<CZKNetBase*> owner_{nullptr};
    _tagNETWORKINFO_EX* network_ = nullptr;
    _tagSERVERLOGINFO_EX* login_ = nullptr;
    std::atomic<int> orgFd_{-1};
    std::atomic<int> newFd_{-1};
    _tagPD45Option* option_ = nullptr;
    _tagPacketTotalSize* sizes_ = nullptr;
    LOG log_;
    void* acceptThread_[2] = {nullptr, nullptr};
    void* startEvent_[2] = {nullptr, nullptr};
    int32_t commMode_ = 0;
    TalmErrorNo* errorTexts_ = nullptr;
    // Transports of an earlier SetCommMode, closed, freed with the session.
    std::vector<CNETBase*> retired_;
    // Guards the four transport pointers (SetCommMode publishes them, Close
    // takes them), taking over an accepted connection, the thread handles
    // and the two flags below.
    std::mutex lock_;
    bool closing_ = false;
    // Set by CloseAccept and Close: no accepted connection is taken over
    // any more, and a failed Accept ends its thread.
    std::atomic<bool> acceptClosed_{false};
    // Orders acceptClosed_ against an accept thread starting to listen.
    std::mutex listenLock_;
    // Held by Close throughout (no thread of the session takes it
    // otherwise).
    std::mutex closeLock_;
    std::atomic<int> acceptRunning_{0};
    std::atomic<int> checking_{0};
};

// The host's side (product 1002): dials the viewer (ORG), accepts the
// viewer's dial (NEW).
class CP2PSessionActiveX : public CP2PSession {
public:
    CP2PSessionActiveX() : CP2PSession(false) {}
    void ConnectToOpposite(CZKNetBase* owner) override;
    int SetNetworkInfo(_tagNETWORKINFO_EX* network) override;
};

// The viewer's side (product 1001): accepts the host's dial (ORG), dials
// the host (NEW) only where the local-address check allows it. Its two
// connections are TLS servers when the mode is real TLS.
class CP2PSessionViewer : public CP2PSession {
public:
    CP2PSessionViewer() : CP2PSession(true) {}
    void AcceptForOpposite(CZKNetBase* owner) override;
    void ConnectToOpposite(CZKNetBase* owner) override;
};
