// Address helpers and the time-limited connect, on loopback.
#include "network/netutil.h"
#include "network/tcp_socket.h"

#include "TestHarness.h"
#include "TestListener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace libzkhp;

namespace {
using zkhptest::Listener;

// Returns the port a listener held before it was destroyed; with nothing listening on it any
// longer, a connect to it is refused.
int closedPort()
{
    Listener l;
    return l.port;  // closed again when l goes
}
}  // namespace

TEST(NetUtilsTest, DomainNamesAndAddressSplitting)
{
    struct Dots {
        const char* text;
        bool domain;
    } dots[] = {{"localhost", true}, {"stun.example.org", true}, {"10.0.0.1", false}, {"a.b.c.d.example", false}};
    for (const auto& d : dots)
        EXPECT_EQ(NetUtils::IsDomainName(d.text), d.domain) << d.text;

    struct Split {
        const char* text;
        const char* separator;
        int result;
        const char* host;
        int port;
    } splits[] = {
        {"stun.example:3478", nullptr, 0, "stun.example", 3478},
        {"10.0.0.1/80", "/", 0, "10.0.0.1", 80},
        {"no-separator", nullptr, -1, "unchanged", 9},
        {"host:", nullptr, -1, "unchanged", 9},
        {"host:x", nullptr, -1, "unchanged", 9},
        {"host:12ab", nullptr, -1, "unchanged", 9},
        {"host:70000", nullptr, -1, "unchanged", 9},
    };
    // Host and port start as sentinels, and each failing case expects them unchanged, so a failed
    // split must not write partial results; a null separator splits at ':'.
    for (const auto& s : splits) {
        std::string host = "unchanged";
        int port = 9;
        EXPECT_EQ(NetUtils::TokenizeAddr(s.text, host, port, s.separator), s.result) << s.text;
        EXPECT_EQ(host, s.host) << s.text;
        EXPECT_EQ(port, s.port) << s.text;
    }
}

TEST(NetUtilsTest, PortRangesStayInsideTheirBounds)
{
    for (int i = 0; i < 20; ++i) {
        // GetNextPort(start, count) must stay within start..start+count-1, here 50000..50099.
        const int port = NetUtils::GetNextPort(50000, 100);
        EXPECT_GE(port, 50000);
        EXPECT_LE(port, 50099);
    }
    struct Base {
        int number;
        int base;
    } bases[] = {{0, 50000}, {1, 50100}, {154, 65400}, {155, 50000}, {1000, 50000 + 100 * (1000 % 155)}};
    for (const auto& b : bases) {
        EXPECT_EQ(PrivatePortBase(b.number), b.base) << b.number;
        EXPECT_LE(PrivatePortBase(b.number) + 99, 65535) << b.number;
    }
    // A port another socket holds is not usable.
    Listener held;
    EXPECT_FALSE(NetUtils::IsUsablePort(held.port));
}

TEST(NetUtilsTest, ConnectsToListenersAndFailsOnRefusal)
{
    Listener listener;
    const std::string portText = std::to_string(listener.port);
    struct Case {
        std::string destination;
        int port;
        bool connects;
    } cases[] = {
        {"127.0.0.1", listener.port, true},
        {"localhost", listener.port, true},
        {"localhost:" + portText, 1, true},       // the port in the text wins
        {"127.0.0.1", closedPort(), false},       // refused: must not count as connected
        {"", listener.port, false},
        {"127.0.0.1:", listener.port, false},
        {"no-such-host.invalid", listener.port, false},
    };
    for (const auto& c : cases) {
        TcpSocket socket;
        // Source address and port are left empty and 0, so the kernel chooses them; 2000 is the
        // time limit in milliseconds.
        const int fd = socket.ConnectTimout(c.destination, c.port, "", 0, 2000, -1);
        EXPECT_EQ(fd >= 0, c.connects) << c.destination;
        // GetSocket must match the returned value, including -1 after a failure.
        EXPECT_EQ(socket.GetSocket(), fd) << c.destination;
        if (fd >= 0) {
            EXPECT_EQ(socket.GetDstInfo(), std::make_pair(std::string("127.0.0.1"), listener.port));
            EXPECT_EQ(socket.GetSrcInfo().first, "127.0.0.1");
        }
    }
    EXPECT_TRUE(NetUtils::IsConnectable("127.0.0.1", listener.port));
    EXPECT_FALSE(NetUtils::IsConnectable("127.0.0.1", closedPort()));
}

TEST(NetUtilsTest, SecondSocketSharesTheLocalPortOfAnOpenConnection)
{
    // Two listeners, because a second connection from the same local port to the same destination
    // would repeat the first one's address and port pair.
    Listener first;
    Listener second;
    TcpSocket a;
    ASSERT_GE(a.ConnectTimout("127.0.0.1", first.port, "127.0.0.1", 0, 2000, -1), 0);
    const int sharedPort = a.GetSrcInfo().second;
    ASSERT_GT(sharedPort, 0);
    TcpSocket b;
    // Passes only if ConnectTimout lets b bind a local port that a's open connection still holds.
    ASSERT_GE(b.ConnectTimout("127.0.0.1", second.port, "127.0.0.1", sharedPort, 2000, -1), 0);
    EXPECT_EQ(b.GetSrcInfo().second, sharedPort);
    // A source address that is not ours fails the bind.
    TcpSocket c;
    // The source address belongs to no interface, so the bind fails and no connect is tried.
    EXPECT_EQ(c.ConnectTimout("127.0.0.1", first.port, "192.0.2.77", 0, 2000, -1), -1);
}

TEST(NetUtilsTest, ReceiveWaitsAndReportsTimeOutAndClose)
{
    Listener listener;
    TcpSocket client;
    ASSERT_GE(client.ConnectTimout("127.0.0.1", listener.port, "", 0, 2000, -1), 0);
    int server = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(server, 0);
    char buffer[16];
    // Nothing has been sent yet, so the wait ends after 1000 ms with -1.
    EXPECT_EQ(client.Recv(buffer, sizeof buffer, 1000), -1);
    ASSERT_EQ(send(server, "abc", 3, 0), 3);
    EXPECT_EQ(client.Recv(buffer, sizeof buffer, 1000), 3);
    close(server);
    // After the peer closes, 0 reports the orderly close, which tells it apart from the -1 of a
    // timeout.
    EXPECT_EQ(client.Recv(buffer, sizeof buffer, 1000), 0);
}

TEST(NetUtilsTest, AdapterNamesAndHexNumbers)
{
    EXPECT_TRUE(IsVirtualAdaptor("VirtualBox Host-Only Network"));
    EXPECT_TRUE(IsVirtualAdaptor("vmware network adapter"));
    EXPECT_FALSE(IsVirtualAdaptor("eth0"));
    // An adapter name such as veth1 does not make it virtual.
    EXPECT_FALSE(IsVirtualAdaptor("veth1"));
    EXPECT_EQ(hexToLongLong("ff"), 255);
    // Any character that is not a hex digit, and the empty text, give -1.
    EXPECT_EQ(hexToLongLong("12g"), -1);
    EXPECT_EQ(hexToLongLong(""), -1);
}
