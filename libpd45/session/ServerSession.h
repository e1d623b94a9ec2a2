// CServerSession: the client side of the gateway protocol. The gateway
// session net (CNonBufferingNet) owns one and uses it to reach the gateway
// (directly or through the proxy tunnel) over the transport of the comm
// mode, to log in, to keep the gateway connection alive, to pass the host's
// direct-path addresses and the chosen path, and, on the gateway path, to
// carry the session's data.
//
// Gateway frame (integers 4 bytes, host byte order; a string or byte block
// is an int32 length and that many bytes, no terminator):
//
//   Index  Description
//   0      int32 length: body bytes behind this 8-byte head
//   4      int32 message type
//   8      body
//
// A reader of a frame head refuses a length above 256 and a negative one.
// Messages: 40111 login (body scrambled), 40121 login result (40133 in its
// place: refused), 41005/41001 echo and its answer, 41002 echo answer of
// the client, 41011 comm mode, 41008 host addresses, 42001 path. The login
// result over real TLS is a frame of its own:
//
//   Index  Description
//   0      int32 L: total length, this field included (12 .. 1024000)
//   4      int32 40121 (40133: refused)
//   8      int32 gateway protocol version (at most 3)
//   12     sub-messages, each {int32 length, int32 type, length bytes}:
//          40141 server encryption (int32 0/1), 40142 viewer module
//          version (int32), 40201 order (int32 40000 go on, 30000 renew
//          TLS and log in again), 40199 end
//
// Every sub-message and every host-address entry is checked against the
// bytes of its frame before it is used.
#pragma once

#include "ErrorCodes.h"
#include "Log.h"
#include "NETBase.h"
#include "PD45Types.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// Gateway message types.
enum : int32_t {
    PD45_MSG_LOGIN = 40111,
    PD45_MSG_LOGIN_RESULT = 40121,
    PD45_MSG_LOGIN_REFUSED = 40133,
    PD45_MSG_SERVER_ENC = 40141,
    PD45_MSG_VIEWER_VERSION = 40142,
    PD45_MSG_RESULT_END = 40199,
    PD45_MSG_ORDER = 40201,
    PD45_MSG_ECHO_ANSWER = 41001,
    PD45_MSG_ECHO_RES = 41002,
    PD45_MSG_ECHO = 41005,
    PD45_MSG_HOST_INFO = 41008,
    PD45_MSG_COMM_MODE = 41011,
    PD45_MSG_HOST_VERSION = 41012,
    PD45_MSG_RECONNECT_TIMES = 41013,
    PD45_MSG_SERVER_REC = 41014,
    PD45_MSG_HOST_INFO_MARK = 41018,
    PD45_MSG_PATH = 42001,
};

// Orders of the real-TLS login result.
enum : int32_t { PD45_ORDER_GO_ON = 40000, PD45_ORDER_RENEW = 30000 };

// Placeholder addresses: "no direct path over this family".
constexpr const char* kPd45NoIPv4 = "255.255.255.255";
constexpr const char* kPd45NoIPv6 = "ffff:ffff:ffff:ffff:ffff:ffff";
// The host adds this to its ports in the address message.
constexpr int kPd45PortMark = 100000;

class CServerSession {
public:
    // Room for the login message with every field at its longest.
    static constexpr int LoginBufferSize = 4096;
    static constexpr int FrameBodyMax = 256;
    static constexpr int ResultMax = 1024000;
    // Each read of the login answer (the plain answer; a real-TLS answer's
    // length, then the rest) ends within this, however the gateway spaces
    // its bytes.
    static constexpr int LoginReadSeconds = 20;
    static constexpr int ProtocolVersion = 3;
    // TLS renewals one login result may order; a gateway that orders more
    // fails the login.
    static constexpr int MaxRenewals = 3;

    CServerSession();
    // Closes and deletes the transport.
    virtual ~CServerSession();
    CServerSession(const CServerSession&) = delete;
    CServerSession& operator=(const CServerSession&) = delete;

    // Stores the mode and makes the transport: bit 1 look-alike TLS, else
    // bit 4 real TLS, else plain TCP; hands it the option record and the
    // byte counters.
    void SetCommMode(int mode);
    int isCommMode(int bit) const;
    int unCommMode(int bit);
    int GetConnectType() const { return commMode_.load(); }
    // Keeps the record, sets the log head and the product text; -1 for a
    // product other than 1001 and 1002.
    int SetServerLoginInfo(_tagSERVERLOGINFO_EX* login);
    // Choose this side's direct-path listen address and port (written back
    // into the record); the port, or -1 / a negative port check result.
    int SetNetworkInfo(_tagNETWORKINFO_EX* network);
    int SetNetworkInfoIPv6(_tagNETWORKINFO_EX* network);
    // base + 20 × channel when that is at most 60000, else 60000 − channel.
    static int GetP2PListenPort(int base, int channel);

    // Connect to the gateway over IPv4 / IPv6 (through the proxy when the
    // record names one): 0 or the transport's negative result.
    int ConnectToServer(int reconnect);
    int ConnectToServerIPv6(int reconnect);
    // The login attempt under way ends at `end` (Clock::time_point::max():
    // no end): the connect (its TCP connect, proxy tunnel and handshake),
    // the answer's readings and the renewals end by then at the latest. The
    // login sets it before each attempt and clears it once logged in.
    void SetAttemptEnd(Pd45Deadline::Clock::time_point end);
    bool AttemptEndPassed() const { return attemptEnd_.passed(); }

