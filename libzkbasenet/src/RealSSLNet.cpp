#include "ZKNetBaseSocket.h"
#include "ZKNetLinker.h"

#include <cstring>

namespace {

// Copies text into a field of `size` bytes; false when it does not fit.
bool copyField(char* field, int size, const char* text)
{
    const char* t = text ? text : "";
    const std::size_t length = std::strlen(t);
    if (length >= std::size_t(size)) {
        return false;
    }
    std::memcpy(field, t, length + 1);
    return true;
}

}  // namespace

RealSSLNet::~RealSSLNet() = default;

// Each text must fit its field with its NUL: 0; -1 and nothing changed otherwise.
int RealSSLNet::SetRealSSLCertFilePath(const char* caFile, const char* certFile, const char* keyFile,
                                       const char* password)
{
    char ca[kPathSize], cert[kPathSize], key[kPathSize], pass[kPasswordSize];
    if (!copyField(ca, kPathSize, caFile) || !copyField(cert, kPathSize, certFile) ||
        !copyField(key, kPathSize, keyFile) || !copyField(pass, kPasswordSize, password)) {
        return -1;
    }
    std::memcpy(caFile_, ca, sizeof ca);
    std::memcpy(certFile_, cert, sizeof cert);
    std::memcpy(keyFile_, key, sizeof key);
    std::memcpy(password_, pass, sizeof pass);
    return 0;
}

// Server side: certificate files, else the default certificate (-1 when
// neither loads), then the server handshake (-2). Client side: the client
// handshake (-3). 0 when the session is established.
int RealSSLNet::setUpTls()
{
    tls_.Init();
    const int fd = bound_.load();
    if (type_ == REAL_SSL_TYPE_SERVER) {
        if (tls_.SetCertFile(caFile_, certFile_, keyFile_, password_) != 0 && tls_.SetDefaultCert() != 0) {
            return -1;
        }
        return tls_.SetSslServerInfo(fd, false, nullptr, 0) < 0 ? -2 : 0;
    }
    return tls_.SetSslClientInfo(fd, false, nullptr, 0) < 0 ? -3 : 0;
}

// Binds fd and runs the handshake. The descriptor already bound: 0 at once.
// A different one replaces it: the old session ends and its descriptor is
// closed (the library owns adopted descriptors). The caller's descriptor is
// only lent while the handshake runs: on failure (also when a Close from
// another thread ended the handshake) it is unbound and left open for the
// caller; on success it is the library's. That holds for a descriptor the
// library held already (left by a failed Connect) as well: whoever hands a
// descriptor to SetSocket closes it when SetSocket fails.
int RealSSLNet::SetSocket(int fd)
{
    return bindAndShakeHands(fd, false);
}

// keep: the descriptor is the library's already and stays so whatever the
// handshake gives (Connect's own, the bound one of a re-handshake).
int RealSSLNet::bindAndShakeHands(int fd, bool keep)
{
    const int held = bound_.load();
    if (held >= 0 && held == fd) {
        return 0;
    }
    if (held >= 0) {
        tls_.SslClose();
        bound_ = -1;
    }
    if (!keep) {
        // A descriptor kept from before gives way to the new one; the same
        // one is lent like any other.
        if (socket_.Getfd() != fd) {
            socket_.Close();
        }
        socket_.Lendfd(fd);
    }
    bound_ = fd;
    int r;
    {
        // The handshake uses the number directly: a Close waits for it.
        const auto use = socket_.Borrow();
        r = use ? setUpTls() : (type_ == REAL_SSL_TYPE_SERVER ? -2 : -3);
        if (r == 0 && !keep && !socket_.Adoptfd(fd)) {
            r = type_ == REAL_SSL_TYPE_SERVER ? -2 : -3;  // a Close came as it ended
        }
        if (r < 0) {
            tls_.SslClose();
            if (!keep) {
                socket_.Releasefd();
            }
        }
    }
    if (r < 0) {
        bound_ = -1;
        SetLastErrorNo(ZKNET_ERR_REAL_SSL_SETUP, r);
        return -1;
    }
    return 0;
}

