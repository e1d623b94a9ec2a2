// CNonBufferingNet: the gateway session net. It logs in to the gateway
// through its CServerSession, then one path thread settles how the two ends
// talk: through the gateway (43001), over a connection the host opened to
// the viewer (43002) or one the viewer opened to the host (43003), using the
// direct peer sessions (CP2PSession). It exchanges the path handshake,
// installs the fixed key where an old peer needs it, hands the session
// object its callbacks, keeps the gateway connection alive while it is still
// needed, reports tunnel status changes to the delegate and closes
// everything on request.
//
// Path handshake, over the settled path (gateway frames, host byte order):
//
//   Host -> viewer   {4, 41012, 5}                  the host's version
//   Viewer -> host   {8, 41011, reconnect mode, 5}  the viewer's version
//   Viewer -> host   {32, 41013, seven reconnect times}   peer version >= 1
//   Viewer -> host   {8, 41014, serverRec}          peer version >= 2 and
//                    channel 1 (or 9 with peer version >= 4)
//
// Log: the net's own LOG and those of its sub-sessions (the gateway session,
// the direct peer session, the pass-through net) are handed forwardLog and
// this net once, when they are made; forwardLog gives each line to the
// function of the net's registration at that moment: its own, or the
// session object's (ShareLogRegistration), so a sub-session made while the
// function changes can never keep an earlier one.
//
// Threads: the caller's (login, CloseSession), one path thread, at most one
// keep-alive thread, the direct peer session's accept threads, and the
// closer that a CloseSession from inside a host callback starts. None is
// cancelled: CloseSession sets the closed flag, closes the sessions (each
// transport shuts its socket down first, which wakes a blocked reader) and
// joins every thread; it may come from any thread, also from a callback
// that runs on this net's own threads (then that thread is joined later,
// by the destructor). No lock that a call allowed from a callback takes is
// held while a thread of this net is waited for.
#pragma once

