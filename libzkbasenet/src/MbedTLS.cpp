#include "MbedTLS.h"

#include "DefaultCertificate.h"
#include "Platform.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

struct MbedTLS::Contexts {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt own;
    mbedtls_pk_context key;
    bool caLoaded = false;
    bool ownLoaded = false;
    bool sessionFreed = false;

    Contexts()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&own);
        mbedtls_pk_init(&key);
    }
    void freeSession()
    {
        if (sessionFreed) {
            return;
        }
        sessionFreed = true;
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    ~Contexts()
    {
        freeSession();
        mbedtls_x509_crt_free(&ca);
        mbedtls_x509_crt_free(&own);
        mbedtls_pk_free(&key);
    }
};

// Holds a data operation open: refused when no handshake completed or the
// session is closing; SslClose waits until every Borrow has ended.
class MbedTLS::Borrow {
public:
    explicit Borrow(MbedTLS& tls) : tls_(tls)
    {
        std::lock_guard lock(tls.mutex_);
        ok_ = tls.handshake_.load() && !tls.closing_;
        if (ok_) {
            ++tls.borrowers_;
        }
    }
    ~Borrow()
    {
        if (!ok_) {
            return;
        }
        std::lock_guard lock(tls_.mutex_);
        if (--tls_.borrowers_ == 0) {
            tls_.idle_.notify_all();
        }
    }
    explicit operator bool() const { return ok_; }

private:
    MbedTLS& tls_;
    bool ok_ = false;
};

namespace {

void freshChain(mbedtls_x509_crt& chain)
{
    mbedtls_x509_crt_free(&chain);
    mbedtls_x509_crt_init(&chain);
}

// mbed TLS wants PEM text with its NUL counted; DER is taken as it is.
std::string asParsable(const char* data, int length)
{
    std::string text(data, std::size_t(length));
    if (text.find("-----BEGIN") != std::string::npos && (text.empty() || text.back() != '\0')) {
        text.push_back('\0');
    }
    return text;
}

}  // namespace

MbedTLS::MbedTLS()
{
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Init();
}

MbedTLS::~MbedTLS()
{
    SslClose();
    contexts_.reset();
    if (wakeFd_ >= 0) {
        closesocket(wakeFd_);
    }
}

void MbedTLS::Init()
{
    std::lock_guard lock(mutex_);
    closed_ = false;
    setUp_ = false;
    handshake_ = false;
    contexts_ = std::make_unique<Contexts>();
}

void MbedTLS::SetDefaultCertMem()
{
    const auto files = zkbasenet::defaultCertificateFiles();
    defaultCert_ = zkbasenet::readWholeFile(files.certificate);
    defaultKey_ = zkbasenet::readWholeFile(files.key);
}

int MbedTLS::SetCertFile(const char* caFile, const char* certFile, const char* keyFile, const char* password)
{
    std::lock_guard lock(mutex_);
    Contexts& c = *contexts_;
    if (caFile && *caFile) {
        c.caLoaded = mbedtls_x509_crt_parse_file(&c.ca, caFile) == 0;
    }
    int r = mbedtls_x509_crt_parse_file(&c.own, certFile ? certFile : "");
    if (r != 0) {
        freshChain(c.own);
        return r;
    }
    r = mbedtls_pk_parse_keyfile(&c.key, keyFile ? keyFile : "", (password && *password) ? password : nullptr);
    if (r != 0) {
        freshChain(c.own);
        freshChain(c.ca);
        c.caLoaded = false;
        return r;
    }
    c.ownLoaded = true;
    return 0;
}

