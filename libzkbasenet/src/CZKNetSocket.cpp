#include "CZKNetSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

using zkbasenet::FdSlot;
using zkbasenet::toMilliseconds;
using zkbasenet::waitFor;

namespace {

constexpr int kDefaultBacklog = 100;
// Pieces one sendmsg takes on Linux (UIO_MAXIOV).
constexpr int kMaxPieces = 1024;

// Copies text into a caller buffer of `size` bytes, cut to fit, NUL-terminated.
void copyCut(char* out, int size, const char* text)
{
    if (!out || size <= 0) {
        return;
    }
    std::snprintf(out, std::size_t(size), "%s", text);
}

// Ports a caller may name: 1 to 65535.
bool validPort(int port)
{
    return port >= 1 && port <= 65535;
}

bool isAnyAddress(const char* address, const char* any)
{
    return !address || !*address || std::strcmp(address, any) == 0;
}

// A bind address of the family: the any-address for empty text, "0.0.0.0"
// or "::"; false when the text is no address of the family.
bool bindAddress(int family, const char* address, int port, sockaddr_storage& ss, socklen_t& length)
{
    ss = {};
    if (family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(std::uint16_t(port));
        sa->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof *sa;
        return isAnyAddress(address, "0.0.0.0") || ::inet_pton(AF_INET, address, &sa->sin_addr) == 1;
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(std::uint16_t(port));
    sa->sin6_addr = in6addr_any;
    length = sizeof *sa;
    return isAnyAddress(address, "::") || ::inet_pton(AF_INET6, address, &sa->sin6_addr) == 1;
}

}  // namespace

void CZKNetSocket::count(std::uint64_t* counter, long n)
{
    if (counter && n > 0) {
        std::atomic_ref<std::uint64_t>(*counter).fetch_add(std::uint64_t(n), std::memory_order_relaxed);
    }
}

int CZKNetSocket::Socket(int* out, int version)
{
    const int fd = ::socket(GetAddressFamily(version), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out) {
        *out = fd;
    }
    return fd < 0 ? -1 : 0;
}

int CZKNetSocket::GetAddressFamily(int version)
{
    return (version == 4 || version == 2) ? AF_INET : AF_INET6;
}

int CZKNetSocket::SetSocketOptNonBlockingMode(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -2 : 0;
}

int CZKNetSocket::SetSocketOptBlockingMode(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -2 : 0;
}

int CZKNetSocket::PortReuse()
{
    FdSlot::Use use(fd_);
    const int on = 1;
    if (!use || ::setsockopt(use.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return -1;
    }
    return 0;
}

int CZKNetSocket::SetTcpNoDealyMode()
{
    FdSlot::Use use(fd_);
    const int on = 1;
    return ::setsockopt(use.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Receive time-out 4000 ms, send time-out 1000 ms on the connected descriptor.
int CZKNetSocket::modSocket()
{
    FdSlot::Use use(fd_);
    timeval receive{4, 0};
    if (::setsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0) {
        return -1;
    }
    timeval send{1, 0};
    if (::setsockopt(use.fd(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) != 0) {
        return -2;
    }
    return 0;
}

int CZKNetSocket::Close()
{
    fd_.close();
    return 0;
}

int CZKNetSocket::CloseAccept()
{
    listenFd_.close();
    return 0;
}

// One receive of at most n bytes: the count, 0 when the peer closed, -1 on error.
int CZKNetSocket::Read(char* buffer, int n)
{
    FdSlot::Use use(fd_);
    if (!use || n < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t r = ::recv(use.fd(), buffer, std::size_t(n), 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        count(received_, r);
        return int(r);
    }
}

int CZKNetSocket::ReadNow(char* buffer, int n)
{
    FdSlot::Use use(fd_);
    if (!use || n < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t r = ::recv(use.fd(), buffer, std::size_t(n), MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
        }
        count(received_, r);
        return int(r);
    }
}

// Until n bytes arrived, the whole call within sec/usec (a peer that sends
// a byte now and then does not stretch it): 0; -2 the time ran out, -3 a
// wait failed, -1 the peer closed or the receive failed.
int CZKNetSocket::ReadExact(char* buffer, int n, int sec, int usec)
{
    return ReadExactWithin(buffer, n, zkbasenet::Deadline(toMilliseconds(sec, usec)));
}

int CZKNetSocket::ReadExactWithin(char* buffer, int n, const zkbasenet::Deadline& deadline)
{
    return zkbasenet::readExactly(
        n, deadline, [&](long long leftMs) { return IsReadableWithin(leftMs); },
        [&](int at, int count) { return Read(buffer + at, count); });
}

// Sends all n bytes (never raising SIGPIPE): 0, or -4.
int CZKNetSocket::WriteExact(const char* buffer, int n)
{
    if (n <= 0) {
        return n == 0 ? 0 : -4;
    }
    FdSlot::Use use(fd_);
    if (!use) {
        return -4;
    }
    int sent = 0;
    while (sent < n) {
        const ssize_t w = ::send(use.fd(), buffer + sent, std::size_t(n - sent), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(use.fd(), POLLOUT, -1) < 0) {
                return -4;
            }
            continue;
        }
        if (w <= 0) {
            return -4;
        }
        count(sent_, w);
        sent += int(w);
    }
    return 0;
}

int CZKNetSocket::WriteVector(iovec* pieces, int count)
{
    FdSlot::Use use(fd_);
    if (!use) {
        return -4;
    }
    // Skips the pieces that are done; false when none is left.
    auto advance = [&] {
        while (count > 0 && pieces->iov_len == 0) {
            ++pieces;
            --count;
        }
        return count > 0;
    };
    while (advance()) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = std::size_t(count < kMaxPieces ? count : kMaxPieces);
        const ssize_t w = ::sendmsg(use.fd(), &message, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(use.fd(), POLLOUT, -1) < 0) {
                return -4;
            }
            continue;
        }
        if (w <= 0) {
            return -4;
        }
        this->count(sent_, w);
        for (std::size_t left = std::size_t(w); left > 0;) {
            const std::size_t used = left < pieces->iov_len ? left : pieces->iov_len;
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + used;
            pieces->iov_len -= used;
            left -= used;
            if (pieces->iov_len == 0 && left > 0) {
                ++pieces;
                --count;
            }
        }
    }
    return 0;
}

int CZKNetSocket::IsReadable(int sec, int usec)
{
    return IsReadableWithin(toMilliseconds(sec, usec));
}

int CZKNetSocket::IsReadableWithin(long long timeoutMs)
{
    FdSlot::Use use(fd_);
    if (!use) {
        return -1;
    }
    return waitFor(use.fd(), POLLIN | POLLPRI, timeoutMs);
}

int CZKNetSocket::IsWriteable(int sec, int usec)
{
    FdSlot::Use use(fd_);
    if (!use) {
        return -1;
    }
    return waitFor(use.fd(), POLLOUT, toMilliseconds(sec, usec));
}

int CZKNetSocket::Connect(const char* address, int port, int sec, int usec)
{
    // A reused object drops its previous connection first.
    fd_.close();
    int fd = -1;
    const int r = Connectfd(&fd, address, port, sec, usec);
    if (r == 0) {
        fd_.set(fd);
    }
    return r;
}

// Connects to a literal address within sec/usec. 0 with the descriptor in
// out; otherwise out is -1 and the result says what failed: -11 no address,
// -12/-13/-14 IPv4 socket, non-blocking mode, address text; -22/-23/-24 the
// same for IPv6; -7 refused at once or blocking mode failed; -4 no answer in
// time; -5 the connect failed after the wait; -9 blocking mode failed after
// an immediate connect.
int CZKNetSocket::Connectfd(int* out, const char* address, int port, int sec, int usec)
{
    *out = -1;
    if (!address || !*address) {
        return -11;
    }
    // A port the 16-bit field cannot hold would wrap to another port.
    if (!validPort(port)) {
        return -7;
    }
    int status = 0;
    const int fd = GetIpVersionFromIpAddress(address) == 4 ? ConnectIPv4(address, port, &status)
                                                          : ConnectIPv6(address, port, &status);
    if (fd < 0) {
        return status;
    }
    if (status == 0) {
        if (SetSocketOptBlockingMode(fd) != 0) {
            closesocket(fd);
            return -9;
        }
        *out = fd;
        return 0;
    }
    if (errno != EINPROGRESS) {
        closesocket(fd);
        return -7;
    }
    const int ready = waitFor(fd, POLLIN | POLLOUT | POLLPRI, toMilliseconds(sec, usec));
    if (ready <= 0) {
        closesocket(fd);
        return ready == 0 ? -4 : -5;
    }
    // Any pending error means the connect failed, not only a refusal.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        closesocket(fd);
        return -5;
    }
    if (SetSocketOptBlockingMode(fd) != 0) {
        closesocket(fd);
        return -7;
    }
    *out = fd;
    return 0;
}

int CZKNetSocket::GetIpVersionFromIpAddress(const char* text)
{
    if (!text) {
        return -1;
    }
    if (std::strchr(text, '.')) {
        return 4;
    }
    return std::strchr(text, ':') ? 6 : -1;
}

namespace {

// A non-blocking socket of the address's family with its connect started:
// the descriptor, with the connect's result in status (errno tells an
// in-progress connect); or -1 with status socketFailed / nonBlockingFailed.
int startConnect(const sockaddr* address, socklen_t length, int* status, int socketFailed, int nonBlockingFailed)
{
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *status = socketFailed;
        return -1;
    }
    if (CZKNetSocket::SetSocketOptNonBlockingMode(fd) != 0) {
        closesocket(fd);
        *status = nonBlockingFailed;
        return -1;
    }
    *status = ::connect(fd, address, length);
    return fd;
}

}  // namespace

// IPv4: status -12 socket failed, -13 non-blocking mode failed, -14 not IPv4 text.
int CZKNetSocket::ConnectIPv4(const char* address, int port, int* status)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        *status = -14;
        return -1;
    }
    return startConnect(reinterpret_cast<sockaddr*>(&sa), sizeof sa, status, -12, -13);
}

