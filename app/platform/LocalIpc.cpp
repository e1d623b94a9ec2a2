/*
 * Implements the local links that LocalIpc.h declares: it chooses the private runtime folder,
 * builds socket addresses, runs framed CBOR messaging over AF_UNIX stream sockets and accepts new
 * links in a listener thread. A listener polls an eventfd, its SOCK_SEQPACKET endpoint and, when
 * named, its listening socket. Each accepted or passed-in socket goes through admit, which checks
 * SO_PEERCRED and hands an unstarted IpcConnection to onAccept. Once start() is called, a reader
 * thread decodes each frame and routes it: a reply goes to its pending_ handler, a request goes to
 * onRequest. close() and the reader's own exit race for closed_, and whichever sets it first
 * decides whether onClosed runs and whether pending callers get none.
 */
#include "LocalIpc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

#include "Cbor.h"
#include "PrivateDirectory.h"

namespace curalis::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Upper bound on descriptors per frame. sendEnvelope refuses more than this, and every receive
// buffer is sized for it, so a peer sending more sets MSG_CTRUNC and ends the link.
constexpr std::size_t kMaxFdsPerFrame = 8;

}  // namespace

bool ipcSocketAddress(const fs::path& path, sockaddr_un& addr, socklen_t& length)
{
    const std::string text = path.string();
    // sun_path must keep one byte for the terminating zero, so a path as long as sun_path is
    // refused rather than cut short.
    if (text.empty() || text.size() >= sizeof addr.sun_path) {
        return false;
    }
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.data(), text.size());
    // The length counts the terminating zero: the offset of sun_path, plus the text, plus 1.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return true;
}

void takePassedDescriptors(const msghdr& msg, std::vector<UniqueFd>& into)
{
    // CMSG_NXTHDR takes a non-const msghdr, hence the cast; the walk only reads.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The descriptor count comes from the payload length. For example, cmsg_len ==
            // CMSG_LEN(8) gives 8 / 4 = 2 descriptors.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t k = 0; k < count; ++k) {
                int fd = -1;
                // Copied with memcpy because CMSG_DATA need not be aligned for int.
                std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
                // Each descriptor is now owned by a UniqueFd, so any that the caller discards are
                // closed.
                into.emplace_back(fd);
            }
        }
    }
}

namespace {

void setSendTimeoutOn(int fd, std::chrono::milliseconds timeout)
{
    timeval tv{};
    // Splits milliseconds into a timeval. For example, 1500 ms gives 1 s and 500000 µs, and 3000
    // ms gives 3 s and 0 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A freshly connected stream whose peer passed the uid check, or none.
std::shared_ptr<IpcConnection> establish(UniqueFd fd, const std::optional<PeerCredentials>& peer, IpcError* error)
{
    // Reports through the optional out-parameter and yields an empty pointer.
    auto fail = [error](IpcError e) {
        if (error) {
            *error = e;
        }
        return std::shared_ptr<IpcConnection>();
    };
    // Credentials that cannot be read count as an i/o failure, not a refusal.
    if (!peer) {
        return fail(IpcError::Io);
    }
    if (!peerAllowed(*peer)) {
        return fail(IpcError::PeerRefused);
    }
    if (error) {
        *error = IpcError::None;
    }
    // The link is not started yet; whoever receives it must call start() before any request or
    // reply is read.
    return IpcConnection::adopt(std::move(fd), *peer);
}

// Sends `data` with `fds` attached to its first byte; loops on short writes.
IpcSendResult sendAll(int fd, const std::string& data, const std::vector<int>& fds)
{
    std::size_t done = 0;
    // With no descriptors, fdsSent starts true, so no control message is ever attached.
    bool fdsSent = fds.empty();
    while (done < data.size()) {
        iovec iov{const_cast<char*>(data.data()) + done, data.size() - done};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Sized for kMaxFdsPerFrame; sendEnvelope has already refused larger sets, so the memcpy
        // below fits.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame)];
        if (!fdsSent) {
            const std::size_t bytes = sizeof(int) * fds.size();
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(bytes);
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(bytes);
            std::memcpy(CMSG_DATA(cmsg), fds.data(), bytes);
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The socket is blocking, so EAGAIN here means the SO_SNDTIMEO wait ran out.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return IpcSendResult::Timeout;
            }
            if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN || errno == EBADF) {
                return IpcSendResult::Closed;
            }
            return IpcSendResult::Error;
        }
        // The descriptors travel with the first bytes accepted. Later iterations send plain data,
        // so the peer never receives them twice.
        fdsSent = true;
        done += static_cast<std::size_t>(n);
    }
    return IpcSendResult::Ok;
}

}  // namespace

