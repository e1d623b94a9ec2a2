/*
 * Runs one TLS connection, client or server, with mbedtls, over a non-blocking socket or over a
 * caller's memory buffer. Certificates and keys parsed into Contexts outlive handshakes. Run
 * rebuilds the session parts, configures them and drives the handshake, and Read and Write retry
 * the library on want-read or want-write. mutex_ guards the contexts and is released while poll
 * waits, so Close can set closing_, wake every waiter through the eventfd, wait for all Use guards
 * to end and free the session. TakeOver moves an established session, with its transfer context,
 * into another object.
 */
#include "TlsSession.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace curalis::tls {

namespace {

using Clock = std::chrono::steady_clock;

// PEM wants its NUL counted; DER is taken as it is.
std::string AsParsable(const unsigned char* data, size_t length)
{
    // PEM is recognised by "-----BEGIN" anywhere in the data. For empty input find fails first, so
    // back() is never reached.
    std::string text(reinterpret_cast<const char*>(data), length);
    if (text.find("-----BEGIN") != std::string::npos && text.back() != '\0')
        text.push_back('\0');
    return text;
}

void FreshChain(mbedtls_x509_crt& chain)
{
    mbedtls_x509_crt_free(&chain);
    mbedtls_x509_crt_init(&chain);
}

// After a parse: a failure (negative) leaves the chain empty; a positive
// result (that many certificates of several were skipped) keeps the rest.
void KeepChain(mbedtls_x509_crt& chain, int result)
{
    // Because a failed parse clears the whole chain, certificates added by earlier successful
    // calls are lost as well.
    if (result < 0)
        FreshChain(chain);
}

void FreshKey(mbedtls_pk_context& key)
{
    mbedtls_pk_free(&key);
    mbedtls_pk_init(&key);
}

// Whether the certificate's DER form has the given SHA-256 (32 bytes).
bool HasSha256(const mbedtls_x509_crt* certificate, const std::string& expected)
{
    // The pin must be 32 raw digest bytes; a 64-character hex text of the same digest is refused.
    if (certificate == nullptr || expected.size() != 32)
        return false;
    unsigned char digest[32];
    // The final argument 0 selects SHA-256 rather than SHA-224.
    if (mbedtls_sha256_ret(certificate->raw.p, certificate->raw.len, digest, 0) != 0)
        return false;
    // All 32 bytes are compared and their differences ORed, so the running time does not depend on
    // where the first mismatch is.
    unsigned char differ = 0;
    for (size_t i = 0; i < sizeof digest; ++i)
        differ |= static_cast<unsigned char>(digest[i] ^ static_cast<unsigned char>(expected[i]));
    return differ == 0;
}

// Milliseconds left before deadline for poll: -1 when timeout_ms is
// negative (no limit), else at least 0.
int PollLeft(Clock::time_point deadline, long long timeout_ms)
{
    if (timeout_ms < 0)
        return -1;
    // For example, a deadline 250 ms ahead gives 250, and a passed deadline gives a negative value
    // clamped to 0, which makes poll return at once. The upper clamp keeps the value within int.
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp(left, 0LL, 0x7FFFFFFFLL));
}

void AddCount(std::int64_t* counter, long n)
{
    if (counter != nullptr && n > 0)
        std::atomic_ref<std::int64_t>(*counter).fetch_add(n, std::memory_order_relaxed);
}

// Memory transfer: as many bytes as both sides hold, counted.
int MemoryCopy(unsigned char* to, const unsigned char* from, size_t length, int memory_length, std::int64_t* counter)
{
    // A non-positive memory_length copies nothing. For example, length 100 against memory_length
    // 40 copies 40 bytes.
    const size_t n = std::min(length, static_cast<size_t>(memory_length > 0 ? memory_length : 0));
    if (n > 0)
        std::memcpy(to, from, n);
    AddCount(counter, static_cast<long>(n));
    return static_cast<int>(n);
}

std::string ErrorText(int code)
{
    char text[256] = {0};
    mbedtls_strerror(code, text, sizeof(text));
    return text;
}

}  // namespace