#include "ByPassNet.h"
#include "P2PSession.h"
#include "ServerSession.h"
#include "ZKNetBase.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CNonBufferingNet : public CZKNetBase {
public:
    CNonBufferingNet();
    ~CNonBufferingNet() override;
    CNonBufferingNet(const CNonBufferingNet&) = delete;
    CNonBufferingNet& operator=(const CNonBufferingNet&) = delete;

    // ---------------------------------------------------- session net
    int ConnectToServer(tagRNOpt option, _tagSERVERLOGINFO_EX login, _tagNETWORKINFO_EX network,
                        int reconnect) override;
    int GetConnectPath() override;
    void SetConnectPath(int path) override;
    int GetConnectType() override { return commMode_.load(); }
    int CloseSession(CLOSE_CALLER caller, bool lock) override;
    int daemonwait() override;
    int GetTunnelStatus() override { return tunnelStatus_.load(); }
    int SetTunnelStatus(int status) override;
    int sendEndPacket() override { return 0; }
    void SetMsgHandle(void* handle, unsigned int message) override;
    int GetZKNetVersion(char* buffer) override;
    void SetConnectType(int mode) override { commMode_.store(mode); }
    void GetNetInfo(_tagNETWORKINFO_EX* out) override;
    void GetServerInfo(_tagSERVERLOGINFO_EX* out) override;
    void CallCommTypeEvent() override;
    void IncreaseThreadNumber(const char* name) override;
    void DecreaseThreadNumber2(const char* name) override;
    void ResetThreadHandle(void** handle, const char* name) override;
    // Waits for the thread to end (threads are never cancelled).
    void KillThread(void** handle, const char* name) override;
    int GetThreadNumber() override;
    int GetListenPort() override;
    int RunReConnect() override;

    void SetLogFunction(PD_LOG_FUNCTION fn, void* user) override;
    void SetReConnectStateCallbackFunc(PD_RECONNECT_STATE_CALLBACK callback) override;
    void SetReConnectStateCallbackFuncEx(PD_RECONNECT_STATE_CALLBACK_EX callback, void* user) override;
    int GetListenIP(char* buffer, int size) override;
    PD_IO_READ GetrfPtr() override;
    PD_IO_READABLE GetisPtr() override;
    PD_IO_WRITE GetwfPtr() override;
    void* GetcommClassPtr() override { return pathObject_.load(); }
    void SetZKNet4Ptr(CZKNet4* owner) override { zknet4_ = owner; }
    void EnforceGateway() override { gatewayOnly_.store(1); }
    int GetSocketFD() override { return settledFd_.load(); }
    int GetTunnelSpeed() override;
    void set_pd45option(_tagPD45Option* option) override { option_ = option; }
    void set_make_session_errno(ErrorNumber* holder) override { errorNumber_ = holder; }
    void set_packet_total_size(_tagPacketTotalSize* gateway, _tagPacketTotalSize* direct) override;
    void SetClosingFlag(int flag) override { closing_.store(flag); }
    int CloseFromCallback() override;
    void ShareLogRegistration(LogRegistration* registration) override;
    int GetIpVersion() override { return ipVersion_.load(); }
    bool GetProxyFlag() override { return proxyFlag_.load(); }

    // ---------------------------------------------------- own operations
    // Copies and checks the records, makes the gateway and direct peer
    // sessions.
    int init(tagRNOpt option, _tagSERVERLOGINFO_EX login, _tagNETWORKINFO_EX network);
    // 0, or -1 no GUID, -2 no user id, -3 a viewer without company id,
    // -4 no product.
    int checkInitValue();
    // The login: 0 logged in; -2, -4, -5, -6 (the make-session error
    // number says more).
    int makeServerSession(int reconnect);
    // Hands the records to the direct peer session and starts the path
    // thread: 0, or -1 (no thread).
    int make3wayConnetion();
    void SetReconnectMode(int mode) { reconnectMode_.store(mode); }
    int GetReconnectMode() const { return reconnectMode_.load(); }
    int GetReconnectTunnelStatus() const { return tunnelStatusCopy_.load(); }
    int getCurrentThreadNumber() { return GetThreadNumber(); }
    int isCommMode(int bit) const;
    int do_viewer_speeeedcheck();
    int do_host_speeeedcheck();
    int sendstatus(int, int) { return 0; }
    int GetPeerVersion() const { return peerVersion_.load(); }

    // The path handshake of one side over a path's callbacks: 0, or
    // negative when a read or write failed or the peer's part did not come
    // within the connect time-out of the network record. Every later
    // handshake of the net (a re-login's) must name what the first one that
    // passed did, else it is refused (HandshakeRefused). Used by the path
    // threads; public for the fuzz harness.
    int PathHandshake(bool hostSide, PD_IO_READ read, PD_IO_WRITE write, PD_IO_READABLE readable, void* context);
    static constexpr int HandshakeRefused = -5;
    // The next path handshake counts as the first: the fuzz harness feeds
    // one net many handshakes. The library never calls it.
    void ForgetFirstHandshake()
    {
        std::lock_guard<std::mutex> hold(settledLock_);
        settled_ = Settled{};
    }

    // How long the gateway may stay silent before an echo is sent (and the
    // keep-alive period): 10 s; tests shorten it.
    static void SetEchoIntervalMs(int ms);
    static int EchoIntervalMs();
    // How long a viewer waits for a connector its accept thread is still
    // checking before it falls back to the gateway.
    static constexpr int AcceptGraceMs = 2000;

