// The session-net interface: what the session object CZKNet4 drives in
// gateway mode (the object that logs in to the gateway, settles the path to
// the peer, keeps the session's threads and hands out the callbacks through
// which the session object reads and writes).
#pragma once

#include "PD45Option.h"
#include "PD45Types.h"

class CZKNet4;
class ErrorNumber;
class LogRegistration;

class CZKNetBase {
public:
    virtual ~CZKNetBase() {}

    // Logs in and starts the path negotiation; returns once the path thread
    // runs (0) or with a negative failure.
    virtual int ConnectToServer(tagRNOpt option, _tagSERVERLOGINFO_EX login, _tagNETWORKINFO_EX network,
                                int reconnect) = 0;
    // 0 none yet, else PD45_PATH_*.
    virtual int GetConnectPath() = 0;
    // The first path set wins.
    virtual void SetConnectPath(int path) = 0;
    virtual int GetConnectType() = 0;
    // Closes once; returns the number of threads still running.
    virtual int CloseSession(CLOSE_CALLER caller, bool lock) = 0;
    virtual int daemonwait() = 0;
    virtual int GetTunnelStatus() = 0;
    virtual int SetTunnelStatus(int status) = 0;
    virtual int sendEndPacket() = 0;
    virtual void SetMsgHandle(void* handle, unsigned int message) = 0;
    virtual int GetZKNetVersion(char* buffer) = 0;
    virtual void SetConnectType(int mode) = 0;
    virtual void GetNetInfo(_tagNETWORKINFO_EX* out) = 0;
    virtual void GetServerInfo(_tagSERVERLOGINFO_EX* out) = 0;
    virtual void CallCommTypeEvent() = 0;
    virtual void IncreaseThreadNumber(const char* name) = 0;
    virtual void DecreaseThreadNumber2(const char* name) = 0;
    virtual void ResetThreadHandle(void** handle, const char* name) = 0;
    virtual void KillThread(void** handle, const char* name) = 0;
    virtual int GetThreadNumber() = 0;
    virtual int GetListenPort() = 0;
    virtual int RunReConnect() = 0;

    // What the session object hands to, and asks of, the gateway session
    // nets it makes. Their defaults stand for "not available"; the gateway
    // nets override every one.
    virtual void SetLogFunction(PD_LOG_FUNCTION, void*) {}
    // The session object's log registration, for every LOG of the net and
    // of its sub-sessions; given before the net logs in. SetLogFunction
    // then only names the change in the net's log: the session object has
    // replaced the function itself.
    virtual void ShareLogRegistration(LogRegistration*) {}
    virtual void SetReConnectStateCallbackFunc(PD_RECONNECT_STATE_CALLBACK) {}
    virtual void SetReConnectStateCallbackFuncEx(PD_RECONNECT_STATE_CALLBACK_EX, void*) {}
    virtual int GetListenIP(char*, int) { return -1; }
    // The path's callbacks and their context. A net whose reconnect mode is
    // off answers with its plain (pass-through or installed) callbacks.
    virtual PD_IO_READ GetrfPtr() { return nullptr; }
    virtual PD_IO_READABLE GetisPtr() { return nullptr; }
    virtual PD_IO_WRITE GetwfPtr() { return nullptr; }
    virtual void* GetcommClassPtr() { return nullptr; }
    virtual void SetZKNet4Ptr(CZKNet4*) {}
    virtual void EnforceGateway() {}
    virtual int GetSocketFD() { return -1; }
    virtual int GetTunnelSpeed() { return -1; }
    virtual void set_pd45option(_tagPD45Option*) {}
    virtual void set_make_session_errno(ErrorNumber*) {}
    virtual void set_packet_total_size(_tagPacketTotalSize* gateway, _tagPacketTotalSize* direct) {}
    // The session object sets it just before it calls CloseSession. From
    // then on the net settles no path and logs in no more.
    virtual void SetClosingFlag(int) {}
    // CloseSession called inside a host callback (the thread may run one of
    // this net's callbacks, which its close would wait for): the close is
    // done on a thread of the net's own, which its destruction joins; 0, or
    // -1 when that thread cannot be started.
    virtual int CloseFromCallback() { return CloseSession(PDDLL_HOST, true); }
    // Copied into the session object after ConnectToServer (they compose
    // the last-error values).
    virtual int GetIpVersion() { return 4; }
    virtual bool GetProxyFlag() { return false; }
};

// Empty; nothing makes one.
class CBufferingNet {
public:
    CBufferingNet() = default;
    virtual ~CBufferingNet() {}
};
