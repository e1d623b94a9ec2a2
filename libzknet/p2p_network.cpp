/*
 * P2PNetwork is the transport of a direct path. It gets its socket from Connect or SetSocket, runs
 * a TLS handshake as server or client with the peer's announced certificate hash as a pin, and
 * then reads and writes through the session inside the base class's gate. The server side loads
 * the key set by SetServerKey, or makes one when none was set; the client shows its key only when
 * one was set. Disconnect ends the connection through the gate and, when SetZkhp gave a libzkhp
 * instance and its mutex, leaves the descriptor to that instance instead of closing it here.
 */
#include "p2p_network.h"

#include <exception>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <unistd.h>

#include "log.h"
#include "p2p_server_key.h"
#include "relay_network.h"

#ifdef ZKNET_WITH_ZKHP
#include "libzkhp.h"
#endif

using curalis::tls::TlsSession;

namespace {

// Given to the session as the handshake's wait for each read; the next constant bounds the whole
// handshake.
constexpr int kHandshakeReadTimeoutMs = 4000;
constexpr int kHandshakeTimeoutMs = 20000;

}  // namespace

P2PNetwork::P2PNetwork(unsigned long id) : Network(P2P, id) {}

// Ends any open connection, including the libzkhp side; with nothing open Disconnect just returns
// -1.
P2PNetwork::~P2PNetwork() { Disconnect(); }

// Adopt's result is not needed: while a close is under way it closes fd itself.
void P2PNetwork::SetSocket(int fd) { Adopt(fd); }

void P2PNetwork::SetServerKey(std::shared_ptr<const P2pServerKey> key) { server_key_ = std::move(key); }

void P2PNetwork::SetPeerCertificateHash(const std::string& hex) { peer_sha256_hex_ = hex; }

std::string P2PNetwork::PeerPin() const
{
    std::string pin;
    // An empty hash gives an empty pin; any length other than 64 gives 32 zero bytes.
    if (peer_sha256_hex_.size() != 64)
        return peer_sha256_hex_.empty() ? pin : std::string(32, '\0');  // malformed: matches nothing real
    // Folds letters to lower case, so 'A' and 'a' both give 10; the pair "a3" becomes the byte
    // 0xa3.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i < 64; i += 2)
        pin.push_back(static_cast<char>(nibble(peer_sha256_hex_[i]) << 4 | nibble(peer_sha256_hex_[i + 1])));
    return pin;
}

// Certificate and key into the session; a failure is logged and the set-up
// goes on, so the handshake itself reports it.
int P2PNetwork::LoadKey(const std::shared_ptr<const P2pServerKey>& key)
{
    // Returns the first failing parse's code; a certificate counts as failed only when the code is
    // negative.
    int r = tls_.ParseOwnCert(reinterpret_cast<const unsigned char*>(key->certificate().data()),
                              key->certificate().size());
    if (r < 0) {
        ZKLOG_W(id_, " failed\n  !  mbedtls_x509_crt_parse returned %d\n", r);
        LogLastError(r);
        return r;
    }
    r = tls_.ParseKey(reinterpret_cast<const unsigned char*>(key->key().data()), key->key().size(), nullptr, 0);
    if (r != 0) {
        ZKLOG_W(id_, " failed\n  !  mbedtls_pk_parse_key returned %d\n", r);
        LogLastError(r);
    }
    return r;
}

void P2PNetwork::Abandon()
{
    int fd;
    // The descriptor is shut down and waits are woken, but FinishClose is told not to close it.
    if (ShutDown(fd))
        FinishClose(fd, false);
}

void P2PNetwork::SetZkhp(libzkhp::LibZkHp* zkhp, std::mutex* p2p_mutex)
{
    // Disconnect reads both pointers from another thread, under the same mutex.
    std::lock_guard<std::mutex> lock(zkhp_mutex_);
    zkhp_ = zkhp;
    p2p_mutex_ = p2p_mutex;
}

int P2PNetwork::Connect(const char* host, const char* port, int timeout_ms)
{
    mbedtls_net_context ctx;
    int r = mbedtls_net_connect_timeout(&ctx, host, port, MBEDTLS_NET_PROTO_TCP, timeout_ms);
    if (r == 0)
        Adopt(ctx.fd);
    return r;
}

void P2PNetwork::LogLastError(int code)
{
    char text[256] = {0};
    mbedtls_strerror(code, text, sizeof(text) - 1);
    ZKLOG_D(id_, "Last error was: %d - %s\n", code, text);
    if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && !peer_sha256_hex_.empty())
        ZKLOG_W(id_, "direct path: the peer did not show the certificate its candidates announced");
}

