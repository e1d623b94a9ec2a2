/*
 * Implements the socket wrapper's connection, data, listener, resolution and port-probe methods
 * over POSIX sockets, and reports most failures both as a negative result and as a number in the
 * last-error store. Every method that uses the connected or listening descriptor first counts
 * itself in users_ or listenUsers_ and then loads the descriptor; Close, Release and CloseAccept
 * swap the descriptor to -1, shut it down to wake blocked threads, wait for the count to drain and
 * only then close it. Connect and Close also share connectLock_, closes_ and connectingFd_, so
 * that a Close can end a connect that is still waiting. Local addresses come from the
 * default-route interface in the route file, then the address file (IPv6) or getifaddrs (IPv4).
 */
#include "ZKNetSocket.h"

#include "ErrorCodes.h"
#include "Win32Compat.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// GetLocalIP reads the default-route interface from this file and, for IPv6, that interface's
// addresses from inet6File.
const char* CZKNetSocket::routeFile = "/proc/net/route";
const char* CZKNetSocket::inet6File = "/proc/net/if_inet6";

namespace {

// Stores the number in the process-wide last-error store; the caller still returns its own
// negative code.
void setError(int value) { RErrorCode::GetInstance()->SetRErrorCode(value); }

bool anyAddress4(const char* ip) { return !ip || !*ip || std::strcmp(ip, "0.0.0.0") == 0; }

// A TCP port a caller may name: 1..65535. Anything else is refused; the
// 16-bit field would otherwise wrap it to another port (65536 + p to p,
// -1 to 65535).
bool usablePort(int port) { return port >= 1 && port <= 65535; }
// Null, empty and "::" leave the wildcard in6addr_any in place.
bool anyAddress6(const char* ip) { return !ip || !*ip || std::strcmp(ip, "::") == 0; }

void copyText(char* out, int capacity, const char* text)
{
    if (!out || capacity < 1)
        return;
    const size_t n = std::strlen(text);
    const size_t room = static_cast<size_t>(capacity);
    std::memcpy(out, text, n < room ? n + 1 : room);
    out[room - 1 < n ? room - 1 : n] = '\0';
}

// The port is cast straight to 16 bits, so callers check it with usablePort first; text inet_addr
// cannot parse gives INADDR_NONE.
sockaddr_in ipv4Address(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = anyAddress4(ip) ? htonl(INADDR_ANY) : inet_addr(ip);
    return a;
}

// A port counts as free when a fresh socket can bind to it; the socket is closed at once, so the
// answer can be stale by the time the caller binds. socketFailed tells "no socket" apart from
// "bind refused" so the callers can report different codes.
bool bindProbe4(const char* ip, int port, bool& socketFailed)
{
    socketFailed = false;
    if (!usablePort(port))
        return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        socketFailed = true;
        return false;
    }
    const sockaddr_in a = ipv4Address(ip, port);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The interface of the default route ("00000000" destination).
std::string defaultRouteInterface()
{
    // Empty string when the file cannot be opened or no line has the all-zero destination; the
    // header line never matches because its second field is text.
    FILE* f = std::fopen(CZKNetSocket::routeFile, "r");
    if (!f)
        return {};
    char line[512];
    std::string found;
    while (std::fgets(line, sizeof line, f)) {
        char name[64], destination[64];
        // %63s keeps each field inside its 64-byte buffer.
        if (std::sscanf(line, "%63s %63s", name, destination) == 2 && std::strcmp(destination, "00000000") == 0) {
            found = name;
            break;
        }
    }
    std::fclose(f);
    return found;
}

} // namespace

// Example: 2 s and 1 us give 2000 + (1 + 999) / 1000 = 2001 ms; 1500 us alone give 2 ms.
int pd45TimeoutMs(int seconds, int microseconds)
{
    if (seconds < 0)
        seconds = 0;
    if (microseconds < 0)
        microseconds = 0;
    // Summed wide: microseconds near INT_MAX overflowed an int on their way
    // up to the next millisecond.
    const long long ms = static_cast<long long>(seconds) * 1000 + (static_cast<long long>(microseconds) + 999) / 1000;
    // Capped because poll takes an int time-out.
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

int pd45PollFor(int fd, short events, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so retries after EINTR wait only for what is left, not the whole
    // time-out again.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd p{fd, events, 0};
        // Rounded up: the wait ends past the deadline, never just before it.
        const long long left =
            timeoutMs < 0 ? -1 : std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Once a bounded deadline has passed, left can be zero or negative; a negative value would
        // make poll wait forever, so it becomes 0, a last check that does not wait.
        const int rc = poll(&p, 1, left < 0 && timeoutMs >= 0 ? 0 : static_cast<int>(left));
        if (rc < 0 && errno == EINTR)
            continue;
        // POLLNVAL means the descriptor is not open; it is reported as an error rather than as
        // readiness.
        if (rc > 0 && (p.revents & POLLNVAL))
            return -1;
        return rc;
    }
}

