// The proxy peers, driven by a hand-written CONNECT client.
#include "ProxyPeers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

struct Tunnel {
    int fd = -1;
    std::string head;
    ~Tunnel()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // This takes the three digits after "HTTP/1.1 ": for "HTTP/1.1 407 Proxy..." substr(9, 3) is
    // "407". A head of 12 bytes or fewer, such as the empty head after a failed connect, gives 0.
    int status() const { return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0; }
};

// CONNECT 127.0.0.1:<target> through the proxy; reads the answer head.
std::unique_ptr<Tunnel> connectThrough(int proxyPort, int targetPort, const std::string& authorization = {})
{
    auto t = std::make_unique<Tunnel>();
    t->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(proxyPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns the tunnel with an empty head, so status() is 0 and the test's
    // expectation reports it.
    if (::connect(t->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return t;
    std::string target = "127.0.0.1:" + std::to_string(targetPort);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!authorization.empty())
        req += "Proxy-Authorization: " + authorization + "\r\n";
    req += "\r\n";
    ::send(t->fd, req.data(), req.size(), MSG_NOSIGNAL);
    char c;
    // One byte per recv stops reading right at the blank line, so tunnel bytes sent just after the
    // head (Split200's greeting) stay for the test to read. A 5 s silence or a close ends the loop
    // with whatever arrived.
    while (t->head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{t->fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0 || ::recv(t->fd, &c, 1, 0) != 1)
            break;
        t->head.push_back(c);
    }
    return t;
}


}  // namespace

TEST(ProxyPeers, SquidTunnelsWithBasicAndLogsIt)
{
    EchoServer echo;
    SquidPeer squid({.basic = true, .digest = true, .ntlm = true, .users = {{"alice", "secret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();

    auto refused = connectThrough(squid.port(), echo.port());
    EXPECT_EQ(refused->status(), 407);
    for (const char* scheme : {"Proxy-Authenticate: Basic", "Proxy-Authenticate: Digest", "Proxy-Authenticate: NTLM"})
        EXPECT_NE(refused->head.find(scheme), std::string::npos) << scheme;

    {
        // The inner scope closes the tunnel before the wait below, because squid logs a
        // transaction only when it ends.
        auto t = connectThrough(squid.port(), echo.port(), "Basic YWxpY2U6c2VjcmV0");
        ASSERT_EQ(t->status(), 200) << t->head;
        EXPECT_EQ(roundTrip(t->fd, "ping"), "ping");
    }
    auto lines = squid.waitForAccessLogLines({"TCP_TUNNEL/200", "alice"}, 1, 5s);
    EXPECT_EQ(lines.size(), 1u) << squid.accessLog();
    // Exactly one denial, from the unauthenticated attempt above, so the authenticated tunnel was
    // not challenged first.
    EXPECT_EQ(squid.accessLogLines({"TCP_DENIED/407"}).size(), 1u);
}

TEST(ProxyPeers, TinyproxyWithBasicAuth)
{
    EchoServer echo;
    TinyproxyPeer proxy({.user = "bob", .password = "pw"});
    ASSERT_TRUE(proxy.started()) << proxy.startError();
    EXPECT_EQ(connectThrough(proxy.port(), echo.port())->status(), 407);
    auto t = connectThrough(proxy.port(), echo.port(), "Basic Ym9iOnB3");
    ASSERT_EQ(t->status(), 200) << t->head;
    EXPECT_EQ(roundTrip(t->fd, "hello"), "hello");
}

TEST(ProxyPeers, ScriptedProxyModes)
{
    {
        ScriptedProxy proxy(ScriptedProxy::Mode::Endless407);
        // Port 1 is never reached, because the scripted proxy reads the head and answers without
        // connecting anywhere.
        EXPECT_EQ(connectThrough(proxy.port(), 1, "Basic eDp5")->status(), 407);
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0].rfind("CONNECT 127.0.0.1:1 HTTP/1.1\r\n", 0), 0u);
    }
    {
        ScriptedProxy proxy(ScriptedProxy::Mode::Split200, "hello");
        auto t = connectThrough(proxy.port(), 1);
        EXPECT_EQ(t->status(), 200);
        // An empty text returns at once without reading, which leaves the greeting for the recv
        // below. MSG_WAITALL waits for all five bytes.
        EXPECT_EQ(roundTrip(t->fd, ""), "");
        char buf[5];
        EXPECT_EQ(::recv(t->fd, buf, 5, MSG_WAITALL), 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
    }
}
