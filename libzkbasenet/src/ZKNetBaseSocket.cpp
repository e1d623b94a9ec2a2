/*
 * The facade's constructor picks a transport and an error base from the mode. It hands the
 * transport pointers to its own code and detail fields, so both the transport and the facade write
 * failures there. GetLastErrorNo adds the base to the code. Most calls forward to the transport
 * and record a negative result. The fields are read and written through relaxed atomic_ref,
 * because reader and writer threads may fail at once.
 */
#include "ZKNetBaseSocket.h"

#include "ZKNetLinker.h"

#include <atomic>
#include <cstddef>
#include <type_traits>

// The layout callers allocate for: keep it fixed.
static_assert(!std::is_polymorphic_v<ZKNetBaseSocket>);
static_assert(std::is_standard_layout_v<ZKNetBaseSocket>);
// AbiConsumer asserts the same size and alignment on the consumer side, so a change here breaks
// consumers that allocate the object themselves.
static_assert(sizeof(ZKNetBaseSocket) == 32 && alignof(ZKNetBaseSocket) == 8);
// Two 128-byte texts plus twelve ints, which is 304 bytes with a 4-byte int.
static_assert(sizeof(_REALSSL_CERT_INFORMATION) == 2 * 128 + 12 * sizeof(int));

namespace {

// Bit positions in the verify flags read by verifyBit: flags 0b1010 give expired 0, revoked 1, CN
// mismatch 0 and not trusted 1.
constexpr int kVerifyExpired = 0;
constexpr int kVerifyRevoked = 1;
constexpr int kVerifyCnMismatch = 2;
constexpr int kVerifyNotTrusted = 3;

int errorBaseOf(int mode)
{
    // Unknown modes get base 0, the same as plain TCP; the tests expect this for mode 7.
    switch (mode) {
    case NET_MODE_REAL_SSL:
        return 6000;
    case NET_MODE_FAKE_SSL:
        return 4000;
    default:
        return 0;
    }
}

ZKNetLinker* transportOf(int mode)
{
    // Any unknown mode falls back to TcpipNet. The facade owns the object and deletes it in its
    // destructor.
    switch (mode) {
    case NET_MODE_REAL_SSL:
        return new RealSSLNet;
    case NET_MODE_FAKE_SSL:
        return new FakeSSLNet;
    default:
        return new TcpipNet;
    }
}

int load(const int& field)
{
    // atomic_ref needs a non-const int, hence the const_cast for this read-only relaxed load.
    return std::atomic_ref<int>(const_cast<int&>(field)).load(std::memory_order_relaxed);
}

}  // namespace

ZKNetBaseSocket::ZKNetBaseSocket(NET_MODE mode)
    : mode_(mode), transport_(transportOf(mode)), errorBase_(errorBaseOf(mode)), lastErrorCode_(0),
      lastErrorDetail_(0)
{
    // The transport keeps pointers into this object, so they stay valid only while the facade
    // stays at this address.
    transport_->SetLastErrorNoPtr(&lastErrorCode_, &lastErrorDetail_);
}

ZKNetBaseSocket::~ZKNetBaseSocket()
{
    // The transport is closed before it is deleted, so the descriptors it holds are shut down
    // first.
    transport_->Close();
    delete transport_;
}

void ZKNetBaseSocket::SetErrorCode(int code, int detail)
{
    // The two stores are separate, so a concurrent reader may see a new code with an old detail.
    std::atomic_ref<int>(lastErrorCode_).store(code, std::memory_order_relaxed);
    std::atomic_ref<int>(lastErrorDetail_).store(detail, std::memory_order_relaxed);
}

int ZKNetBaseSocket::InitWindowSocket()
{
    const int r = transport_->InitWindowSocket();
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_INIT_SOCKET, r);
    }
    return r;
}

void ZKNetBaseSocket::CloseWindowSocket()
{
    transport_->CloseWindowSocket();
}

void ZKNetBaseSocket::SetRealSSLType(REAL_SSL_TYPE type)
{
    transport_->SetRealSSLType(type);
}

int ZKNetBaseSocket::SetRealSSLCertFilePath(const char* caFile, const char* certFile, const char* keyFile,
                                            const char* keyPassword)
{
    return transport_->SetRealSSLCertFilePath(caFile, certFile, keyFile, keyPassword);
}

int ZKNetBaseSocket::RealSslReHandshake()
{
    return transport_->RealSslReHandshake();
}

int ZKNetBaseSocket::SetSocket(int fd)
{
    return transport_->SetSocket(fd);
}

int ZKNetBaseSocket::GetSocket()
{
    return transport_->GetSocket();
}

int ZKNetBaseSocket::Connect(const char* address, int port, int sec, int usec)
{
    // Nothing is recorded here; the transports record connect failures themselves through
    // SetLastErrorNo.
    return transport_->Connect(address, port, sec, usec);
}

int ZKNetBaseSocket::Listen(int port, const char* address)
{
    const int r = transport_->Listen(port, address);
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_LISTEN, r);
    }
    return r;
}

int ZKNetBaseSocket::ListenIPv6(int port, const char* address)
{
    const int r = transport_->ListenIPv6(port, address);
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_LISTEN, r);
    }
    return r;
}

int ZKNetBaseSocket::Accept()
{
    const int r = transport_->Accept();
    // Only -1 is recorded, and with detail 0; other negative results pass through unrecorded.
    if (r == -1) {
        SetErrorCode(ZKNET_ERR_ACCEPT, 0);
    }
    return r;
}

