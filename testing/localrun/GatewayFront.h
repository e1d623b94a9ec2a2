// One loopback port in front of the gateway double and the relay double,
// since a gateway item is one address for both of the Gateway check's
// sub-tests: a connection that opens with the look-alike TLS client hello
// goes to the gateway, any other to the relay. Bytes are passed on as they
// come, both ways, until both sides have closed.
//
// Look-alike client hello, as far as the front reads it:
//
//   Index  Description        Content
//   0      record type        0x16 (handshake)
//   1      record version     3, 1
//   3      record length      0x0061 (97)
//   5      handshake type     1 (client hello)
//   9      client version     3, 1
//
// A TLS library's own hello offers a later version (3, 3) and is longer.
#pragma once

#include <atomic>
#include <memory>

namespace curalis::testing {

class LoopbackServer;

class GatewayFront {
public:
    // Listens on 127.0.0.1:port (0: a free one); throws when it cannot.
    GatewayFront(int port, int gatewayPort, int relayPort);
    ~GatewayFront();
    GatewayFront(const GatewayFront&) = delete;
    GatewayFront& operator=(const GatewayFront&) = delete;

    int port() const;
    // Connections passed on so far.
    int toGateway() const { return toGateway_.load(); }
    int toRelay() const { return toRelay_.load(); }

private:
    void serve(int client, const std::atomic<bool>& stopping);

    int gatewayPort_;
    int relayPort_;
    std::atomic<int> toGateway_{0};
    std::atomic<int> toRelay_{0};
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace curalis::testing
