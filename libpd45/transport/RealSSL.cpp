/*
 * Runs TLS over mbed TLS for the library's network transport. An iSSL_c engine keeps all of one
 * connection's mbed TLS state in a heap Session and drives it through SessionIo, whose callbacks
 * never block and report would-block back to the engine. setUp seeds the random generator,
 * configures the client or server role, trust and own certificate, then loops the handshake under
 * step and whole-call deadlines, polling the socket in between. Reads and writes hold the engine
 * lock only around each mbed TLS call and count themselves in users_, so Close can shut the
 * socket, drop the session and wait until they have left. CRealSSLNet pairs an engine with a
 * CZKNetSocket: it connects directly or through a proxy tunnel, then Setfd chooses the role and
 * runs the handshake.
 */
#include "RealSSL.h"

#include "ErrorCodes.h"
#include "Scramble.h"
#include "Win32Compat.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Stores a code in the process-wide RErrorCode instance; setUp uses it beside its negative return
// to say which step failed (39 seeding, 37 defaults, 38 own certificate or setup, 32 or 33 trust
// and handshake).
void setError(int value) { RErrorCode::GetInstance()->SetRErrorCode(value); }


// A missing or unreadable file and an empty file both give an empty vector, and SetDefaultCertMem
// treats either as a failure.
std::vector<unsigned char> readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// PEM input must end in a NUL that the length counts.
std::vector<unsigned char> asParserInput(const unsigned char* data, int length)
{
    // A length of zero or less copies nothing. The NUL is added only when missing: "abc" with
    // length 3 becomes 4 bytes "abc\0", while input already ending in NUL keeps its size.
    std::vector<unsigned char> out(data, data + (length > 0 ? length : 0));
    if (out.empty() || out.back() != '\0')
        out.push_back('\0');
    return out;
}

bool isIpLiteral(const std::string& host)
{
    unsigned char buf[16];
    // inet_pton answers 1 only for a complete IPv4 or IPv6 literal; 16 bytes hold either form.
    // setUp passes no such literal as the host name to check.
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

} // namespace

extern "C" void decBitCrossWise(unsigned char* buffer, int length) { pd45Scramble(buffer, length); }

std::string pd45DefaultCertDir()
{
    // An empty value counts as unset and falls through to the library's own location.
    if (const char* configured = std::getenv("PD45_DEFAULT_CERT_DIR"); configured && *configured)
        return configured;
    Dl_info info{};
    // dladdr on a function of this library names the shared object that holds it:
    // "/opt/app/lib/libpd45.so" gives "/opt/app/lib/pd45", and a name without a slash gives
    // "./pd45".
    if (dladdr(reinterpret_cast<void*>(&pd45DefaultCertDir), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        const size_t slash = path.rfind('/');
        return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/pd45";
    }
    return "pd45";
}

// The engine's TLS session: everything mbed TLS keeps for one connection,
// in one heap object that hand-over moves whole.
struct iSSL_c::Session {
    // The context handed to the transfer callbacks. It lives inside the Session, so it moves with
    // it on hand-over, and owner is then pointed at the new engine so byte counts go there.
    struct Io {
        int fd = -1;
        int memoryMode = 0;
        iSSL_c* owner = nullptr;
        unsigned char* memory = nullptr;
        int memoryLength = 0;
    } io;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt own;
    mbedtls_pk_context key;
    // Set only after a successful parse; setUp installs the CA chain and own certificate only when
    // these are true.
    bool haveCa = false;
    bool haveOwn = false;
    bool server = false;

    // Every context is initialised up front so the destructor can free all of them, whether or not
    // a handshake ever ran.
    Session()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&own);
        mbedtls_pk_init(&key);
    }
    ~Session()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_x509_crt_free(&ca);
        mbedtls_x509_crt_free(&own);
        mbedtls_pk_free(&key);
    }
    // Free followed by init returns the certificate and key to an empty state that can be parsed
    // into again.
    void dropOwnCredentials()
    {
        mbedtls_x509_crt_free(&own);
        mbedtls_x509_crt_init(&own);
        mbedtls_pk_free(&key);
        mbedtls_pk_init(&key);
        haveOwn = false;
    }
    void dropCa()
    {
        mbedtls_x509_crt_free(&ca);
        mbedtls_x509_crt_init(&ca);
        haveCa = false;
    }
};