// IPv6: status -22 socket failed, -23 not IPv6 text, -24 non-blocking mode.
int CZKNetSocket::ConnectIPv6(const char* address, int port, int* status)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET6, address, &sa.sin6_addr) != 1) {
        *status = -23;
        return -1;
    }
    return startConnect(reinterpret_cast<sockaddr*>(&sa), sizeof sa, status, -22, -24);
}

// Blocking connect to the host's first address: 0 and the descriptor kept;
// -3 resolution failed, -1 socket failed, -2 connect failed.
int CZKNetSocket::portConnect(const char* host, int port)
{
    addrinfo* res = nullptr;
    if (GetSocketInfoFromAddr(host, port, &res) != 0 || !res) {
        return -3;
    }
    const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        ::freeaddrinfo(res);
        return -1;
    }
    int r;
    do {
        r = ::connect(fd, res->ai_addr, res->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    ::freeaddrinfo(res);
    if (r != 0) {
        closesocket(fd);
        return -2;
    }
    fd_.close();
    fd_.set(fd);
    return 0;
}

// Tries a blocking connect to the host's first address up to tries - 1
// times, 1000 ms apart: 0 on success, -3 when all failed; -1 bad host, port
// or resolution, -2 socket failed.
int CZKNetSocket::wait_port(const char* host, int port, int tries)
{
    if (!host || !*host || port == 0) {
        return -1;
    }
    addrinfo* res = nullptr;
    if (GetSocketInfoFromAddr(host, port, &res) != 0 || !res) {
        return -1;
    }
    int result = -3;
    for (int i = 0; i < tries - 1; ++i) {
        const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
        if (fd < 0) {
            result = -2;
            break;
        }
        const int r = ::connect(fd, res->ai_addr, res->ai_addrlen);
        closesocket(fd);
        if (r == 0) {
            result = 0;
            break;
        }
        Sleep(1000);
    }
    ::freeaddrinfo(res);
    return result;
}

int CZKNetSocket::GetSocketInfoFromAddr(const char* host, int port, addrinfo** out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    return ::getaddrinfo(host, service.c_str(), &hints, out);
}

int CZKNetSocket::Listen(int port, const char* address)
{
    return Listen(kDefaultBacklog, port, address);
}

int CZKNetSocket::ListenIPv6(int port, const char* address)
{
    return ListenIPv6(kDefaultBacklog, port, address);
}

// IPv4: 0; -1 socket, -2 address or bind, -3 listen.
int CZKNetSocket::Listen(int backlog, int port, const char* address)
{
    return listenOn(AF_INET, backlog, port, address);
}

// IPv6: 0; -1 socket, -2 address text, -3 bind, -4 listen.
int CZKNetSocket::ListenIPv6(int backlog, int port, const char* address)
{
    return listenOn(AF_INET6, backlog, port, address);
}

int CZKNetSocket::listenOn(int family, int backlog, int port, const char* address)
{
    // A reused object drops its previous listener first.
    listenFd_.close();
    // Nor does a listener take a port that would wrap (or 0, any port).
    if (!validPort(port)) {
        return family == AF_INET ? -2 : -3;
    }
    sockaddr_storage ss;
    socklen_t len;
    if (!bindAddress(family, address, port, ss, len)) {
        return -2;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (family == AF_INET6) {
        // Leave the IPv4 port free for an IPv4 listener of its own.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        closesocket(fd);
        return family == AF_INET ? -2 : -3;
    }
    if (::listen(fd, backlog) != 0) {
        closesocket(fd);
        return family == AF_INET ? -3 : -4;
    }
    listenFd_.set(fd);
    return 0;
}

// Binds and listens a caller's IPv4 descriptor: 0; -1 bind, -2 listen.
int CZKNetSocket::Listenfd(int fd, int port, const char* address)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!bindAddress(AF_INET, address, port, ss, len) || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return -1;
    }
    return ::listen(fd, kDefaultBacklog) != 0 ? -2 : 0;
}

