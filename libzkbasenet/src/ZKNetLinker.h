// The transports behind ZKNetBaseSocket. ZKNetLinker is their common base:
// it owns a plain socket object and writes failures into the facade's last
// error code and detail through pointers the facade hands it.
//
//   TcpipNet    plain TCP on the base's socket object
//   FakeSSLNet  look-alike TLS on an owned CSSLNet
//   RealSSLNet  real TLS on an owned MbedTLS, TCP on the base's socket object
#pragma once

#include "CSSLNet.h"
#include "CZKNetSocket.h"
#include "MbedTLS.h"

#include <atomic>

class ZKNetLinker {
public:
    ZKNetLinker() = default;
    virtual ~ZKNetLinker() = default;
    ZKNetLinker(const ZKNetLinker&) = delete;
    ZKNetLinker& operator=(const ZKNetLinker&) = delete;

    virtual void SetRealSSLType(int) {}
    virtual int SetRealSSLCertFilePath(const char*, const char*, const char*, const char*) { return -1; }
    virtual int RealSslReHandshake() { return -1; }
    virtual int SetSocket(int fd) = 0;
    virtual int GetSocket() = 0;
    virtual int Connect(const char* address, int port, int sec, int usec) = 0;
    virtual int Listen(int port, const char* address) = 0;
    virtual int ListenIPv6(int port, const char* address) = 0;
    virtual int Accept() = 0;
    virtual int IsReadable(int sec, int usec) = 0;
    virtual int Read(char* buffer, int n) = 0;
    virtual int ReadExact(char* buffer, int n, int sec, int usec) = 0;
    virtual int Write(const char* buffer, int n) = 0;
    virtual int Close() = 0;
    virtual void GetLastErrorString(unsigned char*) {}
    virtual int GetRealSslVerifyResult() { return -1; }
    virtual int GetReslSslCertInfo(void*) { return -1; }

    int InitWindowSocket() { return socket_.Init_winsock(); }
    void CloseWindowSocket() {}
    void SetLastErrorNoPtr(int* code, int* detail);
    void SetLastErrorNo(int code, int detail);

    int PortReuse() { return connectedSocket().PortReuse(); }
    int SetTcpNagleOff() { return connectedSocket().SetTcpNoDealyMode(); }
    int TranslateDnsToIP(const char* name, char* ipv4, int ipv4Length, char* ipv6, int ipv6Length)
    {
        return CZKNetSocket::translateDnsToIP(name, ipv4, ipv4Length, ipv6, ipv6Length);
    }
    int GetLocalIP(char* buffer, int version) { return CZKNetSocket::GetLocalIP(buffer, version); }
    int GetLocalIPv6(char* buffer) { return CZKNetSocket::GetLocalIPv6(buffer); }
    int GetLocalIP(char* ipv4, char* ipv6) { return CZKNetSocket::GetLocalIP(ipv4, ipv6); }

protected:
    // The socket object whose slot holds the connected descriptor: the
    // options are set on it while it is borrowed from there, so a Close on
    // another thread never closes its number under them.
    virtual CZKNetSocket& connectedSocket() { return socket_; }

    CZKNetSocket socket_;

private:
    int* code_ = nullptr;
    int* detail_ = nullptr;
};

class TcpipNet final : public ZKNetLinker {
public:
    ~TcpipNet() override;
    int SetSocket(int fd) override;
    int GetSocket() override;
    int Connect(const char* address, int port, int sec, int usec) override;
    int Listen(int port, const char* address) override;
    int ListenIPv6(int port, const char* address) override;
    int Accept() override;
    int IsReadable(int sec, int usec) override;
    int Read(char* buffer, int n) override;
    int ReadExact(char* buffer, int n, int sec, int usec) override;
    int Write(const char* buffer, int n) override;
    int Close() override;
};

class FakeSSLNet final : public ZKNetLinker {
public:
    ~FakeSSLNet() override;
    int SetSocket(int fd) override;
    int GetSocket() override;
    int Connect(const char* address, int port, int sec, int usec) override;
    int Listen(int port, const char* address) override;
    int ListenIPv6(int port, const char* address) override;
    int Accept() override;
    int IsReadable(int sec, int usec) override;
    int Read(char* buffer, int n) override;
    int ReadExact(char* buffer, int n, int sec, int usec) override;
    int Write(const char* buffer, int n) override;
    int Close() override;

private:
    CZKNetSocket& connectedSocket() override { return ssl_.socket(); }

    CSSLNet ssl_;
};

class RealSSLNet final : public ZKNetLinker {
public:
    static constexpr int kPathSize = 512;
    static constexpr int kPasswordSize = 128;
    static constexpr int kMaxPiece = 4096;

    ~RealSSLNet() override;
    void SetRealSSLType(int type) override { type_ = type; }
    int SetRealSSLCertFilePath(const char* caFile, const char* certFile, const char* keyFile,
                               const char* password) override;
    int RealSslReHandshake() override;
    int SetSocket(int fd) override;
    int GetSocket() override;
    int Connect(const char* address, int port, int sec, int usec) override;
    int Listen(int port, const char* address) override;
    int ListenIPv6(int port, const char* address) override;
    int Accept() override;
    int IsReadable(int sec, int usec) override;
    int Read(char* buffer, int n) override;
    int ReadExact(char* buffer, int n, int sec, int usec) override;
    int Write(const char* buffer, int n) override;
    int Close() override;
    void GetLastErrorString(unsigned char* buffer) override;
    int GetRealSslVerifyResult() override;
    int GetReslSslCertInfo(void* info) override;

private:
    int setUpTls();
    int bindAndShakeHands(int fd, bool keep);

    MbedTLS tls_;
    int type_ = 0;
    std::atomic<int> bound_{-1};
    char caFile_[kPathSize] = {0};
    char certFile_[kPathSize] = {0};
    char keyFile_[kPathSize] = {0};
    char password_[kPasswordSize] = {0};
    // The wrapper fills no certificate facts: handed out all zero.
    _REALSSL_CERT_INFORMATION certInfo_{};
};
