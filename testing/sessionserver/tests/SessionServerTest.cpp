// The session-server double over many short exchanges: each connection,
// its descriptor and its thread go when the client has closed, so a long
// local run holds only the connections that are open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "SessionServer.h"
#include "TestHarness.h"
#include "lookalike_tls_records.h"

namespace {

using namespace std::chrono_literals;
using curalis::testing::SessionServer;
using Bytes = std::vector<std::uint8_t>;

// Loopback only. Returns -1 when socket or connect fails, and the descriptor is closed on a failed
// connect.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::uint8_t* p, std::size_t n)
{
    for (ssize_t r; n > 0; p += r, n -= std::size_t(r))
        if ((r = ::send(fd, p, n, MSG_NOSIGNAL)) <= 0)
            return false;
    return true;
}

// Fails if the peer closes before n bytes have arrived.
bool readAll(int fd, std::uint8_t* p, std::size_t n)
{
    for (ssize_t r; n > 0; p += r, n -= std::size_t(r))
        if ((r = ::recv(fd, p, n, 0)) <= 0)
            return false;
    return true;
}

// The client's side of one transport: bytes in and out after its handshake.
struct Channel {
    std::function<bool(const Bytes&)> write;
    std::function<bool(std::uint8_t*, std::size_t)> read;
};

// A login (30100) framed as the double reads it: length of the body after
// the code, then the body with every byte XORed with 0xA7.
Bytes loginFrame()
{
    Bytes body;
    SessionServer::putInt32(body, 30100);
    SessionServer::putString(body, "agent");
    SessionServer::putInt32(body, 3);
    // The double stores the guid without checking it, so its value does not matter.
    SessionServer::putString(body, "5C2E8A0F71D94B36E0A7C5182F9D4E6B");
    for (int i = 0; i < 3; ++i)
        SessionServer::putString(body, "");
    SessionServer::putString(body, "/logout");
    Bytes frame;
    // The same length rule the double uses: body size minus the 4-byte code.
    SessionServer::putInt32(frame, std::int32_t(body.size()) - 4);
    for (std::uint8_t b : body)
        frame.push_back(b ^ 0xA7);
    return frame;
}

// One login and its answer over the channel.
bool exchange(Channel& channel)
{
    if (!channel.write(loginFrame()))
        return false;
    std::uint8_t head[4];
    if (!channel.read(head, 4))
        return false;
    // The reply body is L + 4 bytes, because L excludes the command code.
    Bytes body(4 + (head[0] | head[1] << 8 | head[2] << 16 | std::size_t(head[3]) << 24));
    // The 4096 cap rejects a garbled length before reading. 0x94 is the low byte of 30100
    // (0x7594), so only an accepted login passes.
    return body.size() < 4096 && channel.read(body.data(), body.size()) && (body[0] ^ 0xA7) == 0x94;  // 30100
}

// Connects, logs in and closes, over the given transport.
bool plainExchange(int port)
{
    const int fd = connectTo(port);
    Channel channel{[fd](const Bytes& b) { return sendAll(fd, b.data(), b.size()); },
                    [fd](std::uint8_t* p, std::size_t n) { return readAll(fd, p, n); }};
    const bool done = fd >= 0 && exchange(channel);
    if (fd >= 0)
        ::close(fd);
    return done;
}

// Look-alike records: type, 3, 1, length (big-endian); data records carry a
// 4-byte pad count, the pad and the data.
bool lookalikeExchange(int port)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    Bytes flight(server_helloSize);
    Bytes answer(server_ansSize);
    Bytes pending;
    Channel channel{
        [fd](const Bytes& data) {
            // Sends a pad count of 0 with no padding. The double's reader checks only that the
            // count is at most 27 and fits the body, not the multiple of 28 it uses when writing.
            Bytes record = {23, 3, 1, std::uint8_t((4 + data.size()) >> 8), std::uint8_t(4 + data.size()), 0, 0, 0, 0};
            record.insert(record.end(), data.begin(), data.end());
            return sendAll(fd, record.data(), record.size());
        },
        [fd, &pending](std::uint8_t* p, std::size_t n) {
            while (pending.size() < n) {
                std::uint8_t head[5];
                if (!readAll(fd, head, 5))
                    return false;
                Bytes body(std::size_t(head[3]) << 8 | head[4]);
                // Only the first byte of the pad count is used; the double never pads by more than
                // 27, so the other three bytes are zero.
                if (!readAll(fd, body.data(), body.size()) || body.size() < 4 || body[0] + 4u > body.size())
                    return false;
                pending.insert(pending.end(), body.begin() + 4 + body[0], body.end());
            }
            std::copy_n(pending.begin(), n, p);
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(n));
            return true;
        }};
    // The double reads the hello record and then three more records before it sends server_ans, so
    // clientAns must frame those three records.
    const bool done = sendAll(fd, clientHello, clientHelloSize) && readAll(fd, flight.data(), flight.size())
                      && sendAll(fd, clientAns, clientAnsSize) && readAll(fd, answer.data(), answer.size())
                      && exchange(channel);
    ::close(fd);
    return done;
}