// Transfer callbacks: never block (the engine waits with poll outside its
// lock) and never raise SIGPIPE.
struct SessionIo {
    static int send(void* context, const unsigned char* buffer, size_t length)
    {
        auto* io = static_cast<iSSL_c::Session::Io*>(context);
        if (io->memoryMode) {
            const size_t n = length < static_cast<size_t>(io->memoryLength) ? length : static_cast<size_t>(io->memoryLength);
            if (io->memory && n)
                std::memcpy(io->memory, buffer, n);
            io->owner->countSent(static_cast<long>(length));
            return static_cast<int>(length);
        }
        for (;;) {
            // MSG_DONTWAIT keeps the call from blocking, and MSG_NOSIGNAL turns a closed peer into
            // an error instead of SIGPIPE. EINTR is retried; EAGAIN becomes WANT_WRITE so the
            // engine polls and calls again, and any other error ends the TLS call.
            const ssize_t n = ::send(io->fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                if (n > 0)
                    io->owner->countSent(static_cast<long>(n));
                return static_cast<int>(n);
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return MBEDTLS_ERR_SSL_WANT_WRITE;
            return MBEDTLS_ERR_NET_SEND_FAILED;
        }
    }
    static int recv(void* context, unsigned char* buffer, size_t length)
    {
        auto* io = static_cast<iSSL_c::Session::Io*>(context);
        if (io->memoryMode) {
            const size_t n = length < static_cast<size_t>(io->memoryLength) ? length : static_cast<size_t>(io->memoryLength);
            if (io->memory && n)
                std::memcpy(buffer, io->memory, n);
            io->owner->countReceived(static_cast<long>(length));
            return static_cast<int>(length);
        }
        for (;;) {
            // A 0 from the peer's orderly close is passed on as is; only a positive count is added
            // to the receive counter.
            const ssize_t n = ::recv(io->fd, buffer, length, MSG_DONTWAIT);
            if (n >= 0) {
                if (n > 0)
                    io->owner->countReceived(static_cast<long>(n));
                return static_cast<int>(n);
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return MBEDTLS_ERR_SSL_WANT_READ;
            return MBEDTLS_ERR_NET_RECV_FAILED;
        }
    }
};

iSSL_c::iSSL_c() { Init(); }

iSSL_c::~iSSL_c() { SslClose(); }

void iSSL_c::countSent(long n)
{
    // The pointer comes from set_packet_send_size; null means no counting. atomic_ref makes the
    // add atomic on the caller's plain long long, and relaxed order is enough because only the
    // total is read.
    if (long long* c = sendCounter_.load())
        std::atomic_ref<long long>(*c).fetch_add(n, std::memory_order_relaxed);
}

void iSSL_c::countReceived(long n)
{
    if (long long* c = recvCounter_.load())
        std::atomic_ref<long long>(*c).fetch_add(n, std::memory_order_relaxed);
}

int iSSL_c::Init()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Replaces any earlier session, freeing its contexts and credentials, so certificates must be
    // set again after Init.
    session_ = std::make_unique<Session>();
    session_->io.owner = this;
    closed_ = false;
    handshakeDone_ = false;
    return 0;
}

int iSSL_c::SslClose()
{
    std::lock_guard<std::mutex> hold(lock_);
    handshakeDone_ = false;
    // handshakeDone_ is cleared first under the lock so later reads and writes answer -10; the
    // exchange makes only the first close free the session.
    if (closed_.exchange(true))
        return 0;
    session_.reset();
    return 0;
}

int iSSL_c::sessionFd()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Taken under the lock because a hand-over may move session_ away at any time.
    return session_ ? session_->io.fd : -1;
}