// The same for IPv6: 0; -2 address or bind, -3 listen.
int CZKNetSocket::ListenfdIPv6(int fd, int port, const char* address)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!bindAddress(AF_INET6, address, port, ss, len) || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return -2;
    }
    return ::listen(fd, kDefaultBacklog) != 0 ? -3 : 0;
}

// Accepts on the listening descriptor: the new descriptor, or -1.
int CZKNetSocket::Accept(int, int)
{
    FdSlot::Use use(listenFd_);
    if (!use) {
        return -1;
    }
    for (;;) {
        const int fd = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) {
            continue;
        }
        return fd < 0 ? -1 : fd;
    }
}

// Resolves name and writes its first IPv4 and first IPv6 address as text
// (cut to each buffer). The sum of the families found: 2 IPv4, 30 IPv6, 32
// both, 0 none; -1 empty name, -2 no usable buffer, -3 resolution failed,
// -4 conversion failed.
int CZKNetSocket::translateDnsToIP(const char* name, char* ipv4, int ipv4Length, char* ipv6,
                                   int ipv6Length)
{
    if (!name || !*name) {
        return -1;
    }
    const bool want4 = ipv4 && ipv4Length > 0;
    const bool want6 = ipv6 && ipv6Length > 0;
    if (!want4 && !want6) {
        return -2;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) != 0) {
        return -3;
    }
    bool found4 = false;
    bool found6 = false;
    int result = 0;
    for (addrinfo* ai = res; ai && !(found4 && found6); ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN];
        if (ai->ai_family == AF_INET && !found4) {
            found4 = true;
            if (!::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text)) {
                result = -4;
                break;
            }
            copyCut(ipv4, ipv4Length, text);
        } else if (ai->ai_family == AF_INET6 && !found6) {
            found6 = true;
            if (!::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text)) {
                result = -4;
                break;
            }
            copyCut(ipv6, ipv6Length, text);
        }
    }
    ::freeaddrinfo(res);
    if (result < 0) {
        return result;
    }
    return (found4 ? 2 : 0) + (found6 ? 30 : 0);
}

