#include "TransportPeer.h"

#include "LookalikeWire.h"
#include "SelfSignedTls.h"

#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace zktest {

namespace {

// One OpenSSL server context for the process: the test certificate's RSA
// key and TLS 1.2 with RSA key transport only, so that a handshake costs no
// elliptic-curve work on either side.
SSL_CTX* tlsServerContext()
{
    static SSL_CTX* const ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        if (!c || SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_cipher_list(c, "AES128-GCM-SHA256") != 1 ||
            SSL_CTX_use_certificate_chain_file(c, testData("expired_peer_cert.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(c, testData("expired_peer_key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(c);
            return static_cast<SSL_CTX*>(nullptr);
        }
        return c;
    }();
    return ctx;
}

}  // namespace

int connectForClient(const Listener& listener)
{
    const int fd = connectLoopback(listener.port());
    const int on = 1;
    if (fd >= 0) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

TransportPeer::TransportPeer(NET_MODE mode, Listener& listener) : mode_(mode), fd_(listener.accept())
{
    handshake_ = std::async(std::launch::async, [this] {
        if (fd_.get() < 0) {
            return false;
        }
        if (mode_ == NET_MODE_FAKE_SSL) {
            lookalike_wire::FlightLog log;
            return lookalike_wire::serveHandshake(fd_.get(), log);
        }
        if (mode_ != NET_MODE_REAL_SSL) {
            return true;
        }
        // OpenSSL writes without MSG_NOSIGNAL: a client that closed must not
        // end the process (only this thread is spared).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // A client that never shakes hands does not hold the thread.
        timeval limit{10, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ssl_ = tlsServerContext() ? SSL_new(tlsServerContext()) : nullptr;
        return ssl_ && SSL_set_fd(ssl_, fd_.get()) == 1 && SSL_accept(ssl_) == 1;
    });
}

TransportPeer::~TransportPeer()
{
    if (handshake_.valid()) {
        ::shutdown(fd_.get(), SHUT_RDWR);
        handshake_.wait();
    }
    SSL_free(ssl_);
}

bool TransportPeer::shookHands()
{
    return handshake_.get();
}

std::string TransportPeer::frame(const std::string& payload)
{
    if (mode_ != NET_MODE_FAKE_SSL && mode_ != NET_MODE_REAL_SSL) {
        return payload;
    }
    std::string wire;
    for (std::size_t at = 0; at < payload.size(); at += 4096) {
        const std::string part = payload.substr(at, 4096);
        if (mode_ == NET_MODE_REAL_SSL) {
            const std::string record = curalis::testing::sealTlsRecord(ssl_, part);
            if (record.empty()) {
                return {};
            }
            wire += record;
        } else {
            const auto record = lookalike_wire::makeDataRecord(lookalike_wire::Bytes(part.begin(), part.end()));
            wire.append(record.begin(), record.end());
        }
    }
    return wire;
}

}  // namespace zktest
