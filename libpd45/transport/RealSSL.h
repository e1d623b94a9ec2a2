// Real TLS over mbed TLS: the engine (SSL_Abstract / iSSL_c) and the
// transport CRealSSLNet.
//
// One engine holds one TLS session in a heap object. Hand-over to another
// engine moves that object (the source is left empty), so deleting or
// closing the source never touches the session the other engine uses.
// Every call into the TLS context is serialised by the engine's lock; waits
// for the socket happen outside it, so a blocked reader never holds up a
// writer. The transfer callbacks are the engine's own: non-blocking, with
// MSG_NOSIGNAL. Handshakes end after a time limit.
#pragma once

#include "NETBase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#define PD45_API __attribute__((visibility("default")))

struct _REALSSL_CERT_INFO {
    char text1[128];
    char text2[128];
    int32_t values[12];
};

class SSL_Abstract {
public:
    virtual ~SSL_Abstract() {}
    virtual int Init() = 0;
    virtual int SslClose() = 0;
    virtual int SetCertFile(const char* caFile, const char* certFile, const char* keyFile, const char* password) = 0;
    virtual int SetCertMem(const unsigned char* ca, int caLength, const unsigned char* cert, int certLength,
                           const unsigned char* key, int keyLength, const unsigned char* password,
                           int passwordLength) = 0;
    virtual int SetDefaultCert() = 0;
    virtual int SetSslServerInfo(int fd, int memoryMode, unsigned char* memory, int memoryLength) = 0;
    virtual int SetSslClientInfo(int fd, int memoryMode, unsigned char* memory, int memoryLength) = 0;
    virtual int IsReadable(int seconds, int microseconds) = 0;
    virtual int Read(char* buffer, int capacity) = 0;
    virtual int ReadExact(char* buffer, int length, int seconds, int microseconds) = 0;
    virtual int WriteExact(const char* buffer, int length) = 0;
    virtual void set_packet_send_size(long long* counter) = 0;
    virtual void set_packet_recv_size(long long* counter) = 0;
    virtual int SetRealSslInfo(SSL_Abstract* other) = 0;
    virtual int GetVerifyResult() = 0;
    virtual int GetCertInfo(_REALSSL_CERT_INFO* info) = 0;
    virtual int SetDefaultCertMem() = 0;
};

class iSSL_c : public SSL_Abstract {
public:
    iSSL_c();
    ~iSSL_c() override;
    iSSL_c(const iSSL_c&) = delete;
    iSSL_c& operator=(const iSSL_c&) = delete;

    int Init() override;
    int SslClose() override;
    int SetCertFile(const char* caFile, const char* certFile, const char* keyFile, const char* password) override;
    int SetCertMem(const unsigned char* ca, int caLength, const unsigned char* cert, int certLength,
                   const unsigned char* key, int keyLength, const unsigned char* password,
                   int passwordLength) override;
    int SetDefaultCert() override { return SetDefaultCertMem(); }
    int SetSslServerInfo(int fd, int memoryMode, unsigned char* memory, int memoryLength) override;
    int SetSslClientInfo(int fd, int memoryMode, unsigned char* memory, int memoryLength) override;
    int IsReadable(int seconds, int microseconds) override;
    int Read(char* buffer, int capacity) override;
    int ReadExact(char* buffer, int length, int seconds, int microseconds) override;
    int WriteExact(const char* buffer, int length) override;
    void set_packet_send_size(long long* counter) override { sendCounter_.store(counter); }
    void set_packet_recv_size(long long* counter) override { recvCounter_.store(counter); }
    int SetRealSslInfo(SSL_Abstract* other) override;
    int GetVerifyResult() override;
    int GetCertInfo(_REALSSL_CERT_INFO* info) override;
    int SetDefaultCertMem() override;