int CZKNetSocket::GetSocketInfoToIpString(int family, const sockaddr* address, int length, char* buffer,
                                          int bufferLength)
{
    char text[INET6_ADDRSTRLEN];
    if (family == AF_INET && length >= int(sizeof(sockaddr_in))) {
        if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text)) {
            return -1;
        }
    } else if (family == AF_INET6 && length >= int(sizeof(sockaddr_in6))) {
        if (!::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text)) {
            return -1;
        }
    } else {
        return -2;
    }
    copyCut(buffer, bufferLength, text);
    return 0;
}

char* CZKNetSocket::GetIpAddressBySocket(int fd, int length, char* buffer)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return nullptr;
    }
    if (GetSocketInfoToIpString(ss.ss_family, reinterpret_cast<sockaddr*>(&ss), int(len), buffer, length) != 0) {
        return nullptr;
    }
    return buffer;
}

int CZKNetSocket::GetLocalIP(char* buffer, int version)
{
    if (version == 4) {
        return GetipaddressIPV4(buffer) ? 0 : -1;
    }
    if (version == 6) {
        return GetipaddressIPV6(buffer) ? 0 : -1;
    }
    return -1;
}

int CZKNetSocket::GetLocalIPv6(char* buffer)
{
    return GetLocalIP(buffer, 6);
}

// Both own addresses: 0; -4 no IPv4, -6 no IPv6, -10 neither.
int CZKNetSocket::GetLocalIP(char* ipv4, char* ipv6)
{
    const bool have4 = GetipaddressIPV4(ipv4);
    const bool have6 = GetipaddressIPV6(ipv6);
    if (have4 && have6) {
        return 0;
    }
    if (!have4 && !have6) {
        return -10;
    }
    return have4 ? -6 : -4;
}

