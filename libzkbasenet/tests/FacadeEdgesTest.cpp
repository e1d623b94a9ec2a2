// The facade at the edges of what a caller may pass, in every mode: lengths
// of 0 and below, missing buffers and other null pointers, and ports
// outside 1..65535 (which would wrap to another port in the 16-bit field).
#include "NetTestSupport.h"
#include "StallingPeers.h"
#include "TestHarness.h"
#include "TransportPeer.h"
#include "ZKNetBaseSocket.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/socket.h>

using namespace std::chrono_literals;
using zktest::Fd;
using zktest::Listener;
using zktest::TransportPeer;

namespace {

constexpr NET_MODE kModes[] = {NET_MODE_TCPIP, NET_MODE_FAKE_SSL, NET_MODE_REAL_SSL};

int baseOf(NET_MODE mode)
{
    return mode == NET_MODE_REAL_SSL ? 6000 : mode == NET_MODE_FAKE_SSL ? 4000 : 0;
}

// A client of the mode, connected to a peer of its wire with the handshake
// done, and nothing sent either way yet.
struct Connected {
    Listener listener;
    ZKNetBaseSocket client;
    std::unique_ptr<TransportPeer> peer;
    explicit Connected(NET_MODE mode) : client(mode)
    {
        const int fd = zktest::connectForClient(listener);
        peer = std::make_unique<TransportPeer>(mode, listener);
        const int r = fd >= 0 ? client.SetSocket(fd) : -1;
        if (!peer->shookHands() || r != 0) {
            peer.reset();
        }
    }
    // Checks the connection still carries a byte each way.
    void expectUsable()
    {
        ASSERT_EQ(client.Write("a", 1), 0);
        const std::string wire = peer->frame("b");
        ASSERT_TRUE(curalis::testing::sendAllBytes(peer->fd(), wire));
        char c = 0;
        EXPECT_EQ(client.ReadExact(&c, 1, 10, 0), 0);
        EXPECT_EQ(c, 'b');
    }
};

}  // namespace

// Lengths of 0 return 0 at once, without waiting on the idle connection and
// without recording an error; the connection goes on.
TEST(FacadeEdges, ZeroLengthsReturnAtOnceInEveryMode)
{
    for (NET_MODE mode : kModes) {
        SCOPED_TRACE(int(mode));
        Connected c(mode);
        ASSERT_TRUE(c.peer);
        char buf[4];
        auto release = [&] { ::shutdown(c.peer->fd(), SHUT_RDWR); };
        EXPECT_EQ(curalis::testing::resultWithin(20s, [&] { return c.client.Read(buf, 0); }, release),
                  std::optional<int>(0));
        EXPECT_EQ(curalis::testing::resultWithin(20s, [&] { return c.client.ReadExact(buf, 0, 5, 0); }, release),
                  std::optional<int>(0));
        EXPECT_EQ(c.client.Write(buf, 0), 0);
        EXPECT_EQ(c.client.GetLastErrorNo(), baseOf(mode)) << "nothing failed";
        c.expectUsable();
    }
}

// A missing buffer or a negative length is refused with -1 and the read or
// write error, before any byte moves; the connection goes on.
TEST(FacadeEdges, MissingBuffersAndNegativeLengthsAreRefusedInEveryMode)
{
    for (NET_MODE mode : kModes) {
        SCOPED_TRACE(int(mode));
        Connected c(mode);
        ASSERT_TRUE(c.peer);
        char buf[16];
        const struct {
            const char* what;
            std::function<int()> call;
            int error;
        } cases[] = {
            {"Read without a buffer", [&] { return c.client.Read(nullptr, 10); }, 30010},
            {"Read of -1", [&] { return c.client.Read(buf, -1); }, 30010},
            {"Read of INT_MIN", [&] { return c.client.Read(buf, INT_MIN); }, 30010},
            {"ReadExact without a buffer", [&] { return c.client.ReadExact(nullptr, 10, 1, 0); }, 30010},
            {"ReadExact of -5", [&] { return c.client.ReadExact(buf, -5, 1, 0); }, 30010},
            {"Write without a buffer", [&] { return c.client.Write(nullptr, 10); }, 30011},
            {"Write of -1", [&] { return c.client.Write(buf, -1); }, 30011},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.what);
            EXPECT_EQ(k.call(), -1);
            EXPECT_EQ(c.client.GetLastErrorNo(), baseOf(mode) + k.error);
        }
        c.expectUsable();
    }
}