// At most 5000 sleeps of 1 ms, so at least about five seconds; after that it returns with users
// still counted.
void pd45WaitIdle(const std::atomic<int>& users)
{
    for (int i = 0; i < 5000 && users.load() != 0; ++i)
        Sleep(1);
}

// Counts a thread that uses the connected descriptor; the descriptor it
// took is -1 when the wrapper is closed or closing.
class FdUse {
public:
    // The count goes up before the descriptor is loaded. Close swaps fd_ to -1 before it waits on
    // users_, so either this load sees -1 or Close's wait sees this thread; with the load first,
    // Close could close the number between the load and the increment.
    explicit FdUse(CZKNetSocket& s) : s_(s)
    {
        s_.users_.fetch_add(1);
        fd = s_.fd_.load();
    }
    // Released on every return path of the methods that hold an FdUse.
    ~FdUse() { s_.users_.fetch_sub(1); }
    FdUse(const FdUse&) = delete;
    FdUse& operator=(const FdUse&) = delete;
    int fd;

private:
    CZKNetSocket& s_;
};

CZKNetSocket::CZKNetSocket() = default;
CZKNetSocket::~CZKNetSocket() = default;

// The counter is optional (null until a set_packet_*_size call); atomic_ref makes the add atomic
// on a plain long long owned by the caller, since sends and receives run on different threads.
// Relaxed order is enough for a running total.
void CZKNetSocket::count(std::atomic<long long*>& counter, long n)
{
    if (long long* c = counter.load())
        std::atomic_ref<long long>(*c).fetch_add(n, std::memory_order_relaxed);
}

// -1 when the flags cannot be read, -2 when they cannot be written back, 0 otherwise.
int CZKNetSocket::SetSocketOptBlockingMode(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -2 : 0;
}

int CZKNetSocket::SetSocketOptNonBlockingMode(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -2 : 0;
}

int CZKNetSocket::GetIpVersionFromIpAddress(const char* text)
{
    if (!text)
        return -1;
    const bool dot = std::strchr(text, '.') != nullptr, colon = std::strchr(text, ':') != nullptr;
    if (dot)
        return colon ? 6 : 4;
    return colon ? 6 : -1;
}

// A new connection replaces the wrapper's own: the old one is closed first
// (its number was lost, and the connection left open, when the new one was
// stored over it). A Close from another thread while the connect waits
// ends the wait at once and the connect fails (-5).
int CZKNetSocket::Connect(const char* ip, int port, int seconds, int microseconds)
{
    // Close also bumps closes_, so the snapshot below already includes this call's own Close.
    Close();
    uint64_t closes;
    {
        std::lock_guard<std::mutex> hold(connectLock_);
        // The snapshot lets connectfd and the check below see whether another thread called Close
        // after this point.
        closes = closes_;
    }
    int fd = -1;
    const int rc = connectfd(&fd, ip, port, seconds, microseconds, &closes);
    if (rc != 0)
        return rc;
    std::lock_guard<std::mutex> hold(connectLock_);
    // A Close that ran after connectfd returned but before this lock was taken.
    if (closes_ != closes) {
        // Closed after the wait ended: the connection goes with the close.
        closesocket(fd);
        setError(5);
        return -5;
    }
    // Stored under connectLock_, so a Close that takes the lock after this point finds the new
    // descriptor in fd_.
    fd_.store(fd);
    return 0;
}

int CZKNetSocket::Connectfd(int* out, const char* ip, int port, int seconds, int microseconds)
{
    // Without a close count the socket is never published, so a Close on this wrapper cannot end
    // the wait; the caller owns the descriptor it gets.
    return connectfd(out, ip, port, seconds, microseconds, nullptr);
}