void UniqueFd::reset(int fd)
{
    // The descriptor held before is closed before the new one is taken.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

UniqueFd UniqueFd::duplicate() const
{
    // F_DUPFD_CLOEXEC returns the lowest free number with close-on-exec set. A failure returns -1,
    // which makes an invalid UniqueFd.
    return UniqueFd(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1);
}

std::optional<PeerCredentials> peerCredentials(int fd)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    // A short reply length is treated like a failed query.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
        return std::nullopt;
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool peerAllowed(const PeerCredentials& peer)
{
    // Root is accepted alongside our own effective uid.
    return peer.uid == ::geteuid() || peer.uid == 0;
}

namespace {

// Why the runtime folder was last refused. The refusal is said on the
// console once per kind and folder (sayRefusalOnce), however often the
// folder is asked for and whatever another user makes its text say.
struct RuntimeRefusal {
    // Guards last, which ipcRuntimeRefusal reads from any thread.
    std::mutex mutex;
    std::string last;
};

RuntimeRefusal& runtimeRefusal()
{
    // Never deleted, so calls made while statics are being destroyed at exit still find it.
    static auto* refusal = new RuntimeRefusal;  // lives until the process ends
    return *refusal;
}

void noteRuntimeRefusal(const std::string& reason, const std::string& kind)
{
    {
        RuntimeRefusal& refusal = runtimeRefusal();
        // The lock is released before sayRefusalOnce, so console output never runs under this
        // mutex.
        std::lock_guard lock(refusal.mutex);
        refusal.last = reason;
    }
    sayRefusalOnce("runtime folder " + kind, "no private runtime folder, so no local connections or notices: " + reason);
}

}  // namespace

std::optional<fs::path> ipcRuntimeDirectory()
{
    // A non-empty override is the only candidate. When it is refused, there is no fallback to
    // XDG_RUNTIME_DIR or the temporary folder.
    if (const char* forced = std::getenv("CURALIS_RUNTIME_DIR"); forced && *forced) {
        const fs::path dir(forced);
        const DirectoryCheck check = makePrivateDirectory(dir);
        if (check == DirectoryCheck::Ok) {
            return dir;
        }
        noteRuntimeRefusal(describeRefusal(dir, check), refusalKind(dir, check));
        return std::nullopt;
    }
    std::string refused;
    std::string refusedKind;
    // Only an absolute XDG_RUNTIME_DIR is considered; a relative or empty value skips straight to
    // the temporary folder.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        const DirectoryCheck base = checkPrivateDirectory(xdg);
        const fs::path dir = fs::path(xdg) / "curalis";
        // The base is only checked, never created. The curalis subfolder is made only inside a
        // base that passed.
        const DirectoryCheck check = base == DirectoryCheck::Ok ? makePrivateDirectory(dir) : base;
        if (check == DirectoryCheck::Ok) {
            return dir;
        }
        // The message names whichever folder actually failed: the base itself, or the subfolder
        // inside it.
        const fs::path refusedDir = base == DirectoryCheck::Ok ? dir : fs::path(xdg);
        // Kept only as a prefix. It reaches the console only if the temporary-folder fallback
        // fails too.
        refused = "XDG_RUNTIME_DIR " + describeRefusal(refusedDir, check) + "; ";
        refusedKind = "XDG_RUNTIME_DIR " + refusalKind(refusedDir, check) + "; ";
    }
    // temp_directory_path() throws when TMPDIR names a folder that is gone;
    // the runtime folder then lives in the system's own temporary folder.
    std::error_code ec;
    // The error_code overload avoids the throw; an empty result is treated like an error.
    fs::path base = fs::temp_directory_path(ec);
    if (ec || base.empty()) {
        base = "/tmp";
    }
    // For example, euid 1000 with base /tmp gives /tmp/curalis-run-1000.
    const fs::path own = base / ("curalis-run-" + std::to_string(::geteuid()));
    const DirectoryCheck check = makePrivateDirectory(own);
    if (check == DirectoryCheck::Ok) {
        return own;
    }
    noteRuntimeRefusal(refused + describeRefusal(own, check), refusedKind + refusalKind(own, check));
    return std::nullopt;
}