// Holds all the mbedtls state of one TlsSession. ssl, conf, drbg, entropy and cache are rebuilt
// for each handshake, while ca, own and key last until they are dropped, Reset is called or
// TakeOver moves them.
struct TlsSession::Contexts {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_ssl_cache_context cache;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt own;
    mbedtls_pk_context key;
    // Set by a CA parse that did not fail outright.
    bool ca_loaded = false;
    // True only after a key parse succeeds, and cleared by every own-certificate parse, so the
    // certificate must be parsed before its key.
    bool own_loaded = false;
    bool session_live = true;  // the session parts are initialised (fresh or in use)
    // Set once a handshake has started on these parts; FreshSession rebuilds only used parts.
    bool session_used = false;

    Contexts()
    {
        InitSession();
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&own);
        mbedtls_pk_init(&key);
    }
    ~Contexts()
    {
        FreeSession();
        mbedtls_x509_crt_free(&ca);
        mbedtls_x509_crt_free(&own);
        mbedtls_pk_free(&key);
    }
    void InitSession()
    {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_entropy_init(&entropy);
        mbedtls_ssl_cache_init(&cache);
        session_live = true;
        session_used = false;
    }
    void FreeSession()
    {
        // This guard makes freeing happen once, though both Close and the destructor call it.
        if (!session_live)
            return;
        session_live = false;
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_ssl_cache_free(&cache);
    }
    // Session parts ready for a new handshake; the certificates stay.
    void FreshSession()
    {
        // Parts that are initialised but not yet used are kept as they are; otherwise the last
        // handshake's config and ssl state are freed and initialised anew.
        if (session_live && !session_used)
            return;
        FreeSession();
        InitSession();
    }
};

// The transfer context mbedtls hands to the callbacks: fd for a socket, or buffer and length in
// memory mode, plus owner for its counters. ssl keeps its address, which is why it sits behind a
// pointer and is registered again after TakeOver.
struct TlsSession::Io {
    int fd = -1;
    bool memory = false;
    unsigned char* buffer = nullptr;
    int length = 0;
    TlsSession* owner = nullptr;
};

// Holds the session open for one operation: refused while it is closing
// (and, for data operations, without an established session). Close waits
// until every Use has ended.
class TlsSession::Use {
public:
    // need_session is true for data operations, which are refused until a handshake has succeeded.
    Use(TlsSession& session, bool need_session) : session_(session)
    {
        std::lock_guard<std::mutex> lock(session.mutex_);
        ok_ = !session.closing_ && (!need_session || session.established_);
        if (ok_)
            ++session.users_;
    }
    ~Use()
    {
        if (!ok_)
            return;
        std::lock_guard<std::mutex> lock(session_.mutex_);
        // The last guard to end wakes Close, which waits on idle_.
        if (--session_.users_ == 0)
            session_.idle_.notify_all();
    }
    explicit operator bool() const { return ok_; }

private:
    TlsSession& session_;
    bool ok_ = false;
};

