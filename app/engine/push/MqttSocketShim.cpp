#include "push/MqttSocketShim.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestHead = 4096;
constexpr char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Waits for `events` on fd, or for the wake descriptor; -1 means no limit.
// True only when fd is ready.
bool waitFor(int fd, short events, int wakeFd, int timeoutMs)
{
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(p, 2, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 && !(p[1].revents & POLLIN) && p[0].revents != 0;
    }
}

// Writes all bytes unless the peer fails or stop() is called.
bool sendAll(int fd, const char* data, size_t size, int wakeFd)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, wakeFd, -1))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// The inode of the TCP socket whose own end is `self` and whose far end is
// `remote` (IPv4), from the kernel's table; 0 when there is none.
unsigned long tcpSocketInode(const sockaddr_in& self, const sockaddr_in& remote)
{
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        unsigned int localAddr = 0, localPort = 0, remoteAddr = 0, remotePort = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu", &localAddr,
                        &localPort, &remoteAddr, &remotePort, &inode)
            != 5)
            continue;
        // Addresses are printed as the raw 32-bit value, ports as numbers.
        if (localAddr == self.sin_addr.s_addr && localPort == ntohs(self.sin_port)
            && remoteAddr == remote.sin_addr.s_addr && remotePort == ntohs(remote.sin_port))
            return inode;
    }
    return 0;
}

// Whether the connection accepted as `accepted` was made by a socket this
// process holds (another local user could otherwise take the relay).
bool connectedFromThisProcess(int accepted)
{
    sockaddr_in peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0
        || ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || peer.sin_family != AF_INET)
        return false;
    const unsigned long inode = tcpSocketInode(peer, local);
    if (inode == 0)
        return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && wanted.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

}  // namespace

MqttSocketShim::MqttSocketShim(int adopted, std::chrono::milliseconds acceptLimit)
    : adopted_(adopted), acceptLimit_(acceptLimit)
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (adopted_ < 0 || listenFd_ < 0 || wakeFd_ < 0
        || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 4) != 0
        || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closeFd(listenFd_);
        closeFd(adopted_);
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

MqttSocketShim::~MqttSocketShim()
{
    stop();
    closeFd(wakeFd_);
    closeFd(listenFd_);
    closeFd(adopted_);
}

std::string MqttSocketShim::proxyAddress() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

void MqttSocketShim::stop()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0) {
            // The counter cannot overflow from one write; nothing to do.
        }
        thread_.join();
    }
}

void MqttSocketShim::run()
{
    const auto deadline = Clock::now() + acceptLimit_;
    int client = -1;
    while (client < 0 && waitFor(listenFd_, POLLIN, wakeFd_, remainingMs(deadline))) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (connectedFromThisProcess(fd))
            client = fd;
        else
            ::close(fd);
    }
    closeFd(listenFd_);
    if (client >= 0 && answerRequest(client, deadline)) {
        relayed_.store(true);
        relay(client);
    }
    closeFd(client);
    closeFd(adopted_);
}

// Reads the library's request head and answers a CONNECT with 200. Bytes
// that came after the head go on to the adopted socket.
bool MqttSocketShim::answerRequest(int client, Clock::time_point deadline)
{
    std::string head;
    size_t end = std::string::npos;
    char buffer[1024];
    while (end == std::string::npos) {
        if (head.size() > kMaxRequestHead || !waitFor(client, POLLIN, wakeFd_, remainingMs(deadline)))
            return false;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        head.append(buffer, static_cast<size_t>(n));
        end = head.find("\r\n\r\n");
    }
    if (head.rfind("CONNECT ", 0) != 0)
        return false;
    const std::string rest = head.substr(end + 4);
    return sendAll(client, kEstablished, sizeof kEstablished - 1, wakeFd_)
           && sendAll(adopted_, rest.data(), rest.size(), wakeFd_);
}

void MqttSocketShim::relay(int client)
{
    char buffer[16384];
    for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {adopted_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int r = ::poll(p, 3, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || (p[2].revents & POLLIN))
            return;
        for (int side = 0; side < 2; ++side) {
            if (p[side].revents == 0)
                continue;
            const int from = p[side].fd;
            const int to = side == 0 ? adopted_ : client;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0 || !sendAll(to, buffer, static_cast<size_t>(n), wakeFd_))
                return;  // either side closed or failed: both are closed
        }
    }
}