std::string ipcRuntimeRefusal()
{
    RuntimeRefusal& refusal = runtimeRefusal();
    std::lock_guard lock(refusal.mutex);
    return refusal.last;
}

std::optional<fs::path> ipcServicePath(const std::string& name)
{
    // Refuses names that would leave the folder or be cut short at a zero byte when passed as a C
    // string.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // The folder is looked up (and possibly created) on every call.
    const auto dir = ipcRuntimeDirectory();
    if (!dir) {
        return std::nullopt;
    }
    fs::path path = *dir / name;
    sockaddr_un addr{};
    socklen_t length = 0;
    // Makes sure the full path still fits a socket address; the built address itself is discarded.
    if (!ipcSocketAddress(path, addr, length)) {
        return std::nullopt;
    }
    return path;
}

const char* describe(IpcError error)
{
    switch (error) {
    case IpcError::None: return "no error";
    case IpcError::NoService: return "no such service";
    case IpcError::PeerRefused: return "peer runs as another user";
    case IpcError::BadName: return "unusable service name";
    case IpcError::NoRuntimeDir: return "no private runtime folder";
    case IpcError::InUse: return "service name already in use";
    case IpcError::Io: return "i/o error";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

// ---------------------------------------------------------------- connection

std::shared_ptr<IpcConnection> IpcConnection::adopt(UniqueFd fd, const PeerCredentials& peer)
{
    // The constructor is private, so make_shared cannot reach it; every instance is owned by a
    // shared_ptr from the start, which shared_from_this in start() requires.
    return std::shared_ptr<IpcConnection>(new IpcConnection(std::move(fd), peer));
}

IpcConnection::IpcConnection(UniqueFd fd, const PeerCredentials& peer) : fd_(std::move(fd)), peer_(peer)
{
    // Every link starts with a 3 s send wait; setSendTimeout changes it later.
    setSendTimeoutOn(fd_.get(), std::chrono::seconds(3));
}

IpcConnection::~IpcConnection()
{
    // close() shuts the socket and joins the reader unless this is the reader thread itself.
    close();
    std::lock_guard lock(joinMutex_);
    if (reader_.joinable()) {
        // The reader holds a shared_ptr to this object, so the destructor can run on the reader
        // thread. Joining a thread from itself is not possible, hence the detach.
        reader_.detach();  // only left joinable when the reader dropped the last reference itself
    }
}

void IpcConnection::joinReader()
{
    {
        std::lock_guard lock(stateMutex_);
        // readerId_ is read under stateMutex_ because start() assigns it under that lock.
        if (readerId_ == std::this_thread::get_id()) {
            return;  // a handler closing its own link: the reader ends after it returns
        }
    }
    // joinMutex_ keeps this join from overlapping start() assigning reader_ or the destructor
    // detaching it.
    std::lock_guard lock(joinMutex_);
    if (reader_.joinable()) {
        reader_.join();
    }
}

void IpcConnection::setSendTimeout(std::chrono::milliseconds timeout)
{
    setSendTimeoutOn(fd_.get(), timeout);
}

void IpcConnection::start(Handlers handlers)
{
    std::lock_guard lock(stateMutex_);
    // A link that is closed never starts, and a second start is ignored, so at most one reader
    // exists.
    if (started_ || closed_) {
        return;
    }
    started_ = true;
    handlers_ = std::move(handlers);
    std::lock_guard joinLock(joinMutex_);
    // The thread gets its own shared_ptr, which keeps the object alive until readerLoop returns
    // even if every other owner lets go.
    reader_ = std::thread(&IpcConnection::readerLoop, this, shared_from_this());
    // Assigned while stateMutex_ is still held. The new thread's first isOpen() waits for this
    // lock, so any code it runs sees its own id.
    readerId_ = reader_.get_id();
}

bool IpcConnection::isOpen() const
{
    std::lock_guard lock(stateMutex_);
    return !closed_;
}

std::string IpcConnection::encodeFrame(const json& envelope)
{
    const std::vector<std::uint8_t> body = json::to_cbor(envelope);
    std::string frame(4 + body.size(), '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    // Big-endian length prefix. For example, a 300-byte body gives the bytes 00 00 01 2C.
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16);
    frame[2] = static_cast<char>(n >> 8);
    frame[3] = static_cast<char>(n);
    std::memcpy(frame.data() + 4, body.data(), body.size());
    return frame;
}

IpcSendResult IpcConnection::sendEnvelope(const json& envelope, const std::vector<int>& fds)
{
    // Over-limit descriptor sets and bodies are refused before anything reaches the socket, so the
    // stream never holds a frame the peer would reject.
    if (fds.size() > kMaxFdsPerFrame) {
        return IpcSendResult::Error;
    }
    const std::string frame = encodeFrame(envelope);
    // The limit applies to the body alone, matching the check readerLoop makes on incoming
    // lengths.
    if (frame.size() - 4 > maxFrame_) {
        return IpcSendResult::Error;
    }
    if (!isOpen()) {
        return IpcSendResult::Closed;
    }
    // One frame at a time per link, so frames from concurrent senders never interleave on the
    // stream.
    std::lock_guard lock(sendMutex_);
    return sendAll(fd_.get(), frame, fds);
}

IpcSendResult IpcConnection::send(const std::string& method, const json& args, const std::vector<int>& fds)
{
    // i = 0 and r = 0 mark a request with no reply wanted. Non-object arguments are replaced by an
    // empty map so the receiver's envelope check passes.
    return sendEnvelope(json{{"m", method}, {"a", args.is_object() ? args : json::object()}, {"i", 0}, {"r", 0}}, fds);
}

IpcSendResult IpcConnection::call(const std::string& method, const json& args, ReplyHandler onReply,
                                  const std::vector<int>& fds)
{
    // Call ids start at 1, so id 0 can mean the link was already closed.
    std::uint64_t id = 0;
    {
        std::lock_guard lock(stateMutex_);
        if (closed_) {
            id = 0;
        } else {
            id = nextCallId_++;
            // Registered before sending, so a reply that arrives at once is found.
            pending_.emplace(id, onReply);
        }
    }
    if (id == 0) {
        // On a closed link, onReply gets none right away on the calling thread.
        if (onReply) {
            onReply(std::nullopt);
        }
        return IpcSendResult::Closed;
    }
    const IpcSendResult result = sendEnvelope(
        json{{"m", method}, {"a", args.is_object() ? args : json::object()}, {"i", id}, {"r", 0}}, fds);
    if (result != IpcSendResult::Ok) {
        // takePending hands out each handler at most once. If the reader or failPending already
        // took it, nothing runs here.
        if (ReplyHandler handler = takePending(id)) {
            handler(std::nullopt);
        }
    }
    return result;
}

std::optional<IpcReply> IpcConnection::callAndWait(const std::string& method, const json& args,
                                                   std::chrono::milliseconds timeout, IpcSendResult* sendResult,
                                                   const std::vector<int>& fds)
{
    bool onReader;
    {
        std::lock_guard lock(stateMutex_);
        onReader = readerId_ == std::this_thread::get_id();
    }
    // A wait on the reader thread would block the only thread that could read the reply.
    if (onReader) {
        if (sendResult) {
            *sendResult = IpcSendResult::Error;
        }
        return std::nullopt;
    }
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::optional<IpcReply> reply;
    };
    // The slot is shared with the handler, so a reply arriving after the wait has timed out still
    // writes to live memory.
    auto slot = std::make_shared<Slot>();
    const IpcSendResult result = call(method, args, [slot](std::optional<IpcReply> reply) {
        std::lock_guard lock(slot->mutex);
        slot->reply = std::move(reply);
        slot->done = true;
        slot->cv.notify_all();
    }, fds);
    if (sendResult) {
        *sendResult = result;
    }
    if (result != IpcSendResult::Ok) {
        return std::nullopt;
    }
    std::unique_lock lock(slot->mutex);
    // After a timeout this returns none. The handler stays in pending_ until a reply arrives or
    // the link closes.
    slot->cv.wait_for(lock, timeout, [&] { return slot->done; });
    return std::move(slot->reply);
}

IpcSendResult IpcConnection::reply(std::uint64_t callId, const json& args, const std::vector<int>& fds)
{
    // Id 0 means the peer asked for no reply, so there is nothing to answer.
    if (callId == 0) {
        return IpcSendResult::Error;
    }
    // r carries the caller's id, and the empty method is never read for a reply.
    return sendEnvelope(json{{"m", ""}, {"a", args.is_object() ? args : json::object()}, {"i", 0}, {"r", callId}},
                        fds);
}

void IpcConnection::invalidate()
{
    // The peer's reader stops at the "invalidate" method, reports Invalidated and does not pass it
    // to onRequest.
    send("invalidate", json::object());
    close();
}

void IpcConnection::close()
{
    bool already;
    {
        std::lock_guard lock(stateMutex_);
        // Only the first caller sees already == false. It alone shuts the socket and fails the
        // pending calls; later callers just wait for the reader.
        already = closed_;
        closed_ = true;
    }
    if (!already) {
        // shutdown wakes the reader; the descriptor itself is closed with the object.
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    // Called even on a repeated close, so a close from any thread other than the reader returns
    // only after the reader is done.
    joinReader();
    if (!already) {
        // Runs after the join (except on the reader thread itself), so no reply handler can run
        // concurrently with these failures.
        failPending();
    }
}

IpcConnection::ReplyHandler IpcConnection::takePending(std::uint64_t id)
{
    std::lock_guard lock(stateMutex_);
    ReplyHandler handler;
    if (auto it = pending_.find(id); it != pending_.end()) {
        handler = std::move(it->second);
        pending_.erase(it);
    }
    return handler;
}

void IpcConnection::failPending()
{
    std::map<std::uint64_t, ReplyHandler> pending;
    {
        std::lock_guard lock(stateMutex_);
        // The handlers are swapped out under the lock and called outside it, so a handler that
        // calls back into this link does not deadlock.
        pending.swap(pending_);
    }
    for (auto& [id, handler] : pending) {
        if (handler) {
            handler(std::nullopt);
        }
    }
}

// Reads exactly `size` bytes, collecting passed descriptors. false on end or
// error; `cleanEnd` tells an orderly end of stream before any byte.
bool IpcConnection::readExact(char* data, std::size_t size, std::vector<UniqueFd>& fds, bool& cleanEnd)
{
    std::size_t done = 0;
    cleanEnd = false;
    while (done < size) {
        iovec iov{data + done, size - done};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        // The full buffer is offered to every recvmsg, since descriptors may arrive with any chunk
        // of the frame.
        msg.msg_controllen = sizeof control;
        // Received descriptors get close-on-exec atomically.
        const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n >= 0) {
            // Descriptors are collected before the result is judged, so even on failure they are
            // owned and closed.
            takePassedDescriptors(msg, fds);
        }
        if (n > 0 && (msg.msg_flags & MSG_CTRUNC)) {
            return false;  // more descriptors than we take: a broken peer
        }
        if (n <= 0) {
            // Only an end of stream before the first byte of this read counts as clean. An end
            // halfway through a header or body is a lost link.
            cleanEnd = n == 0 && done == 0;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void IpcConnection::readerLoop(std::shared_ptr<IpcConnection> self)
{
    // These defaults describe a clean end of stream between frames; each failure below replaces
    // them.
    IpcCloseReason reason = IpcCloseReason::Interrupted;
    std::string detail = "peer closed the link";
    for (;;) {
        // Each frame's descriptors start empty and go with that frame's request or reply.
        std::vector<UniqueFd> fds;
        unsigned char head[4];
        bool cleanEnd = false;
        if (!readExact(reinterpret_cast<char*>(head), sizeof head, fds, cleanEnd)) {
            if (!cleanEnd) {
                detail = "link lost";
            }
            break;
        }
        // Decodes the big-endian prefix. For example, the bytes 00 00 01 2C give 300.
        const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                     (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
        // Checked before the body is allocated, so a bad prefix cannot make the reader reserve
        // more than maxFrame_ bytes.
        if (length == 0 || length > maxFrame_) {
            reason = IpcCloseReason::ProtocolError;
            detail = "frame of " + std::to_string(length) + " bytes outside 1.." + std::to_string(maxFrame_);
            break;
        }
        std::string body(length, '\0');
        if (!readExact(body.data(), body.size(), fds, cleanEnd)) {
            detail = "link lost inside a frame";
            break;
        }
        json envelope = decodeCbor(body.data(), body.size());
        // All four keys must be present with the right types; after this check the get<> calls
        // below cannot fail.
        if (envelope.is_discarded() || !envelope.is_object() || !envelope.contains("m") ||
            !envelope["m"].is_string() || !envelope.contains("a") || !envelope["a"].is_object() ||
            !envelope.contains("i") || !envelope["i"].is_number_unsigned() || !envelope.contains("r") ||
            !envelope["r"].is_number_unsigned()) {
            reason = IpcCloseReason::ProtocolError;
            detail = "frame is not a well-formed message";
            break;
        }
        // A local close() happened while this frame was being read. Returning here dispatches
        // nothing and skips onClosed.
        if (!isOpen()) {
            finished_.store(true);
            return;
        }
        const auto replyTo = envelope["r"].get<std::uint64_t>();
        // A reply to an unknown or already answered id is dropped, together with its descriptors.
        if (replyTo != 0) {
            if (ReplyHandler handler = takePending(replyTo)) {
                handler(IpcReply{std::move(envelope["a"]), std::move(fds)});
            }
            continue;
        }
        IpcRequest request{envelope["m"].get<std::string>(), std::move(envelope["a"]), std::move(fds),
                           envelope["i"].get<std::uint64_t>()};
        // An "invalidate" request ends the link here; onRequest never sees it.
        if (request.method == "invalidate") {
            reason = IpcCloseReason::Invalidated;
            detail = "peer dropped the link";
            break;
        }
        // Called synchronously, so the next frame is not read until the handler returns; this
        // gives the one-at-a-time, arrival-order delivery.
        if (handlers_.onRequest) {
            handlers_.onRequest(request);
        }
    }
    {
        std::lock_guard lock(stateMutex_);
        // close() got here first, and it fails pending calls and reports nothing itself.
        if (closed_) {
            finished_.store(true);
            return;  // our own close: no event
        }
        // Marking closed makes later sends return Closed and turns a later close() into a join
        // without a second failPending.
        closed_ = true;
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
    // Pending callers get none before onClosed runs.
    failPending();
    if (handlers_.onClosed) {
        handlers_.onClosed(reason, detail);
    }
    // Set last, so finished() is true only after every handler call is over.
    finished_.store(true);
    (void)self;
}

// ------------------------------------------------------------------- connect

std::shared_ptr<IpcConnection> ipcConnectPath(const fs::path& path, IpcError* error)
{
    sockaddr_un addr{};
    socklen_t length = 0;
    if (!ipcSocketAddress(path, addr, length)) {
        if (error) {
            *error = IpcError::BadName;
        }
        return nullptr;
    }
    // A blocking socket; the send timeout is applied later by the constructor.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        if (error) {
            *error = IpcError::Io;
        }
        return nullptr;
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), length);
    } while (rc != 0 && errno == EINTR);
    // ENOENT, ENOTDIR and ECONNREFUSED mean no listener at the path; EACCES means the socket or a
    // folder on the way is not ours.
    if (rc != 0) {
        if (error) {
            *error = (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) ? IpcError::NoService
                     : errno == EACCES                                              ? IpcError::PeerRefused
                                                                                    : IpcError::Io;
        }
        return nullptr;
    }
    // For a connected stream, SO_PEERCRED reports the process that called listen().
    const auto peer = peerCredentials(fd.get());
    return establish(std::move(fd), peer, error);
}

std::shared_ptr<IpcConnection> ipcConnectNamed(const std::string& name, IpcError* error)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        if (error) {
            *error = IpcError::BadName;
        }
        return nullptr;
    }
    const auto dir = ipcRuntimeDirectory();
    if (!dir) {
        if (error) {
            *error = IpcError::NoRuntimeDir;
        }
        return nullptr;
    }
    // A joined path too long for a socket address comes back as BadName from ipcConnectPath.
    return ipcConnectPath(*dir / name, error);
}