// 32 hex digits as eight ":"-joined groups, each printed as "%x".
void CZKNetSocket::str2ipv6(char* out, const char* hex32)
{
    std::string text;
    for (int g = 0; g < 8; ++g) {
        char group[5] = {hex32[g * 4], hex32[g * 4 + 1], hex32[g * 4 + 2], hex32[g * 4 + 3], 0};
        char part[8];
        std::snprintf(part, sizeof part, "%x", unsigned(std::strtoul(group, nullptr, 16)));
        if (g) {
            text += ':';
        }
        text += part;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
}

namespace {

// The interface of the default route (destination 00000000) from the routing
// table file; empty when there is none or the file is missing.
std::string defaultRouteInterface()
{
    FILE* f = std::fopen("/proc/net/route", "re");
    if (!f) {
        return {};
    }
    char line[512];
    std::string iface;
    while (std::fgets(line, sizeof line, f)) {
        char name[IFNAMSIZ + 1] = {0};
        char destination[16] = {0};
        if (std::sscanf(line, "%16s %15s ", name, destination) == 2 &&
            std::strcmp(destination, "00000000") == 0) {
            iface = name;
            break;
        }
    }
    std::fclose(f);
    return iface;
}

}  // namespace

// The IPv4 address of the default route's interface (not 127.0.0.1), as text
// of at most ZKNET_IPV4_TEXT_SIZE bytes.
bool CZKNetSocket::GetipaddressIPV4(char* buffer)
{
    const std::string iface = defaultRouteInterface();
    if (iface.empty() || !buffer) {
        return false;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        std::perror("getifaddrs");
        return false;
    }
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) {
            continue;
        }
        const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (sa->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text)) {
            std::memcpy(buffer, text, std::strlen(text) + 1);
            found = true;
        }
    }
    ::freeifaddrs(list);
    return found;
}

// The first global-scope IPv6 address of the default route's interface.
bool CZKNetSocket::GetipaddressIPV6(char* buffer)
{
    const std::string iface = defaultRouteInterface();
    if (iface.empty() || !buffer) {
        return false;
    }
    FILE* f = std::fopen("/proc/net/if_inet6", "re");
    if (!f) {
        return false;
    }
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        char hex[33] = {0};
        unsigned index, prefix, scope, flags;
        char name[21] = {0};
        if (std::sscanf(line, "%32s %02x %02x %02x %02x %20s", hex, &index, &prefix, &scope, &flags, name) == 6 &&
            std::strlen(hex) == 32 && scope == 0 && iface == name) {
            str2ipv6(buffer, hex);
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

namespace {

// Binds a fresh TCP socket of the family to address:port and closes it:
// 0 bound; -1 socket failed, -2 address text, -3 bind failed.
int tryBind(int family, const char* address, int port)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!bindAddress(family, address, port, ss, len)) {
        return -2;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int r = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    closesocket(fd);
    return r == 0 ? 0 : -3;
}

}  // namespace

// port above 0: that port if it binds (-1 socket, -2 bind); otherwise the
// first of 1000 ports from start that binds (-3 socket, -4 none).
int CZKNetSocket::CheckUsablePort3(const char* address, int port, int start)
{
    if (port > 0) {
        const int r = tryBind(AF_INET, address, port);
        return r == 0 ? port : (r == -1 ? -1 : -2);
    }
    for (int p = start; p < start + 1000; ++p) {
        const int r = tryBind(AF_INET, address, p);
        if (r == 0) {
            return p;
        }
        if (r == -1) {
            return -3;
        }
    }
    return -4;
}

int CZKNetSocket::CheckPortLange(const char* address, int start)
{
    return CheckUsablePort3(address, 0, start);
}

// The port if an IPv6 socket binds to it; -1 socket, -2 address, -3 bind.
int CZKNetSocket::CheckPortIPv6(const char* address, int port)
{
    const int r = tryBind(AF_INET6, address, port);
    return r == 0 ? port : r;
}

int CZKNetSocket::CheckUsablePort3_IPv6(const char* address, int port, int start)
{
    if (port > 0) {
        return CheckPortIPv6(address, port);
    }
    int r = -3;
    for (int p = start; p < start + 1000; ++p) {
        r = CheckPortIPv6(address, p);
        if (r > 0) {
            break;
        }
    }
    return r;
}

int CZKNetSocket::CheckPortLange_IPv6(const char* address, int port)
{
    return CheckUsablePort3_IPv6(address, 0, port);
}

// A port nothing answers on: port above 0 is tried alone (the port, or 0);
// otherwise ports from 9500 upward, 0 after 1000 tries.
int CZKNetSocket::CheckUsablePort(CZKNetSocket* socket, const char* address, int port)
{
    auto unanswered = [&](int p) {
        const int r = socket->Connect(address, p, 0, 500);
        socket->Close();
        return r == -4 || r == -5;
    };
    if (port > 0) {
        return unanswered(port) ? port : 0;
    }
    for (int p = 9500; p < 9500 + 1000; ++p) {
        if (unanswered(p)) {
            return p;
        }
    }
    return 0;
}