TlsSession::TlsSession() : contexts_(std::make_unique<Contexts>()), io_(std::make_unique<Io>())
{
    io_->owner = this;
    // If eventfd fails, wake_fd_ stays -1: Wait then polls only the socket and Wake does nothing.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TlsSession::~TlsSession()
{
    // Close runs first, so that no operation still holds the contexts when they are destroyed.
    Close();
    contexts_.reset();
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

// Replaces every context, credentials included, and destroys the old ones.
void TlsSession::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    established_ = false;
    write_broken_ = false;
    contexts_ = std::make_unique<Contexts>();
}

// ---- credentials ------------------------------------------------------------------

int TlsSession::ParseCa(const unsigned char* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Contexts& c = *contexts_;
    std::string text = AsParsable(data, length);
    // Parsing adds to the existing chain, so successive calls accumulate CA certificates.
    int r = mbedtls_x509_crt_parse(&c.ca, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    KeepChain(c.ca, r);
    c.ca_loaded = r >= 0;
    return r;
}

int TlsSession::ParseCaFile(const char* path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Contexts& c = *contexts_;
    // A null path becomes an empty one, which fails to open.
    int r = mbedtls_x509_crt_parse_file(&c.ca, path != nullptr ? path : "");
    KeepChain(c.ca, r);
    c.ca_loaded = r >= 0;
    return r;
}

int TlsSession::ParseOwnCert(const unsigned char* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Contexts& c = *contexts_;
    std::string text = AsParsable(data, length);
    int r = mbedtls_x509_crt_parse(&c.own, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    KeepChain(c.own, r);
    // A new own certificate is unusable until a key has been parsed after it.
    c.own_loaded = false;
    return r;
}

int TlsSession::ParseOwnCertFile(const char* path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Contexts& c = *contexts_;
    int r = mbedtls_x509_crt_parse_file(&c.own, path != nullptr ? path : "");
    KeepChain(c.own, r);
    c.own_loaded = false;
    return r;
}

int TlsSession::ParseKey(const unsigned char* data, size_t length, const unsigned char* password,
                         size_t password_length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Contexts& c = *contexts_;
    std::string text = AsParsable(data, length);
    int r = mbedtls_pk_parse_key(&c.key, reinterpret_cast<const unsigned char*>(text.data()), text.size(), password,
                                 password != nullptr ? password_length : 0);
    // A failed key parse leaves an empty key, and own_loaded false.
    if (r != 0)
        FreshKey(c.key);
    c.own_loaded = r == 0;
    return r;
}

int TlsSession::ParseKeyFile(const char* path, const char* password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Contexts& c = *contexts_;
    // An empty password is passed as none.
    int r = mbedtls_pk_parse_keyfile(&c.key, path != nullptr ? path : "",
                                     (password != nullptr && *password) ? password : nullptr);
    if (r != 0)
        FreshKey(c.key);
    c.own_loaded = r == 0;
    return r;
}

void TlsSession::DropCa()
{
    std::lock_guard<std::mutex> lock(mutex_);
    FreshChain(contexts_->ca);
    contexts_->ca_loaded = false;
}

void TlsSession::DropOwn()
{
    std::lock_guard<std::mutex> lock(mutex_);
    FreshChain(contexts_->own);
    FreshKey(contexts_->key);
    contexts_->own_loaded = false;
}

bool TlsSession::HasCa() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_->ca_loaded;
}

bool TlsSession::HasOwn() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_->own_loaded;
}

// ---- handshake ----------------------------------------------------------------------

int TlsSession::Handshake(int fd, const Settings& settings, Stage* stage)
{
    return Run(fd, false, nullptr, 0, settings, stage);
}

int TlsSession::HandshakeInMemory(unsigned char* memory, int length, const Settings& settings, Stage* stage)
{
    return Run(-1, true, memory, length, settings, stage);
}

int TlsSession::Run(int fd, bool memory, unsigned char* buffer, int length, const Settings& settings, Stage* stage)
{
    Stage ignored;
    // With a null stage the failure point is written to a local and dropped.
    Stage& failed = stage != nullptr ? *stage : ignored;
    failed = Stage::kNone;
    Use use(*this, false);
    // While the session is closing, no handshake starts.
    if (!use) {
        failed = Stage::kHandshake;
        return kWoken;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    Contexts& c = *contexts_;
    c.FreshSession();
    c.session_used = true;
    closed_ = false;
    established_ = false;
    write_broken_ = false;
    *io_ = Io{fd, memory, buffer, length, this};

    // Only handshake-stage failures set last_error_; other stages report just their code and
    // stage.
    auto fail = [&](Stage where, int code) {
        failed = where;
        if (where == Stage::kHandshake)
            last_error_ = ErrorText(code);
        return code;
    };
    const auto* personal = reinterpret_cast<const unsigned char*>(settings.personalization.data());
    auto seed = [&] {
        return mbedtls_ctr_drbg_seed(&c.drbg, mbedtls_entropy_func, &c.entropy,
                                     settings.personalization.empty() ? nullptr : personal,
                                     settings.personalization.size());
    };
    int r;
    // seed_first decides whether seeding comes before or after the config defaults; a seeding
    // failure at either point reports Stage::kSeed.
    if (settings.seed_first && (r = seed()) != 0)
        return fail(Stage::kSeed, r);
    r = mbedtls_ssl_config_defaults(&c.conf, settings.server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0)
        return fail(Stage::kConfig, r);
    if (!settings.seed_first && (r = seed()) != 0)
        return fail(Stage::kSeed, r);
    // A pinned peer is checked below, after the handshake; asking for its
    // certificate (a server) and keeping it needs at least optional
    // verification.
    const bool pinned = !settings.peer_sha256.empty();
    // For example, a pinned peer with VERIFY_NONE is upgraded to VERIFY_OPTIONAL, while
    // VERIFY_REQUIRED stays unchanged.
    mbedtls_ssl_conf_authmode(&c.conf, pinned && settings.authmode == MBEDTLS_SSL_VERIFY_NONE
                                           ? MBEDTLS_SSL_VERIFY_OPTIONAL
                                           : settings.authmode);
    mbedtls_ssl_conf_rng(&c.conf, mbedtls_ctr_drbg_random, &c.drbg);
    // A negative min_minor_version keeps the library's default minimum.
    if (settings.min_minor_version >= 0)
        mbedtls_ssl_conf_min_version(&c.conf, MBEDTLS_SSL_MAJOR_VERSION_3, settings.min_minor_version);
    if (c.ca_loaded)
        mbedtls_ssl_conf_ca_chain(&c.conf, &c.ca, nullptr);
    if (c.own_loaded && (r = mbedtls_ssl_conf_own_cert(&c.conf, &c.own, &c.key)) != 0)
        return fail(Stage::kConfig, r);
    // Only a server offers session resumption from the cache.
    if (settings.server && settings.session_cache)
        mbedtls_ssl_conf_session_cache(&c.conf, &c.cache, mbedtls_ssl_cache_get, mbedtls_ssl_cache_set);
    if ((r = mbedtls_ssl_setup(&c.ssl, &c.conf)) != 0)
        return fail(Stage::kSetup, r);
    // Only a client sets the host name, which is used for SNI and for the name check on the
    // server's certificate.
    if (!settings.server && !settings.host_name.empty() &&
        (r = mbedtls_ssl_set_hostname(&c.ssl, settings.host_name.c_str())) != 0)
        return fail(Stage::kSetup, r);
    // No timeout receive callback is given; waiting is done in Wait instead.
    mbedtls_ssl_set_bio(&c.ssl, io_.get(), SendCallback, ReceiveCallback, nullptr);

    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(settings.total_timeout_ms, 0LL));
    for (;;) {
        r = mbedtls_ssl_handshake(&c.ssl);
        if (r == 0)
            break;
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE)
            return fail(Stage::kHandshake, r);
        long long wait_ms = settings.wait_timeout_ms;
        if (settings.total_timeout_ms >= 0) {
            long long left = PollLeft(deadline, settings.total_timeout_ms);
            // For example, a per-wait limit of 1000 ms with 120 ms of the total left waits 120 ms,
            // and a per-wait limit of -1 waits the whole 120 ms.
            wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
        }
        const int socket_fd = io_->fd;
        // The lock is released for the wait so that Close can set closing_ and wake it. closing_
        // is therefore checked again after relocking.
        lock.unlock();
        const int ready = Wait(socket_fd, r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, wait_ms);
        lock.lock();
        if (ready == 0 && !closing_) {
            failed = Stage::kHandshake;
            last_error_ = "TLS handshake timed out";
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        if (ready < 0 || closing_) {
            failed = Stage::kHandshake;
            last_error_ = "TLS handshake interrupted";
            return kWoken;
        }
    }
    // The pin is checked only after a complete handshake, against the DER form of the certificate
    // the peer sent.
    if (pinned && !HasSha256(mbedtls_ssl_get_peer_cert(&c.ssl), settings.peer_sha256)) {
        // Nothing of the caller's goes out: the session never counts as
        // established. The alert is sent as far as the socket takes it.
        mbedtls_ssl_send_alert_message(&c.ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL, MBEDTLS_SSL_ALERT_MSG_BAD_CERT);
        failed = Stage::kHandshake;
        last_error_ = "the peer's certificate is not the one expected";
        return MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    }
    established_ = true;
    return 0;
}

// ---- data -----------------------------------------------------------------------------

// Polls fd and the wake-up: above 0 ready, 0 time-out, -1 failed or woken.
// Over memory there is nothing to wait for.
int TlsSession::Wait(int fd, short events, long long timeout_ms)
{
    // In memory mode there is nothing to poll, so 1 is returned and the caller retries the library
    // at once.
    if (io_->memory && fd == io_->fd)
        return 1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0LL));
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
        // Once Wake has written, the eventfd stays readable until Close drains it, so every wait
        // returns -1 in the meantime.
        const int r = poll(fds, wake_fd_ >= 0 ? 2 : 1, PollLeft(deadline, timeout_ms));
        // A signal retries the poll with the time left recomputed from the same deadline.
        if (r < 0 && errno == EINTR)
            continue;
        // POLLNVAL, meaning the fd is not open, counts as a failure rather than as readiness.
        if (r < 0 || (fds[0].revents & POLLNVAL) || (wake_fd_ >= 0 && (fds[1].revents & POLLIN)))
            return -1;
        return r;
    }
}

