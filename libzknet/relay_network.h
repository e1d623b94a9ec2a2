// RelayNetwork: the TLS client connection to the relay server that Join
// opens: a TCP connect with a time-out (or a socket the host handed over),
// then the TLS handshake. The relay's certificate is checked only when a CA
// file is configured (CURALIS_ZKNET_RELAY_CA_FILE): then the chain must lead
// to that CA and name the host given to Join.
#pragma once

#include <functional>
#include <mbedtls/net_sockets.h>

#include "network.h"

class RelayNetwork : public Network {
public:
    // The setting that names a PEM file of CAs the relay must chain to.
    static constexpr const char* kCaFileSetting = "CURALIS_ZKNET_RELAY_CA_FILE";

    explicit RelayNetwork(unsigned long id);
    ~RelayNetwork() override;

    // A connected socket to adopt instead of connecting; the transport owns
    // it from now on (a different one given before is closed).
    void SetSocket(int fd) override;
    // Connect (or adopt) and handshake: 0; -8 when the connect failed or
    // timed out; the TLS library's code otherwise. Sets the error controller.
    int Connect(const char* host, const char* port, int timeout_ms) override;
    // timeout_ms above 0 bounds the whole write; else no limit. len, or the
    // bytes written before the write failed (0 when none).
    int Write(const unsigned char* data, unsigned len, int timeout_ms) override;
    int GetSytemLastError();

protected:
    // A timeout_ms below 1 waits one batch of 1000 ms.
    int ReadSome(unsigned char* buf, unsigned len, int timeout_ms) override;
};

// A waiter for a connect in progress: gives the descriptor (to publish it)
// and waits for writability: above 0 ready, 0 time-out, below 0 broken off.
struct ConnectWaiter {
    std::function<bool(int fd)> publish;   // false: give up, the descriptor is not ours any more
    std::function<bool(int fd)> release;   // true: the caller closes the descriptor
    std::function<int(int fd, int timeout_ms)> wait;
};

// TCP (proto 0) or UDP (1) connect to each address of host:port in turn, each
// with timeout_ms (below 0: no limit): 0 with ctx->fd connected and blocking;
// else the code of the last address tried (-0x52 unknown host, -0x42 no
// socket, -0x44 refused or failed, -0x45 a socket error, -0x6800 time-out)
// and ctx->fd -1.
int mbedtls_net_connect_timeout(mbedtls_net_context* ctx, const char* host, const char* port, int proto,
                                int timeout_ms);
int ConnectWithWaiter(mbedtls_net_context* ctx, const char* host, const char* port, int proto, int timeout_ms,
                      const ConnectWaiter* waiter);
