/*
 * Implements the relay transport. ConnectWithWaiter resolves host:port and tries each address with
 * a non-blocking connect bounded by a time-out. An optional waiter publishes each candidate socket
 * to the owning RelayNetwork, so another thread can break the wait off and take over closing it.
 * Connect uses a socket already held or connects that way, then runs the TLS handshake through
 * tls_. The peer is verified only when the CA-file environment setting is non-empty, and each
 * failure stage maps to an error-controller code. Write and ReadSome go through the same TLS
 * session and return early when their Use guard tests false.
 */
#include "relay_network.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/ssl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "error_controller.h"
#include "log.h"

using curalis::tls::TlsSession;

namespace {

constexpr int kHandshakeReadTimeoutMs = 3000;
// Each handshake wait is bounded by the read time-out above; the whole
// handshake by this, so a peer that drips bytes cannot hold a join for ever.
constexpr int kHandshakeTimeoutMs = 20000;
// This is the read wait ReadSome uses when it is given no positive time-out.
constexpr int kReadBatchMs = 1000;

bool SetBlocking(int fd, bool blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

int PollWritable(int fd, int timeout_ms)
{
    for (;;) {
        // POLLIN is asked alongside POLLOUT, so either kind of readiness ends the wait. The caller
        // then reads SO_ERROR to learn whether the connect worked.
        pollfd p{fd, POLLIN | POLLOUT, 0};
        int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
        // A signal restarts the wait with the full time-out again.
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// A port text that getaddrinfo takes as a number must be a port, 1..65535
// in plain decimal digits: getaddrinfo keeps the low 16 bits of any number
// ("101105" reached port 35569, "-1" port 65535). Other texts are service
// names, which getaddrinfo looks up (and refuses when it knows none).
bool UsablePortText(const char* port)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(port, &end, 10);
    // When no digits were consumed, or non-digits follow them, the text is a service name such as
    // "https" and is left to getaddrinfo.
    if (end == port || *end != '\0')
        return true;
    const size_t length = std::strlen(port);
    // Only plain digits pass, at most five and in 1..65535. "443" passes, while "0", "+80" and "
    // 80" are refused even though strtoul parses them.
    return errno == 0 && length <= 5 && std::all_of(port, port + length, [](char c) { return c >= '0' && c <= '9'; }) &&
           value >= 1 && value <= 65535;
}

}  // namespace

int ConnectWithWaiter(mbedtls_net_context* ctx, const char* host, const char* port, int proto, int timeout_ms,
                      const ConnectWaiter* waiter)
{
    // Setting this first means every early return leaves fd at -1.
    ctx->fd = -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = proto == MBEDTLS_NET_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = proto == MBEDTLS_NET_PROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (host == nullptr || port == nullptr || !UsablePortText(port) || getaddrinfo(host, port, &hints, &list) != 0)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    int ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    // Gives up one address's socket; false when a close under way owns it
    // (the connect was broken off from another thread).
    auto drop = [&](int fd) {
        // Without a waiter, the socket is always ours to close.
        if (waiter == nullptr || waiter->release(fd)) {
            close(fd);
            return true;
        }
        return false;
    };
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // SOCK_CLOEXEC keeps the descriptor out of any program started by exec.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        // When publish refuses, this descriptor is neither closed here nor retried, and no later
        // address is tried.
        if (waiter != nullptr && !waiter->publish(fd)) {
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            break;
        }
        if (!SetBlocking(fd, false)) {
            ret = MBEDTLS_ERR_NET_INVALID_CONTEXT;
            if (!drop(fd))
                break;
            continue;
        }
        int error = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            // A non-blocking connect normally reports EINPROGRESS. Any other error fails this
            // address at once.
            if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
                // A refusal on the spot is the refusal a pending error reports.
                ret = errno == ECONNREFUSED ? MBEDTLS_ERR_NET_INVALID_CONTEXT : MBEDTLS_ERR_NET_CONNECT_FAILED;
                if (!drop(fd))
                    break;
                continue;
            }
            // With a waiter, the wait goes through the relay's TLS session, where another thread
            // can break it off. Otherwise the socket is polled.
            int ready = waiter != nullptr ? waiter->wait(fd, timeout_ms) : PollWritable(fd, timeout_ms);
            if (ready < 0) {
                // Broken off: no further address is tried.
                ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
                drop(fd);
                break;
            }
            socklen_t length = sizeof(error);
            // A ready value of 0 is a time-out, which becomes -0x6800 for this address. A failing
            // getsockopt counts as a connect failure.
            if (ready == 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                ret = ready == 0 ? MBEDTLS_ERR_SSL_TIMEOUT : MBEDTLS_ERR_NET_CONNECT_FAILED;
                if (!drop(fd))
                    break;
                continue;
            }
        }
        // error holds SO_ERROR, or 0 when connect succeeded on the spot. The socket is made
        // blocking again before it is handed on.
        if (!SetBlocking(fd, true) || error != 0) {
            ret = MBEDTLS_ERR_NET_INVALID_CONTEXT;
            if (!drop(fd))
                break;
            continue;
        }
        ctx->fd = fd;
        ret = 0;
        break;
    }
    freeaddrinfo(list);
    if (ret != 0)
        ctx->fd = -1;
    return ret;
}

int mbedtls_net_connect_timeout(mbedtls_net_context* ctx, const char* host, const char* port, int proto,
                                int timeout_ms)
{
    return ConnectWithWaiter(ctx, host, port, proto, timeout_ms, nullptr);
}

RelayNetwork::RelayNetwork(unsigned long id) : Network(RELAY, id) {}