int TlsSession::Await(int fd, short events, long long timeout_ms)
{
    // Lets a caller wait on its own fd while still being woken by Close.
    Use use(*this, false);
    if (!use || fd < 0)
        return -1;
    return Wait(fd, events, timeout_ms);
}

int TlsSession::Read(void* buffer, size_t n, long long timeout_ms)
{
    Use use(*this, true);
    if (!use)
        return kNoSession;
    // A zero-length read returns 0 without calling the library.
    if (n == 0)
        return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0LL));
    for (;;) {
        int r;
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_)
                return kNoSession;
            // The lock is held only around the library call; the wait below runs unlocked.
            r = mbedtls_ssl_read(&contexts_->ssl, static_cast<unsigned char*>(buffer), n);
            fd = io_->fd;
        }
        if (r >= 0)
            return r;
        // Both a close_notify and a bare end of stream read as 0 bytes.
        if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF)
            return 0;
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE)
            return r;
        const int ready = Wait(fd, r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, PollLeft(deadline, timeout_ms));
        if (ready == 0)
            return MBEDTLS_ERR_SSL_TIMEOUT;
        // A wake-up or a poll failure is reported as a receive failure.
        if (ready < 0)
            return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

int TlsSession::Write(const void* buffer, size_t n, long long timeout_ms, size_t* written)
{
    size_t ignored;
    // sent holds the bytes already accepted, even when the call fails.
    size_t& sent = written != nullptr ? *written : ignored;
    sent = 0;
    Use use(*this, true);
    if (!use)
        return kNoSession;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0LL));
    // After a failure or a time-out, a record may be half-sent. From then on every Write fails at
    // once until the next handshake, Reset or TakeOver clears the flag.
    auto broken = [&](int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        write_broken_ = true;
        return code;
    };
    while (sent < n) {
        int r;
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_)
                return kNoSession;
            if (write_broken_)
                return MBEDTLS_ERR_NET_SEND_FAILED;
            // After a want-write the same bytes must be offered again: the
            // record is already made and partly on its way.
            r = mbedtls_ssl_write(&contexts_->ssl, bytes + sent, n - sent);
            fd = io_->fd;
        }
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE)
            return broken(r == 0 ? MBEDTLS_ERR_NET_SEND_FAILED : r);
        const int ready = Wait(fd, r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, PollLeft(deadline, timeout_ms));
        if (ready == 0)
            return broken(MBEDTLS_ERR_SSL_TIMEOUT);
        if (ready < 0)
            return broken(MBEDTLS_ERR_NET_SEND_FAILED);
    }
    return static_cast<int>(n);
}

