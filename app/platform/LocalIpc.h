// Local inter-process links: AF_UNIX stream sockets named after a service in
// the per-user runtime folder, or reached through a listener endpoint handed
// over as a descriptor.
//
// Wire: every message is one frame
//   Offset  Size  Content
//   0       4     body length N, big-endian, 1..maxFrame
//   4       N     CBOR map {"m": method text, "a": argument map,
//                           "i": call id (0 = no reply wanted), "r": reply-to id (0 = a request)}
// Descriptors travel as SCM_RIGHTS with the first byte of their frame.
//
// Both ends check the other's SO_PEERCRED when the link is made: the peer must
// run as our effective uid, or as root. A listener endpoint is one end of a
// SOCK_SEQPACKET pair owned by the listener; connecting through it sends the
// listener one end of a fresh stream pair.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>

namespace curalis::platform {

// An owned descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // A duplicate (close-on-exec); invalid when this one is.
    UniqueFd duplicate() const;

private:
    int fd_ = -1;
};

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};
// SO_PEERCRED of a connected (or socketpair) socket.
std::optional<PeerCredentials> peerCredentials(int fd);
// A peer we talk to: our own effective uid, or root.
bool peerAllowed(const PeerCredentials& peer);

// The per-user folder that holds service sockets and notification sockets:
// $CURALIS_RUNTIME_DIR when set (tests; must be private), else
// $XDG_RUNTIME_DIR/curalis when $XDG_RUNTIME_DIR is ours and private, else
// <tmp>/curalis-run-<uid>, made 0700 and checked. None when nothing is safe:
// the folders refused and why (path, owner, mode, link) are then said on
// the console, once for each reason in the process's life.
std::optional<std::filesystem::path> ipcRuntimeDirectory();
// The reason the runtime folder was last refused; empty when it never was.
std::string ipcRuntimeRefusal();
// Where the service `name` listens; none for a name that is not a plain file
// name or too long for a socket address.
std::optional<std::filesystem::path> ipcServicePath(const std::string& name);

// Fills a socket address for `path`; false when the path is empty or too long.
bool ipcSocketAddress(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& length);
// Moves every SCM_RIGHTS descriptor of a received message into `into`.
void takePassedDescriptors(const msghdr& msg, std::vector<UniqueFd>& into);

enum class IpcError {
    None,
    NoService,      // nothing listens under the name / the endpoint is dead
    PeerRefused,    // the peer runs as another user
    BadName,        // not usable as a socket name
    NoRuntimeDir,   // no private runtime folder
    InUse,          // a live service already holds the name
    Io,
};
const char* describe(IpcError error);

// Why a link ended.
enum class IpcCloseReason {
    Interrupted,   // the peer went away (end of stream, reset)
    Invalidated,   // the peer told us it dropped the link
    ProtocolError, // a frame we could not decode (too large, bad CBOR, bad envelope)
};

enum class IpcSendResult { Ok, Closed, Timeout, Error };

struct IpcRequest {
    std::string method;
    nlohmann::json args;           // always an object
    std::vector<UniqueFd> fds;
    std::uint64_t callId = 0;      // non-zero: the sender waits for reply(callId, ...)
};

struct IpcReply {
    nlohmann::json args;
    std::vector<UniqueFd> fds;
};

// One established link. The reader thread runs the handlers, one message at a
// time in arrival order. close() (from any thread, a handler included) ends
// the link without calling onClosed; once it returns from another thread no
// handler runs any more, even when the link had already ended by itself. Do not call close() while holding a lock that a
// handler takes.
class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
public:
    static constexpr std::size_t kDefaultMaxFrame = 4 * 1024 * 1024;
    using ReplyHandler = std::function<void(std::optional<IpcReply>)>;  // none: the link ended first
    struct Handlers {
        std::function<void(IpcRequest&)> onRequest;
        std::function<void(IpcCloseReason, const std::string& detail)> onClosed;
    };

    // Takes a connected stream socket whose peer was already checked.
    static std::shared_ptr<IpcConnection> adopt(UniqueFd fd, const PeerCredentials& peer);
    ~IpcConnection();
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;

    // Starts the reader thread. Call once.
    void start(Handlers handlers);
    // A request without reply.
    IpcSendResult send(const std::string& method, const nlohmann::json& args, const std::vector<int>& fds = {});
    // A request whose reply goes to `onReply` (on the reader thread); when the
    // send fails or the link ends first, onReply gets none.
    IpcSendResult call(const std::string& method, const nlohmann::json& args, ReplyHandler onReply,
                       const std::vector<int>& fds = {});
    // Sends and waits up to `timeout` for the reply. Refused (none) on the
    // reader thread of this link, where the reply could never be read.
    std::optional<IpcReply> callAndWait(const std::string& method, const nlohmann::json& args,
                                        std::chrono::milliseconds timeout, IpcSendResult* sendResult = nullptr,
                                        const std::vector<int>& fds = {});
    IpcSendResult reply(std::uint64_t callId, const nlohmann::json& args, const std::vector<int>& fds = {});
    // Tells the peer the link is dropped on purpose (it sees Invalidated), then closes.
    void invalidate();
    void close();

    bool isOpen() const;
    // The reader thread has returned: no handler of this link runs any more.
    bool finished() const { return finished_.load(); }
    const PeerCredentials& peer() const { return peer_; }
    void setMaxFrame(std::size_t bytes) { maxFrame_ = bytes; }
    // How long a send may wait for a full socket buffer (default 3 s).
    void setSendTimeout(std::chrono::milliseconds timeout);

    // Frame codec, shared with the tests' hostile peers.
    static std::string encodeFrame(const nlohmann::json& envelope);