// A port outside 1..65535 connects nowhere: not to the port it would wrap
// to (65536 + p and p - 65536 reach p in 16 bits), in any mode.
TEST(FacadeEdges, ConnectRefusesPortsOutsideTheRange)
{
    Listener listener;
    const int p = listener.port();
    const struct {
        NET_MODE mode;
        int result;
    } modes[] = {{NET_MODE_TCPIP, -7}, {NET_MODE_FAKE_SSL, -2000}, {NET_MODE_REAL_SSL, -1}};
    for (const auto& m : modes) {
        SCOPED_TRACE(int(m.mode));
        for (int port : {0, -1, 65536, 65536 + p, p - 65536, 131072 + p, INT_MAX, INT_MIN}) {
            SCOPED_TRACE(port);
            ZKNetBaseSocket client(m.mode);
            EXPECT_EQ(client.Connect("127.0.0.1", port, 2, 0), m.result);
            EXPECT_EQ(client.GetLastErrorNo(), baseOf(m.mode) + 30006);
            EXPECT_EQ(client.GetSocket(), -1);
            // A connect to the listener would be in its queue by now.
            Fd reached(listener.accept(0ms));
            EXPECT_LT(reached.get(), 0) << "the port wrapped to the listener's";
        }
    }
}

// Nor does a listener take such a port (Listen(-1) would bind 65535,
// Listen(65536 + p) port p), in either family.
TEST(FacadeEdges, ListenRefusesPortsOutsideTheRange)
{
    const int p = curalis::testing::freeTcpPort();
    for (NET_MODE mode : kModes) {
        SCOPED_TRACE(int(mode));
        for (int port : {0, -1, 65536, 65536 + p, p - 65536, INT_MAX, INT_MIN}) {
            SCOPED_TRACE(port);
            ZKNetBaseSocket server(mode);
            EXPECT_EQ(server.Listen(port, "127.0.0.1"), -2);
            EXPECT_EQ(server.GetLastErrorNo(), baseOf(mode) + 30007);
            EXPECT_EQ(server.ListenIPv6(port, "::1"), -3);
            EXPECT_EQ(server.GetLastErrorNo(), baseOf(mode) + 30007);
        }
    }
}

// The other members that take pointers: a null one is an empty text, no
// buffer or no record, and the call fails (or does nothing) without
// touching memory.
TEST(FacadeEdges, NullPointersElsewhereFailCleanly)
{
    for (NET_MODE mode : kModes) {
        SCOPED_TRACE(int(mode));
        ZKNetBaseSocket s(mode);
        EXPECT_LT(s.Connect(nullptr, 80, 1, 0), 0);
        EXPECT_EQ(s.GetLastErrorNo(), baseOf(mode) + 30006);
        EXPECT_EQ(s.TranslateDnsToIP(nullptr, nullptr, 0, nullptr, 0), -1);
        EXPECT_EQ(s.TranslateDnsToIP("127.0.0.1", nullptr, 16, nullptr, 46), -2);
        EXPECT_EQ(s.GetLocalIP(nullptr, 4), -1);
        EXPECT_EQ(s.GetLocalIPv6(nullptr), -1);
        EXPECT_EQ(s.GetLocalIP(nullptr, nullptr), -10);
        EXPECT_EQ(s.GetReslSslCertInfo(nullptr), -1);
        s.GetLastErrorString(nullptr);
        EXPECT_EQ(s.SetRealSSLCertFilePath(nullptr, nullptr, nullptr, nullptr), mode == NET_MODE_REAL_SSL ? 0 : -1);
    }
    EXPECT_EQ(decBitCrossWise(nullptr, 4), -1);
    EXPECT_EQ(decBitCrossWise(nullptr, 0), 0);
}