bool TlsSession::Pending()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!established_)
        return false;
    // True when decrypted bytes are buffered or record data awaits processing, so a Read can make
    // progress without polling the socket.
    return mbedtls_ssl_get_bytes_avail(&contexts_->ssl) > 0 || mbedtls_ssl_check_pending(&contexts_->ssl);
}

// ---- ending ------------------------------------------------------------------------------

void TlsSession::Wake()
{
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        // Writing 1 makes the eventfd readable; its counter only needs to be nonzero, so the
        // result is ignored.
        [[maybe_unused]] ssize_t w = write(wake_fd_, &one, sizeof(one));
    }
}

void TlsSession::Close()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // established_ is cleared even when the session is already closed.
    established_ = false;
    if (closed_)
        return;
    closing_ = true;
    Wake();
    // The wake makes every Use blocked in Wait return, so its guard ends and users_ falls to zero.
    idle_.wait(lock, [this] { return users_ == 0; });
    if (wake_fd_ >= 0) {
        std::uint64_t drained;
        // Reading empties the non-blocking eventfd, so the waits of a later session are not woken
        // at once.
        [[maybe_unused]] ssize_t r = read(wake_fd_, &drained, sizeof(drained));
    }
    closing_ = false;
    closed_ = true;
    // Only the session parts are freed; the certificates and key stay for the next handshake.
    contexts_->FreeSession();
    *io_ = Io{-1, false, nullptr, 0, this};
}