int MbedTLS::SetCertMem(const char* ca, int caLength, const char* cert, int certLength, const char* key,
                        int keyLength, const char* password, int passwordLength)
{
    std::lock_guard lock(mutex_);
    Contexts& c = *contexts_;
    if (ca && caLength > 0) {
        const std::string text = asParsable(ca, caLength);
        c.caLoaded = mbedtls_x509_crt_parse(&c.ca, reinterpret_cast<const unsigned char*>(text.data()),
                                            text.size()) == 0;
    }
    if (!cert || certLength <= 0 || !key || keyLength <= 0) {
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    }
    const std::string certText = asParsable(cert, certLength);
    int r = mbedtls_x509_crt_parse(&c.own, reinterpret_cast<const unsigned char*>(certText.data()),
                                   certText.size());
    if (r != 0) {
        freshChain(c.own);
        return r;
    }
    const std::string keyText = asParsable(key, keyLength);
    r = mbedtls_pk_parse_key(&c.key, reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size(),
                             reinterpret_cast<const unsigned char*>(password),
                             password && passwordLength > 0 ? std::size_t(passwordLength) : 0);
    if (r != 0) {
        freshChain(c.own);
        freshChain(c.ca);
        c.caLoaded = false;
        return r;
    }
    c.ownLoaded = true;
    return 0;
}

int MbedTLS::SetDefaultCert()
{
    if (defaultCert_.empty() || defaultKey_.empty()) {
        SetDefaultCertMem();
    }
    return SetCertMem(nullptr, 0, defaultCert_.data(), int(defaultCert_.size()), defaultKey_.data(),
                      int(defaultKey_.size()), nullptr, 0);
}

int MbedTLS::SetSslClientInfo(int fd, bool memoryMode, unsigned char* buffer, int length)
{
    return setUp(false, fd, memoryMode, buffer, length);
}

int MbedTLS::SetSslServerInfo(int fd, bool memoryMode, unsigned char* buffer, int length)
{
    return setUp(true, fd, memoryMode, buffer, length);
}

