// P2PNetwork: TLS over the direct TCP socket that the hole-punching library
// made between two members; the member that was in the phase space first is
// the TLS server. The descriptor may come non-blocking from the connect race:
// the TLS engine never blocks in a call and waits with poll, so either kind
// works without spinning.
//
// The server's certificate and key are files named by the settings
// CURALIS_ZKNET_P2P_CERT_FILE and CURALIS_ZKNET_P2P_KEY_FILE, by default
// zknet/p2p_server_cert.pem and zknet/p2p_server_key.pem beside the library.
#pragma once

#include <mutex>
#include <string>

#include "network.h"

namespace libzkhp {
class LibZkHp;
}

class P2PNetwork : public Network {
public:
    static constexpr const char* kCertFileSetting = "CURALIS_ZKNET_P2P_CERT_FILE";
    static constexpr const char* kKeyFileSetting = "CURALIS_ZKNET_P2P_KEY_FILE";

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
    // No time-out: len or the TLS library's code.
    int Write(const unsigned char* data, unsigned len, int timeout_ms) override;

    int SSLHandshakeServer();
    int SSLHandshakeClient();
    void SetZkhp(libzkhp::LibZkHp* zkhp, std::mutex* p2p_mutex);

    // The certificate and key files the server side loads.
    static std::string CertFile();
    static std::string KeyFile();

protected:
    // A timeout_ms of 0 or less waits without limit.
    int ReadSome(unsigned char* buf, unsigned len, int timeout_ms) override;

private:
    void LogLastError(int code);

    std::mutex zkhp_mutex_;  // guards the two below
    libzkhp::LibZkHp* zkhp_ = nullptr;
    std::mutex* p2p_mutex_ = nullptr;
};
