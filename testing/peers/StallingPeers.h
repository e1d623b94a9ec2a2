// Peers that keep a reader waiting in the middle of what it reads: bytes
// that drip one at a time, and a TLS server (OpenSSL) that hands out the
// bytes of its records so that a test can cut them off halfway or drip them.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace curalis::testing {

// Sends bytes on a connected descriptor one at a time, `interval` before
// each, on a thread of its own; stops and joins when destroyed. The
// descriptor stays the caller's.
class Dripper {
public:
    Dripper(int fd, std::string bytes, std::chrono::milliseconds interval);
    ~Dripper();
    Dripper(const Dripper&) = delete;
    Dripper& operator=(const Dripper&) = delete;
    // Every byte went out.
    bool finished() const { return finished_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Runs call() on a thread of its own and gives its result when it returns
// within `limit` (set far above any time-out under test: what is checked is
// that the call returns, not how soon). Otherwise release() must end what
// holds the call (shut a peer down); the call is awaited and nothing is
// returned.
template <typename Call, typename Release>
std::optional<int> resultWithin(std::chrono::milliseconds limit, Call call, Release release)
{
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(limit) == std::future_status::ready)
        return result.get();
    release();
    result.wait();
    return std::nullopt;
}

// Sends all bytes on a descriptor (blocking); false when the peer went away.
bool sendAllBytes(int fd, const std::string& bytes);

// A TLS server on 127.0.0.1 with a self-signed certificate made at start:
// it accepts one client and shakes hands on a thread of its own (so the
// client's own handshake can run meanwhile). Afterwards a test seals
// application data into records and puts their bytes on the wire itself,
// whole, cut off or dripped.
class TlsRecordPeer {
public:
    TlsRecordPeer();
    ~TlsRecordPeer();
    TlsRecordPeer(const TlsRecordPeer&) = delete;
    TlsRecordPeer& operator=(const TlsRecordPeer&) = delete;

    int port() const { return port_; }
    // Waits until the client's handshake is done; false when it failed or
    // did not come within the time.
    bool waitForHandshake(std::chrono::milliseconds within);
    // The bytes of one record carrying text, as they go on the wire; empty
    // before the handshake.
    std::string seal(const std::string& text);
    // The connected descriptor (-1 before a client came).
    int fd() const { return fd_.load(); }

private:
    void serve();

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<int> fd_{-1};
    std::atomic<int> state_{0};  // 0 waiting, 1 handshake done, -1 failed
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace curalis::testing