int iSSL_c::SetCertFile(const char* caFile, const char* certFile, const char* keyFile, const char* password)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!session_)
        return -1;
    Session& s = *session_;
    // The CA is optional here: its failure only leaves haveCa false and does not fail the call.
    if (caFile && *caFile)
        s.haveCa = mbedtls_x509_crt_parse_file(&s.ca, caFile) == 0;
    // A null file name becomes "", which the parser rejects, so the call fails with the mbed TLS
    // code.
    int rc = mbedtls_x509_crt_parse_file(&s.own, certFile ? certFile : "");
    if (rc != 0) {
        s.dropOwnCredentials();
        return rc;
    }
    // An empty password is passed as nullptr so an unencrypted key parses.
    rc = mbedtls_pk_parse_keyfile(&s.key, keyFile ? keyFile : "", password && *password ? password : nullptr);
    if (rc != 0) {
        // A key failure drops the CA as well as the certificate; a certificate failure keeps the
        // CA.
        s.dropOwnCredentials();
        s.dropCa();
        return rc;
    }
    s.haveOwn = true;
    return 0;
}

int iSSL_c::SetCertMem(const unsigned char* ca, int caLength, const unsigned char* cert, int certLength,
                       const unsigned char* key, int keyLength, const unsigned char* password, int passwordLength)
{
    std::lock_guard<std::mutex> hold(lock_);
    // Certificate and key are required; -1 stands apart from the negative mbed TLS codes returned
    // below.
    if (!session_ || !cert || !key)
        return -1;
    Session& s = *session_;
    if (ca && caLength > 0) {
        const auto input = asParserInput(ca, caLength);
        s.haveCa = mbedtls_x509_crt_parse(&s.ca, input.data(), input.size()) == 0;
    }
    const auto certInput = asParserInput(cert, certLength);
    int rc = mbedtls_x509_crt_parse(&s.own, certInput.data(), certInput.size());
    if (rc != 0) {
        s.dropOwnCredentials();
        return rc;
    }
    const auto keyInput = asParserInput(key, keyLength);
    rc = mbedtls_pk_parse_key(&s.key, keyInput.data(), keyInput.size(), password,
                              password ? static_cast<size_t>(passwordLength) : 0);
    if (rc != 0) {
        s.dropOwnCredentials();
        s.dropCa();
        return rc;
    }
    s.haveOwn = true;
    return 0;
}

// The default server certificate, its key and the key's password, from the
// files named by the setting (the same content every installation started
// with; nothing secret is compiled into the library).
int iSSL_c::SetDefaultCertMem()
{
    const std::string dir = pd45DefaultCertDir();
    const auto cert = readWhole(dir + "/default_cert.pem");
    auto key = readWhole(dir + "/default_key.pem");
    auto password = readWhole(dir + "/default_key.pass");
    // Line endings at the end of the password file are cut: "secret\r\n" becomes "secret".
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    if (cert.empty() || key.empty())
        return MBEDTLS_ERR_X509_FILE_IO_ERROR;
    const int rc = SetCertMem(nullptr, 0, cert.data(), static_cast<int>(cert.size()), key.data(),
                              static_cast<int>(key.size()), password.data(), static_cast<int>(password.size()));
    // Key and password copies are zeroed once SetCertMem has parsed them; the certificate is
    // public and is left as is.
    std::fill(key.begin(), key.end(), 0);
    std::fill(password.begin(), password.end(), 0);
    return rc;
}

int iSSL_c::SetClientTrust(const char* caFile, const char* hostName)
{
    // Only stored: the values take effect at the next setUp and do not touch a session already
    // running.
    trustCaFile_ = caFile ? caFile : "";
    trustHost_ = hostName ? hostName : "";
    return 0;
}