int MbedTLS::setUp(bool server, int fd, bool memoryMode, unsigned char* buffer, int length)
{
    std::unique_lock lock(mutex_);
    if (closed_) {
        // A session already ended on these contexts: start from fresh ones.
        contexts_ = std::make_unique<Contexts>();
        closed_ = false;
    }
    Contexts& c = *contexts_;
    io_ = IoContext{fd, memoryMode, this, buffer, length};
    if (mbedtls_ctr_drbg_seed(&c.drbg, mbedtls_entropy_func, &c.entropy, nullptr, 0) != 0) {
        return -1;
    }
    if (mbedtls_ssl_config_defaults(&c.conf, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        return -2;
    }
    // The client checks the peer's certificate without refusing it, so the
    // verify flags are real; the server asks for no client certificate.
    mbedtls_ssl_conf_authmode(&c.conf, server ? MBEDTLS_SSL_VERIFY_NONE : MBEDTLS_SSL_VERIFY_OPTIONAL);
    mbedtls_ssl_conf_rng(&c.conf, mbedtls_ctr_drbg_random, &c.drbg);
    if (!server) {
        mbedtls_ssl_conf_min_version(&c.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_0);
    }
    if (c.caLoaded) {
        mbedtls_ssl_conf_ca_chain(&c.conf, &c.ca, nullptr);
    }
    if (c.ownLoaded) {
        mbedtls_ssl_conf_own_cert(&c.conf, &c.own, &c.key);
    }
    mbedtls_ssl_set_bio(&c.ssl, &io_, sendCallback, receiveCallback, nullptr);
    if (mbedtls_ssl_setup(&c.ssl, &c.conf) != 0) {
        return -3;
    }
    mbedtls_ssl_set_bio(&c.ssl, &io_, sendCallback, receiveCallback, nullptr);
    setUp_ = server;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    for (;;) {
        const int r = mbedtls_ssl_handshake(&c.ssl);
        if (r == 0) {
            break;
        }
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
            mbedtls_strerror(r, lastError_, sizeof lastError_);
            return -4;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        lock.unlock();
        const int ready = left > 0 ? waitIo(r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, left) : 0;
        lock.lock();
        if (ready <= 0) {
            std::snprintf(lastError_, sizeof lastError_, "%s",
                          ready == 0 ? "TLS handshake timed out" : "TLS handshake interrupted");
            return -4;
        }
    }
    handshake_ = true;
    return 0;
}

int MbedTLS::waitIo(short events, long long timeoutMs)
{
    if (io_.memoryMode) {
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd pfds[2] = {{io_.fd, events, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::poll(pfds, wakeFd_ >= 0 ? 2 : 1, zkbasenet::pollTimeoutLeft(deadline, timeoutMs));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 || (pfds[0].revents & POLLNVAL)) {
            return -1;
        }
        if (wakeFd_ >= 0 && (pfds[1].revents & POLLIN)) {
            return -1;
        }
        return r;
    }
}

int MbedTLS::IsReadable(int sec, int usec)
{
    Borrow borrow(*this);
    if (!borrow) {
        // No session: only the descriptor can be asked.
        std::unique_lock lock(mutex_);
        const int fd = io_.fd;
        lock.unlock();
        return fd < 0 ? -1 : zkbasenet::waitFor(fd, POLLIN | POLLPRI, zkbasenet::toMilliseconds(sec, usec));
    }
    {
        std::lock_guard lock(mutex_);
        if (mbedtls_ssl_get_bytes_avail(&contexts_->ssl) > 0 || mbedtls_ssl_check_pending(&contexts_->ssl)) {
            return 1;
        }
    }
    return waitIo(POLLIN | POLLPRI, zkbasenet::toMilliseconds(sec, usec));
}

// The TLS library's read result: a count, 0 when the peer closed, or its
// negative error; -10 without an established session.
int MbedTLS::Read(char* buffer, int n)
{
    Borrow borrow(*this);
    if (!borrow) {
        return -10;
    }
    if (n <= 0) {
        return 0;
    }
    for (;;) {
        int r;
        {
            std::lock_guard lock(mutex_);
            if (closing_) {
                return -10;
            }
            r = mbedtls_ssl_read(&contexts_->ssl, reinterpret_cast<unsigned char*>(buffer), std::size_t(n));
        }
        if (r >= 0) {
            return r;
        }
        if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
            return 0;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (waitIo(r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, -1) <= 0) {
                return MBEDTLS_ERR_NET_RECV_FAILED;
            }
            continue;
        }
        return r;
    }
}

// Until n bytes: 0; -2 a wait ran out, -3 it failed, -1 a read ended the
// stream or failed; -10 without a session.
int MbedTLS::ReadExact(char* buffer, int n, int sec, int usec)
{
    if (!handshake_) {
        return -10;
    }
    int failedRead = 0;
    const int r = zkbasenet::readExactly(
        n, [&] { return IsReadable(sec, usec); }, [&](int at, int count) { return Read(buffer + at, count); },
        &failedRead);
    return r == -1 && failedRead == -10 ? -10 : r;
}

// Writes all n bytes: 0; -1 a write failed; -10 without a session.
int MbedTLS::WriteExact(const char* buffer, int n)
{
    Borrow borrow(*this);
    if (!borrow) {
        return -10;
    }
    int sent = 0;
    while (sent < n) {
        int r;
        {
            std::lock_guard lock(mutex_);
            if (closing_) {
                return -10;
            }
            r = mbedtls_ssl_write(&contexts_->ssl, reinterpret_cast<const unsigned char*>(buffer + sent),
                                  std::size_t(n - sent));
        }
        if (r > 0) {
            sent += r;
            continue;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (waitIo(r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, -1) <= 0) {
                return -1;
            }
            continue;
        }
        return -1;
    }
    return 0;
}

// Ends the session: wakes threads waiting inside Read, Write or IsReadable,
// waits for them to leave, then frees the TLS context, configuration,
// generator and entropy collector (the certificates stay until Init).
void MbedTLS::SslClose()
{
    std::unique_lock lock(mutex_);
    handshake_ = false;
    if (closed_) {
        return;
    }
    closing_ = true;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    }
    idle_.wait(lock, [this] { return borrowers_ == 0; });
    if (wakeFd_ >= 0) {
        std::uint64_t drained;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &drained, sizeof drained);
    }
    closing_ = false;
    closed_ = true;
    contexts_->freeSession();
    io_ = IoContext{};
}