int TlsSession::TakeOver(TlsSession* other)
{
    // Returns -1 for null and -2 when the source is not established or still in use.
    if (other == nullptr)
        return -1;
    if (other == this)
        return Established() ? 0 : -2;
    // scoped_lock takes both mutexes without deadlock, whatever the order of a concurrent
    // TakeOver.
    std::scoped_lock lock(mutex_, other->mutex_);
    if (!other->established_ || other->users_ > 0)
        return -2;
    contexts_ = std::move(other->contexts_);
    // The source gets fresh contexts, so it loses its certificates and key as well.
    other->contexts_ = std::make_unique<Contexts>();
    // The Io objects are swapped so that the moved ssl keeps a live transfer context with this
    // object as owner.
    std::swap(io_, other->io_);
    io_->owner = this;
    *other->io_ = Io{-1, false, nullptr, 0, other};
    // The session's transfer context now lives here.
    mbedtls_ssl_set_bio(&contexts_->ssl, io_.get(), SendCallback, ReceiveCallback, nullptr);
    last_error_ = other->last_error_;
    closed_ = false;
    established_ = true;
    write_broken_ = other->write_broken_;
    other->established_ = false;
    other->closed_ = false;
    other->write_broken_ = false;
    return 0;
}

bool TlsSession::Established() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return established_;
}

int TlsSession::fd() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return io_->fd;
}

int TlsSession::VerifyResult()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!established_)
        return kNoSession;
    // The verification flags of the last handshake; 0 means every check passed.
    return static_cast<int>(mbedtls_ssl_get_verify_result(&contexts_->ssl));
}

std::string TlsSession::LastErrorText()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_;
}

void TlsSession::SetCounters(std::int64_t* sent, std::int64_t* received)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sent_counter_ = sent;
    received_counter_ = received;
}

// ---- transfer callbacks --------------------------------------------------------------------

// Never block under the session's lock and never raise SIGPIPE; errno is
// mapped to the TLS library's codes.
int TlsSession::SendCallback(void* context, const unsigned char* data, size_t length)
{
    // Called by mbedtls while mutex_ is held. MSG_DONTWAIT keeps the call non-blocking even on a
    // blocking socket, and an EAGAIN becomes want-write so that the caller waits unlocked.
    auto* io = static_cast<Io*>(context);
    if (io->memory)
        return MemoryCopy(io->buffer, data, length, io->length, io->owner->sent_counter_);
    for (;;) {
        const ssize_t w = send(io->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) {
            AddCount(io->owner->sent_counter_, static_cast<long>(w));
            return static_cast<int>(w);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return MBEDTLS_ERR_SSL_WANT_WRITE;
        // EPIPE and ECONNRESET both report the connection as reset.
        return (errno == EPIPE || errno == ECONNRESET) ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int TlsSession::ReceiveCallback(void* context, unsigned char* data, size_t length)
{
    auto* io = static_cast<Io*>(context);
    if (io->memory)
        return MemoryCopy(data, io->buffer, length, io->length, io->owner->received_counter_);
    for (;;) {
        // A recv result of 0 at the peer's end of stream is passed on, and mbedtls reports it as
        // MBEDTLS_ERR_SSL_CONN_EOF.
        const ssize_t r = recv(io->fd, data, length, MSG_DONTWAIT);
        if (r >= 0) {
            AddCount(io->owner->received_counter_, static_cast<long>(r));
            return static_cast<int>(r);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return MBEDTLS_ERR_SSL_WANT_READ;
        return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

}  // namespace curalis::tls