int iSSL_c::setUp(int fd, int memoryMode, unsigned char* memory, int memoryLength, bool server)
{
    std::lock_guard<std::mutex> hold(lock_);
    // After SslClose there is no session, so a fresh one is made; it holds no credentials from
    // before.
    if (!session_) {
        session_ = std::make_unique<Session>();
        closed_ = false;
    }
    Session& s = *session_;
    s.io = {fd, memoryMode, this, memory, memoryLength};
    s.server = server;
    // Trust-file and handshake failures are reported as 33 for a server and 32 for a client.
    const int failure = server ? 33 : 32;
    if (mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy, nullptr, 0) != 0) {
        setError(39);
        return -1;
    }
    if (mbedtls_ssl_config_defaults(&s.conf, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        setError(37);
        return -2;
    }
    // A client given a CA to trust (SetClientTrust) refuses servers that do
    // not chain to it; without one it still learns the verify flags
    // (optional mode). A server asks for no client certificate.
    int authMode = server ? MBEDTLS_SSL_VERIFY_NONE : MBEDTLS_SSL_VERIFY_OPTIONAL;
    if (!server && !trustCaFile_.empty()) {
        // Any CA from SetCertFile or SetCertMem is replaced, so a client checks only against the
        // trust file.
        s.dropCa();
        if (mbedtls_x509_crt_parse_file(&s.ca, trustCaFile_.c_str()) != 0) {
            setError(failure);
            return -4;
        }
        s.haveCa = true;
        authMode = MBEDTLS_SSL_VERIFY_REQUIRED;
    }
    mbedtls_ssl_conf_authmode(&s.conf, authMode);
    mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
    if (s.haveCa)
        mbedtls_ssl_conf_ca_chain(&s.conf, &s.ca, nullptr);
    if (s.haveOwn && mbedtls_ssl_conf_own_cert(&s.conf, &s.own, &s.key) != 0) {
        setError(38);
        return -3;
    }
    mbedtls_ssl_conf_min_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_0);
    if (mbedtls_ssl_setup(&s.ssl, &s.conf) != 0) {
        setError(38);
        return -3;
    }
    // The name is set only when verification is required and is not an IP literal.
    if (!server && authMode == MBEDTLS_SSL_VERIFY_REQUIRED && !trustHost_.empty() && !isIpLiteral(trustHost_))
        mbedtls_ssl_set_hostname(&s.ssl, trustHost_.c_str());
    mbedtls_ssl_set_bio(&s.ssl, &s.io, SessionIo::send, SessionIo::recv, nullptr);

    // The handshake, each of its steps within the time limit: a silent peer
    // does not hold the caller for ever, and a peer slow over each flight
    // gets through (the limit starts again whenever the state machine moves
    // on). The whole handshake ends at its ceiling (or the end of the call
    // it serves), so a peer that hands over one piece just before each
    // step's limit does not hold it for all of its steps.
    const Pd45Deadline whole = Pd45Deadline(pd45Ceilings().handshakeMs).sooner(Pd45Deadline::at(handshakeEnd_));
    int state = s.ssl.state;
    Pd45Deadline step = Pd45Deadline(handshakeTimeoutMs_).sooner(whole);
    for (;;) {
        const int rc = mbedtls_ssl_handshake(&s.ssl);
        if (rc == 0)
            break;
        // In memory mode there is no socket to poll, so any would-block ends the handshake.
        if ((rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) || memoryMode) {
            setError(failure);
            return -4;
        }
        // A change of state means the peer moved the handshake on, which restarts the step limit.
        if (s.ssl.state != state) {
            state = s.ssl.state;
            step = Pd45Deadline(handshakeTimeoutMs_).sooner(whole);
        }
        const int left = step.left();
        // A time-out (0) and a poll error (negative) both fail with -4; handshakeDone_ stays
        // false, so reads and writes on this session answer -10.
        if (left <= 0 || pd45PollFor(fd, rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, left) <= 0) {
            setError(failure);
            return -4;
        }
    }
    handshakeDone_ = true;
    return 0;
}

int iSSL_c::SetSslServerInfo(int fd, int memoryMode, unsigned char* memory, int memoryLength)
{
    return setUp(fd, memoryMode, memory, memoryLength, true);
}

int iSSL_c::SetSslClientInfo(int fd, int memoryMode, unsigned char* memory, int memoryLength)
{
    return setUp(fd, memoryMode, memory, memoryLength, false);
}

namespace {
// Counts threads inside the engine for its lifetime; waitIdle waits until the count is zero. It is
// taken before the lock, so Close sees a caller about to enter.
struct Using {
    std::atomic<int>& users;
    explicit Using(std::atomic<int>& u) : users(u) { users.fetch_add(1); }
    ~Using() { users.fetch_sub(1); }
};
} // namespace