int MbedTLS::GetVerifyResult()
{
    std::lock_guard lock(mutex_);
    if (!handshake_) {
        return -10;
    }
    return int(mbedtls_ssl_get_verify_result(&contexts_->ssl));
}

int MbedTLS::GetCertInfo(_REALSSL_CERT_INFORMATION*)
{
    return handshake_ ? 0 : -10;
}

void MbedTLS::GetLastErrorString(unsigned char* buffer)
{
    std::lock_guard lock(mutex_);
    std::memcpy(buffer, lastError_, sizeof lastError_);
}

int MbedTLS::SetRealSslInfo(MbedTLS* other)
{
    if (!other) {
        return -1;
    }
    if (other == this) {
        return handshake_ ? 0 : -2;
    }
    std::scoped_lock lock(mutex_, other->mutex_);
    if (!other->handshake_ || other->borrowers_ > 0) {
        return -2;
    }
    contexts_ = std::move(other->contexts_);
    other->contexts_ = std::make_unique<Contexts>();
    io_ = other->io_;
    io_.owner = this;
    // The session's I/O context now lives here.
    mbedtls_ssl_set_bio(&contexts_->ssl, &io_, sendCallback, receiveCallback, nullptr);
    setUp_ = other->setUp_;
    closed_ = false;
    std::memcpy(lastError_, other->lastError_, sizeof lastError_);
    handshake_ = true;
    other->handshake_ = false;
    other->closed_ = false;
    other->setUp_ = false;
    other->io_ = IoContext{};
    return 0;
}

void MbedTLS::RealSslLibDebug(void*, int, const char* text)
{
    std::printf("%s\n", text);
}

namespace {

void addCount(std::int64_t* counter, long n)
{
    if (counter && n > 0) {
        std::atomic_ref<std::int64_t>(*counter).fetch_add(n, std::memory_order_relaxed);
    }
}

}  // namespace

// Sends without raising SIGPIPE and without blocking under the session's
// lock; errno is mapped to the TLS library's codes.
int MbedTLS::sendCallback(void* context, const unsigned char* data, std::size_t length)
{
    auto* io = static_cast<IoContext*>(context);
    if (io->memoryMode) {
        const std::size_t n = std::min(length, std::size_t(io->memoryLength > 0 ? io->memoryLength : 0));
        std::memcpy(io->memory, data, n);
        addCount(io->owner->sentCounter_, long(n));
        return int(n);
    }
    for (;;) {
        const ssize_t w = ::send(io->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) {
            addCount(io->owner->sentCounter_, long(w));
            return int(w);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return MBEDTLS_ERR_SSL_WANT_WRITE;
        }
        return (errno == EPIPE || errno == ECONNRESET) ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int MbedTLS::receiveCallback(void* context, unsigned char* data, std::size_t length)
{
    auto* io = static_cast<IoContext*>(context);
    if (io->memoryMode) {
        const std::size_t n = std::min(length, std::size_t(io->memoryLength > 0 ? io->memoryLength : 0));
        std::memcpy(data, io->memory, n);
        addCount(io->owner->receivedCounter_, long(n));
        return int(n);
    }
    for (;;) {
        const ssize_t r = ::recv(io->fd, data, length, MSG_DONTWAIT);
        if (r >= 0) {
            addCount(io->owner->receivedCounter_, long(r));
            return int(r);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return MBEDTLS_ERR_SSL_WANT_READ;
        }
        return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
    }
}