// Connects a fresh socket to ip:port within the time-out. The socket is in
// blocking mode again when it is handed out. Codes: -4 time-out, -5 refused
// or failed, -7 connect error, -9 blocking mode not restored, -11 empty
// address, -12/-22 no socket, -13/-24 non-blocking mode not set, -23 bad
// IPv6 text. With `closes` (the wrapper's count of closes when its Connect
// began) the socket is published while it waits, so that a Close shuts it
// down, which ends the wait; it is taken back under the lock before it is
// closed or handed out, so a Close never shuts down a number reused
// meanwhile, and a Close that came before it was published fails it.
int CZKNetSocket::connectfd(int* out, const char* ip, int port, int seconds, int microseconds,
                            const uint64_t* closes)
{
    // *out stays -1 on every failure path.
    if (out)
        *out = -1;
    if (!ip || !*ip) {
        setError(52);
        return -11;
    }
    if (!usablePort(port)) {
        setError(6);
        return -7;
    }
    // Anything GetIpVersionFromIpAddress does not call version 4 takes the IPv6 path.
    const bool v4 = GetIpVersionFromIpAddress(ip) == 4;
    sockaddr_storage address{};
    socklen_t length = 0;
    const int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(1);
        return v4 ? -12 : -22;
    }
    bool published = false;
    // Unpublishes under the lock before the socket is closed, so a Close never shuts down the
    // number after it has been freed and perhaps reused.
    auto fail = [&](int error, int code) {
        if (published) {
            std::lock_guard<std::mutex> hold(connectLock_);
            connectingFd_ = -1;
        }
        setError(error);
        closesocket(fd);
        return code;
    };
    if (v4) {
        if (SetSocketOptNonBlockingMode(fd) != 0)
            return fail(44, -13);
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = inet_addr(ip);
        length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, ip, &a->sin6_addr) != 1)
            return fail(46, -23);
        if (SetSocketOptNonBlockingMode(fd) != 0)
            return fail(44, -24);
        length = sizeof(sockaddr_in6);
    }
    if (closes) {
        std::lock_guard<std::mutex> hold(connectLock_);
        // Close ran between Connect's snapshot and here: fail before connecting at all.
        if (closes_ != *closes)
            return fail(5, -5);
        connectingFd_ = fd;
        published = true;
    }

    // A non-blocking connect can finish at once (for example on loopback), which skips the wait;
    // EINPROGRESS means it is still under way.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno != EINPROGRESS)
            return fail(6, -7);
        // A finished connect makes the socket writable; a time-out of 0 from poll is reported as
        // -4.
        const int ready = pd45PollFor(fd, POLLIN | POLLOUT, pd45TimeoutMs(seconds, microseconds));
        if (ready == 0)
            return fail(4, -4);
        // Any pending error (refused, unreachable, timed out, shut down by a
        // Close) is a failed connect, not a dead socket handed out as success.
        int pending = 0;
        socklen_t pendingLength = sizeof pending;
        // SO_ERROR reads and clears the connect's result; ready < 0 also covers POLLNVAL.
        if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0 || pending != 0)
            return fail(5, -5);
    }
    if (SetSocketOptBlockingMode(fd) != 0)
        return fail(43, -9);
    // Unpublished only after blocking mode is back, so a Close up to here still shuts the socket
    // down and Connect's own check then fails it.
    if (published) {
        std::lock_guard<std::mutex> hold(connectLock_);
        connectingFd_ = -1;
    }
    if (out)
        *out = fd;
    return 0;
}

int CZKNetSocket::IsReadable(int seconds, int microseconds)
{
    return IsReadableMs(pd45TimeoutMs(seconds, microseconds));
}

// -1 without a connection; otherwise the pd45PollFor result: above 0 readable (a hang-up counts),
// 0 time-out.
int CZKNetSocket::IsReadableMs(int timeoutMs)
{
    FdUse use(*this);
    if (use.fd < 0)
        return -1;
    return pd45PollFor(use.fd, POLLIN, timeoutMs);
}

// One poll without EINTR retry; -1 without a connection, else poll's result.
int CZKNetSocket::IsWriteable(int seconds, int microseconds)
{
    FdUse use(*this);
    if (use.fd < 0)
        return -1;
    pollfd p{use.fd, POLLOUT, 0};
    return poll(&p, 1, pd45TimeoutMs(seconds, microseconds));
}