int iSSL_c::IsReadable(int seconds, int microseconds) { return isReadableMs(pd45TimeoutMs(seconds, microseconds)); }

int iSSL_c::isReadableMs(int timeoutMs)
{
    Using use(users_);
    int fd;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!session_)
            return -1;
        // Bytes already decrypted or buffered inside mbed TLS would not wake a poll on the socket,
        // so they count as readable straight away.
        if (handshakeDone_ && (mbedtls_ssl_get_bytes_avail(&session_->ssl) > 0 || mbedtls_ssl_check_pending(&session_->ssl)))
            return 1;
        fd = session_->io.fd;
    }
    return pd45PollFor(fd, POLLIN, timeoutMs);
}

int iSSL_c::Read(char* buffer, int capacity) { return readMs(buffer, capacity, -1); }

// One TLS read; waits for the rest of a record at most timeoutMs (negative:
// until it comes or Close wakes the wait): the count, 0 or the TLS
// library's code, -10 without a session, kPd45ReadTimedOut when the wait ran
// out (the bytes of a record half received stay with the session).
int iSSL_c::readMs(char* buffer, int capacity, int timeoutMs)
{
    // A zero or negative capacity returns 0 without touching the session.
    if (capacity <= 0)
        return 0;
    Using use(users_);
    const Pd45Deadline deadline(timeoutMs);
    for (;;) {
        int rc, fd;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!session_ || !handshakeDone_)
                return -10;
            fd = session_->io.fd;
            // The lock covers only the mbed TLS call; the poll below runs outside it so a writer
            // can go on meanwhile.
            rc = mbedtls_ssl_read(&session_->ssl, reinterpret_cast<unsigned char*>(buffer), static_cast<size_t>(capacity));
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            const int ready = pd45PollFor(fd, rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, deadline.left());
            if (ready == 0)
                return kPd45ReadTimedOut;
            // A poll error gives -1. After Close the next pass finds no session and returns -10.
            if (ready < 0)
                return -1;
            continue;
        }
        return rc;
    }
}

// The time-out bounds the whole read: readable says only that a record has
// begun, and the read after it waits for the rest no longer than is left.
int iSSL_c::ReadExact(char* buffer, int length, int seconds, int microseconds)
{
    // Checked without the lock; readMs checks again under it on each pass.
    if (!handshakeDone_)
        return -10;
    return pd45ReadExactLoop(
        buffer, length, Pd45Deadline(pd45TimeoutMs(seconds, microseconds)), [&](int leftMs) { return isReadableMs(leftMs); },
        [&](char* at, int n, int leftMs) { return readMs(at, n, leftMs); });
}

int iSSL_c::WriteExact(const char* buffer, int length)
{
    Using use(users_);
    int done = 0;
    while (done < length) {
        int rc, fd;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!session_ || !handshakeDone_)
                return -10;
            fd = session_->io.fd;
            // After a would-block the same remaining bytes are passed again, as mbed TLS requires
            // for a retried write.
            rc = mbedtls_ssl_write(&session_->ssl, reinterpret_cast<const unsigned char*>(buffer + done),
                                   static_cast<size_t>(length - done));
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ) {
            // The poll has no time limit; a peer that never reads holds the writer until Close
            // shuts the socket down.
            if (pd45PollFor(fd, rc == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN, -1) < 0)
                return -1;
            continue;
        }
        // Zero or any mbed TLS error ends the write with -1; bytes written before stay sent.
        if (rc <= 0)
            return -1;
        done += rc;
    }
    return 0;
}

// Takes over the other engine's established session. The other engine is
// left without one (its reads and writes answer -10), so it may be closed,
// re-initialised or deleted while this one goes on.
int iSSL_c::SetRealSslInfo(SSL_Abstract* otherBase)
{
    // Only another iSSL_c can hand over a session.
    auto* other = dynamic_cast<iSSL_c*>(otherBase);
    if (!other)
        return -1;
    if (other == this)
        return handshakeDone_ ? 0 : -2;
    // scoped_lock takes both locks without deadlock, whatever order two hand-overs use.
    std::scoped_lock both(lock_, other->lock_);
    if (!other->handshakeDone_ || !other->session_)
        return -2;
    // This engine's previous session, if any, is freed by the move.
    session_ = std::move(other->session_);
    session_->io.owner = this;
    // Re-registers the callbacks on the moved Io, whose owner now counts bytes for this engine.
    mbedtls_ssl_set_bio(&session_->ssl, &session_->io, SessionIo::send, SessionIo::recv, nullptr);
    handshakeDone_ = true;
    closed_ = false;
    other->handshakeDone_ = false;
    other->closed_ = true;
    return 0;
}

