#include "MbedTLS.h"

#include "DefaultCertificate.h"
#include "Platform.h"

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <cstring>
#include <poll.h>

using curalis::tls::TlsSession;

namespace {

// The engine's handshake stages as this wrapper numbers them.
int StageResult(TlsSession::Stage stage)
{
    switch (stage) {
    case TlsSession::Stage::kSeed:
        return -1;
    case TlsSession::Stage::kConfig:
        return -2;
    case TlsSession::Stage::kSetup:
        return -3;
    default:
        return -4;
    }
}

}  // namespace

MbedTLS::MbedTLS() = default;

MbedTLS::~MbedTLS() { SslClose(); }

void MbedTLS::Init()
{
    session_.Reset();
    memoryMode_ = false;
}

void MbedTLS::SetDefaultCertMem()
{
    const auto files = zkbasenet::defaultCertificateFiles();
    defaultCert_ = zkbasenet::readWholeFile(files.certificate);
    defaultKey_ = zkbasenet::readWholeFile(files.key);
}

int MbedTLS::SetCertFile(const char* caFile, const char* certFile, const char* keyFile, const char* password)
{
    if (caFile && *caFile && session_.ParseCaFile(caFile) != 0) {
        session_.DropCa();
    }
    int r = session_.ParseOwnCertFile(certFile ? certFile : "");
    if (r != 0) {
        session_.DropOwn();
        return r;
    }
    r = session_.ParseKeyFile(keyFile ? keyFile : "", password);
    if (r != 0) {
        session_.DropOwn();
        session_.DropCa();
        return r;
    }
    return 0;
}

