// The application's socket client over one ZKNetBaseSocket: an IPv4 connect
// of its own (15 s), or adoption of a descriptor someone else connected, a
// receive thread that reads framed packets and hands their bodies to the
// delegate, and sending with the body scrambled.
//
// Wire framing of one packet:
//
//   Index   Description   Content
//   0       L             uint32 little-endian, in clear
//   4       body          L + 4 bytes, each XORed with BitCrossModule::kMask
//
// The body is the packet as ZKMessageData wrote it (command code first).
//
// Threads: the receive thread reads while any thread may send; sends and
// closing are serialised by the client's I/O lock. The receive thread is
// always joined before the socket object it reads goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ZKNetBaseSocket;

// An error of the socket client: domain "SOCK ERR", the failing result as code.
struct SocketErrorRecord {
    std::string domain;
    int code = 0;
};

class ZKBaseSocketClientDelegate {
public:
    virtual ~ZKBaseSocketClientDelegate() = default;
    // The unscrambled body of one received packet (receive thread).
    virtual void recvRawData(const std::vector<std::uint8_t>& packet) = 0;
    // The connection failed; the receive thread has been told to stop.
    virtual void socketError(const SocketErrorRecord& error) = 0;
};

class ZKBaseSocketClient {
public:
    static constexpr const char* kErrorDomain = "SOCK ERR";
    // Packets announcing a longer body are refused (the connection is dropped).
    static constexpr std::uint32_t kMaxBodyLength = 1u << 20;
    // socketError code for a packet whose announced length is over the bound.
    static constexpr int kOversizedPacket = -100;

    explicit ZKBaseSocketClient(int sslType);
    ~ZKBaseSocketClient();
    ZKBaseSocketClient(const ZKBaseSocketClient&) = delete;
    ZKBaseSocketClient& operator=(const ZKBaseSocketClient&) = delete;

    // Not owned; must outlive the client (or be cleared before it goes).
    void setDelegate(ZKBaseSocketClientDelegate* delegate) { delegate_.store(delegate); }

    // Connects to host:port and hands the descriptor to the socket object.
    bool connectWithHost(const std::string& host, int port);
    // Hands a connected descriptor to the socket object, which closes it from
    // then on; when the socket object refuses it, it is closed here. True
    // when adopted.
    bool connectServerWithAlreadySocket(int fd);
    // Stops the receive thread, closes and frees the socket object. True.
    bool closeSocket();

    // An IPv4 TCP connection to host:port within the connect time: the
    // descriptor, or -1 (no socket, no address), -4 (time-out), -5 (refused
    // or any other connect failure).
    static int getInitSocket(const std::string& host, int port);
    // Set / clear O_NONBLOCK: the descriptor, -1 reading flags failed, -2 setting them.
    static int setSocketNonBlockingMode(int fd);
    static int setSocketBlockingMode(int fd);

    // Ends the connection so that a read in progress on any thread returns.
    void interruptReads();
    void receiveThreadStart();
    void receiveThreadStop();
    // One packet's unscrambled body, or nothing (no data within 10 s, or an
    // error, which has gone to the delegate).
    std::optional<std::vector<std::uint8_t>> receiveMessage();
    // Sends a whole packet (length and body); the body leaves scrambled.
    bool sendMessage(const std::vector<std::uint8_t>& packet);
    void socketErrorInterrupted(int code);

    int socket() const { return socket_.load(); }

    // How long getInitSocket waits for a connect.
    static constexpr int kConnectSeconds = 15;

private:
    void listenMessage();
    // Wakes the receive thread (the socket is shut down) and joins it, unless
    // called on that thread.
    void stopAndJoinReceiver();

    std::mutex io_;  // serialises sends and closing
    std::unique_ptr<ZKNetBaseSocket> baseSocket_;
    std::atomic<int> socket_{0};
    std::atomic<ZKBaseSocketClientDelegate*> delegate_{nullptr};

    std::mutex threadMutex_;
    std::thread receiveThread_;
    std::atomic<bool> stopReceiving_{false};
};
