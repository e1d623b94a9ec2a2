// One mbed TLS session on a descriptor the caller connected: client or
// server handshake (each wait for the peer and the whole bounded in time), blocking read and write, certificates
// from files or memory, the default server certificate and key, and the
// verify flags and error text the real-TLS transport reports.
//
// The session itself is the shared TLS engine (TlsSession): one thread may
// read while another writes, waits for the socket happen outside the
// session's lock, and SslClose wakes threads blocked in a wait and returns
// once they have left.
#pragma once

#include "ZKNetBaseSocket.h"
#include "TlsSession.h"

#include <cstdint>
#include <memory>
#include <string>

class MbedTLS {
public:
    static constexpr int kErrorTextSize = 256;
    // A handshake, either side: each wait for the peer's next bytes at most
    // 20 s, the whole handshake at most 60 s.
    static constexpr long long kHandshakeWaitMs = 20000;
    static constexpr long long kHandshakeLimitMs = 60000;

    MbedTLS();
    ~MbedTLS();
    MbedTLS(const MbedTLS&) = delete;
    MbedTLS& operator=(const MbedTLS&) = delete;

    // Fresh contexts and certificate chains for a new session.
    void Init();
    // Reads the default certificate and key texts from their files.
    void SetDefaultCertMem();
    int SetCertFile(const char* caFile, const char* certFile, const char* keyFile, const char* password);
    int SetCertMem(const char* ca, int caLength, const char* cert, int certLength, const char* key,
                   int keyLength, const char* password, int passwordLength);
    int SetDefaultCert();

    // Set up and run the handshake on fd: 0; -1 random generator, -2
    // configuration, -3 session set-up, -4 handshake failed or timed out.
    int SetSslClientInfo(int fd, bool memoryMode, unsigned char* buffer, int length);
    int SetSslServerInfo(int fd, bool memoryMode, unsigned char* buffer, int length);

    int IsReadable(int sec, int usec);
    int Read(char* buffer, int n);
    int ReadExact(char* buffer, int n, int sec, int usec);
    int WriteExact(const char* buffer, int n);
    void SslClose();

    int GetVerifyResult();
    int GetCertInfo(_REALSSL_CERT_INFORMATION* info);
    void GetLastErrorString(unsigned char* buffer);
    void set_packet_send_size(std::int64_t* counter);
    void set_packet_recv_size(std::int64_t* counter);
    // Takes over another wrapper's established session (descriptor, contexts,
    // certificates, flags): 0; -1 none given, -2 it has no session.
    int SetRealSslInfo(MbedTLS* other);
    static void RealSslLibDebug(void* context, int level, const char* text);

    bool HasSession() const { return session_.Established(); }
    // Test only: the handshake's limits, as a whole and for each wait.
    void setHandshakeLimits(long long wholeMs, long long waitMs)
    {
        handshakeLimitMs_ = wholeMs;
        handshakeWaitMs_ = waitMs;
    }

private:
    int setUp(bool server, int fd, bool memoryMode, unsigned char* buffer, int length);
    int isReadableWithin(long long ms);

    curalis::tls::TlsSession session_;
    bool memoryMode_ = false;
    std::string defaultCert_;
    std::string defaultKey_;
    std::int64_t* sentCounter_ = nullptr;
    std::int64_t* receivedCounter_ = nullptr;
    long long handshakeLimitMs_ = kHandshakeLimitMs;
    long long handshakeWaitMs_ = kHandshakeWaitMs;
};
