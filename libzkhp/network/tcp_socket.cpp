/*
 * Wraps one IPv4 TCP descriptor. ConnectTimout creates or adopts a socket, may bind a chosen local
 * end, connects without blocking, waits through WaitReady, then records both ends. Send, SendTo
 * and Recv act on the stored descriptor, and Recv waits through WaitReady first. Close and the
 * destructor close it, while Release hands it out so the object no longer does.
 */
#include "tcp_socket.h"

#include "netutil.h"
#include "../utils/zkhp_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace libzkhp {

namespace {
bool makeAddress(const std::string& ip, int port, sockaddr_in& out)
{
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

// Waits are in whole seconds, the granularity the callers are written for.
int wholeSeconds(int timeoutMs)
{
    // E.g. 2500 gives 2000; 999 or a negative value gives 0.
    return timeoutMs > 0 ? (timeoutMs / 1000) * 1000 : 0;
}
}  // namespace

int WaitReady(int fd, short events, int timeoutMs)
{
    using clock = std::chrono::steady_clock;
    // A fixed deadline, so a wait resumed after a signal gets only the time that is left.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        pollfd p{fd, events, 0};
        // A wait of 0 still polls once, so a descriptor that is already ready is reported.
        const int rc = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

TcpSocket::~TcpSocket()
{
    Close();
}

int TcpSocket::ConnectTimout(std::string dst, int dstPort, std::string srcAddr, int srcPort, int timeoutMs,
                             int fd)
{
    if (dst.empty())
        return -1;
    if (dst.find(':') != std::string::npos) {
        std::string host;
        int port = dstPort;
        if (NetUtils::TokenizeAddr(dst, host, port) != 0)
            return -1;
        dst = host;
        dstPort = port;
    }
    // Literals are used as they are; anything else is a name to resolve.
    if (!IsIPv4Literal(dst)) {
        // When resolution fails, dst stays as it was and makeAddress below refuses it.
        std::string resolved = ResolveIPv4(dst);
        if (!resolved.empty())
            dst = resolved;
    }
    // Any socket held from an earlier call is closed first.
    Close();
    if (fd == -1)
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // Address and port reuse let this socket bind a local port that another socket of the process
    // already holds.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Being non-blocking, connect returns at once with EINPROGRESS and the wait below enforces the
    // time-out; the returned socket stays non-blocking.
    NetUtils::SetSockNonBlocking(fd, true);

    if (!srcAddr.empty()) {
        sockaddr_in src;
        if (!makeAddress(srcAddr, srcPort, src) ||
            bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ZKHP_LOG(ZKHP_LOG_ERROR, "Socket bind error %s:%d", srcAddr.c_str(), srcPort);
            // Every failure path closes fd, also when the caller passed it in.
            CloseSocket(fd);
            return -1;
        }
    }
    sockaddr_in to;
    if (!makeAddress(dst, dstPort, to) || dstPort < 1 || dstPort > 65535) {
        CloseSocket(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            CloseSocket(fd);
            return -1;
        }
        // Writable means the connect finished, well or badly: the pending
        // error tells which.
        int error = 0;
        socklen_t len = sizeof error;
        if (WaitReady(fd, POLLOUT, wholeSeconds(timeoutMs)) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            CloseSocket(fd);
            return -1;
        }
    }
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    char text[INET_ADDRSTRLEN] = {0};
    // getsockname reports the port the kernel picked when srcPort was 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
        src_addr_ = text;
        src_port_ = ntohs(local.sin_port);
    } else {
        src_addr_ = srcAddr;
        src_port_ = srcPort;
    }
    dst_addr_ = dst;
    dst_port_ = dstPort;
    socket_ = fd;
    return fd;
}

int TcpSocket::Send(const char* data, int size)
{
    // MSG_NOSIGNAL makes a send on a connection the peer closed fail with an error instead of
    // raising SIGPIPE; a negative size sends nothing.
    return static_cast<int>(send(socket_, data, size > 0 ? static_cast<size_t>(size) : 0, MSG_NOSIGNAL));
}

int TcpSocket::SendTo(std::string addr, int port, const char* data, int size)
{
    const int ttl = 64;
    // The time-to-live stays set on the socket for later sends as well.
    setsockopt(socket_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in to;
    if (!makeAddress(addr, port, to))
        return -1;
    return static_cast<int>(sendto(socket_, data, size > 0 ? static_cast<size_t>(size) : 0, MSG_NOSIGNAL,
                                   reinterpret_cast<sockaddr*>(&to), sizeof to));
}

int TcpSocket::Recv(char* buffer, int size, int timeoutMs)
{
    // No socket, a time-out and a poll failure all give -1; one recv may return fewer bytes than
    // size.
    if (socket_ < 0 || WaitReady(socket_, POLLIN, wholeSeconds(timeoutMs)) != 1)
        return -1;
    return static_cast<int>(recv(socket_, buffer, size > 0 ? static_cast<size_t>(size) : 0, 0));
}

int TcpSocket::Accept(std::string addr, int port, int timeoutMs)
{
    // Records the first caller's address as the destination, then closes both the connection and
    // the listener.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in local;
    if (makeAddress(addr, port, local) && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        listen(fd, 5) == 0 && WaitReady(fd, POLLIN, wholeSeconds(timeoutMs)) == 1) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int conn = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (conn >= 0) {
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            dst_addr_ = text;
            dst_port_ = ntohs(peer.sin_port);
            CloseSocket(conn);
        }
    }
    CloseSocket(fd);
    return -1;
}

int TcpSocket::Close()
{
    CloseSocket(socket_);
    return 0;
}

bool TcpSocket::CloseSocket(int& fd)
{
    // Resets fd to -1, so closing twice does nothing; false when there was nothing to close.
    if (fd == -1)
        return false;
    close(fd);
    fd = -1;
    return true;
}

int TcpSocket::Release()
{
    const int fd = socket_;
    socket_ = -1;
    return fd;
}

}  // namespace libzkhp
