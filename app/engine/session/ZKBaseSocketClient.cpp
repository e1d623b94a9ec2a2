/*
 * Runs a TCP client over one ZKNetBaseSocket. getInitSocket makes its own non-blocking IPv4
 * connect, bounded by kConnectSeconds, and puts the descriptor back in blocking mode;
 * connectServerWithAlreadySocket then hands it to the socket object. receiveThreadStart runs
 * listenMessage on its own thread, which loops over receiveMessage and passes each unscrambled
 * body to the delegate, while sendMessage scrambles and writes under io_. Failures go through
 * socketErrorInterrupted, which sets the stop flag, stops the receiver when called from another
 * thread, and reports to the delegate. Closing sets the stop flag and closes the socket before
 * joining, so a blocked read returns.
 */
#include "session/ZKBaseSocketClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ZKNetBaseSocket.h"
#include "session/BitCrossModule.h"

namespace {

// Waits for a non-blocking connect; retries EINTR against one deadline.
int pollConnect(int fd, int seconds)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is computed once, so retries after EINTR never stretch the total wait beyond
    // the given seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Once the deadline has passed, this is zero or negative and poll is called with 0, which
        // returns at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN | POLLOUT, 0};
        const int r = ::poll(&p, 1, left > 0 ? int(left) : 0);
        if (r < 0 && errno == EINTR) continue;
        // 0 means time-out and a negative value means a poll failure other than EINTR; otherwise
        // the caller gets the revents bits to inspect.
        if (r <= 0) return r;
        return p.revents;
    }
}

bool ipv4Address(const std::string& host, in_addr& out)
{
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // The lookup asks for IPv4 stream results only, and only the first entry is taken.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    // With ai_family AF_INET the entry holds a sockaddr_in; its sin_addr is copied out before the
    // list is freed.
    out = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return true;
}

// The client whose receive loop runs on this thread, if any.
thread_local const ZKBaseSocketClient* receivingClient = nullptr;

}  // namespace

// sslType is cast straight to NET_MODE; the socket object lives from here until closeSocket resets
// it.
ZKBaseSocketClient::ZKBaseSocketClient(int sslType)
    : baseSocket_(std::make_unique<ZKNetBaseSocket>(static_cast<NET_MODE>(sslType)))
{
}

ZKBaseSocketClient::~ZKBaseSocketClient()
{
    // closeSocket runs first so the receive loop sees the stop flag and a closed socket; when it
    // runs on another thread, closeSocket has already joined the loop.
    closeSocket();
    std::lock_guard threads(threadMutex_);
    // Only when the last owner lets go from inside the receive loop itself;
    // the loop ends at once (its stop flag is set) without touching the client.
    if (receiveThread_.joinable()) receiveThread_.detach();
}

bool ZKBaseSocketClient::connectWithHost(const std::string& host, int port)
{
    const int fd = getInitSocket(host, port);
    // socket_ keeps the getInitSocket result even when it is a negative failure code.
    socket_.store(fd);
    if (fd < 0) return false;
    return connectServerWithAlreadySocket(fd);
}

bool ZKBaseSocketClient::connectServerWithAlreadySocket(int fd)
{
    // Holding io_ keeps adoption from racing a send or a close that resets baseSocket_.
    std::lock_guard lock(io_);
    if (baseSocket_ && fd >= 0 && baseSocket_->SetSocket(fd) == 0) return true;
    // Not adopted (a failed handshake, or the client is closed): the
    // descriptor is still ours.
    if (fd >= 0) ::close(fd);
    return false;
}

bool ZKBaseSocketClient::closeSocket()
{
    // The flag is set before Close, so the reader that Close wakes finds it and
    // socketErrorInterrupted stays silent on that thread.
    stopReceiving_.store(true);
    {
        std::lock_guard lock(io_);
        if (baseSocket_) baseSocket_->Close();  // wakes a blocked reader and writer
    }
    // The join comes after Close, when the reader is no longer blocked in the kernel.
    stopAndJoinReceiver();
    {
        std::lock_guard threads(threadMutex_);
        // On the receive thread itself the socket object stays until the
        // destructor (run from another thread) has joined it.
        if (receiveThread_.joinable()) return true;
    }
    std::lock_guard lock(io_);
    // The object is freed only after the receiver has been joined, so receiveMessage never reads
    // through a freed pointer.
    baseSocket_.reset();
    // After a close socket_ reads 0, which listenMessage does not treat as the -1 failure value.
    socket_.store(0);
    return true;
}

int ZKBaseSocketClient::getInitSocket(const std::string& host, int port)
{
    // SOCK_CLOEXEC keeps the descriptor from passing into programs started by exec.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The port is range-checked after conversion; e.g. port 70000 closes the socket and returns
    // -1.
    if (port < 0 || port > 65535 || !ipv4Address(host, address.sin_addr)) {
        ::close(fd);
        return -1;
    }
    // In non-blocking mode connect returns EINPROGRESS, so the wait is bounded by pollConnect
    // rather than by the kernel's connect time-out.
    if (setSocketNonBlockingMode(fd) < 0) {
        ::close(fd);
        return -1;
    }
    // An immediate success skips the wait entirely.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -5;
        }
        const int ready = pollConnect(fd, kConnectSeconds);
        if (ready == 0) {
            ::close(fd);
            return -4;
        }
        // A poll failure, or a wake without any of these bits, counts as a connect failure.
        if (ready < 0 || !(ready & (POLLIN | POLLOUT | POLLERR | POLLHUP))) {
            ::close(fd);
            return -5;
        }
        // Any pending error fails the connect, not only a refusal.
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR holds the outcome of the pending connect; a refused connect becomes writable
        // yet shows its error here.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -5;
        }
    }
    // On success r is the descriptor itself, so it is returned unchanged.
    const int r = setSocketBlockingMode(fd);
    if (r < 0) ::close(fd);
    return r;
}

