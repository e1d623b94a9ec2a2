// What crosses the boundary to libpd45: the records its exported functions
// take by value, the option records of the binding's helpers, and the
// callback types. The records are part of the library's interface, so their
// layout is fixed here byte for byte (int32 in host order, texts as
// zero-terminated byte arrays, no padding) and checked at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The login record MakeSessionEx takes (1548 bytes).
//
//   Offset  Field          Content
//   0       product        int32: 1001 viewer, 1002 host, 1005 remote desktop
//   4       GUID           char[128] session identifier
//   132     userID         char[128]
//   260     companyID      char[128]
//   388     loginParam1    int32 (with loginParam2 carried into the login)
//   392     loginParam2    int32
//   396     gatewayAddr    char[128] host name, IPv4 or IPv6 text
//   524     gatewayPort    int32
//   528     vhubTimeout .. extraValue3: 1012 bytes the binding leaves zero
//   1540    commMode       int32 bits: 1 look-alike TLS, 2 reconnecting tunnel, 4 real TLS
//   1544    channelType    int32
struct _tagSERVERLOGININFO_IN {
    std::int32_t product;
    char GUID[128];
    char userID[128];
    char companyID[128];
    std::int32_t loginParam1;
    std::int32_t loginParam2;
    char gatewayAddr[128];
    std::int32_t gatewayPort;
    std::int32_t vhubTimeout;
    char secondIP[128];
    char secondHost[64];
    std::int32_t secondPort;
    char loginData[800];
    std::int32_t extraValue1;
    std::int32_t extraValue2;
    std::int32_t extraValue3;
    std::int32_t commMode;
    std::int32_t channelType;
};

// The network record beside it (528 bytes); all zero when no proxy is used.
//
//   Offset  Field           Content
//   0       hostAddr .. viewerPort: 264 bytes the binding leaves zero
//   264     proxyAddr       char[128]
//   392     proxyPort       int32
//   396     proxyID         char[64]
//   460     proxyPWD        char[64]
//   524     connectTimeout  int32 (left 0)
struct _tagNETWORKINFO_IN {
    char hostAddr[128];
    std::int32_t hostPort;
    char viewerAddr[128];
    std::int32_t viewerPort;
    char proxyAddr[128];
    std::int32_t proxyPort;
    char proxyID[64];
    char proxyPWD[64];
    std::int32_t connectTimeout;
};

// The records of the older MakeSession (never filled by this program).
struct tagRNOpt {
    std::int32_t value[3];
};

struct _tagSERVERLOGININFO {
    std::int32_t product;
    char GUID[128];
    char userID[128];
    char companyID[128];
    std::int32_t loginParam1;
    std::int32_t loginParam2;
    char gatewayIP[16];
    char gatewayHost[64];
    std::int32_t gatewayPort;
    std::int32_t vhubTimeout;
    char secondIP[16];
    char secondHost[64];
    std::int32_t secondPort;
    char loginData[800];
    std::int32_t extraValue1;
    std::int32_t extraValue2;
    std::int32_t extraValue3;
    std::int32_t commMode;
    std::int32_t channelType;
};

struct _tagNETWORKINFO {
    char hostIP[16];
    std::int32_t hostPort;
    char viewerIP[16];
    std::int32_t viewerPort;
    char proxyIP[64];
    std::int32_t proxyPort;
    char proxyID[64];
    char proxyPWD[64];
    std::int32_t connectTimeout;
};

static_assert(sizeof(_tagSERVERLOGININFO_IN) == 1548);
static_assert(offsetof(_tagSERVERLOGININFO_IN, GUID) == 4);
static_assert(offsetof(_tagSERVERLOGININFO_IN, userID) == 132);
static_assert(offsetof(_tagSERVERLOGININFO_IN, companyID) == 260);
static_assert(offsetof(_tagSERVERLOGININFO_IN, gatewayAddr) == 396);
static_assert(offsetof(_tagSERVERLOGININFO_IN, gatewayPort) == 524);
static_assert(offsetof(_tagSERVERLOGININFO_IN, loginData) == 728);
static_assert(offsetof(_tagSERVERLOGININFO_IN, commMode) == 1540);
static_assert(offsetof(_tagSERVERLOGININFO_IN, channelType) == 1544);
static_assert(sizeof(_tagNETWORKINFO_IN) == 528);
static_assert(offsetof(_tagNETWORKINFO_IN, proxyAddr) == 264);
static_assert(offsetof(_tagNETWORKINFO_IN, proxyPort) == 392);
static_assert(offsetof(_tagNETWORKINFO_IN, proxyID) == 396);
static_assert(offsetof(_tagNETWORKINFO_IN, proxyPWD) == 460);
static_assert(offsetof(_tagNETWORKINFO_IN, connectTimeout) == 524);
static_assert(sizeof(tagRNOpt) == 12);
static_assert(sizeof(_tagSERVERLOGININFO) == 1388);
static_assert(offsetof(_tagSERVERLOGININFO, commMode) == 1380);
static_assert(sizeof(_tagNETWORKINFO) == 240);
static_assert(offsetof(_tagNETWORKINFO, connectTimeout) == 236);
static_assert(std::has_unique_object_representations_v<_tagSERVERLOGININFO_IN>);
static_assert(std::has_unique_object_representations_v<_tagNETWORKINFO_IN>);
static_assert(std::has_unique_object_representations_v<_tagSERVERLOGININFO>);
static_assert(std::has_unique_object_representations_v<_tagNETWORKINFO>);

// Masking of personal texts in the library's log lines.
enum BLANK_TYPE : int { BLANK_NONE = 0, BLANK_HALF = 1, BLANK_ALL = 2 };

// Host callbacks.
typedef bool (*PD_LOG_FUNCTION)(void* user, int level, const char* format, ...);
typedef void (*PD_RECONNECT_STATE_CALLBACK)(int channel, int state);
typedef void (*PD_RECONNECT_STATE_CALLBACK_EX)(int channel, int state, void* user);
typedef void (*PD_DELEGATE_CALLBACK)(int event, char* text);

// Option records of the binding's helpers: each field becomes one SetOpt
// (or GetOpt) call. Texts are zero-terminated and go without their zero.

// Host recording, level 2000: ids 2003..2014 for the texts, 2015 the int.
struct _HOST_REC_OPT {
    char fileName[256];
    char path[512];
    char viewerId[64];
    char viewerName[64];
    char viewerPcName[32];
    char viewerIp[128];
    char viewerMac[20];
    char hostId[64];
    char hostName[64];
    char hostPcName[32];
    char hostIp[128];
    char hostMac[20];
    std::int32_t qmemMaxSize;
};

// Server recording, level 1000: ids 1002..1007 for the six texts, 1008 the
// first int, 1009 the text, 1010 the second int.
struct _SERVER_REC_OPT {
    char userName[64];
    char pcName[32];
    char ip[128];
    char mac[20];
    char webCallPage[800];
    char webCallData[800];
    std::int32_t mobileType;
    char mobileName[64];
    std::int32_t mobileEngineVersion;
};

// Certificate files of the real TLS transport, level 8000: ids 8001..8004.
struct _REALSSL_CERT_OPT {
    char caFile[512];
    char certFile[512];
    char keyFile[512];
    char keyPassword[512];
};

// What the real TLS handshake saw, level 12000: ids 12006 and 12007 for the
// texts, 12008..12019 for the ints.
struct _REALSSL_CERT_INFO {
    char text1[128];
    char text2[128];
    std::int32_t values[12];
};
