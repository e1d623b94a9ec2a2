// The loopback CONNECT shim on its own: it answers a CONNECT from this
// process and relays both ways, refuses a connection made by another
// process, and closes the adopted socket when the relay ends or when nobody
// comes in time.
#include "push/MqttSocketShim.h"

#include "TestHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what arrives within the limit: up to `size` bytes, less at end of file.
std::string readSome(int fd, size_t size, int timeoutMs = 5000)
{
    std::string data;
    char buffer[256];
    while (data.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            break;
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - data.size()), 0);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

bool sendText(int fd, const std::string& text)
{
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

}  // namespace

TEST(MqttSocketShim, RelaysBothWaysAfterAnsweringTheConnect)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int far = pair[0];  // the broker's end of the adopted socket
    MqttSocketShim shim(pair[1], 5s);
    ASSERT_TRUE(shim.listening());
    EXPECT_EQ(shim.proxyAddress(), "127.0.0.1:" + std::to_string(shim.port()));

    const int library = connectLoopback(shim.port());
    ASSERT_GE(library, 0);
    // A first protocol byte right behind the request head goes on too.
    ASSERT_TRUE(sendText(library, "CONNECT broker.example:8883 HTTP/1.1\r\nHost: broker.example\r\n\r\nA"));
    EXPECT_EQ(readSome(library, kEstablished.size()), kEstablished);
    EXPECT_EQ(readSome(far, 1), "A");

    ASSERT_TRUE(sendText(library, "hello broker"));
    EXPECT_EQ(readSome(far, 12), "hello broker");
    ASSERT_TRUE(sendText(far, "hello client"));
    EXPECT_EQ(readSome(library, 12), "hello client");
    EXPECT_TRUE(shim.relayed());

    // The library closing ends the relay and closes the adopted socket.
    ::close(library);
    EXPECT_EQ(readSome(far, 1), "");
    ::close(far);
}

TEST(MqttSocketShim, RefusesAnotherProcessAndStillServesThisOne)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    MqttSocketShim shim(pair[1], 10s);
    ASSERT_TRUE(shim.listening());

    // Another process connects first and asks for the tunnel.
    TempDir dir("curalis-shim");
    ChildProcess::Options options;
    options.stdoutFile = dir / "stranger.out";
    ChildProcess stranger({findProgram("bash"), "-c",
                           "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(shim.port())
                               + " && printf 'CONNECT x:1 HTTP/1.1\\r\\n\\r\\n' >&3 && timeout 3 cat <&3"},
                          options);
    ASSERT_TRUE(stranger.wait(10s).has_value());
    EXPECT_EQ(readFile(dir / "stranger.out").value_or("?"), "");

    const int library = connectLoopback(shim.port());
    ASSERT_GE(library, 0);
    ASSERT_TRUE(sendText(library, "CONNECT x:1 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(readSome(library, kEstablished.size()), kEstablished);
    ::close(library);
    ::close(pair[0]);
}

TEST(MqttSocketShim, NobodyComingClosesTheAdoptedSocketAtTheLimit)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const auto start = std::chrono::steady_clock::now();
    MqttSocketShim shim(pair[1], 300ms);
    EXPECT_EQ(readSome(pair[0], 1, 10000), "");  // end of file, not the 10 s poll limit
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_FALSE(shim.relayed());
    // The listener is gone too.
    EXPECT_EQ(connectLoopback(shim.port()), -1);
    ::close(pair[0]);
}