int ZKBaseSocketClient::setSocketNonBlockingMode(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    // The descriptor is returned on success so callers can tell it apart from -1 and -2.
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -2 : fd;
}

int ZKBaseSocketClient::setSocketBlockingMode(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -2 : fd;
}

void ZKBaseSocketClient::receiveThreadStart()
{
    // Any earlier receiver is stopped and joined first, so at most one loop runs.
    receiveThreadStop();
    std::lock_guard threads(threadMutex_);
    if (receiveThread_.joinable()) return;  // asked from the receive thread itself
    // The flag is cleared only after the old loop is gone; clearing it earlier would let that loop
    // keep reading.
    stopReceiving_.store(false);
    receiveThread_ = std::thread([this] { listenMessage(); });
}

void ZKBaseSocketClient::receiveThreadStop()
{
    stopReceiving_.store(true);
    {
        std::lock_guard threads(threadMutex_);
        // A thread cannot join itself; std::thread::join would throw in that case.
        if (!receiveThread_.joinable() || receiveThread_.get_id() == std::this_thread::get_id()) return;
    }
    // The shutdown wakes a reader blocked in IsReadable or ReadExact, which would otherwise wait
    // out its 10 s time-out before the join could finish.
    interruptReads();
    stopAndJoinReceiver();
}

void ZKBaseSocketClient::interruptReads()
{
    std::lock_guard lock(io_);
    // Wakes a reader blocked in the kernel; the socket object still closes
    // the descriptor itself.
    if (baseSocket_ && baseSocket_->GetSocket() >= 0) ::shutdown(baseSocket_->GetSocket(), SHUT_RDWR);
}

void ZKBaseSocketClient::stopAndJoinReceiver()
{
    std::lock_guard threads(threadMutex_);
    if (!receiveThread_.joinable() || receiveThread_.get_id() == std::this_thread::get_id()) return;
    receiveThread_.join();
}

void ZKBaseSocketClient::listenMessage()
{
    // Tags this thread so socketErrorInterrupted can tell that it was called from inside the loop.
    receivingClient = this;
    while (!stopReceiving_.load()) {
        // Only -1 stops the loop here; the other negative codes from getInitSocket, and 0, do not.
        if (socket_.load() == -1) {
            socketErrorInterrupted(-1);
            return;
        }
        // An empty result (time-out or reported error) loops back to recheck the stop flag.
        if (auto body = receiveMessage()) {
            if (auto* delegate = delegate_.load()) delegate->recvRawData(*body);
        }
    }
}

std::optional<std::vector<std::uint8_t>> ZKBaseSocketClient::receiveMessage()
{
    ZKNetBaseSocket* socket = baseSocket_.get();
    if (!socket) return std::nullopt;
    const int ready = socket->IsReadable(10, 0);
    if (ready == 0) return std::nullopt;
    if (ready < 0) {
        socketErrorInterrupted(ready);
        return std::nullopt;
    }
    // The length arrives whole even when it is split across reads.
    std::uint8_t head[4];
    int r = socket->ReadExact(reinterpret_cast<char*>(head), 4, 10, 0);
    if (r < 0) {
        socketErrorInterrupted(r);
        return std::nullopt;
    }
    // Little-endian: bytes 05 00 00 00 give 5, and the body read below is then 9 bytes.
    const std::uint32_t length = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 |
                                 std::uint32_t(head[2]) << 16 | std::uint32_t(head[3]) << 24;
    // The length is checked before anything is allocated, so the largest buffer is kMaxBodyLength
    // + 4 bytes, which fits the int passed to ReadExact.
    if (length > kMaxBodyLength) {
        socketErrorInterrupted(kOversizedPacket);
        return std::nullopt;
    }
    std::vector<std::uint8_t> body(std::size_t(length) + 4);
    r = socket->ReadExact(reinterpret_cast<char*>(body.data()), int(body.size()), 10, 0);
    if (r < 0) {
        socketErrorInterrupted(r);
        return std::nullopt;
    }
    return BitCrossModule::decBitCrossWise(body.data(), body.size());
}

bool ZKBaseSocketClient::sendMessage(const std::vector<std::uint8_t>& packet)
{
    if (socket_.load() == -1) {
        socketErrorInterrupted(-1);
        return false;
    }
    const auto wire = BitCrossModule::encBitCrossWise(packet.data(), packet.size(), 4);
    std::lock_guard lock(io_);
    // Write takes an int length, so larger buffers are refused instead of being truncated.
    if (!baseSocket_ || wire.size() > std::size_t(INT32_MAX)) return false;
    return baseSocket_->Write(reinterpret_cast<const char*>(wire.data()), int(wire.size())) == 0;
}

void ZKBaseSocketClient::socketErrorInterrupted(int code)
{
    const bool onReceiveThread = receivingClient == this;
    // exchange both sets the flag and tells whether a stop was already under way.
    const bool wasStopping = stopReceiving_.exchange(true);
    // A close or stop we asked for woke the reader: no error to report.
    if (wasStopping && onReceiveThread) return;
    // Called from another thread, the receiver is stopped and joined before the delegate hears of
    // the error; called from the loop with no stop asked, the report goes out and the loop ends
    // because the flag is now set.
    if (!onReceiveThread) receiveThreadStop();
    if (auto* delegate = delegate_.load()) delegate->socketError({kErrorDomain, code});
}
