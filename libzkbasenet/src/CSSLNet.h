// The look-alike TLS transport: TLS 1.0 record framing around a canned
// handshake and clear application data. After the handshake every piece of
// data travels as one record:
//
//   Index    Size  Description
//   0        1     record type 23
//   1        2     version 3, 1
//   3        2     L, big-endian: 4 + P + D
//   5        4     P, pad count, little-endian, 0..27
//   9        P     pad (zero here; receivers discard it)
//   9 + P    D     payload, 1..4096 bytes; P + D is a multiple of 28
//
// A Write goes out in as few sends as the socket takes (each record's head
// and pad, then its payload, gathered; the bytes are those of one record per
// 4096-byte piece). Reads take whole blocks from the socket into a receive
// buffer and hand out one record's payload at a time, so IsReadable counts
// what is buffered: a reader must ask IsReadable, not poll the descriptor.
#pragma once

#include "CZKNetSocket.h"
#include "SSLClient.h"

#include <atomic>
#include <memory>
#include <mutex>

class CSSLNet {
public:
    static constexpr int kMaxPayload = 4096;
    static constexpr int kMaxPad = 27;
    static constexpr int kSendBufferSize = 5 + 4 + kMaxPad + kMaxPayload + 1;
    static constexpr int kHandshakeBodyLimit = 2048;
    // A handshake, either side: each wait for the peer's next bytes at most
    // 20 s, the whole handshake at most 60 s.
    static constexpr int kHandshakeWaitSeconds = 20;
    static constexpr int kHandshakeLimitSeconds = 60;
    static constexpr int kRecordWaitSeconds = 9999;
    static constexpr int kReceiveBufferSize = 64 * 1024;
    // Records gathered into one send.
    static constexpr int kRecordsPerSend = 64;

    CSSLNet();
    virtual ~CSSLNet();
    CSSLNet(const CSSLNet&) = delete;
    CSSLNet& operator=(const CSSLNet&) = delete;

    virtual int GetfdPtr();
    // Adopts fd and runs the client handshake on it unless one already
    // completed on this very descriptor: 0, or the handshake's step code
    // with fd not adopted (left open for the caller, also when the object
    // held it before; -1 also when a Close came as the handshake ended).
    virtual int Setfd(int fd);
    virtual int Setfd(int* fd);
    virtual int IsReadable(int sec, int usec);
    virtual int WriteExact(const char* buffer, int n);
    virtual int Write(const char* buffer, int n);
    virtual int WriteRaw(const char* buffer, int n);
    virtual int Read(char* buffer, int n);
    virtual int ReadExact(char* buffer, int n, int sec, int usec);
    virtual int Accept(int sec, int usec);
    virtual int Listen(int port, const char* address);
    virtual int ListenIPv6(int port, const char* address);
    virtual int Connect(const char* host, int port, const char* ip, int sec, int usec);
    virtual int SetTcpNoDelayMode();
    virtual int Close();
    virtual int CloseAccept();
    virtual int translateDnsToIP(const char* name, char* ipv4, int ipv4Length, char* ipv6, int ipv6Length);

    CZKNetSocket& socket() { return *socket_; }
    // Test only: the limits of a handshake, either side, as a whole (60 s)
    // and for each wait for the peer's bytes (20 s).
    void setHandshakeLimitMs(long long ms) { handshakeLimitMs_ = ms; }
    void setHandshakeWaitMs(long long ms) { handshakeWaitMs_ = ms; }

private:
    zkbasenet::Deadline handshakeDeadline() const { return zkbasenet::Deadline(handshakeLimitMs_, handshakeWaitMs_); }
    int clientHandshake();
    // On the descriptor Accept took, lent to accepting_ meanwhile.
    int serverHandshake();
    int writeRecords(const char* buffer, int n);
    int isReadableWithin(long long timeoutMs);
    int readData(char* buffer, int n, const zkbasenet::Deadline& deadline, bool* timedOut);
    // Makes `want` bytes (at most the buffer's size) available in the
    // receive buffer, each wait until the deadline (without one, the
    // record wait); false when a wait ran out (*timedOut set) or the
    // socket failed.
    bool fill(int want, const zkbasenet::Deadline& deadline, bool* timedOut);
    void dropReceived();

    SSLClient client_;
    // Payload bytes of the current record not yet handed out (the reader's).
    std::atomic<int> pending_{0};
    char* sendBuffer_;
    std::mutex sendMutex_;
    // Descriptor the client handshake completed on; -1 when none.
    std::atomic<int> handshakeFd_{-1};
    CZKNetSocket* socket_;
    // Received bytes not yet handed out: in_[inStart_, inEnd_), and the
    // payload bytes of the current record still to come (`pending_`). Only
    // the reader changes them; `buffered_` mirrors the count for IsReadable,
    // and `discard_` asks the reader to drop them all (after Close or a new
    // descriptor, which may come from another thread while it reads).
    std::unique_ptr<char[]> in_;
    int inStart_ = 0;
    int inEnd_ = 0;
    std::atomic<int> buffered_{0};
    std::atomic<bool> discard_{false};
    long long handshakeLimitMs_ = kHandshakeLimitSeconds * 1000LL;
    long long handshakeWaitMs_ = kHandshakeWaitSeconds * 1000LL;
    // Holds a descriptor Accept took while its server handshake runs, so
    // that CloseAccept (Close) shuts it down and ends the handshake.
    CZKNetSocket accepting_;
};
