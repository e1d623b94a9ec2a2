// Records, callback types and numbers of libpd45's exported session
// interface, and the internal records the session classes share.
//
// The exported records cross the interface by value: fields in the order
// below, no padding, int32 in host byte order, texts NUL-terminated byte
// arrays. Their layout is checked field by field at the end of this file.
#pragma once

#include "Log.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------ exported records
#pragma pack(push, 1)

// The login record MakeSessionEx takes (1548 bytes).
struct _tagSERVERLOGININFO_IN {
    int32_t product;          // 1001 viewer, 1002 host, 1005 remote desktop
    char GUID[128];           // session identifier, also the source of the session key
    char userID[128];
    char companyID[128];
    int32_t loginParam1;
    int32_t loginParam2;
    char gatewayAddr[128];    // host name, IPv4 or IPv6 text
    int32_t gatewayPort;
    int32_t vhubTimeout;      // gateway connect time-out, seconds
    char secondIP[128];       // only the first 16 bytes are taken
    char secondHost[64];
    int32_t secondPort;
    char loginData[800];
    int32_t extraValue1;
    int32_t extraValue2;
    int32_t extraValue3;
    int32_t commMode;         // bits: 1 look-alike TLS, 2 reconnecting tunnel, 4 real TLS
    int32_t channelType;      // 0 data, 1 screen, 2 file transfer, 4 voice
};

// The network record MakeSessionEx takes (528 bytes).
struct _tagNETWORKINFO_IN {
    char hostAddr[128];
    int32_t hostPort;
    char viewerAddr[128];
    int32_t viewerPort;
    char proxyAddr[128];      // empty: no proxy
    int32_t proxyPort;
    char proxyID[64];
    char proxyPWD[64];
    int32_t connectTimeout;   // seconds
};

// The older login record MakeSession takes (1388 bytes).
struct _tagSERVERLOGININFO {
    int32_t product;
    char GUID[128];
    char userID[128];
    char companyID[128];
    int32_t loginParam1;
    int32_t loginParam2;
    char gatewayIP[16];
    char gatewayHost[64];
    int32_t gatewayPort;
    int32_t vhubTimeout;
    char secondIP[16];
    char secondHost[64];
    int32_t secondPort;
    char loginData[800];
    int32_t extraValue1;
    int32_t extraValue2;
    int32_t extraValue3;
    int32_t commMode;
    int32_t channelType;
};

// The older network record MakeSession takes (240 bytes).
struct _tagNETWORKINFO {
    char hostIP[16];
    int32_t hostPort;
    char viewerIP[16];
    int32_t viewerPort;
    char proxyIP[64];
    int32_t proxyPort;
    char proxyID[64];
    char proxyPWD[64];
    int32_t connectTimeout;
};

// Three values MakeSession takes in front of the records (12 bytes); kept
// and handed to the session net, which stores them.
struct tagRNOpt {
    int32_t option1;
    int32_t option2;
    int32_t option3;
};

#pragma pack(pop)

// ------------------------------------------------------------ internal records

// The session object's login record: the older record's fields, then what
// options and the gateway add. Session nets take copies.
struct _tagSERVERLOGINFO_EX : _tagSERVERLOGININFO {
    int32_t moduleVersion;         // always 100005
    int32_t serverRec;             // server recording (options 1001-1010)
    char recUserName[64];
    char recPCName[32];
    char recComIP[128];
    char recComMac[20];
    char webCallPage[800];
    char webCallData[800];
    int32_t mobileType;
    char mobileName[64];
    int32_t mobileEngineVersion;   // 1 at construction
    int32_t ipVersionMode;         // 4 IPv4, 6 IPv6, 10 both
    char gatewayIPv6[128];
    int32_t gatewayPortIPv6;
    int32_t realSslFlag;           // sent in the login with comm bit 4
};

// The session object's network record: the older record's fields, then the
// IPv6 counterparts.
struct _tagNETWORKINFO_EX : _tagNETWORKINFO {
    char hostIPv6[128];
    int32_t hostPortIPv6;
    char viewerIPv6[128];
    int32_t viewerPortIPv6;
    char proxyIPv6[128];
    int32_t proxyPortIPv6;
    char proxyIDIPv6[64];
    char proxyPWDIPv6[64];
};

// Host recording settings (options 2002-2015); kept for the host, read by
// nothing in the library.
struct _HOST_REC_OPT {
    int32_t on;
    char fileName[256];
    char path[512];
    char viewerId[256];
    char viewerName[256];
    char viewerPCName[256];
    char viewerIP[256];
    char viewerMAC[256];
    char hostId[256];
    char hostName[256];
    char hostPCName[256];
    char hostIP[256];
    char hostMAC[256];
    int32_t qMemMaxSize;
};