std::shared_ptr<IpcConnection> ipcConnectEndpoint(int endpoint, IpcError* error)
{
    auto fail = [error](IpcError e) {
        if (error) {
            *error = e;
        }
        return std::shared_ptr<IpcConnection>();
    };
    int type = 0;
    socklen_t typeLength = sizeof type;
    // Only a SOCK_SEQPACKET descriptor is accepted, which is the type of the pair that startThread
    // creates.
    if (endpoint < 0 || ::getsockopt(endpoint, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
        type != SOCK_SEQPACKET) {
        return fail(IpcError::NoService);
    }
    // The endpoint pair was made by the listener's process: check it runs as us.
    const auto listener = peerCredentials(endpoint);
    if (!listener) {
        return fail(IpcError::Io);
    }
    if (!peerAllowed(*listener)) {
        return fail(IpcError::PeerRefused);
    }
    int pair[2];
    // A fresh stream pair: one end stays here, the other is handed to the listener.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return fail(IpcError::Io);
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // The single data byte carries the descriptor. acceptFromEndpoint does not look at its value.
    char tag = 'c';
    iovec iov{&tag, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    const int passed = theirs.get();
    std::memcpy(CMSG_DATA(cmsg), &passed, sizeof passed);
    ssize_t n;
    do {
        // MSG_DONTWAIT keeps a listener that no longer reads from blocking the caller. A full
        // queue (EAGAIN) maps to Io; other errors, such as an endpoint whose other end was closed
        // by stop(), map to NoService.
        n = ::sendmsg(endpoint, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        return fail(errno == EAGAIN ? IpcError::Io : IpcError::NoService);
    }
    // Our copy is closed now that the message holds its own. If the listener drops the message,
    // our end then sees the link end.
    theirs.reset();
    // The listener's credentials are checked again in establish: those of our own pair would only
    // show ourselves.
    return establish(std::move(ours), listener, error);
}

// ------------------------------------------------------------------ listener

std::unique_ptr<IpcListener> IpcListener::listenPath(const fs::path& path, AcceptHandler onAccept,
                                                     RefusedHandler onRefused, IpcError* error)
{
    auto fail = [error](IpcError e) {
        if (error) {
            *error = e;
        }
        return std::unique_ptr<IpcListener>();
    };
    sockaddr_un addr{};
    socklen_t length = 0;
    if (!ipcSocketAddress(path, addr, length)) {
        return fail(IpcError::BadName);
    }
    std::unique_ptr<IpcListener> listener(new IpcListener());
    // Non-blocking, so acceptStream's accept loop ends when the queue is empty instead of blocking
    // the listener thread.
    listener->listenFd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener->listenFd_.valid()) {
        return fail(IpcError::Io);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        // Only a dead socket of ours is replaced; a live service keeps its name.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            return fail(IpcError::InUse);
        }
        // A connect that succeeds means a live service. ECONNREFUSED means a leftover socket
        // nobody listens on. Any other error also leaves the name alone.
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), length) == 0 || errno != ECONNREFUSED) {
            return fail(IpcError::InUse);
        }
        ::unlink(path.c_str());
    }
    if (::bind(listener->listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
        // ENOENT from bind means a folder on the way is missing.
        return fail(errno == EADDRINUSE ? IpcError::InUse : errno == ENOENT ? IpcError::NoRuntimeDir : IpcError::Io);
    }
    if (::listen(listener->listenFd_.get(), 64) != 0) {
        ::unlink(path.c_str());
        return fail(IpcError::Io);
    }
    // The inode recorded here lets stop() tell our socket from one another process later put at
    // the same path.
    if (::lstat(path.c_str(), &st) == 0) {
        listener->boundInode_ = st.st_ino;
    }
    // path_ is set only after a successful bind. Failures before this point leave an existing name
    // alone when the destructor runs stop(), while a failed startThread below leads the destructor
    // to unlink our own socket.
    listener->path_ = path;
    listener->onAccept_ = std::move(onAccept);
    listener->onRefused_ = std::move(onRefused);
    if (!listener->startThread()) {
        return fail(IpcError::Io);
    }
    if (error) {
        *error = IpcError::None;
    }
    return listener;
}

