// HTTP CONNECT tunnels through a proxy: our own replacement for the tunnel
// call of the proxy-authentication library the product links elsewhere.
//
// openTunnel connects to the proxy, asks it for a tunnel to the target and
// answers an authentication challenge with the credentials given (Digest or
// NTLM when the proxy offers them, Basic otherwise). It reads the proxy's
// answer head only up to its blank line, so the first tunnel byte stays in
// the socket for the caller. Every step has a time limit. On failure the
// socket is closed and the descriptor is -1; the proxy's last HTTP status is
// reported either way (0 when it never answered). Nothing it logs carries a
// credential.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace curalis::proxy {

struct TunnelRequest {
    std::string proxyHost;
    int proxyPort = 0;
    std::string user;        // empty: no credentials
    std::string password;
    std::string targetHost;
    int targetPort = 0;
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds answerTimeout{10000};  // per answer head
};

struct TunnelResult {
    int fd = -1;      // connected socket when status is 200, else -1
    int status = 0;   // last HTTP status of the proxy; 0 when none came
};

TunnelResult openTunnel(const TunnelRequest& request);

// Connects to host:port (every address the name resolves to, in order)
// within the time limit; a blocking socket, or -1 on failure.
int connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// The record the engine's checks fill for a tunnel (texts NUL-terminated
// UTF-8, at most 1023 bytes each; integers in host order).
//   offset  size  field
//        0  1024  proxy host
//     1024     4  proxy port
//     1028  1024  proxy user name
//     2052  1024  proxy password
//     3076  1024  target host
//     4100     4  target port
struct ProxyRelayRequest {
    char proxyHost[1024];
    std::int32_t proxyPort;
    char proxyUser[1024];
    char proxyPassword[1024];
    char targetHost[1024];
    std::int32_t targetPort;
};
static_assert(sizeof(ProxyRelayRequest) == 4104);

// Copies text into a record field, cut to 1023 bytes.
void setRelayField(char (&field)[1024], const std::string& text);

// Record form of openTunnel: writes the proxy's status into *status and
// returns the tunnel's descriptor, or -1. `reserved` must be 0. Internal to
// the program (hidden), so it can never bind to a shared library's export
// of a like-named call.
__attribute__((visibility("hidden"))) int connectProxyRelayTunnel(const ProxyRelayRequest* request,
                                                                  std::int32_t* status, int reserved);

}  // namespace curalis::proxy