private:
    IpcConnection(UniqueFd fd, const PeerCredentials& peer);
    IpcSendResult sendEnvelope(const nlohmann::json& envelope, const std::vector<int>& fds);
    void readerLoop(std::shared_ptr<IpcConnection> self);
    bool readExact(char* data, std::size_t size, std::vector<UniqueFd>& fds, bool& cleanEnd);
    void failPending();
    ReplyHandler takePending(std::uint64_t id);

    UniqueFd fd_;
    PeerCredentials peer_;
    std::atomic<std::size_t> maxFrame_{kDefaultMaxFrame};
    Handlers handlers_;
    void joinReader();

    std::thread reader_;
    std::mutex joinMutex_;
    std::thread::id readerId_;  // under stateMutex_
    std::atomic<bool> finished_{false};
    std::mutex sendMutex_;
    mutable std::mutex stateMutex_;
    bool closed_ = false;
    bool started_ = false;
    std::uint64_t nextCallId_ = 1;
    std::map<std::uint64_t, ReplyHandler> pending_;
};

// Connects to the service `name` in the runtime folder.
std::shared_ptr<IpcConnection> ipcConnectNamed(const std::string& name, IpcError* error = nullptr);
// Connects to a socket path (tests and explicit folders).
std::shared_ptr<IpcConnection> ipcConnectPath(const std::filesystem::path& path, IpcError* error = nullptr);
// Connects through a listener endpoint descriptor (the descriptor stays the caller's).
std::shared_ptr<IpcConnection> ipcConnectEndpoint(int endpoint, IpcError* error = nullptr);

// A listening service: accepts links under a name (or only through its
// endpoints), checks each peer and hands the new, not yet started link to
// `onAccept` on the listener thread. Refused peers go to `onRefused`.
class IpcListener {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<IpcConnection>)>;
    using RefusedHandler = std::function<void(const PeerCredentials&)>;

    // Under the name in the runtime folder; none with `error` set on failure.
    static std::unique_ptr<IpcListener> listenNamed(const std::string& name, AcceptHandler onAccept,
                                                    RefusedHandler onRefused, IpcError* error = nullptr);
    static std::unique_ptr<IpcListener> listenPath(const std::filesystem::path& path, AcceptHandler onAccept,
                                                   RefusedHandler onRefused, IpcError* error = nullptr);
    // Reachable only through its endpoints.
    static std::unique_ptr<IpcListener> listenAnonymous(AcceptHandler onAccept, RefusedHandler onRefused,
                                                        IpcError* error = nullptr);
    ~IpcListener();  // stops
    IpcListener(const IpcListener&) = delete;
    IpcListener& operator=(const IpcListener&) = delete;

    // A new descriptor through which another process can connect; pass it on
    // with SCM_RIGHTS.
    UniqueFd endpoint() const;
    // Stops accepting and removes the socket name; links already accepted stay.
    void stop();
    const std::filesystem::path& path() const { return path_; }

private:
    IpcListener() = default;
    bool startThread();
    void run();
    void acceptStream();
    void acceptFromEndpoint();
    void admit(UniqueFd fd);

    UniqueFd listenFd_;     // named socket (may be invalid for anonymous)
    UniqueFd endpointFd_;   // our end of the endpoint pair
    UniqueFd endpointPeer_; // the end we hand out (duplicated)
    UniqueFd wakeFd_;       // eventfd to stop the thread
    std::filesystem::path path_;
    ino_t boundInode_ = 0;
    AcceptHandler onAccept_;
    RefusedHandler onRefused_;
    std::thread thread_;
    std::mutex stopMutex_;
    bool stopped_ = false;
};

}  // namespace curalis::platform
