// One libzknet session client for one relay server: loads the library (once
// per process), makes the client object, routes the library's log lines into
// the application's logger, hands over a proxy tunnel, joins, leaves, and
// deletes the object on its own close queue. Received binary messages are
// put back together from their pieces and decoded as records on a data
// queue; subclasses route them (and the library's events) to a delegate.
//
// Received record (the payload of one whole binary message; integers in the
// host's byte order):
//
//   Index  Description   Content
//   0      token         int64
//   8      size          uint32, bytes of payload
//   12     text          up to 130 bytes, zero-terminated inside them
//   250    payload       size bytes
//
// Threads: initialize, setSocket and connect run on the caller's thread;
// the tear-down (disconnectBySelf, closeChannel) on another; callbackRead
// on the library's read threads. The client object is deleted only while no
// call into it is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Executors.h"
#include "Semaphore.h"
#include "gateway/FVZKNetServerConfigure.h"
#include "gateway/ZKNetCLL.h"

class FVZKNetChannelInstance {
public:
    static constexpr std::size_t kRecordTextOffset = 12;
    static constexpr std::size_t kRecordTextSize = 130;
    static constexpr std::size_t kRecordPayloadOffset = 250;
    // Join's connect time-out.
    static constexpr int kConnectTimeoutMs = 5000;
    // How long closeChannel waits for the close task.
    static constexpr std::chrono::seconds kCloseWait{3};

    struct ReceivedRecord {
        std::int64_t token = 0;
        std::uint32_t size = 0;
        std::string text;
        std::vector<std::uint8_t> payload;
    };

    // `library` and `libraryFile`: the binding and the file initialize
    // loads (tests name their own).
    explicit FVZKNetChannelInstance(ZKNetLibrary& library = ZKNetLibrary::shared(),
                                    std::string libraryFile = ZKNetLibrary::kLibraryFileName);
    // Deletes a client object the tear-down did not delete.
    virtual ~FVZKNetChannelInstance();
    FVZKNetChannelInstance(const FVZKNetChannelInstance&) = delete;
    FVZKNetChannelInstance& operator=(const FVZKNetChannelInstance&) = delete;

    // Loads the library, makes the client object and installs the log
    // callback; logs "[ZKNet] library load : <version>" or "[ZKNet] library
    // load Fail". True when an object exists.
    bool initialize();
    bool setConfig(const FVZKNetServerConfigure& configure);
    const FVZKNetServerConfigure& configure() const { return configure_; }

    // Hands a connected descriptor (a proxy tunnel) to the client object,
    // which owns and closes it from then on. False, leaving the descriptor
    // with the caller, for a descriptor below 1 or without an object.
    bool setSocket(int fd);
    // Forgets the handed-over descriptor (the client object closes it).
    void clearSocket();
    int proxySocket() const { return _proxy_socket.load(); }

    // Joins the configured phase space (P2P off, 5000 ms connect time-out);
    // Join's result (0 joined), or -1 without an object.
    int connect();
    // true: Disjoin sending all queued data (its result); false: 0.
    // -1 without an object.
    int disconnectBySelf(bool disjoin);
    // Disjoin sending all queued data, without the DISCONNECT message.
    int disconnectByException();
    // Deletes the object on the close queue and waits for that up to 3 s.
    // True when the close task ran in time (also when there was no object).
    bool closeChannel();

    // -1 without an object; else the library's result.
    int writeText(char type, const char* text);
    int writeBinary(char type, const char* bytes, int size);

    // One delivery of the library's read callback: whole messages and pieces
    // numbered 1, 2, ... and 0 (the last); a whole binary message is decoded.
    void callbackRead(ZKNet::ORDER::TYPE order, const char* data, int size);
    // Copies the bytes and decodes them on the data queue as a received
    // record into receiveDataReady; bytes that are no record are dropped.
    void processCallbackData(const char* data, std::size_t size);
    // Does nothing here; subclasses hand the record on.
    virtual void receiveDataReady(const std::string& text, std::uint32_t recvedDataSize, std::int64_t token,
                                  const std::vector<std::uint8_t>& data);

    // The record inside one whole message; none when the bytes are shorter
    // than the record says or the text has no terminator.
    static std::optional<ReceivedRecord> decodeReceivedRecord(const std::uint8_t* data, std::size_t size);

    // The log callback given to the library: "[<tag>] <message>" verbatim
    // to the application's logger with code "0"; library levels 0 and 1
    // become 0, 2 becomes 1, 3 becomes 2, 4 becomes 3, others 1.
    static void logCallback(const char* tag, const char* file, int line, ZKNETCL_LOG_LEVEL level, const char* message,
                            void* user);
    static std::int64_t loggerLevel(int libraryLevel);

    bool hasClient() const;
    // Waits until the records handed to the data queue so far are delivered.
    void drainReceivedData();

protected:
    // Runs f with the client object (null when there is none) while it
    // cannot be deleted.
    template <typename F>
    auto withClient(F&& f) const
    {
        std::shared_lock lock(clientMutex_);
        return f(_zknet_instance);
    }
    // Deletes the client object now (no further callbacks come) and delivers
    // what the data queue holds. Subclasses call it first in their
    // destructors, so no callback reaches a half-destroyed channel.
    void shutdownChannel();

private:
    // The close task: deletes the object when there is one.
    void closeTask();
    curalis::platform::SerialExecutor& dataQueue();

    ZKNetLibrary& library_;
    std::string libraryFile_;
    FVZKNetServerConfigure configure_;
    std::atomic<int> _proxy_socket{0};
    std::atomic<bool> _is_terminate{false};

    mutable std::shared_mutex clientMutex_;
    ZKNetCL* _zknet_instance = nullptr;

    std::mutex storeMutex_;
    std::vector<char> _store_data;
    int _store_order = -1;

    std::mutex dataQueueMutex_;  // making the data queue on first use
    std::unique_ptr<curalis::platform::SerialExecutor> _zknet_instance_data_queue;
    curalis::platform::Semaphore _zknet_instance_close_sem;
    // Last, so it is destroyed first: a close task still running ends
    // before anything it touches goes away.
    curalis::platform::SerialExecutor _zknet_instance_close_queue{"com.talmoro.fv.qx.zknet.queue"};
};