int MbedTLS::SetCertMem(const char* ca, int caLength, const char* cert, int certLength, const char* key,
                        int keyLength, const char* password, int passwordLength)
{
    if (ca && caLength > 0 && session_.ParseCa(reinterpret_cast<const unsigned char*>(ca), std::size_t(caLength)) != 0) {
        session_.DropCa();
    }
    if (!cert || certLength <= 0 || !key || keyLength <= 0) {
        return MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    }
    int r = session_.ParseOwnCert(reinterpret_cast<const unsigned char*>(cert), std::size_t(certLength));
    if (r != 0) {
        session_.DropOwn();
        return r;
    }
    r = session_.ParseKey(reinterpret_cast<const unsigned char*>(key), std::size_t(keyLength),
                          reinterpret_cast<const unsigned char*>(password),
                          password && passwordLength > 0 ? std::size_t(passwordLength) : 0);
    if (r != 0) {
        session_.DropOwn();
        session_.DropCa();
        return r;
    }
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

// The client checks the peer's certificate without refusing it, so the
// verify flags are real; the server asks for no client certificate.
int MbedTLS::setUp(bool server, int fd, bool memoryMode, unsigned char* buffer, int length)
{
    TlsSession::Settings settings;
    settings.server = server;
    settings.authmode = server ? MBEDTLS_SSL_VERIFY_NONE : MBEDTLS_SSL_VERIFY_OPTIONAL;
    if (!server) {
        settings.min_minor_version = MBEDTLS_SSL_MINOR_VERSION_0;
    }
    // A peer silent for a wait's limit ends the handshake, and so does the
    // whole limit one that keeps sending a byte now and then.
    settings.wait_timeout_ms = handshakeWaitMs_;
    settings.total_timeout_ms = handshakeLimitMs_;
    TlsSession::Stage stage;
    memoryMode_ = memoryMode;
    const int r = memoryMode ? session_.HandshakeInMemory(buffer, length, settings, &stage)
                             : session_.Handshake(fd, settings, &stage);
    return r == 0 ? 0 : StageResult(stage);
}

int MbedTLS::IsReadable(int sec, int usec)
{
    return isReadableWithin(zkbasenet::toMilliseconds(sec, usec));
}

int MbedTLS::isReadableWithin(long long ms)
{
    const int fd = session_.fd();
    if (!session_.Established()) {
        // No session: only the descriptor can be asked.
        return fd < 0 ? -1 : zkbasenet::waitFor(fd, POLLIN | POLLPRI, ms);
    }
    if (memoryMode_ || session_.Pending()) {
        return 1;
    }
    return session_.Await(fd, POLLIN | POLLPRI, ms);
}

// The TLS library's read result: a count, 0 when the peer closed, or its
// negative error; -10 without an established session.
int MbedTLS::Read(char* buffer, int n)
{
    if (n <= 0) {
        return session_.Established() ? 0 : -10;
    }
    const int r = session_.Read(buffer, std::size_t(n), -1);
    return r == TlsSession::kNoSession ? -10 : r;
}

// Until n bytes, the whole call within sec/usec: 0; -2 the time ran out
// (also with a record half received: its bytes stay with the session and the
// next read goes on from them), -3 a wait failed, -1 a read ended the stream
// or failed; -10 without a session.
int MbedTLS::ReadExact(char* buffer, int n, int sec, int usec)
{
    if (!session_.Established()) {
        return -10;
    }
    const zkbasenet::Deadline deadline(zkbasenet::toMilliseconds(sec, usec));
    int got = 0;
    while (got < n) {
        // Readable says only that a record has begun; the read that follows
        // waits for the rest of it no longer than the call has left.
        const int ready = isReadableWithin(deadline.left());
        if (ready <= 0) {
            return ready == 0 ? -2 : -3;
        }
        const int r = session_.Read(buffer + got, std::size_t(n - got), deadline.left());
        if (r == MBEDTLS_ERR_SSL_TIMEOUT) {
            return -2;
        }
        if (r == TlsSession::kNoSession) {
            return -10;
        }
        if (r <= 0) {
            return -1;
        }
        got += r;
    }
    return 0;
}

// Writes all n bytes: 0; -1 a write failed; -10 without a session.
int MbedTLS::WriteExact(const char* buffer, int n)
{
    if (n <= 0) {
        return session_.Established() ? 0 : -10;
    }
    const int r = session_.Write(buffer, std::size_t(n), -1);
    if (r == TlsSession::kNoSession) {
        return -10;
    }
    return r == n ? 0 : -1;
}

// Ends the session: wakes threads waiting inside Read, Write or IsReadable,
// waits for them to leave, then frees the TLS context, configuration,
// generator and entropy collector (the certificates stay until Init).
void MbedTLS::SslClose()
{
    session_.Close();
}

int MbedTLS::GetVerifyResult()
{
    const int r = session_.VerifyResult();
    return r == TlsSession::kNoSession ? -10 : r;
}

int MbedTLS::GetCertInfo(_REALSSL_CERT_INFORMATION*)
{
    return session_.Established() ? 0 : -10;
}

void MbedTLS::GetLastErrorString(unsigned char* buffer)
{
    std::memset(buffer, 0, kErrorTextSize);
    const std::string text = session_.LastErrorText();
    std::memcpy(buffer, text.data(), text.size() < kErrorTextSize ? text.size() : kErrorTextSize - 1);
}

void MbedTLS::set_packet_send_size(std::int64_t* counter)
{
    sentCounter_ = counter;
    session_.SetCounters(sentCounter_, receivedCounter_);
}

void MbedTLS::set_packet_recv_size(std::int64_t* counter)
{
    receivedCounter_ = counter;
    session_.SetCounters(sentCounter_, receivedCounter_);
}

int MbedTLS::SetRealSslInfo(MbedTLS* other)
{
    if (!other) {
        return -1;
    }
    const int r = session_.TakeOver(&other->session_);
    if (r == 0 && other != this) {
        memoryMode_ = other->memoryMode_;
        other->memoryMode_ = false;
    }
    return r;
}

void MbedTLS::RealSslLibDebug(void*, int, const char* text)
{
    std::printf("%s\n", text);
}