int ZKNetBaseSocket::IsReadable(int sec, int usec)
{
    const int r = transport_->IsReadable(sec, usec);
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_IS_READABLE, r);
    }
    return r;
}

// Reads, ReadExact and Write of 0 bytes return 0 at once on every transport
// without touching the descriptor; a negative length or a missing buffer
// fails with -1 (recorded) before the transport sees it.
int ZKNetBaseSocket::Read(char* buffer, int length)
{
    if (length == 0) {
        return 0;
    }
    const int r = length < 0 || !buffer ? -1 : transport_->Read(buffer, length);
    // A 0 from the transport is recorded as a read failure too, whereas ReadExact and Write record
    // only negative results.
    if (r <= 0) {
        SetErrorCode(ZKNET_ERR_READ, r);
    }
    return r;
}

int ZKNetBaseSocket::ReadExact(char* buffer, int length, int sec, int usec)
{
    if (length == 0) {
        return 0;
    }
    const int r = length < 0 || !buffer ? -1 : transport_->ReadExact(buffer, length, sec, usec);
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_READ, r);
    }
    return r;
}

int ZKNetBaseSocket::Write(const char* buffer, int length)
{
    if (length == 0) {
        return 0;
    }
    const int r = length < 0 || !buffer ? -1 : transport_->Write(buffer, length);
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_WRITE, r);
    }
    return r;
}

int ZKNetBaseSocket::Close()
{
    const int r = transport_->Close();
    // Only the detail is cleared, so GetLastErrorNo still reports the last failure after a Close.
    std::atomic_ref<int>(lastErrorDetail_).store(0, std::memory_order_relaxed);
    return r;
}

int ZKNetBaseSocket::PortReuse()
{
    return transport_->PortReuse();
}

int ZKNetBaseSocket::SetTcpNagleOff()
{
    return transport_->SetTcpNagleOff();
}

int ZKNetBaseSocket::TranslateDnsToIP(const char* name, char* ipv4, int ipv4Length, char* ipv6, int ipv6Length)
{
    const int r = transport_->TranslateDnsToIP(name, ipv4, ipv4Length, ipv6, ipv6Length);
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_TRANSLATE_DNS, r);
    }
    return r;
}

int ZKNetBaseSocket::GetLocalIP(char* buffer, int version)
{
    const int r = transport_->GetLocalIP(buffer, version);
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_LOCAL_IP, r);
    }
    return r;
}

int ZKNetBaseSocket::GetLocalIPv6(char* buffer)
{
    const int r = transport_->GetLocalIPv6(buffer);
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_LOCAL_IP, r);
    }
    return r;
}

int ZKNetBaseSocket::GetLocalIP(char* ipv4, char* ipv6)
{
    const int r = transport_->GetLocalIP(ipv4, ipv6);
    if (r < 0) {
        SetErrorCode(ZKNET_ERR_LOCAL_IP, r);
    }
    return r;
}

namespace {

// Bit `bit` of the TLS verify flags as 1 or 0; -1 without a verify result.
int verifyBit(ZKNetLinker* transport, int bit)
{
    const int flags = transport->GetRealSslVerifyResult();
    // A negative flag word, such as the base transport's -1, becomes -1 rather than a bit.
    return flags < 0 ? -1 : (flags >> bit) & 1;
}

}  // namespace

int ZKNetBaseSocket::GetRealSslBadCertExpired()
{
    return verifyBit(transport_, kVerifyExpired);
}

int ZKNetBaseSocket::GetRealSslBadCertRevoked()
{
    return verifyBit(transport_, kVerifyRevoked);
}

int ZKNetBaseSocket::GetRealsslBadCertCnMismatch()
{
    return verifyBit(transport_, kVerifyCnMismatch);
}

int ZKNetBaseSocket::GetRealSslBadCertNotTrusted()
{
    return verifyBit(transport_, kVerifyNotTrusted);
}

int ZKNetBaseSocket::GetReslSslCertInfo(_REALSSL_CERT_INFORMATION* info)
{
    // A null pointer fails before the transport is reached, and every transport failure is folded
    // to -1.
    if (!info) {
        return -1;
    }
    return transport_->GetReslSslCertInfo(info) < 0 ? -1 : 0;
}

int ZKNetBaseSocket::GetLastErrorNo()
{
    // With code 0 a real-SSL facade reports 6000, so "no error" reads as the mode's base, not 0.
    return errorBase_ + load(lastErrorCode_);
}

void ZKNetBaseSocket::GetLastErrorString(unsigned char* buffer)
{
    // Only real SSL mode fills the buffer; in any other mode it is left untouched.
    if (mode_ == NET_MODE_REAL_SSL && buffer) {
        transport_->GetLastErrorString(buffer);
    }
}

// Each byte becomes its complement XORed with the mask, so applying it twice
// restores the input. A missing buffer changes nothing: -1.
int decBitCrossWise(char* buffer, int n)
{
    // A null buffer with n of zero or less returns n. A negative n skips the loop and comes back
    // unchanged.
    if (!buffer && n > 0) {
        return -1;
    }
    constexpr unsigned char kMask = 0x5C;
    for (int i = 0; i < n; ++i) {
        // A byte stays the same only if the mask were 0xFF, because b equals ~b ^ m exactly when m
        // is 0xFF. Since the mask is not 0xFF, every byte changes.
        buffer[i] = char(~(unsigned char)buffer[i] ^ kMask);
    }
    return n;
}
