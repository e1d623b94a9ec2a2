// P2PNetwork: TLS over the direct TCP socket that the hole-punching library
// made between two members; the member that was in the phase space first is
// the TLS server. The descriptor may come non-blocking from the connect race:
// the TLS engine never blocks in a call and waits with poll, so either kind
// works without spinning.
//
// Each side shows a key and self-signed certificate made per client instance
// (P2pServerKey): the server always, the client when asked. Given the SHA-256
// that the peer's candidate text announced, a side accepts only a peer that
// shows that certificate (the server then asks the client for one); without
// it nothing is checked, as with a peer that announces none.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "network.h"

class P2pServerKey;

namespace libzkhp {
class LibZkHp;
}

class P2PNetwork : public Network {
public:
    explicit P2PNetwork(unsigned long id);
    ~P2PNetwork() override;

    // The hole-punched socket; the transport and the hole-punching instance
    // own it together from now on.
    void SetSocket(int fd) override;
    // A connect with mbedtls_net_connect_timeout; the library does not use it.
    int Connect(const char* host, const char* port, int timeout_ms) override;
    // Ends the connection; with an instance given by SetZkhp the socket is
    // closed by the instance (under the client's P2P mutex), else here. Must
    // not be called with that mutex held.
    int Disconnect() override;
    // The whole write within timeout_ms (0 or less: no limit): len or the
    // TLS library's code (its time-out code when the time ran out).
    int Write(const unsigned char* data, unsigned len, int timeout_ms) override;

    // The key this side shows: as the server (which without one makes its
    // own) and, when asked, as the client.
    void SetServerKey(std::shared_ptr<const P2pServerKey> key);
    // The SHA-256 (64 hex digits) of the certificate the peer must show;
    // empty: the peer is not checked.
    void SetPeerCertificateHash(const std::string& hex);
    int SSLHandshakeServer();
    int SSLHandshakeClient();
    void SetZkhp(libzkhp::LibZkHp* zkhp, std::mutex* p2p_mutex);
    // Ends the connection but leaves the descriptor open: for a caller that
    // holds the P2P mutex and has the hole-punching instance close it.
    void Abandon();

protected:
    // A timeout_ms of 0 or less waits without limit.
    int ReadSome(unsigned char* buf, unsigned len, int timeout_ms) override;

private:
    void LogLastError(int code);
    int LoadKey(const std::shared_ptr<const P2pServerKey>& key);
    // The pin for the TLS settings (32 bytes), or empty.
    std::string PeerPin() const;

    std::shared_ptr<const P2pServerKey> server_key_;
    std::string peer_sha256_hex_;
    std::mutex zkhp_mutex_;  // guards the two below
    libzkhp::LibZkHp* zkhp_ = nullptr;
    std::mutex* p2p_mutex_ = nullptr;
};