// POLLRDHUP (Linux) reports a peer that shut its sending side; POLLHUP and POLLERR are reported by
// poll even though not asked for. A time-out of 0 means it never waits.
bool CZKNetSocket::HungUp()
{
    FdUse use(*this);
    if (use.fd < 0)
        return true;
    pollfd p{use.fd, POLLRDHUP, 0};
    int rc;
    do {
        rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A negative capacity is refused before the cast, which would turn it into a huge size. The socket
// is blocking, so recv waits for data but returns as soon as some arrives; 0 means the peer
// closed, and only positive counts are added to the counter.
int CZKNetSocket::Read(char* buffer, int capacity)
{
    FdUse use(*this);
    if (use.fd < 0 || capacity < 0)
        return -1;
    ssize_t n;
    do {
        n = recv(use.fd, buffer, static_cast<size_t>(capacity), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        count(recvCounter_, static_cast<long>(n));
    return static_cast<int>(n);
}

// MSG_DONTWAIT makes just this call non-blocking; the socket itself stays in blocking mode.
int CZKNetSocket::ReadNow(char* buffer, int capacity)
{
    FdUse use(*this);
    if (use.fd < 0 || capacity < 0)
        return -1;
    ssize_t n;
    do {
        n = recv(use.fd, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
    count(recvCounter_, static_cast<long>(n));
    return static_cast<int>(n);
}

// The time-out bounds the whole read, not each wait.
int CZKNetSocket::ReadExact(char* buffer, int length, int seconds, int microseconds)
{
    return ReadExactMs(buffer, length, pd45TimeoutMs(seconds, microseconds));
}

// One deadline spans the whole read and each readiness wait gets what is left; the read step
// ignores leftMs because after readiness recv returns what is already waiting. Results: 0 done, -2
// time-out, -3 no connection or poll error, -1 recv error or peer closed.
int CZKNetSocket::ReadExactMs(char* buffer, int length, int timeoutMs)
{
    return pd45ReadExactLoop(
        buffer, length, Pd45Deadline(timeoutMs), [&](int leftMs) { return IsReadableMs(leftMs); },
        [&](char* at, int n, int) { return Read(at, n); });
}

// Sends every byte; waits without limit while the socket is not writable.
int CZKNetSocket::WriteExact(const char* buffer, int length)
{
    // -4 without a connection or on a send error; a length of 0 sends nothing and returns 0.
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error (-4) instead of SIGPIPE; a
    // Close's shutdown makes the waiting poll return, and the next send then fails.
    FdUse use(*this);
    const int fd = use.fd;
    if (fd < 0)
        return -4;
    int done = 0;
    while (done < length) {
        // Send at once; wait only while the socket takes nothing.
        const ssize_t n = send(fd, buffer + done, static_cast<size_t>(length - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // pd45PollFor returns -1 for a descriptor that is no longer open, which ends the
            // write.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && pd45PollFor(fd, POLLOUT, -1) >= 0)
                continue;
            return -4;
        }
        count(sendCounter_, static_cast<long>(n));
        done += static_cast<int>(n);
    }
    return 0;
}

// Empty pieces at the front are skipped before each send, and at most 1024 pieces go into one
// sendmsg.
int CZKNetSocket::WriteVector(iovec* pieces, int count)
{
    FdUse use(*this);
    const int fd = use.fd;
    if (fd < 0)
        return -4;
    constexpr int kMaxPieces = 1024; // what one sendmsg takes on Linux
    for (;;) {
        while (count > 0 && pieces->iov_len == 0) {
            ++pieces;
            --count;
        }
        if (count == 0)
            return 0;
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<size_t>(count < kMaxPieces ? count : kMaxPieces);
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && pd45PollFor(fd, POLLOUT, -1) >= 0)
                continue;
            return -4;
        }
        // this-> is needed because the parameter count hides the static member function.
        this->count(sendCounter_, static_cast<long>(n));
        // Advances past what was sent: lengths 3, 5, 2 and n = 6 empty the first piece (3 left,
        // move on), then take 3 from the second, leaving it at length 2 from offset 3 for the next
        // sendmsg.
        for (size_t left = static_cast<size_t>(n); left > 0;) {
            const size_t used = left < pieces->iov_len ? left : pieces->iov_len;
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + used;
            pieces->iov_len -= used;
            left -= used;
            if (pieces->iov_len == 0 && left > 0) {
                ++pieces;
                --count;
            }
        }
    }
}

// A new listener replaces the wrapper's own (closed first, as CloseAccept);
// a port outside 1..65535 fails as a bind would (-2).
int CZKNetSocket::Listen(int port, const char* ip)
{
    // Always IPv4. The old listener is gone even when this Listen then fails; SO_REUSEADDR lets
    // bind succeed while earlier connections on the port linger in TIME_WAIT.
    CloseAccept();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    listenAddress_ = ipv4Address(ip, port);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!usablePort(port) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&listenAddress_), sizeof listenAddress_) != 0) {
        closesocket(fd);
        return -2;
    }
    if (listen(fd, 100) != 0) {
        closesocket(fd);
        return -3;
    }
    listenFd_.store(fd);
    return 0;
}

// A port outside 1..65535 fails as a bind would (-3). A failure keeps the
// wrapper's listener; a new one replaces it (the old one closed as
// CloseAccept does).
int CZKNetSocket::ListenIPv6(int port, const char* ip)
{
    // The new listener is bound and listening before it replaces the old one, so a failure at any
    // step keeps the old one.
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    // An address that does not parse gives -2 before any bind.
    if (!anyAddress6(ip) && inet_pton(AF_INET6, ip, &a.sin6_addr) != 1) {
        closesocket(fd);
        return -2;
    }
    // An IPv6 listener takes IPv6 only, so an IPv4 listener can share the
    // port number.
    const int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (!usablePort(port) || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        closesocket(fd);
        return -3;
    }
    if (listen(fd, 100) != 0) {
        closesocket(fd);
        return -4;
    }
    // The exchange publishes the new listener and takes the old one at once; Accept counts itself
    // before loading listenFd_, as FdUse does, so the wait below covers every thread that loaded
    // the old number.
    const int old = listenFd_.exchange(fd);
    if (old != -1) {
        shutdown(old, SHUT_RDWR);
        pd45WaitIdle(listenUsers_);
        closesocket(old);
    }
    return 0;
}

// The time-out arguments are ignored: accept blocks until a connection arrives or the listener is
// shut down. The new descriptor is close-on-exec and belongs to the caller; the peer's address is
// dropped.
int CZKNetSocket::Accept(int, int)
{
    listenUsers_.fetch_add(1);
    struct Leave {
        std::atomic<int>& users;
        ~Leave() { users.fetch_sub(1); }
    } leave{listenUsers_};
    const int listener = listenFd_.load();
    if (listener < 0)
        return -1;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

// fd_ is kept, so later calls still reach the shut-down socket: reads see end of stream and writes
// fail.
void CZKNetSocket::Shutdown()
{
    FdUse use(*this);
    if (use.fd >= 0)
        shutdown(use.fd, SHUT_RDWR);
}

// closes_ goes up on every call, even with nothing connected, so a Connect whose snapshot came
// earlier fails. connectingFd_ is read under the same lock that connectfd holds while clearing it
// before closing, so the number shut down here is still the connecting socket.
void CZKNetSocket::Close()
{
    {
        // Ends a connect under way on another thread (Connect fails).
        std::lock_guard<std::mutex> hold(connectLock_);
        ++closes_;
        if (connectingFd_ >= 0)
            shutdown(connectingFd_, SHUT_RDWR);
    }
    const int fd = fd_.exchange(-1);
    if (fd == -1)
        return;
    shutdown(fd, SHUT_RDWR);
    pd45WaitIdle(users_);
    closesocket(fd);
}

// Does not touch closes_ or a connect under way. The descriptor returned has been shut down in
// both directions; closing it is up to the caller.
int CZKNetSocket::Release()
{
    const int fd = fd_.exchange(-1);
    if (fd == -1)
        return -1;
    shutdown(fd, SHUT_RDWR);
    pd45WaitIdle(users_);
    return fd;
}

// As Close: a thread in Accept is woken by the shutdown and has left
// before the number is freed for reuse.
void CZKNetSocket::CloseAccept()
{
    const int fd = listenFd_.exchange(-1);
    if (fd == -1)
        return;
    shutdown(fd, SHUT_RDWR);
    pd45WaitIdle(listenUsers_);
    closesocket(fd);
}

// Disables Nagle's delay so small writes go out at once; returns setsockopt's result, -1 when no
// connection is open.
int CZKNetSocket::SetTcpNoDealyMode()
{
    const int one = 1;
    FdUse use(*this);
    return setsockopt(use.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Codes: -1 empty host, -2 no usable buffer, -3 resolution failed, -4 an address could not be
// written as text. Otherwise 32 both families filled, 2 IPv4 only, 30 IPv6 only, 0 none of the
// wanted ones (for example only IPv6 found while only an IPv4 buffer was given). Each buffer gets
// the first address of its family in resolver order.
int CZKNetSocket::translateDnsToIP(const char* host, char* ipv4, int ipv4Capacity, char* ipv6, int ipv6Capacity)
{
    if (!host || !*host) {
        setError(1351);
        return -1;
    }
    const bool want4 = ipv4 && ipv4Capacity >= 1, want6 = ipv6 && ipv6Capacity >= 1;
    if (!want4 && !want6) {
        setError(1352);
        return -2;
    }
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) {
        setError(1342);
        return -3;
    }
    bool got4 = false, got6 = false;
    int result = 0;
    // Stops once both are filled; skips other families, unwanted families and families already
    // filled.
    for (addrinfo* ai = list; ai && !(got4 && got6); ai = ai->ai_next) {
        const bool is4 = ai->ai_family == AF_INET, is6 = ai->ai_family == AF_INET6;
        if ((is4 && (!want4 || got4)) || (is6 && (!want6 || got6)) || (!is4 && !is6))
            continue;
        char text[INET6_ADDRSTRLEN];
        if (GetSocketInfoToIpString(ai->ai_family, ai->ai_addr, static_cast<int>(ai->ai_addrlen), text, sizeof text) != 0) {
            setError(1347);
            result = -4;
            break;
        }
        if (is4) {
            copyText(ipv4, ipv4Capacity, text);
            got4 = true;
        } else {
            copyText(ipv6, ipv6Capacity, text);
            got6 = true;
        }
    }
    freeaddrinfo(list);
    if (result < 0)
        return result;
    return got4 && got6 ? 32 : got4 ? 2 : got6 ? 30 : 0;
}

// The length argument is not used; -2 for a family other than IPv4 or IPv6, -1 when inet_ntop
// fails (for example when capacity is too small).
int CZKNetSocket::GetSocketInfoToIpString(int family, const sockaddr* address, int, char* out, int capacity)
{
    const void* raw = nullptr;
    if (family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    else if (family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    else
        return -2;
    return inet_ntop(family, raw, out, static_cast<socklen_t>(capacity)) ? 0 : -1;
}

// Any version other than 6 is handled as IPv4. out must hold 16 bytes for IPv4 and 40 for IPv6; -1
// when there is no default route or no matching address.
int CZKNetSocket::GetLocalIP(char* out, int version)
{
    if (!out)
        return -1;
    const std::string interface = defaultRouteInterface();
    if (interface.empty())
        return -1;
    if (version == 6) {
        FILE* f = std::fopen(inet6File, "r");
        if (!f)
            return -1;
        char line[512];
        int result = -1;
        while (std::fgets(line, sizeof line, f)) {
            char hex[64], name[64];
            unsigned index = 0, prefix = 0, scope = 0, flags = 0;
            // The address file's fields are the 32-digit address, interface index, prefix length,
            // scope, flags and name; scope 0 is a global address, so link-local and loopback
            // entries are passed over.
            if (std::sscanf(line, "%63s %x %x %x %x %63s", hex, &index, &prefix, &scope, &flags, name) == 6 &&
                interface == name && scope == 0 && std::strlen(hex) == 32) {
                str2ipv6(hex, out);
                result = 0;
                break;
            }
        }
        std::fclose(f);
        return result;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    int result = -1;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || interface != a->ifa_name)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        // The first non-loopback IPv4 address of the default-route interface.
        inet_ntop(AF_INET, &in->sin_addr, out, INET_ADDRSTRLEN);
        result = 0;
        break;
    }
    freeifaddrs(list);
    return result;
}

// Failures add up: -4 IPv4 missing, -6 IPv6 missing, -10 both.
int CZKNetSocket::GetLocalIP(char* ipv4, char* ipv6)
{
    int result = 0;
    if (GetLocalIP(ipv4, 4) != 0)
        result -= 4;
    if (GetLocalIP(ipv6, 6) != 0)
        result -= 6;
    return result;
}

// Each 4-digit group loses its leading zeros and no run of zeros is shortened:
// "20010db8000000000000000000000001" becomes "2001:db8:0:0:0:0:0:1". hex32 must have 32 hex
// digits, and out must hold up to 40 bytes.
void CZKNetSocket::str2ipv6(const char* hex32, char* out)
{
    out[0] = '\0';
    std::string text;
    for (int group = 0; group < 8; ++group) {
        const std::string digits(hex32 + group * 4, 4);
        char part[8];
        std::snprintf(part, sizeof part, "%x", static_cast<unsigned>(std::stoul(digits, nullptr, 16)));
        if (group)
            text += ':';
        text += part;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
}

// Gives the peer's address, not the local one; nullptr for -1, a null buffer, an unconnected
// socket or another family. The text is truncated to capacity.
char* CZKNetSocket::GetIpAddressBySocket(int fd, int capacity, char* out)
{
    if (fd == -1 || !out)
        return nullptr;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return nullptr;
    char text[INET6_ADDRSTRLEN];
    if (GetSocketInfoToIpString(peer.ss_family, reinterpret_cast<sockaddr*>(&peer), static_cast<int>(length), text,
                                sizeof text) != 0)
        return nullptr;
    copyText(out, capacity, text);
    return out;
}

// A port of 1 or more is probed alone: the port, -1 no socket, -2 in use. Otherwise ports from
// startPort upwards, at most 1000 and not past 65535, are probed on ip: the first free one, -3 if
// a socket cannot be made, -4 if none is free. A start of 65000 tries 65000 to 65535, 536 ports.
int CZKNetSocket::CheckUsablePort3(const char* ip, int port, int startPort)
{
    bool socketFailed = false;
    if (port >= 1) {
        if (bindProbe4(ip, port, socketFailed))
            return port;
        setError(socketFailed ? 1 : 2);
        return socketFailed ? -1 : -2;
    }
    // The search runs within 1..65535: from a start outside it, it finds
    // nothing (a start of 0 found 0, "any port"; a negative one wrapped).
    for (int i = 0; i < 1000 && usablePort(startPort); ++i) {
        const int candidate = startPort + i;
        if (candidate > 65535)
            break;
        if (bindProbe4(ip, candidate, socketFailed))
            return candidate;
        if (socketFailed) {
            setError(1);
            return -3;
        }
    }
    setError(65);
    return -4;
}

// The port when an IPv6 socket binds to it, -1 no socket, -2 address text not parsed, -3 bind
// refused (a port of 0 included).
int CZKNetSocket::CheckPortIPv6(const char* ip, int port)
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(1);
        return -1;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (!anyAddress6(ip) && inet_pton(AF_INET6, ip, &a.sin6_addr) != 1) {
        closesocket(fd);
        setError(46);
        return -2;
    }
    const bool ok = usablePort(port) && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    closesocket(fd);
    if (!ok) {
        setError(2);
        return -3;
    }
    return port;
}

// A socket failure does not stop this search; when nothing is free, the last probe's code is
// returned, or -3 when no probe ran.
int CZKNetSocket::CheckUsablePort3_IPv6(const char* ip, int port, int startPort)
{
    if (port >= 1)
        return CheckPortIPv6(ip, port);
    int last = -3;
    for (int i = 0; i < 1000 && usablePort(startPort) && startPort + i <= 65535; ++i) {
        last = CheckPortIPv6(ip, startPort + i);
        if (last > 0)
            return last;
    }
    setError(65);
    return last;
}

int CZKNetSocket::CheckPortLange_IPv6(const char* ip, int port)
{
    if (port >= 1)
        return CheckPortIPv6(ip, port);
    int last = -3;
    for (int i = 0; i < 1000 && usablePort(port) && port + i <= 65535; ++i) {
        last = CheckPortIPv6(ip, port + i);
        if (last > 0)
            return last;
    }
    return last;
}

// 4 or 2 give IPv4; every other value, invalid ones included, gives IPv6.
int CZKNetSocket::GetAddressFamily(int version) { return (version == 4 || version == 2) ? AF_INET : AF_INET6; }

// *out gets the descriptor or -1; the wrapper does not keep it.
int CZKNetSocket::Socket(int* out, int version)
{
    const int fd = socket(GetAddressFamily(version), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out)
        *out = fd;
    return fd < 0 ? -1 : 0;
}

// Binds and listens on the caller's descriptor, which is not stored in listenFd_, so Accept and
// CloseAccept do not use it; -1 bad port or bind failure, -2 listen failure.
int CZKNetSocket::Listenfd(int fd, int port, const char* ip)
{
    const sockaddr_in a = ipv4Address(ip, port);
    if (!usablePort(port) || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return -1;
    return listen(fd, 100) == 0 ? 0 : -2;
}

// -2 for unparsed address text, a bad port or a failed bind; -3 when listen fails.
int CZKNetSocket::ListenfdIPv6(int fd, int port, const char* ip)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (!anyAddress6(ip) && inet_pton(AF_INET6, ip, &a.sin6_addr) != 1)
        return -2;
    if (!usablePort(port) || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return -2;
    return listen(fd, 100) == 0 ? 0 : -3;
}

// Returns getaddrinfo's own code (0 on success); the port goes in as decimal service text, and the
// caller frees *result with freeaddrinfo.
int CZKNetSocket::GetSocketInfoFromAddr(const char* host, int port, addrinfo** result)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const std::string service = std::to_string(port);
    return getaddrinfo(host, service.c_str(), &hints, result);
}

// fd_ is set to -1 without closing what it held. Only the first resolved address is tried, with a
// blocking connect and no time-out: -3 resolution, -1 socket, -2 connect.
int CZKNetSocket::portConnect(const char* host, int port)
{
    fd_.store(-1);
    addrinfo* list = nullptr;
    if (GetSocketInfoFromAddr(host, port, &list) != 0 || !list)
        return -3;
    const int fd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(list);
        return -1;
    }
    const bool ok = connect(fd, list->ai_addr, list->ai_addrlen) == 0;
    freeaddrinfo(list);
    if (!ok) {
        closesocket(fd);
        return -2;
    }
    fd_.store(fd);
    return 0;
}

// Returns 0 once a connect succeeded, -1 for bad arguments or failed resolution, -2 without a
// socket, -3 otherwise, sleeping a second between attempts; the socket is closed in every case, so
// only reachability is reported.
int CZKNetSocket::wait_port(const char* host, int port, int tries)
{
    if (port == 0 || !host || !*host)
        return -1;
    addrinfo* list = nullptr;
    if (GetSocketInfoFromAddr(host, port, &list) != 0 || !list)
        return -1;
    const int fd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(list);
        return -2;
    }
    int result = -3;
    for (int i = 0; i < tries - 1; ++i) {
        if (connect(fd, list->ai_addr, list->ai_addrlen) == 0) {
            result = 0;
            break;
        }
        Sleep(1000);
    }
    freeaddrinfo(list);
    closesocket(fd);
    return result;
}

// Applies to the connected descriptor and only matters for a bind that comes after it.
int CZKNetSocket::PortReuse()
{
    const int one = 1;
    return setsockopt(fd_.load(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : -1;
}

// Receive and send time-outs on the connected descriptor make a blocking recv or send fail with
// EAGAIN once they run out; -1 receive option failed, -2 send option failed.
int CZKNetSocket::modSocket()
{
    // Taken as milliseconds.
    timeval receive{4, 0}, sendTimeout{1, 0};
    if (setsockopt(fd_.load(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0)
        return -1;
    return setsockopt(fd_.load(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) == 0 ? 0 : -2;
}

// Probes by connecting rather than binding: a port counts as usable when a connect to ip:p times
// out (-4) or is refused or fails (-5), meaning nothing accepted it. Any other error (for example
// an empty ip, -11) counts as not usable; 0 means none found.
int CZKNetSocket::CheckUsablePort(const char* ip, int port)
{
    auto probe = [&](int p) {
        int fd = -1;
        // 0 s and 500 us round up to a 1 ms wait.
        const int rc = Connectfd(&fd, ip, p, 0, 500);
        if (fd >= 0)
            closesocket(fd);
        return rc;
    };
    if (port < 1) {
        // Without a port of its own, ports 9500 to 10499 are tried in order.
        for (int p = 9500; p < 9500 + 1000; ++p) {
            const int rc = probe(p);
            if (rc == -4 || rc == -5)
                return p;
        }
        return 0;
    }
    const int rc = probe(port);
    return (rc == -4 || rc == -5) ? port : 0;
}