// The descriptor was the library's already: a failed handshake leaves it
// for Close (and the destructor) instead of letting it go to nobody.
int RealSSLNet::RealSslReHandshake()
{
    const int fd = bound_.load();
    if (fd < 0) {
        SetLastErrorNo(ZKNET_ERR_REAL_SSL_SETUP, -11);
        return -11;
    }
    tls_.SslClose();
    bound_ = -1;
    return bindAndShakeHands(fd, true);
}

int RealSSLNet::GetSocket()
{
    return bound_.load();
}

int RealSSLNet::Connect(const char* address, int port, int sec, int usec)
{
    // A reused object ends its previous session first.
    tls_.SslClose();
    socket_.Close();
    bound_ = -1;
    const int r = socket_.Connect(address, port, sec, usec);
    if (r < 0) {
        SetLastErrorNo(ZKNET_ERR_CONNECT, r);
        return -1;
    }
    // This connect opened the descriptor, so no caller holds it: a failed
    // handshake leaves it for Close and the destructor, as on the look-alike
    // transport.
    return bindAndShakeHands(socket_.Getfd(), true) != 0 ? -2 : 0;
}

int RealSSLNet::Listen(int port, const char* address)
{
    return socket_.Listen(port, address);
}

int RealSSLNet::ListenIPv6(int port, const char* address)
{
    return socket_.ListenIPv6(port, address);
}

int RealSSLNet::Accept()
{
    return socket_.Accept(0, 0);
}

// The TLS session sends, receives and waits on the descriptor's number:
// each call borrows the descriptor, so a Close from another thread closes
// the number only after the call has left (its session ends first, which
// wakes the call).
int RealSSLNet::IsReadable(int sec, int usec)
{
    const auto use = socket_.Borrow();
    return use ? tls_.IsReadable(sec, usec) : -1;
}

int RealSSLNet::Read(char* buffer, int n)
{
    const auto use = socket_.Borrow();
    return use ? tls_.Read(buffer, n) : -10;
}

int RealSSLNet::ReadExact(char* buffer, int n, int sec, int usec)
{
    const auto use = socket_.Borrow();
    return use ? tls_.ReadExact(buffer, n, sec, usec) : -10;
}

// In pieces of at most 4096 bytes: 0, or the first failing piece's result.
int RealSSLNet::Write(const char* buffer, int n)
{
    const auto use = socket_.Borrow();
    if (!use) {
        return -10;
    }
    for (int offset = 0; offset < n;) {
        const int piece = n - offset < kMaxPiece ? n - offset : kMaxPiece;
        const int r = tls_.WriteExact(buffer + offset, piece);
        if (r < 0) {
            return r;
        }
        offset += piece;
    }
    return 0;
}

// Ends the session first (waking readers and writers inside it), then shuts
// down and closes the descriptors once every call has left them. A session
// that a SetSocket on another thread completed meanwhile ends too.
int RealSSLNet::Close()
{
    tls_.SslClose();
    socket_.Close();
    socket_.CloseAccept();
    bound_ = -1;
    tls_.SslClose();
    return 0;
}

void RealSSLNet::GetLastErrorString(unsigned char* buffer)
{
    tls_.GetLastErrorString(buffer);
}

int RealSSLNet::GetRealSslVerifyResult()
{
    return tls_.GetVerifyResult();
}

int RealSSLNet::GetReslSslCertInfo(void* info)
{
    const int r = tls_.GetCertInfo(static_cast<_REALSSL_CERT_INFORMATION*>(info));
    if (r < 0) {
        SetLastErrorNo(ZKNET_ERR_CERT_INFO, r);
        return -2;
    }
    std::memcpy(info, &certInfo_, sizeof certInfo_);
    return 0;
}