int iSSL_c::GetVerifyResult()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!session_ || !handshakeDone_)
        return -10;
    // The mbed TLS verify flags: 0 means the chain checked out. In optional mode the handshake
    // succeeds whatever the flags are, so callers must read them.
    return static_cast<int>(mbedtls_ssl_get_verify_result(&session_->ssl));
}

int iSSL_c::GetCertInfo(_REALSSL_CERT_INFO*)
{
    return handshakeDone_ ? 0 : -10;
}

void iSSL_c::RealSslLibDebug(void*, int, const char*, int, const char* text)
{
    std::printf("%s\n", text ? text : "");
}

// ------------------------------------------------------------ CRealSSLNet

CRealSSLNet::CRealSSLNet() : engine_(new iSSL_c), socket_(new CZKNetSocket) { InitializeCriticalSection(&closeLock_); }

// The engine's destructor ends the session itself.
CRealSSLNet::~CRealSSLNet()
{
    delete socket_;
    delete engine_;
    DeleteCriticalSection(&closeLock_);
}

int CRealSSLNet::Setfd(int fd)
{
    socket_->Setfd(fd);
    // The end of the current call bounds the coming handshake.
    engine_->setHandshakeEnd(callEnd().end());
    if (serverMode != 1) {
        // Option 8001 names the CA of the server role only. A client checks
        // its server only when the setting PD45_CLIENT_CA_FILE names a CA;
        // otherwise it connects and just reports the verify flags.
        const char* trust = std::getenv("PD45_CLIENT_CA_FILE");
        // hostName_ comes from the last Connect or Connectex.
        engine_->SetClientTrust(trust ? trust : "", hostName_.c_str());
        return engine_->SetSslClientInfo(fd, 0, nullptr, 0) < 0 ? -5000 : 0;
    }
    if (!pd45Option)
        return -1;
    // The option's files are tried first and the default files second; only when both fail does
    // the call report 36 and -6000.
    if (engine_->SetCertFile(pd45Option->caCertFile, pd45Option->certFile, pd45Option->keyFile,
                             pd45Option->keyPassword) != 0 &&
        engine_->SetDefaultCert() != 0) {
        RErrorCode::GetInstance()->SetRErrorCode(36);
        return -6000;
    }
    return engine_->SetSslServerInfo(fd, 0, nullptr, 0) < 0 ? -4000 : 0;
}

int CRealSSLNet::Write(char* buffer, int length)
{
    for (int done = 0; done < length;) {
        // At most 4096 bytes per write: 10000 bytes go as 4096, 4096 and 1808. A failed chunk
        // returns -10 after the earlier chunks were sent.
        const int chunk = length - done < 4096 ? length - done : 4096;
        if (engine_->WriteExact(buffer + done, chunk) != 0)
            return -10;
        done += chunk;
    }
    return 0;
}

// The connection a connect made goes with its failed handshake (-4000,
// -5000, -6000, -1); a new connect replaces the transport's session and
// connection.
int CRealSSLNet::Connect(const char* host, int port, char* ip, int seconds, int microseconds)
{
    // Ends any earlier session and connection before a new one is opened.
    Close();
    hostName_ = host ? host : "";
    // A usable IP text skips name resolution; -2000 and -3000 tell which path failed to connect,
    // and -1 a failed resolution.
    if (pd45UsableIpText(ip)) {
        if (socket_->Connect(ip, port, seconds, microseconds) != 0)
            return -2000;
    } else {
        char resolved[128] = {};
        // One byte less than the buffer is offered so the result stays NUL-terminated.
        if (translateDnsToIP(host, resolved, sizeof resolved - 1, nullptr, 0) < 0)
            return -1;
        if (socket_->Connect(resolved, port, seconds, microseconds) != 0)
            return -3000;
    }
    const int rc = Setfd(socket_->Getfd());
    // A failed handshake closes the socket so no half-set-up connection remains.
    if (rc != 0)
        Close();
    return rc;
}