RelayNetwork::~RelayNetwork() { Disconnect(); }

void RelayNetwork::SetSocket(int fd) { Adopt(fd); }

int RelayNetwork::GetSytemLastError() { return errno; }

int RelayNetwork::Connect(const char* host, const char* port, int timeout_ms)
{
    Use use(*this);
    if (!use)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    ErrCtrl* errors = ErrCtrl::GetInstance();

    // A socket adopted through SetSocket skips the connect entirely.
    int fd = GetSocket();
    if (fd < 0) {
        ConnectWaiter waiter;
        waiter.publish = [this](int candidate) { return Adopt(candidate); };
        waiter.release = [this](int candidate) { return Release(candidate); };
        waiter.wait = [this](int candidate, int ms) {
            return tls_.Await(candidate, POLLIN | POLLOUT, ms);
        };
        mbedtls_net_context ctx;
        ctx.fd = -1;
        // A time-out below 1 passes -1, meaning no limit.
        int r = ConnectWithWaiter(&ctx, host, port, MBEDTLS_NET_PROTO_TCP, timeout_ms < 1 ? -1 : timeout_ms, &waiter);
        switch (r) {
        case 0:
            break;
        case MBEDTLS_ERR_SSL_TIMEOUT:
        case MBEDTLS_ERR_NET_CONNECT_FAILED:
            errors->SetError(ZKNET_ERR_CONNECT);
            // Time-outs and failed or broken-off connects are all reported as
            // ZKNETCL_ERROR_CONNECT_TIMEOUT.
            return ZKNETCL_ERROR_CONNECT_TIMEOUT;
        case MBEDTLS_ERR_NET_UNKNOWN_HOST:
            errors->SetError(ZKNET_ERR_RESOLVE_HOST);
            return r;
        case MBEDTLS_ERR_NET_SOCKET_FAILED:
            errors->SetError(ZKNET_ERR_SOCKET_OPEN);
            return r;
        // Other codes, such as -0x45, are returned unchanged and leave the error controller as it
        // was.
        default:
            return r;
        }
        fd = ctx.fd;
    }

    TlsSession::Settings settings;
    settings.seed_first = false;
    settings.wait_timeout_ms = kHandshakeReadTimeoutMs;
    settings.total_timeout_ms = kHandshakeTimeoutMs;
    // The relay is unverified unless a non-empty CA file switches verification to required,
    // checked against that file and the host name.
    settings.authmode = MBEDTLS_SSL_VERIFY_NONE;
    const char* ca_file = std::getenv(kCaFileSetting);
    if (ca_file != nullptr && *ca_file != '\0') {
        tls_.DropCa();
        int r = tls_.ParseCaFile(ca_file);
        if (r != 0) {
            errors->SetError(ZKNET_ERR_TLS_CONFIG);
            ZKLOG_W(id_, "failed to read the relay CA file %s (%d)", ca_file, r);
            return r;
        }
        settings.authmode = MBEDTLS_SSL_VERIFY_REQUIRED;
        // A null host gives an empty name for the certificate check.
        settings.host_name = host != nullptr ? host : "";
    }
    TlsSession::Stage stage;
    int r = tls_.Handshake(fd, settings, &stage);
    if (r == 0)
        return 0;
    // A woken handshake is returned as MBEDTLS_ERR_NET_CONN_RESET, but stage still picks the error
    // code below.
    if (r == TlsSession::kWoken)
        r = MBEDTLS_ERR_NET_CONN_RESET;
    // The three set-up stages count as configuration errors, and any later stage as a handshake
    // failure.
    switch (stage) {
    case TlsSession::Stage::kConfig:
        errors->SetError(ZKNET_ERR_TLS_CONFIG);
        ZKLOG_W(id_, "failed mbedtls_ssl_config_defaults");
        break;
    case TlsSession::Stage::kSeed:
        errors->SetError(ZKNET_ERR_TLS_CONFIG);
        ZKLOG_W(id_, "failed mbedtls_entropy_func");
        break;
    case TlsSession::Stage::kSetup:
        errors->SetError(ZKNET_ERR_TLS_CONFIG);
        ZKLOG_W(id_, "failed mbedtls_ssl_setup");
        break;
    default:
        errors->SetError(ZKNET_ERR_TLS_HANDSHAKE);
        ZKLOG_W(id_, "mbedtls_ssl_handshake failed");
        if (settings.authmode == MBEDTLS_SSL_VERIFY_REQUIRED)
            ZKLOG_W(id_, "relay certificate checked against %s: %s", ca_file, tls_.LastErrorText().c_str());
        break;
    }
    return r;
}

int RelayNetwork::Write(const unsigned char* data, unsigned len, int timeout_ms)
{
    Use use(*this);
    if (!use)
        return 0;
    size_t written = 0;
    // Only a positive time-out bounds the whole write; otherwise -1 asks for no limit.
    int r = tls_.Write(data, len, timeout_ms > 0 ? timeout_ms : -1, &written);
    if (r == static_cast<int>(len))
        return r;
    // On a short or failed write, the count of bytes that went out is returned instead of an error
    // code.
    return static_cast<int>(written);
}

int RelayNetwork::ReadSome(unsigned char* buf, unsigned len, int timeout_ms)
{
    Use use(*this);
    if (!use)
        return -1;
    int r = tls_.Read(buf, len, timeout_ms < 1 ? kReadBatchMs : timeout_ms);
    if (r == MBEDTLS_ERR_SSL_TIMEOUT)
        return kTimeout;
    if (r == TlsSession::kNoSession)
        return -1;
    return r;
}