int P2PNetwork::SSLHandshakeServer()
{
    Use use(*this);
    if (!use)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    // The certificate and key; a failure is logged and the set-up goes on,
    // so the handshake itself reports it.
    std::shared_ptr<const P2pServerKey> key = server_key_;
    if (!key) {
        std::string error;
        // The key made here is not stored in server_key_, so each handshake without a set key
        // makes its own.
        key = P2pServerKey::Make(&error);
        if (!key)
            ZKLOG_W(id_, "direct path server key not made: %s", error.c_str());
    }
    if (key)
        LoadKey(key);
    TlsSession::Settings settings;
    settings.server = true;
    settings.peer_sha256 = PeerPin();
    settings.personalization = "ssl_server";
    settings.session_cache = true;
    settings.wait_timeout_ms = kHandshakeReadTimeoutMs;
    settings.total_timeout_ms = kHandshakeTimeoutMs;
    TlsSession::Stage stage;
    int r = tls_.Handshake(GetSocket(), settings, &stage);
    if (r == 0)
        return 0;
    // A handshake woken by ShutDown is reported as a reset connection, the code callers already
    // treat as a dropped peer.
    if (r == TlsSession::kWoken)
        r = MBEDTLS_ERR_NET_CONN_RESET;
    // The stage tells which set-up step failed, so the log names the call that returned r.
    switch (stage) {
    case TlsSession::Stage::kSeed:
        ZKLOG_W(id_, " failed\n  ! mbedtls_ctr_drbg_seed returned %d\n", r);
        break;
    case TlsSession::Stage::kConfig:
        ZKLOG_W(id_, " failed\n  ! mbedtls_ssl_config_defaults returned %d\n", r);
        break;
    case TlsSession::Stage::kSetup:
        ZKLOG_W(id_, " failed\n  ! mbedtls_ssl_setup returned %d\n", r);
        break;
    default:
        ZKLOG_W(id_, " failed\n  ! mbedtls_ssl_handshake returned %d\n", r);
        break;
    }
    LogLastError(r);
    return r;
}

int P2PNetwork::SSLHandshakeClient()
{
    Use use(*this);
    if (!use)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    // Shown when the server asks: a server that knows our certificate's hash.
    if (server_key_)
        LoadKey(server_key_);
    TlsSession::Settings settings;
    settings.seed_first = false;
    settings.peer_sha256 = PeerPin();
    settings.wait_timeout_ms = kHandshakeReadTimeoutMs;
    settings.total_timeout_ms = kHandshakeTimeoutMs;
    ZKLOG_D(id_, "mbedtls_ssl_handshake... ");
    TlsSession::Stage stage;
    int r = tls_.Handshake(GetSocket(), settings, &stage);
    if (r == 0) {
        ZKLOG_D(id_, "mbedtls_ssl_handshake ok");
        return 0;
    }
    if (r == TlsSession::kWoken)
        r = MBEDTLS_ERR_NET_CONN_RESET;
    // A failure in the handshake itself gets no line of its own here, only LogLastError's.
    if (stage == TlsSession::Stage::kConfig)
        ZKLOG_W(id_, " failed\n  ! mbedtls_ssl_config_defaults returned %d\n", r);
    else if (stage == TlsSession::Stage::kSeed)
        ZKLOG_W(id_, " failed\n  ! mbedtls_ctr_drbg_seed returned %d\n", r);
    else if (stage == TlsSession::Stage::kSetup)
        ZKLOG_W(id_, " failed\n  ! mbedtls_ssl_setup returned %d\n", r);
    LogLastError(r);
    return r;
}

int P2PNetwork::Disconnect()
{
    int fd;
    if (!ShutDown(fd))
        return -1;
    libzkhp::LibZkHp* zkhp;
    std::mutex* p2p_mutex;
    {
        std::lock_guard<std::mutex> lock(zkhp_mutex_);
        zkhp = zkhp_;
        p2p_mutex = p2p_mutex_;
    }
#ifdef ZKNET_WITH_ZKHP
    // libzkhp takes over only when both the instance and its mutex were set.
    const bool through_zkhp = zkhp != nullptr && p2p_mutex != nullptr;
#else
    const bool through_zkhp = false;
#endif
    // Every thread has left the descriptor before anything closes it.
    FinishClose(fd, !through_zkhp);
#ifdef ZKNET_WITH_ZKHP
    // Runs after FinishClose, so no thread of this transport is inside any more; the mutex
    // serialises the call with other users of the instance, and an exception is only logged.
    if (through_zkhp) {
        std::lock_guard<std::mutex> lock(*p2p_mutex);
        try {
            zkhp->Disconnect();
        } catch (const std::exception& e) {
            ZKLOG_I(id_, "P2PNetwork::Disconnect() exception: %s", e.what());
        }
    }
#endif
    return 0;
}

// As on the relay path: a peer that takes nothing must not hold the write
// thread, and every write waiting for room in the ring, for ever.
int P2PNetwork::Write(const unsigned char* data, unsigned len, int timeout_ms)
{
    Use use(*this);
    if (!use)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    // A time-out of zero or less is passed to the session as -1.
    int r = tls_.Write(data, len, timeout_ms > 0 ? timeout_ms : -1);
    if (r == static_cast<int>(len))
        return r;
    // A short write becomes a send failure: 100 of 300 bytes written returns
    // MBEDTLS_ERR_NET_SEND_FAILED, never 100.
    return r < 0 ? r : MBEDTLS_ERR_NET_SEND_FAILED;
}

int P2PNetwork::ReadSome(unsigned char* buf, unsigned len, int timeout_ms)
{
    Use use(*this);
    // The gate is closed: a Disconnect is under way, so the read fails at once.
    if (!use)
        return -1;
    int r = tls_.Read(buf, len, timeout_ms <= 0 ? -1 : timeout_ms);
    // Mapped to kTimeout, the code that Read and ReadData test for.
    if (r == MBEDTLS_ERR_SSL_TIMEOUT)
        return kTimeout;
    if (r == TlsSession::kNoSession)
        return -1;
    return r;
}