// ------------------------------------------------------------ callbacks

// channel = the session's channelType; state 1 reconnection started,
// 2 reconnected, 3 reconnection failed.
typedef void (*PD_RECONNECT_STATE_CALLBACK)(int channel, int state);
typedef void (*PD_RECONNECT_STATE_CALLBACK_EX)(int channel, int state, void* user);
// A delegate event; the text is valid only during the call.
typedef void (*PD_DELEGATE_CALLBACK)(int event, char* text);

// The three callbacks a settled path hands the session object, all taking
// the path's context first: read (bytes or <= 0), write (0 when every byte
// went out), readable (> 0 when readable within the time-out).
typedef int (*PD_IO_READ)(void* context, char* buffer, int length);
typedef int (*PD_IO_WRITE)(void* context, char* buffer, int length);
typedef int (*PD_IO_READABLE)(void* context, int seconds, int microseconds);

// ------------------------------------------------------------ numbers

// Tunnel status, also the delegate events of a status change.
enum : int {
    ZKNET_NORMAL_END = 40401,
    ZKNET_ANOTHER_END = 40402,     // waiting
    ZKNET_SELF_END = 40403,        // ended
    ZKNET_NORMAL_TUNNEL = 40404,   // path settled
};

// Settled paths.
enum : int {
    PD45_PATH_GATEWAY = 43001,
    PD45_PATH_HOST_TO_VIEWER = 43002,
    PD45_PATH_VIEWER_TO_HOST = 43003,
};

enum : int {
    PD45_PRODUCT_VIEWER = 1001,
    PD45_PRODUCT_HOST = 1002,
    PD45_PRODUCT_RDESKTOP = 1005,
};

// Comm-mode bits.
enum : int { PD45_COMM_LOOKALIKE = 1, PD45_COMM_RECONNECT = 2, PD45_COMM_REALSSL = 4 };

enum CLOSE_CALLER : int32_t { PDDLL_HOST = 0, PDDLL_SELF = 1, PDDLL_RECONNECT = 2 };

// Make-session error numbers (option 6001).
enum : int {
    PD45_MAKE_GATEWAY_CONNECT = 700001,
    PD45_MAKE_VIEWER_GUID_UNKNOWN = 700002,
    PD45_MAKE_GATEWAY_UNRESOLVED = 700003,
    PD45_MAKE_THREADS = 700004,
    PD45_MAKE_LOGIN_VALUES = 700005,
    PD45_MAKE_LOGIN_INFO = 700006,
    PD45_MAKE_LOGIN_SEND = 700007,
    PD45_MAKE_LOGIN_RESULT = 700008,
};

// Option levels.
enum : int {
    OPT_LEVEL_SERV_REC = 1000,
    OPT_LEVEL_HOST_REC = 2000,
    OPT_LEVEL_USE_IPVER = 3000,
    OPT_LEVEL_IPV6 = 4000,
    OPT_LEVEL_TUNNEL_SPEED_CHECK = 5000,
    OPT_LEVEL_ERROR = 6000,
    OPT_LEVEL_PACKET_SIZE = 7000,
    OPT_LEVEL_CERTIFICATE = 8000,
    OPT_LEVEL_RECONNECT_TIME = 9000,
    OPT_LEVEL_RECONNECT_RUN = 10000,
    OPT_LEVEL_RECONNECT_NONE_BLOCK = 11000,
    OPT_LEVEL_REALSSL = 12000,
    OPT_LEVEL_APIMODE = 13000,
};

// Indexes of the reconnect times in _tagPD45Option::reconnectTimes, in the
// record's order.
enum : int {
    PD45_RT_VIEWER_WAIT = 0,                // 9001
    PD45_RT_VIEWER_RECOVER_WAIT = 1,        // 9002
    PD45_RT_VIEWER_FIRST_CONNECT_WAIT = 2,  // 9006
    PD45_RT_VIEWER_FAIL_CONNECT_WAIT = 3,   // 9007
    PD45_RT_HOST_WAIT = 4,                  // 9003
    PD45_RT_HOST_RECOVER_WAIT = 5,          // 9004
    PD45_RT_HOST_FIRST_CONNECT_WAIT = 6,    // 9008
    PD45_RT_HOST_FAIL_CONNECT_WAIT = 7,     // 9009
    PD45_RT_CHECK_LINE_WAIT = 8,            // 9005
    PD45_RT_CHECK_LINE_WAIT_EX = 9,         // 9010
    PD45_RT_CHECK_LINE_SLOW_NET = 10,       // 9011
};

