// HTTP/1.0 proxy tunnel (CONNECT) and a whole GET/POST through a proxy,
// with Basic, Digest and NTLM authentication (CHttpAuth).
//
// Every step is traced to "/tmp/httpauthlog.txt" (PD45_HTTPAUTH_TRACE names
// another file). The trace never holds credentials: authorization values are
// written as "[redacted]". The file is opened without following links,
// created 0600, used only when it is a regular file of this user, and not
// written beyond a size cap.
//
// Every proxy answer is parsed within bounds, and a call ends after a fixed
// number of requests and a total time, whatever the proxy keeps sending.
#pragma once

#include <cstddef>
#include <cstdint>

#define PD45_API __attribute__((visibility("default")))

struct _CONNECT_PROXY_RELAY {
    char proxyHost[1024];
    uint32_t proxyPort;
    char workstation[1024];
    char domain[1024];
    char user[1024];
    char password[1024];
    char destinationHost[1024];
    uint32_t destinationPort;
};
static_assert(sizeof(_CONNECT_PROXY_RELAY) == 6152, "record layout is part of the interface");

struct _CONNECT_PROXY_POST {
    char proxyHost[1024];
    uint32_t proxyPort;
    char workstation[1024];
    char domain[1024];
    char user[1024];
    char password[1024];
    char url[1024];
    char parameters[1024];
    uint32_t postFlag;
    uint32_t proxyFlag;
};
static_assert(sizeof(_CONNECT_PROXY_POST) == 7180, "record layout is part of the interface");

// Limits of one call.
constexpr int kProxyMaxRequests = 8;
constexpr int kProxyDefaultTimeoutMs = 30000;   // connect to the proxy
constexpr int kProxyTotalTimeMs = 60000;        // the whole call
constexpr int kProxyHeaderWaitMs = 10000;       // each wait for the answer
constexpr int kProxyBodyWaitMs = 3000;          // each wait for body bytes
constexpr size_t kProxyMaxHeaderBytes = 65536;
constexpr size_t kProxyMaxBodyBytes = 1 << 20;

extern "C" {
PD45_API int ConnectProxyForRelay(_CONNECT_PROXY_RELAY* record, unsigned* status, int socket);
PD45_API int ConnectProxyForRelayEx(char* proxyHost, unsigned proxyPort, char* workstation, char* domain,
                                    char* user, char* password, char* destinationHost, unsigned destinationPort,
                                    unsigned* status, int socket);
PD45_API int ConnectProxyAndPost(_CONNECT_PROXY_POST* record, unsigned* status, char** headers, char** body);
PD45_API int ConnectProxyAndPostEx(char* proxyHost, unsigned proxyPort, char* user, char* password, char* url,
                                   char* parameters, unsigned postFlag, unsigned proxyFlag, unsigned* status,
                                   char** headers, char** body);
}

// The tunnel with a time limit for reaching the proxy (transports pass
// their connect time-out) and one for the whole call (at most
// kProxyTotalTimeMs; a login pass passes what it has left).
int pd45ConnectProxyForRelay(const _CONNECT_PROXY_RELAY* record, unsigned* status, int socket, int connectTimeoutMs,
                             int totalMs = kProxyTotalTimeMs);

int SetTimeOut(int socket, int seconds, int microseconds);
void PrintLog(const char* text);
// Copies the value of `key` (e.g. "realm=") into out (at most size - 1
// bytes); empty when the key is absent.
void GetParseValue(const char* text, const char* key, char* out, int size);
void _SkipWhite(char** cursor);
void _SkipNonWhite(char** cursor);
// Escapes in place; `capacity` bounds the result (false when it would not fit).
bool _escape(char* text, int capacity);
void DeleteMemBuffer(char** buffer);
// The trace file in use.
const char* pd45HttpAuthTracePath();