int CRealSSLNet::Connectex(const char* host, int port, char* ip, char* proxyHost, int proxyPort, char* proxyUser,
                           char* proxyPassword, int seconds, int microseconds)
{
    if (!pd45HasProxy(proxyHost, proxyPort)) {
        const int rc = Connect(host, port, ip, seconds, microseconds);
        // Without a proxy, 6000 is added to the error code when the direct connect fails.
        if (rc < 0)
            RErrorCode::GetInstance()->AddRErrorCode(6000);
        return rc;
    }
    Close();
    hostName_ = host ? host : "";
    const int fd =
        pd45OpenProxyTunnel(host, port, ip, proxyHost, proxyPort, proxyUser, proxyPassword, seconds, microseconds,
                            callEnd());
    // A descriptor of 0 is the tunnel's failure value and is reported as 91.
    if (fd == 0) {
        RErrorCode::GetInstance()->SetRErrorCode(91);
        return -1;
    }
    const int rc = Setfd(fd);
    if (rc < 0) {
        Close();
        RErrorCode::GetInstance()->AddRErrorCode(5000);
    }
    return rc;
}

void CRealSSLNet::Close()
{
    // Wake the engine's readers and writers, end the session once they have
    // left it, then free the descriptor.
    EnterCriticalSection(&closeLock_);
    // Shutdown first wakes threads polling the socket; the descriptor is closed only after they
    // have left, so its number cannot be reused under a waiting poll.
    socket_->Shutdown();
    engine_->SslClose();
    engine_->waitIdle();
    socket_->Close();
    LeaveCriticalSection(&closeLock_);
}

void CRealSSLNet::Release()
{
    EnterCriticalSection(&closeLock_);
    socket_->Shutdown();
    engine_->SslClose();
    engine_->waitIdle();
    // Same order as Close; only the last socket step differs.
    socket_->Release();
    LeaveCriticalSection(&closeLock_);
}

void CRealSSLNet::set_packet_total_size(_tagPacketTotalSize* sizes)
{
    if (!sizes)
        return;
    // Socket and engine add to the same two counters.
    socket_->set_packet_send_size(&sizes->sendSize);
    socket_->set_packet_recv_size(&sizes->recvSize);
    engine_->set_packet_send_size(&sizes->sendSize);
    engine_->set_packet_recv_size(&sizes->recvSize);
}

int CRealSSLNet::SetRealSslInfo(void* otherEngine)
{
    auto* other = static_cast<iSSL_c*>(otherEngine);
    // The descriptor is read before the hand-over, after which the other engine has no session.
    const int fd = other ? other->sessionFd() : -1;
    const int rc = engine_->SetRealSslInfo(other);
    if (rc == 0)
        socket_->Setfd(fd);
    return rc;
}

int CRealSSLNet::RealSslReHandshake()
{
    // A new session on the same descriptor; Setfd reloads the server credentials the old session
    // held and runs the handshake again.
    engine_->SslClose();
    engine_->Init();
    return Setfd(socket_->Getfd());
}

void CRealSSLNet::SetRealSSLServerMode()
{
    engine_->SslClose();
    engine_->Init();
}

int CRealSSLNet::GetRealSslVerifyResult()
{
    const int rc = engine_->GetVerifyResult();
    // The result is also kept in the option record for its readers.
    if (pd45Option)
        pd45Option->verifyResult = rc;
    return rc;
}

int CRealSSLNet::GetCertInfo()
{
    _REALSSL_CERT_INFO info{};
    if (engine_->GetCertInfo(&info) != 0)
        return -1;
    if (pd45Option) {
        std::memcpy(pd45Option->certText1, info.text1, sizeof info.text1);
        std::memcpy(pd45Option->certText2, info.text2, sizeof info.text2);
        std::memcpy(pd45Option->certValues, info.values, sizeof info.values);
    }
    return 0;
}