protected:
    void objectCreate();
    void objectDelete();
    // The settled path's own callbacks over its object. Callers make sure
    // the path is not being replaced meanwhile.
    int pathRead(char* buffer, int length) { return pathRead_.load()(pathObject_.load(), buffer, length); }
    int pathWrite(char* buffer, int length) { return pathWrite_.load()(pathObject_.load(), buffer, length); }
    int pathReadable(int seconds, int microseconds)
    {
        return pathReadable_.load()(pathObject_.load(), seconds, microseconds);
    }
    // Whether the settled path's connection has hung up (its peer or the
    // gateway closed or reset it): what waits in it is the last it brings.
    // Never waits; false before a path is settled.
    bool pathHungUp()
    {
        CNETBase* transport = settledTransport_.load();
        return transport && transport->HungUp();
    }
    // Whether this net runs the reconnecting tunnel a viewer may ask for.
    virtual bool runsTunnel() const { return false; }
    // The next login (ConnectToServer) ends by `end` at the latest, beside
    // its own ceiling: a re-login gets what is left of its reconnection's
    // maximum wait. Set on the thread that then logs in.
    void setLoginEnd(Pd45Deadline::Clock::time_point end) { loginEnd_ = end; }
    // Closes the gateway session and the direct peer session, which wakes
    // every thread inside one of them.
    void closeSubSessions();
    // Whether a path handshake was refused since the last call (a re-login
    // that named other values than the first login).
    bool takeHandshakeRefused() { return handshakeRefused_.exchange(false); }
    // The session object's CloseSession has begun (the closing flag).
    bool closingAsked() const { return closing_.load() != 0; }
    // Joins the thread a CloseSession from a callback started; the
    // destructors call it before anything it uses goes.
    void joinCloser();
    LOG* log() { return log_; }
    ErrorNumber* errorNumber() { return errorNumber_; }

    _tagSERVERLOGINFO_EX login_{};
    _tagNETWORKINFO_EX network_{};
    tagRNOpt rnOption_{};
    CZKNet4* zknet4_ = nullptr;
    _tagPD45Option* option_ = nullptr;
    PD_RECONNECT_STATE_CALLBACK reconnectCallback_ = nullptr;
    PD_RECONNECT_STATE_CALLBACK_EX reconnectCallbackEx_ = nullptr;
    void* reconnectUser_ = nullptr;

