/*
 * Accepts loopback connections through a LoopbackServer and routes each one by peeking at its
 * first bytes: to the gateway port when they match the look-alike hello, otherwise to the relay
 * port. It then copies bytes between the client and the chosen server until both directions have
 * ended, an error occurs or the server is stopping. serve() runs per accepted connection and
 * receives the server's stopping flag, which every wait loop in it checks at least every 100 ms.
 * The counters are atomic because toGateway() and toRelay() read them while serve() increments
 * them.
 */
#include "GatewayFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "LoopbackServer.h"

namespace curalis::testing {

namespace {

constexpr unsigned char kHello[] = {0x16, 0x03, 0x01, 0x00, 0x61, 0x01};
// Eleven bytes: the six of kHello plus indices 6 to 10, where the last two are the client version.
constexpr size_t kNeeded = 11;  // through the client version

bool isLookalikeHello(const unsigned char* b, size_t n)
{
    // Fewer than kNeeded bytes never match, so a client that has sent less than that is routed to
    // the relay.
    return n >= kNeeded && std::equal(std::begin(kHello), std::end(kHello), b) && b[9] == 0x03 && b[10] == 0x01;
}

// Returns a connected socket or -1; a socket that fails to connect is closed before returning.
int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

}  // namespace

GatewayFront::GatewayFront(int port, int gatewayPort, int relayPort)
    : gatewayPort_(gatewayPort), relayPort_(relayPort),
      server_(std::make_unique<LoopbackServer>([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); },
                                               port))
{
}

GatewayFront::~GatewayFront() = default;

int GatewayFront::port() const { return server_->port(); }

// Reads the opening bytes without taking them, picks the server, then
// copies both ways; a side that ends its sending is passed on as a
// half-close, and the connection ends when neither side sends any more.
void GatewayFront::serve(int client, const std::atomic<bool>& stopping)
{
    unsigned char head[kNeeded];
    ssize_t n = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopping && std::chrono::steady_clock::now() < limit) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        // MSG_PEEK leaves the bytes queued, so the chosen server later receives them as sent. The
        // loop stops once kNeeded bytes are visible, on a close or error, on stop, or after the 20
        // s limit.
        n = ::recv(client, head, sizeof head, MSG_PEEK);
        if (n <= 0 || static_cast<size_t>(n) >= kNeeded)
            break;
        // A partial head: wait for more rather than spin on the same bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // n is 0 when nothing arrived before the limit or the stop, or when the client closed, and
    // negative on error. A partial head of 1 to 10 bytes is still routed, to the relay.
    if (n <= 0)
        return;
    const bool gateway = isLookalikeHello(head, static_cast<size_t>(n));
    const int server = connectLoopback(gateway ? gatewayPort_ : relayPort_);
    if (server < 0)
        return;
    (gateway ? toGateway_ : toRelay_)++;
    bool open[2] = {true, true};  // client->server, server->client
    const int from[2] = {client, server};
    const int to[2] = {server, client};
    char buffer[16384];
    while ((open[0] || open[1]) && !stopping) {
        pollfd p[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {server, static_cast<short>(open[1] ? POLLIN : 0), 0}};
        // The 100 ms poll keeps the loop checking stopping; EINTR simply retries.
        if (::poll(p, 2, 100) < 0 && errno != EINTR)
            break;
        bool failed = false;
        for (int d = 0; d < 2; ++d) {
            if (!open[d] || !(p[d].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::recv(from[d], buffer, sizeof buffer, 0);
            // End of stream or an error on one side closes that direction and shuts down writing
            // on the other end, so a half-close passes through while the opposite direction keeps
            // flowing.
            if (got <= 0) {
                open[d] = false;
                ::shutdown(to[d], SHUT_WR);
                failed = got < 0;
                continue;
            }
            // send may take fewer bytes than asked, so the loop resends the remainder;
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t w = ::send(to[d], buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (w <= 0) {
                    failed = true;
                    break;
                }
                sent += w;
            }
        }
        if (failed)
            break;
    }
    ::close(server);
}

}  // namespace curalis::testing
