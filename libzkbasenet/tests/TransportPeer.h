// The far end of a connection from a client facade of any mode, speaking
// that mode's wire: plain bytes, look-alike TLS records (the test side's own
// codec, LookalikeWire) or TLS (OpenSSL). Peers for tests that open many
// connections: a handshake here costs little.
#pragma once

#include "NetTestSupport.h"
#include "ZKNetBaseSocket.h"

#include <future>
#include <string>

typedef struct ssl_st SSL;

namespace zktest {

// A client's end of a connection to the listener, for SetSocket, with
// Nagle's algorithm off: a TLS client's last handshake flight goes out in
// several sends, and the peer's delayed acknowledgement would otherwise hold
// each handshake some 40 ms. -1 when the connect failed.
int connectForClient(const Listener& listener);

// Accepts the connection a client made to the listener and, for look-alike
// TLS and TLS, answers the client's handshake on a thread of its own (TLS:
// TLS 1.2 with the test certificate's RSA key). Afterwards frame() makes the
// wire bytes of a payload, one record per 4096 bytes.
class TransportPeer {
public:
    TransportPeer(NET_MODE mode, Listener& listener);
    // Shuts the connection down (ending a handshake still waiting) and
    // waits for the handshake's thread.
    ~TransportPeer();
    TransportPeer(const TransportPeer&) = delete;
    TransportPeer& operator=(const TransportPeer&) = delete;

    // Waits for the handshake's end: whether it went through.
    bool shookHands();
    int fd() const { return fd_.get(); }
    // Empty when a record could not be made.
    std::string frame(const std::string& payload);

private:
    NET_MODE mode_;
    Fd fd_;
    SSL* ssl_ = nullptr;
    std::future<bool> handshake_;
};

}  // namespace zktest