private:
    // The function every LOG of this net and its sub-sessions calls (user:
    // the net): hands the line to the host's function registered now.
    static bool forwardLog(void* net, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Gives a sub-session being made the message handle and forwardLog.
    template <typename Sub>
    void handRegistrations(Sub& sub);
    static void* viewerPathThread(void* self);
    static void* hostPathThread(void* self);
    static void* keepAliveThread(void* self);
    static void* closerThread(void* self);
    void waitP2pConnectionForViewer();
    void waitP2pConnectionForActiveX();
    void doKeepaliveSession();
    // Starts a thread of this net unless it is closed; false when not.
    bool startThread(void*& handle, void* (*body)(void*));
    bool onOwnThread();
    void joinThreads();
    // An early end of a path thread: status 40403, both sessions closed.
    void endPath(const char* exit, const char* format, int a, int b);
    void installPath(int path, bool host);
    // False when the session cannot go on: its peer needs the fixed key,
    // which cannot be read.
    bool installCipherKey();
    void closeGatewaySession();
    void closeDirectSession();
    void closeListeners();
    // The sub-sessions are closed outside the sub-object lock (their closes
    // wait for threads, whose log function may take that lock); a
    // sub-session is freed only once no close of it is under way.
    struct SubSessions {
        CServerSession* server;
        CP2PSession* direct;
        CByPassNet* pass;
    };
    SubSessions beginSubClose();
    void endSubClose();
    // The caller holds subLock_ in `hold`.
    void waitSubCloses(std::unique_lock<std::mutex>& hold);
    bool closed() const { return closed_.load() != 0 || closing_.load() != 0; }
    // Sleeps up to `ms`; false when the net was closed meanwhile.
    bool pauseUnlessClosed(int ms);
    void setStatusUnlessClosed(int status);
    int applyStatus(int status, bool unlessClosed);
    const char* pathName(int path) const;
    const char* pathTag(int path) const;

    // What the first path handshake that passed settled: the values the
    // session was built on (the kind of net the reconnect mode gives a
    // host, the key and resume format the peer's version and the recording
    // flag give, the host's reconnect times: received by a host, sent by a
    // viewer). A re-login's handshake that names others is refused: the net
    // would change what it is under the threads that use it (a host told
    // mode 0 at a re-login made a pass-through net its path object while
    // the path's callbacks were the gateway session's). A viewer's re-login
    // sends the times it sent first, whatever the options say by then.
    struct Settled {
        bool made = false;
        int32_t mode = 0;
        int32_t version = 0;
        int32_t times[7] = {};   // from version 1 on
        int32_t serverRec = 0;   // sent where the recording rule has it
        // The gateway's word on who encrypts, over real TLS: whether the
        // TLS runs end to end (0) or ends at the gateway (1), which for
        // peers below version 5 also decides the block cipher, and whether
        // the login asked for the block cipher.
        int32_t serverEncDec = 0;
        bool keySwitch = false;
    };
    // Over real TLS, false when a re-login's gateway answers name another
    // encryption than the first login's (it is then refused, as a changed
    // path handshake is); the first login's values are kept with its path
    // handshake's. Called by the path threads once the flag is final, before
    // anything of it is used.
    bool keepsGatewayEncryption(CServerSession& server);
    std::mutex settledLock_;
    Settled settled_;
    // Under settledLock_: the gateway values of the login whose path is
    // being settled, which its path handshake keeps when it is the first.
    int32_t pendingEncDec_ = 0;
    bool pendingKeySwitch_ = false;
    std::atomic<bool> handshakeRefused_{false};
    Pd45Deadline::Clock::time_point loginEnd_ = Pd45Deadline::Clock::time_point::max();
    std::atomic<int32_t> closing_{0};
    std::atomic<int32_t> ipVersion_{4};
    std::atomic<bool> proxyFlag_{false};
    CServerSession* serverSession_ = nullptr;
    CP2PSession* p2p_ = nullptr;
    std::atomic<int32_t> connectPath_{0};
    void* commTypeEvent_ = nullptr;
    std::mutex pathLock_;
    std::mutex threadLock_;
    std::recursive_mutex closeLock_;
    int32_t threadCount_ = 0;
    std::atomic<PD_IO_READ> pathRead_;
    std::atomic<PD_IO_WRITE> pathWrite_;
    std::atomic<PD_IO_READABLE> pathReadable_;
    // The host's message handle, under registrationLock_; the log function
    // in the registration every LOG of the net hands its lines to.
    std::mutex registrationLock_;
    void* msgHandle_ = nullptr;
    unsigned int msgNumber_ = 0;
    LogRegistration ownLog_;
    std::atomic<LogRegistration*> logRegistration_{&ownLog_};
    std::atomic<void*> pathObject_{nullptr};
    std::atomic<int32_t> tunnelStatus_{0};
    std::atomic<int32_t> tunnelStatusCopy_{0};
    std::atomic<int32_t> commMode_{0};
    std::atomic<int32_t> peerVersion_{0};
    LOG* log_ = nullptr;
    void* keepAliveHandle_ = nullptr;
    void* viewerHandle_ = nullptr;
    void* hostHandle_ = nullptr;
    void* keepAliveStop_ = nullptr;
    // Under threadLock_: the closer's handle, kept until the destructor.
    void* closerHandle_ = nullptr;
    // Signalled by CloseSession: ends the pauses between connect passes.
    void* closeWake_ = nullptr;
    std::atomic<int32_t> closed_{0};
    std::atomic<int32_t> gatewayOnly_{0};
    std::atomic<int> settledFd_{-1};
    std::atomic<CNETBase*> settledTransport_{nullptr};
    std::atomic<int32_t> reconnectMode_{0};
    CByPassNet* bypass_ = nullptr;
    ErrorNumber* errorNumber_ = nullptr;
    _tagPacketTotalSize* gatewaySizes_ = nullptr;
    _tagPacketTotalSize* directSizes_ = nullptr;
    // Guards the records against the accept threads that copy them while
    // the path thread stores the host's addresses.
    std::mutex recordLock_;
    // Guards the sub-object pointers and the count of closes of them under
    // way (subClosers_), whose end subClosed_ tells.
    std::mutex subLock_;
    std::condition_variable subClosed_;
    int subClosers_ = 0;
    std::mutex statusLock_;
};
