// Stand-alone direct mode: a session without a gateway. The viewer listens
// and accepts, the host connects to the viewer's address; a short handshake
// shows that both ends hold the same session identifier:
//
//   Index  Description (int32 in host byte order)
//   0      body length N, 0..48
//   4      version, 1
//   8      N bytes: the identifier, scrambled (Scramble.h), no terminator
//
// The host sends the frame, the viewer compares and echoes it unchanged.
// The viewer's listener also answers a remote-desktop probe (a body that
// starts with the probe text) with an answer frame (N = 16, version 0) and
// drops that connection. The accept thread shakes hands with several
// connectors at once, each on a thread of its own (AcceptRace.h), so that
// connectors that say nothing do not hold the host off. Afterwards the
// object is the I/O context of the session object's block stream.
#pragma once

#include "AcceptRace.h"
#include "NETBase.h"
#include "PD45Types.h"
#include "Win32Compat.h"

#include <atomic>
#include <functional>

class LOG;

class CZKNet42StandAlone {
public:
    static constexpr int MaxBody = 48;
    static constexpr const char* ProbeText = "RemoteDesktop";        // 13 characters
    static constexpr const char* ProbeAnswer = "PD45StandAlone01";   // 16 characters

    CZKNet42StandAlone();
    // Closes the session and joins its threads before anything is freed.
    virtual ~CZKNet42StandAlone();
    CZKNet42StandAlone(const CZKNet42StandAlone&) = delete;
    CZKNet42StandAlone& operator=(const CZKNet42StandAlone&) = delete;

    virtual void SetConnectType(int) {}
    // Descriptor of the established connection, -1 while there is none.
    virtual int GetSocketFD() { return establishedFd_.load(); }

    void SetPd45Option(_tagPD45Option* option) { option_ = option; }
    void set_log(LOG* log) { log_ = log; }
    void SetMsgHandle(void* handle, unsigned int message);
    void SetMainSession(int type) { mainSessionType_ = type; }

    // Viewer: listens on the address (or this machine's IPv4 address when
    // it is empty) at the first free port from `port` upward and starts
    // the accept thread. 0; -1 no usable port; -2 listening failed; -3 an
    // empty identifier.
    int ZKAccept(const char* identifier, int commMode, int port, const char* address);
    // Host: connects to the viewer of the record and shakes hands, waiting
    // at most twice the record's connect time-out. 2 connected; -101 no
    // success in time; -103 any other outcome (an empty identifier too).
    int ZKConnectTo(const char* identifier, int commMode, _tagNETWORKINFO network);
    // Closes every transport, waits up to 2 s for the accept thread, sets
    // the status 40403; returns the number of threads still running. Not
    // waiting (a close from inside a log function, which may run on that
    // thread), the destructor joins the thread.
    int CloseSession(bool waitForThreads = true);

    int SetTunnelStatus(int status);
    int GetTunnelStatus() const { return tunnelStatus_.load(); }
    int daemonwait() const;
    int GetConnectPath() const { return PD45_PATH_HOST_TO_VIEWER; }
    int GetConnectType() const { return 1; }
    int GetThreadNumber();
    // -1 for a buffer below 40 bytes; else the listen address and its length.
    int GetListenIP(char* buffer, int size);
    int GetListenPort() const { return listenPort_; }
    // The peer's address of the established connection, or "unknown".
    int GetPeerName(char* buffer, int size);
    int sendstatus(unsigned int, long) { return 0; }

    // I/O callbacks with the object as context: the accepted connection
    // (viewer) and the direct connection (host).
    static int acceptedRead(void* context, char* buffer, int length);
    static int acceptedWrite(void* context, char* buffer, int length);
    static int acceptedReadable(void* context, int seconds, int microseconds);
    static int directRead(void* context, char* buffer, int length);
    static int directWrite(void* context, char* buffer, int length);
    static int directReadable(void* context, int seconds, int microseconds);

private:
    static void* acceptThread(void* self);
    static void* connectThread(void* self);
    void runAccept();
    void runConnect();
    // A transport for one connector, and the connector's whole handshake on
    // it (true: taken over and echoed; the accept thread runs several at
    // once).
    CNETBase* makeConnector();
    bool acceptConnector(CNETBase* connection, int fd, bool first, const CAcceptRace::Claim& claim);
    // After the winner's echo: the listener closed, the session stands.
    void settle();
    // Reads and checks the host's frame on a connector's connection; once
    // it matched, echoes it on what `answerOn` gives (null: not taken).
    // True when it was echoed.
    bool acceptHandshake(CNETBase* connection, bool firstConnector, const std::function<CNETBase*()>& answerOn);
    bool connectHandshake();
    // Sets the connect mode only when none is set yet; true when it did.
    bool setConnectToMode(int mode);
    int connectMode();
    void addThread(int delta);
    void closeTransports();
    void send(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    static CNETBase* makeTransport(int commMode);

    _tagNETWORKINFO network_{};
    char identifier_[64] = {};
    // Made by ZKAccept / ZKConnectTo; the session object may install the
    // callbacks before that, so the callbacks load them atomically.
    std::atomic<CNETBase*> listener_{nullptr};
    std::atomic<CNETBase*> accepted_{nullptr};
    std::atomic<CNETBase*> direct_{nullptr};
    std::atomic<CNETBase*> proxy_{nullptr};
    void* msgHandle_ = nullptr;
    unsigned int msgNumber_ = 0;
    std::atomic<int> tunnelStatus_{0};
    int mainSessionType_ = -1;
    int commMode_ = 0;
    LOG* log_ = nullptr;
    CRITICAL_SECTION threadLock_;
    CRITICAL_SECTION modeLock_;
    void* event_ = nullptr;
    int connectMode_ = 0;
    int threadCount_ = 0;
    char listenAddress_[40] = {};
    int listenPort_ = 0;
    int handshakeVersion_ = 1;
    void* acceptHandle_ = nullptr;
    void* connectHandle_ = nullptr;
    std::atomic<int> establishedFd_{-1};
    _tagPD45Option* option_ = nullptr;
    std::atomic<bool> stopping_{false};
    // The accept thread is still counted in threadCount_ (the winner's
    // settling ends its count).
    std::atomic<bool> acceptCounted_{true};
};