    // The client checks the server against this CA file (and host name,
    // when one is given) instead of only reporting the verify flags; an
    // empty file name switches the check off.
    int SetClientTrust(const char* caFile, const char* hostName);
    void setHandshakeTimeoutMs(int ms) { handshakeTimeoutMs_ = ms; }
    // The next handshake ends by `end` at the latest, beside its own
    // ceiling (Clock::time_point::max(): no such end).
    void setHandshakeEnd(Pd45Deadline::Clock::time_point end) { handshakeEnd_ = end; }
    // Descriptor of the session (-1 without one).
    int sessionFd();
    bool handshakeDone() const { return handshakeDone_.load(); }
    // Waits until no reader or writer is inside the engine any more.
    void waitIdle() { pd45WaitIdle(users_); }
    static void RealSslLibDebug(void* context, int level, const char* file, int line, const char* text);

    struct Session;

private:
    int setUp(int fd, int memoryMode, unsigned char* memory, int memoryLength, bool server);
    int isReadableMs(int timeoutMs);
    int readMs(char* buffer, int capacity, int timeoutMs);
    void countSent(long n);
    void countReceived(long n);
    friend struct SessionIo;

    std::mutex lock_;
    std::atomic<int> users_{0};
    std::unique_ptr<Session> session_;
    std::atomic<bool> handshakeDone_{false};
    std::atomic<bool> closed_{false};
    std::atomic<long long*> sendCounter_{nullptr};
    std::atomic<long long*> recvCounter_{nullptr};
    int handshakeTimeoutMs_ = 20000;
    Pd45Deadline::Clock::time_point handshakeEnd_ = Pd45Deadline::Clock::time_point::max();
    std::string trustCaFile_;
    std::string trustHost_;
};

class CRealSSLNet : public CNETBase {
public:
    CRealSSLNet();
    ~CRealSSLNet() override;

    int GetfdPtr() override { return socket_->Getfd(); }
    int Setfd(int fd) override;
    int Setfd(int*) override { return -1; }
    int IsReadable(int seconds, int microseconds) override { return engine_->IsReadable(seconds, microseconds); }
    bool HungUp() override { return socket_->HungUp(); }
    int WriteExact(char* buffer, int length) override { return Write(buffer, length); }
    int Write(char* buffer, int length) override;
    int WriteRaw(char* buffer, int length) override { return Write(buffer, length); }
    int Read(char* buffer, int capacity) override { return engine_->Read(buffer, capacity); }
    int ReadExact(char* buffer, int length, int seconds, int microseconds) override
    {
        return engine_->ReadExact(buffer, length, seconds, microseconds);
    }
    int Accept(int seconds, int microseconds) override { return socket_->Accept(seconds, microseconds); }
    int Listen(int port, char* ip) override { return socket_->Listen(port, ip); }
    int ListenIPv6(int port, char* ip) override { return socket_->ListenIPv6(port, ip); }
    int Connect(const char* host, int port, char* ip, int seconds, int microseconds) override;
    int Connectex(const char* host, int port, char* ip, char* proxyHost, int proxyPort, char* proxyUser,
                  char* proxyPassword, int seconds, int microseconds) override;
    int SetTcpNoDelayMode() override { return socket_->SetTcpNoDealyMode(); }
    void Close() override;
    void Release() override;
    void CloseAccept() override { socket_->CloseAccept(); }
    void set_packet_total_size(_tagPacketTotalSize* sizes) override;
    void* GetRealSslObject() override { return engine_; }
    int SetRealSslInfo(void* otherEngine) override;
    int RealSslReHandshake() override;
    void SetRealSSLServerMode() override;
    int GetRealSslVerifyResult() override;
    int GetCertInfo() override;
    virtual int translateDnsToIP(const char* host, char* ipv4, int ipv4Capacity, char* ipv6, int ipv6Capacity)
    {
        return socket_->translateDnsToIP(host, ipv4, ipv4Capacity, ipv6, ipv6Capacity);
    }

    iSSL_c* engine() { return engine_; }

private:
    iSSL_c* engine_;
    CZKNetSocket* socket_;
    pthread_mutex_t closeLock_;
    std::string hostName_;
};

extern "C" {
// In place: the library's scramble (Scramble.h). Applying it twice restores
// the input.
PD45_API void decBitCrossWise(unsigned char* buffer, int length);
}

// Folder of the default certificate, key and password files: the setting
// PD45_DEFAULT_CERT_DIR, else "pd45" beside the library.
std::string pd45DefaultCertDir();