std::unique_ptr<IpcListener> IpcListener::listenNamed(const std::string& name, AcceptHandler onAccept,
                                                      RefusedHandler onRefused, IpcError* error)
{
    // Checked first so a missing folder reports NoRuntimeDir instead of BadName; ipcServicePath
    // looks the folder up again.
    if (!ipcRuntimeDirectory()) {
        if (error) {
            *error = IpcError::NoRuntimeDir;
        }
        return nullptr;
    }
    const auto path = ipcServicePath(name);
    if (!path) {
        if (error) {
            *error = IpcError::BadName;
        }
        return nullptr;
    }
    return listenPath(*path, std::move(onAccept), std::move(onRefused), error);
}

std::unique_ptr<IpcListener> IpcListener::listenAnonymous(AcceptHandler onAccept, RefusedHandler onRefused,
                                                          IpcError* error)
{
    // With no listening socket and an empty path, run polls only two descriptors and stop()
    // unlinks nothing.
    std::unique_ptr<IpcListener> listener(new IpcListener());
    listener->onAccept_ = std::move(onAccept);
    listener->onRefused_ = std::move(onRefused);
    if (!listener->startThread()) {
        if (error) {
            *error = IpcError::Io;
        }
        return nullptr;
    }
    if (error) {
        *error = IpcError::None;
    }
    return listener;
}