bool tlsExchange(int port)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    // No verification is configured, so the handshake completes against the double's self-signed
    // certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    Channel channel{[ssl](const Bytes& b) { return SSL_write(ssl, b.data(), int(b.size())) == int(b.size()); },
                    [ssl](std::uint8_t* p, std::size_t n) {
                        for (int r; n > 0; p += r, n -= std::size_t(r))
                            if ((r = SSL_read(ssl, p, int(n))) <= 0)
                                return false;
                        return true;
                    }};
    const bool done = SSL_connect(ssl) == 1 && exchange(channel);
    // The SSL object is freed before the descriptor it uses is closed.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return done;
}

// Polls every 10 ms for up to 10 s, and a final check decides the result.
bool settles(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    return done();
}

}  // namespace

TEST(SessionServerDouble, EachConnectionAndItsThreadGoWhenTheClientHasClosed)
{
    const struct {
        const char* name;
        SessionServer::Transport transport;
        bool (*exchange)(int port);
    } cases[] = {
        {"plain", SessionServer::Transport::Plain, plainExchange},
        {"look-alike TLS", SessionServer::Transport::Lookalike, lookalikeExchange},
        {"TLS", SessionServer::Transport::Tls, tlsExchange},
    };
    constexpr int kExchanges = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionServer server({.transport = c.transport});
        ASSERT_TRUE(server.started());
        // The first exchange starts what stays for the server's life.
        ASSERT_TRUE(c.exchange(server.port()));
        // Waits for the first exchange's thread to be joined so the counts taken next do not
        // include it.
        ASSERT_TRUE(settles([&] { return server.heldThreads() == 0; }));
        const int descriptors = curalis::testing::openDescriptorCount();
        const int threads = curalis::testing::threadCount();

        for (int i = 0; i < kExchanges; ++i)
            ASSERT_TRUE(c.exchange(server.port())) << "exchange " << i;
        // The login from the first exchange is counted too, hence kExchanges + 1.
        EXPECT_EQ(server.logins().size(), std::size_t(kExchanges + 1));
        EXPECT_TRUE(settles([&] {
            return server.heldThreads() == 0 && curalis::testing::openDescriptorCount() == descriptors
                   && curalis::testing::threadCount() == threads;
        })) << "threads held " << server.heldThreads() << ", descriptors " << descriptors << " before, "
            << curalis::testing::openDescriptorCount() << " after, threads " << threads << " before, "
            << curalis::testing::threadCount() << " after";

        // A connection still open keeps its descriptor and thread.
        const int open = connectTo(server.port());
        ASSERT_GE(open, 0);
        // The worker now sits in its handshake or read, held because the client has not closed.
        ASSERT_TRUE(settles([&] { return server.heldThreads() == 1; }));
        // A short idle period shows the thread is kept while the connection is open, not merely
        // not yet reaped.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server.heldThreads(), 1);
        // Both the client socket and the accepted socket belong to this process.
        EXPECT_EQ(curalis::testing::openDescriptorCount(), descriptors + 2);  // both ends
        ::close(open);
        // Closing gives the double end of stream (a failed handshake for the TLS transports), so
        // its thread ends and is joined.
        EXPECT_TRUE(settles([&] { return server.heldThreads() == 0 && curalis::testing::openDescriptorCount() == descriptors; }));
    }
}