    // The login: 0, -1 not sent.
    int SendLoginInfo();
    // The login result: 0 accepted; plain and look-alike -1 read failure,
    // -2 bad length, -3 refused (another type), -4 version above 3; real TLS
    // -11 for every failure (RefusedByGateway() tells a refusal apart).
    int RecvLoginResult();
    // True when the last RecvLoginResult failed because the gateway
    // answered with a type other than the login result (40133 and the
    // like) — the gateway does not know the viewer of this session.
    bool RefusedByGateway() const { return refused_; }

    int SendEcho();
    int SendEchoRes();
    int RecvEcho();
    int RecvCommMode();
    int SendCommMode(int mode);
    int SendServerMode(int path);
    // The path the viewer chose (50 s): the value, the read result − 10, -1
    // bad length, -2 another type.
    int RecvServerMode();
    // The host addresses: from the record / placeholders (the host reached
    // the viewer already). 0 or the write failure.
    int SendActiveXInfo();
    int SendActiveXInfo(int dummy);
    int RecvActiveXInfoHead();
    // Reads `length` body bytes of a 41008 frame and stores the addresses:
    // 0, -1 read failure.
    int RecvActiveXInfoBody(int length);
    // A frame head (20 s): the body length; -1 read failure, -2 length
    // above 256 or negative.
    int RecvProtocolHead(int* type);
    int RecvProtocolBody(char* buffer, int length);
    int IsReadable(int seconds, int microseconds);
    int RealSslReHandshake(int serverMode);
    int get_realssl_server_enc_dec() const { return serverEncDec_.load(); }
    void set_realssl_server_enc_dec(int value) { serverEncDec_.store(value); }
    int GetViewerModuleVersion() const { return viewerModuleVersion_.load(); }
    // Whether this login's answers asked for the block cipher (a viewer
    // module of version 2 or less, or the host's addresses in the older
    // form, over real TLS). The request reaches the session object only
    // from a first login: a re-login's is compared by the net.
    bool KeySwitchAsked() const { return keySwitchAsked_.load(); }
    int GetRealSslVerifyResult();
    int GetCertInfo();

    // Path callbacks over the gateway connection (context: this object).
    static int rcnt_read(void* context, char* buffer, int length);
    static int rcnt_write(void* context, char* buffer, int length);
    static int rcnt_isreadable(void* context, int seconds, int microseconds);

    int GetSocketFDRcnt() const { return fd_.load(); }
    CNETBase* GetSocketClassRcnt() { return transport_; }
    // Closes the transport (any thread): a blocked read returns.
    void Close();

    void SetMsgHandle(void* handle, unsigned int message);
    void SetLogFunction(PD_LOG_FUNCTION fn, void* user);
    void set_pd45option(_tagPD45Option* option) { option_ = option; }
    void set_packet_total_size(_tagPacketTotalSize* sizes) { sizes_ = sizes; }
    // The lock the owner holds while it reads the network record on other
    // threads; taken while received addresses are stored.
    void SetRecordLock(std::mutex* lock) { recordLock_ = lock; }

    // -------------------------------------------- parsers of gateway bytes
    // The sub-messages of a real-TLS login result (the bytes behind type
    // and version): 0 at 40199, 1 when the gateway ordered a renewal (done
    // by the caller), -5 unknown sub-message, -6 bad encryption flag, -7 a
    // sub-message outside the frame or malformed, or a bad order.
    int PassingLoginResultProtocol(const char* data, int length);
    // Stores the addresses of a 41008 body into the network record; 0.
    int PassHostAddressBody(const char* body, int length);

    // The last login message as sent (scrambled), for inspection.
    const char* loginMessage() const { return loginBuffer_; }
    int loginLength() const { return loginLength_; }
    LOG* log() { return &log_; }

private:
    int connectWith(bool ipv6, int reconnect);
    int recvLoginResultPlain();
    int recvLoginResultRealSsl();
    int readLoginResultRealSsl(bool mayRenew);
    // One read of the login answer: ReadExact within LoginReadSeconds.
    int readAnswer(char* buffer, int length);
    int writeFrame(int32_t type, const char* body, int length);
    int writeIntFrame(int32_t type, int32_t value);
    // A 41008 frame with one entry per family (an empty address: none).
    int writeHostInfo(const char* ipv4, int32_t port4, const char* ipv6, int32_t port6);
    int setListenAddress(_tagNETWORKINFO_EX* network, bool ipv6);
    void sendStep(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The gateway's answer asks for the block cipher: recorded, and handed
    // to the session object when this is not a re-login.
    void askKeySwitch();

    CNETBase* transport_ = nullptr;
    // Guards the replacement of transport_ against Close on another thread
    // (the login's thread is the only one that replaces it).
    std::mutex transportLock_;
    Pd45Deadline attemptEnd_ = Pd45Deadline(-1);
    _tagSERVERLOGINFO_EX* login_ = nullptr;
    _tagNETWORKINFO_EX* network_ = nullptr;
    char product_[68] = {};
    int32_t reconnect_ = 0;
    int32_t protocolVersion_ = ProtocolVersion;
    int32_t timeout_ = 10;
    std::atomic<int32_t> echoCounter_{0};
    LOG log_;
    void* msgHandle_ = nullptr;
    unsigned int msgNumber_ = 0;
    PD_LOG_FUNCTION logFunction_ = nullptr;
    void* logUser_ = nullptr;
    std::atomic<int32_t> commMode_{0};
    std::atomic<int> fd_{-1};
    _tagPD45Option* option_ = nullptr;
    _tagPacketTotalSize* sizes_ = nullptr;
    char loginBuffer_[LoginBufferSize] = {};
    int32_t loginLength_ = 0;
    std::atomic<int32_t> viewerModuleVersion_{0};
    std::atomic<int32_t> serverEncDec_{0};
    std::atomic<bool> keySwitchAsked_{false};
    std::mutex* recordLock_ = nullptr;
    bool refused_ = false;
};