bool IpcListener::startThread()
{
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so each connect request arrives as one message with
    // its descriptor.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    endpointFd_ = UniqueFd(pair[0]);
    endpointPeer_ = UniqueFd(pair[1]);
    ::fcntl(endpointFd_.get(), F_SETFL, O_NONBLOCK);
    wakeFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.valid()) {
        return false;
    }
    // Started last, once every descriptor the thread polls exists.
    thread_ = std::thread(&IpcListener::run, this);
    return true;
}

IpcListener::~IpcListener()
{
    stop();
}

UniqueFd IpcListener::endpoint() const
{
    // Each caller gets its own copy. After stop() the source is closed, so the result is invalid.
    return endpointPeer_.duplicate();
}

void IpcListener::stop()
{
    {
        std::lock_guard lock(stopMutex_);
        // Only the first stop() does the work; the destructor's call after an explicit stop()
        // returns here.
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    const std::uint64_t one = 1;
    // Adding 1 makes the eventfd readable, which wakes run() out of its poll.
    if (wakeFd_.valid()) {
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    }
    // Skipped when stop() runs on the listener thread itself, for example from onAccept; that
    // thread returns to run(), which sees the wake event and exits.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
    if (!path_.empty()) {
        // Remove the name only while it is still the socket we bound.
        struct stat st {};
        // A name that now points at a different inode belongs to someone else and is kept.
        if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == boundInode_) {
            ::unlink(path_.c_str());
        }
    }
    listenFd_.reset();
    // Closing both ends kills the endpoint: holders' connects fail from now on.
    endpointFd_.reset();
    // Closing both ends makes later connect attempts fail, as ipcConnectEndpoint's sendmsg finds
    // no reader.
    endpointPeer_.reset();
}