// The range a reconnect time is used in: none to a day, in seconds. The
// tunnel reads every time (set as an option or received from a viewer)
// within it, and a host stores the times its viewer sends within it.
constexpr int64_t PD45_RT_MAX_SECONDS = 86400;
inline int64_t pd45SaneReconnectTime(int64_t seconds) { return std::clamp<int64_t>(seconds, 0, PD45_RT_MAX_SECONDS); }

// Last-error value of a session refused because the fixed key that peers
// older than version 5 expect cannot be read from its setting.
constexpr int PD45_ERR_NO_LEGACY_KEY = 2067;

// ------------------------------------------------------------ layout checks

#define PD45_CHECK_FIELD(record, field, offset) \
    static_assert(offsetof(record, field) == (offset), #record "::" #field " moved")

static_assert(sizeof(_tagSERVERLOGININFO_IN) == 1548);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, product, 0);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, GUID, 4);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, userID, 132);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, companyID, 260);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, loginParam1, 388);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, loginParam2, 392);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, gatewayAddr, 396);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, gatewayPort, 524);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, vhubTimeout, 528);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, secondIP, 532);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, secondHost, 660);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, secondPort, 724);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, loginData, 728);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, extraValue1, 1528);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, extraValue2, 1532);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, extraValue3, 1536);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, commMode, 1540);
PD45_CHECK_FIELD(_tagSERVERLOGININFO_IN, channelType, 1544);

static_assert(sizeof(_tagNETWORKINFO_IN) == 528);
PD45_CHECK_FIELD(_tagNETWORKINFO_IN, hostAddr, 0);
PD45_CHECK_FIELD(_tagNETWORKINFO_IN, hostPort, 128);
PD45_CHECK_FIELD(_tagNETWORKINFO_IN, viewerAddr, 132);
PD45_CHECK_FIELD(_tagNETWORKINFO_IN, viewerPort, 260);
PD45_CHECK_FIELD(_tagNETWORKINFO_IN, proxyAddr, 264);
PD45_CHECK_FIELD(_tagNETWORKINFO_IN, proxyPort, 392);
PD45_CHECK_FIELD(_tagNETWORKINFO_IN, proxyID, 396);
PD45_CHECK_FIELD(_tagNETWORKINFO_IN, proxyPWD, 460);
PD45_CHECK_FIELD(_tagNETWORKINFO_IN, connectTimeout, 524);

static_assert(sizeof(_tagSERVERLOGININFO) == 1388);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, product, 0);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, GUID, 4);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, userID, 132);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, companyID, 260);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, loginParam1, 388);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, loginParam2, 392);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, gatewayIP, 396);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, gatewayHost, 412);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, gatewayPort, 476);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, vhubTimeout, 480);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, secondIP, 484);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, secondHost, 500);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, secondPort, 564);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, loginData, 568);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, extraValue1, 1368);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, extraValue2, 1372);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, extraValue3, 1376);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, commMode, 1380);
PD45_CHECK_FIELD(_tagSERVERLOGININFO, channelType, 1384);

static_assert(sizeof(_tagNETWORKINFO) == 240);
PD45_CHECK_FIELD(_tagNETWORKINFO, hostIP, 0);
PD45_CHECK_FIELD(_tagNETWORKINFO, hostPort, 16);
PD45_CHECK_FIELD(_tagNETWORKINFO, viewerIP, 20);
PD45_CHECK_FIELD(_tagNETWORKINFO, viewerPort, 36);
PD45_CHECK_FIELD(_tagNETWORKINFO, proxyIP, 40);
PD45_CHECK_FIELD(_tagNETWORKINFO, proxyPort, 104);
PD45_CHECK_FIELD(_tagNETWORKINFO, proxyID, 108);
PD45_CHECK_FIELD(_tagNETWORKINFO, proxyPWD, 172);
PD45_CHECK_FIELD(_tagNETWORKINFO, connectTimeout, 236);

static_assert(sizeof(tagRNOpt) == 12);
PD45_CHECK_FIELD(tagRNOpt, option1, 0);
PD45_CHECK_FIELD(tagRNOpt, option2, 4);
PD45_CHECK_FIELD(tagRNOpt, option3, 8);

#undef PD45_CHECK_FIELD
