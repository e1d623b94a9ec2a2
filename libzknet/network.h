// Network: the transport of one path, a TLS connection to the relay server
// (RelayNetwork) or to the one peer of a direct path (P2PNetwork). Both share
// the message-level read (ReadData) and the way a connection is ended from
// another thread:
//
// Every operation that touches the descriptor enters the transport's gate.
// Disconnect closes the gate to newcomers, shuts the descriptor down and
// wakes every wait (so a thread blocked in a connect, handshake, read or
// write returns at once), waits until no thread is inside any more, and only
// then frees the TLS session and closes the descriptor. A descriptor number
// is therefore never closed, or reused, under a thread still using it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "TlsSession.h"
#include "byte_buf.h"
#include "fixed_packer.h"

enum NETWORK_TYPE : int { P2P = 1, RELAY = 2 };

// "P2P", "RELAY" or "UNKNOWN", for log lines.
const char* TypeToStr(NETWORK_TYPE type);

class Network {
public:
    // The TLS library's codes that the transports and their callers speak in.
    static constexpr int kTimeout = -0x6800;    // a read or wait ran out of time
    static constexpr int kWantRead = -0x6900;
    static constexpr int kWantWrite = -0x6880;
    // The largest message a read accepts, whatever the buffer started with.
    static constexpr int kMaxMessageSize = 1 << 20;

    Network(NETWORK_TYPE type, unsigned long id) : id_(id), type_(type)
    {
        tls_.SetCounters(&bytes_sent_, &bytes_received_);
    }
    virtual ~Network() = default;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    virtual int GetSocket();
    virtual void SetSocket(int fd) = 0;
    virtual int Connect(const char* host, const char* port, int timeout_ms) = 0;
    virtual int Accept(const char*, int) { return 0; }
    // Ends the connection (see above): 0; -1 when none is open.
    virtual int Disconnect();
    // Bytes of this connection that the peer has acknowledged so far (those
    // handed to the socket less those still queued in it): it grows while
    // the peer takes data, also while a write waits for room; -1 without a
    // connection. Progress, for waits bounded by a lack of it. A send while
    // it counts never shows as progress.
    long long BytesTaken();
    // Bytes the socket holds that the peer has not acknowledged; 0 without
    // a connection.
    long long BytesQueued();
    // Bounds the bytes the socket holds unsent (TCP_NOTSENT_LOWAT): a write
    // waits while that many are not sent yet, so what a path has queued in
    // the kernel is its peer's window and about this much.
    void BoundUnsent(int bytes);
    // Ends the connection so that what was written arrives, instead of a
    // close that resets it: the sending side is shut down (the peer reads
    // everything, then the end) and what the peer still sends is read and
    // dropped. Waits for the peer's end while the peer takes bytes; gives up
    // when it took none for idle_limit_ms, end_wait_ms after it had taken
    // everything, or at deadline, whatever it still took. Then Disconnect.
    // A thread's Disconnect meanwhile ends the wait.
    // With reader (a read thread that goes on reading and delivering until
    // the peer's end, when it sets the flag false) nothing is read here: the
    // peer's end is the reader's, and it counts only once the peer has
    // taken everything; bytes read count as progress too, and end_wait_ms
    // runs from the last progress after everything was taken. With
    // leave_to_reader too, a reader still reading when end_wait_ms has run
    // out keeps the connection: true, and the caller sees to it that the
    // reader ends it (the peer may still send what the reader delivers);
    // false once the connection is ended here.
    bool EndAfterSending(int idle_limit_ms, int end_wait_ms, std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>* reader = nullptr, bool leave_to_reader = false);
    // All len bytes: len; otherwise a negative code, or the bytes written so
    // far (fewer than len), which callers take as a failure.
    virtual int Write(const unsigned char* data, unsigned len, int timeout_ms) = 0;
    // Exactly len bytes: len; otherwise the code that ended it (bytes
    // already read stay in buf).
    virtual int Read(unsigned char* buf, unsigned len, int timeout_ms);
    // One whole message into buf after its writer index, parsed into fixed:
    // a positive number; kTimeout when nothing arrived within timeout_ms; 0
    // when the connection ended there, before a message began; -1 for every
    // other failure. Once a message has begun, the rest must come
    // within the read time-out (SetTimeout) or the read fails: a message is
    // never left half read.
    virtual int ReadData(ByteBuf& buf, FixedPacker& fixed, int timeout_ms);
    virtual bool IsOpen();
    // Stores the write and read time-outs; the read time-out bounds the
    // completion of a message that has begun.
    virtual void SetTimeout(int write_timeout_ms, int read_timeout_ms);
    NETWORK_TYPE NetworkType() const { return type_; }
    // "error " for the TLS library's fatal-alert code (-30592), else null.
    virtual const char* GetErrorStr(int code);

protected:
    // Up to len bytes, at least one: the count; kTimeout; 0 or another
    // negative code when the connection failed or ended.
    virtual int ReadSome(unsigned char* buf, unsigned len, int timeout_ms) = 0;

    // Admission of threads to the descriptor (see above).
    class Use {
    public:
        explicit Use(Network& network);
        ~Use();
        explicit operator bool() const { return ok_; }

    private:
        Network& network_;
        bool ok_ = false;
    };
    // Takes the descriptor for a closing: false when none is open or another
    // close is under way. On true the caller shuts down and wakes, then calls
    // FinishClose.
    bool BeginClose(int& fd);
    // BeginClose, then shuts the descriptor down and wakes every wait: true
    // with fd to finish with FinishClose; false (waits woken all the same)
    // when none is open.
    bool ShutDown(int& fd);
    // Waits until no thread is inside, frees the session, closes fd (unless
    // close_fd is false: the caller closes it some other way).
    void FinishClose(int fd, bool close_fd = true);
    // Publishes a descriptor the transport now owns; false (and the
    // descriptor closed) while a close is under way.
    bool Adopt(int fd);
    // Withdraws a descriptor this thread published and is giving up: true
    // when the caller is to close it; false when a close under way owns it.
    bool Release(int fd);
    // Bytes of fd's send queue the peer has not acknowledged yet (SIOCOUTQ),
    // or -1. Virtual for the tests, which send from here to find out what a
    // send between two readings does.
    virtual long long QueuedInSocket(int fd);
    // Bytes the peer sent that wait in fd's receive queue (SIOCINQ), or -1.
    static long long UnreadInSocket(int fd);
    // The time-outs stored by SetTimeout.
    int WriteTimeout();
    int ReadTimeout();

    curalis::tls::TlsSession tls_;
    unsigned long id_;

private:
    NETWORK_TYPE type_;
    std::mutex gate_mutex_;
    std::condition_variable gate_idle_;
    int users_ = 0;
    bool closing_ = false;
    int fd_ = -1;
    int write_timeout_ms_ = 10000;
    int read_timeout_ms_ = 10000;
    // Bytes the TLS session handed to the socket and took from it (it adds
    // atomically).
    alignas(std::atomic_ref<std::int64_t>::required_alignment) std::int64_t bytes_sent_ = 0;
    alignas(std::atomic_ref<std::int64_t>::required_alignment) std::int64_t bytes_received_ = 0;
};