void IpcListener::run()
{
    for (;;) {
        // The named socket is last in the array, so a count of 2 leaves it out for anonymous
        // listeners.
        pollfd fds[3] = {{wakeFd_.get(), POLLIN, 0}, {endpointFd_.get(), POLLIN, 0}, {listenFd_.get(), POLLIN, 0}};
        const nfds_t count = listenFd_.valid() ? 3 : 2;
        const int rc = ::poll(fds, count, -1);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any other poll error ends the listener thread without notice.
            return;
        }
        // Any event on the eventfd stops the loop before anything else in this round is accepted.
        if (fds[0].revents) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            acceptFromEndpoint();
        }
        if (count == 3 && (fds[2].revents & POLLIN)) {
            acceptStream();
        }
    }
}

void IpcListener::acceptStream()
{
    for (;;) {
        const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Every error, not only an empty queue, ends this round; the next poll wakes again if
            // links are still waiting.
            return;  // EAGAIN: drained
        }
        admit(UniqueFd(fd));
    }
}

void IpcListener::acceptFromEndpoint()
{
    for (;;) {
        char tag = 0;
        iovec iov{&tag, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Drains every queued request without blocking; n == 0 or an error ends the round.
        const ssize_t n = ::recvmsg(endpointFd_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        std::vector<UniqueFd> passed;
        takePassedDescriptors(msg, passed);
        // Anything but exactly one complete descriptor is dropped; the UniqueFds close what
        // arrived.
        if (passed.size() != 1 || (msg.msg_flags & MSG_CTRUNC)) {
            continue;  // not a connect request: drop what came
        }
        int type = 0;
        int domain = 0;
        socklen_t length = sizeof type;
        socklen_t domainLength = sizeof domain;
        // The passed descriptor must be an AF_UNIX stream before it can become a link.
        if (::getsockopt(passed[0].get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
            ::getsockopt(passed[0].get(), SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) != 0 || domain != AF_UNIX) {
            continue;
        }
        admit(std::move(passed[0]));
    }
}

void IpcListener::admit(UniqueFd fd)
{
    // For a passed pair end, SO_PEERCRED reports the process that made the pair, which is the one
    // connecting.
    const auto peer = peerCredentials(fd.get());
    if (!peer || !peerAllowed(*peer)) {
        if (onRefused_) {
            // When credentials cannot be read, onRefused gets the defaults (uid and gid -1, pid
            // 0).
            onRefused_(peer.value_or(PeerCredentials{}));
        }
        return;  // closed here: the peer sees the link end at once
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if (onAccept_) {
        // Handed over unstarted, on the listener thread; onAccept must call start() to receive
        // anything.
        onAccept_(IpcConnection::adopt(std::move(fd), *peer));
    }
}

}  // namespace curalis::platform
