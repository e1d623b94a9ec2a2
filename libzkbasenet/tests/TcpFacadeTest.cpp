// The facade over plain TCP, and what every mode shares: error bases and
// codes, adopted descriptors, connect failures and time-outs, listening,
// name resolution, and Close waking a blocked reader.
#include "LookalikeWire.h"
#include "NetTestSupport.h"
#include "StallingPeers.h"
#include "TestHarness.h"
#include "ZKNetBaseSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using zktest::Fd;
using zktest::Listener;

namespace {

// Gives a port that a Listener held until this function returned; the connect cases below expect a
// refusal there, either at once or after the wait.
int closedPort()
{
    Listener l;
    return l.port();
}

}  // namespace

// Adopts a connected descriptor, then checks that 10000 bytes go out, five bytes come back, and
// that after Close the peer reads end of stream and the object reports no descriptor.
TEST(TcpFacade, AdoptedDescriptorCarriesDataBothWaysAndCloseEndsIt)
{
    Listener listener;
    const int fd = zktest::connectLoopback(listener.port());
    ASSERT_GE(fd, 0);
    Fd peer(listener.accept());
    ASSERT_GE(peer.get(), 0);

    ZKNetBaseSocket s(NET_MODE_TCPIP);
    // In TCP mode SetSocket returns 0 for an already connected descriptor, and GetSocket then
    // gives that same number back.
    EXPECT_EQ(s.SetSocket(fd), 0);
    EXPECT_EQ(s.GetSocket(), fd);
    const std::string out = zktest::patternBytes(10000);
    // Write returns 0, not a byte count; the peer's full read of all 10000 bytes confirms that the
    // whole buffer was handed over.
    EXPECT_EQ(s.Write(out.data(), int(out.size())), 0);
    std::string seen(out.size(), '\0');
    ASSERT_TRUE(lookalike_wire::readFull(peer.get(), seen.data(), seen.size()));
    EXPECT_EQ(seen, out);

    ASSERT_EQ(::send(peer.get(), "ping!", 5, 0), 5);
    EXPECT_GT(s.IsReadable(2, 0), 0);
    char in[5];
    // ReadExact takes a time-out of 2 s and 0 us, and returns 0 once all five bytes are in.
    EXPECT_EQ(s.ReadExact(in, 5, 2, 0), 0);
    EXPECT_EQ(std::string(in, 5), "ping!");

    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(s.GetSocket(), -1);
    char c;
    // A recv result of 0 is an orderly end of stream, so Close has shut down the connection, not
    // only forgotten the number.
    EXPECT_EQ(::recv(peer.get(), &c, 1, 0), 0) << "peer sees end of stream";
}

// The time-out bounds the whole ReadExact: a peer that sends one byte every
// 200 ms, each within the time-out, does not keep a 1 s read of ten bytes
// going past it.
TEST(TcpFacade, ReadExactEndsAtItsTimeOutWhenBytesDrip)
{
    using namespace std::chrono_literals;
    int pair[2];
    // A Unix socket pair works here because TCP mode only reads and writes the adopted descriptor.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd peer(pair[1]);
    ZKNetBaseSocket s(NET_MODE_TCPIP);
    ASSERT_EQ(s.SetSocket(pair[0]), 0);
    // Ten bytes at 200 ms each take about 2 s, twice the 1 s time-out given to ReadExact below.
    curalis::testing::Dripper drip(peer.get(), "0123456789", 200ms);
    char buf[10];
    // If ReadExact has not returned within 30 s, the second lambda shuts the peer down so the read
    // can end; the expected result is -2 with error 30010.
    EXPECT_EQ(curalis::testing::resultWithin(
                  30s, [&] { return s.ReadExact(buf, 10, 1, 0); }, [&] { ::shutdown(peer.get(), SHUT_RDWR); }),
              std::optional<int>(-2));
    EXPECT_EQ(s.GetLastErrorNo(), 30010);
}

TEST(TcpFacade, ConnectFailuresGiveTheirCodesUnderError30006)
{
    const int port = closedPort();
    const struct {
        const char* address;
        std::vector<int> results;
    } cases[] = {
        {"", {-11}},
        {"abc", {-23}},                  // neither IPv4 nor IPv6 text
        {"999.1.2.3", {-14}},            // dotted but not an address
        {"127.0.0.1", {-5, -7}},         // refused after the wait or at once
        {"::1", {-5, -7, -22}},          // -22 where the machine has no IPv6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ZKNetBaseSocket s(NET_MODE_TCPIP);
        // Each case uses a 2 s time-out; the empty, malformed and unparsable addresses fail before
        // any wait.
        const int r = s.Connect(c.address, port, 2, 0);
        // A case passes if the result is any of the listed codes, since loopback refusal and
        // missing IPv6 differ between machines.
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), r), c.results.end()) << r;
        EXPECT_EQ(s.GetLastErrorNo(), 30006);
        // Every failed Connect leaves the object without a descriptor.
        EXPECT_EQ(s.GetSocket(), -1);
    }
}

TEST(TcpFacade, ConnectToAFullBacklogTimesOut)
{
    // With its accept queue full Linux drops further SYNs, so the connect
    // stays pending until our time-out.
    Listener listener(0);
    std::vector<std::unique_ptr<Fd>> fillers;
    // Three non-blocking connects that are never accepted fill the listener's queue; 50 ms between
    // them lets each one settle.
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(std::uint16_t(listener.port()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(std::make_unique<Fd>(fd));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ZKNetBaseSocket s(NET_MODE_TCPIP);
    // The time-out is 0 s plus 300000 us, that is 0.3 s; running out of time gives -4.
    EXPECT_EQ(s.Connect("127.0.0.1", listener.port(), 0, 300000), -4);
    EXPECT_EQ(s.GetLastErrorNo(), 30006);
}

TEST(TcpFacade, ConnectedObjectReadsWritesAndIsReusable)
{
    Listener listener;
    ZKNetBaseSocket s(NET_MODE_TCPIP);
    // The second round calls Connect again on the object that the first round closed, so Close
    // must leave it reusable.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(s.Connect("127.0.0.1", listener.port(), 2, 0), 0);
        Fd peer(listener.accept());
        ASSERT_GE(peer.get(), 0);
        ASSERT_EQ(s.Write("abc", 3), 0);
        char buf[3];
        ASSERT_TRUE(lookalike_wire::readFull(peer.get(), buf, 3));
        EXPECT_EQ(std::string(buf, 3), "abc");
        EXPECT_EQ(s.PortReuse(), 0);
        EXPECT_EQ(s.SetTcpNagleOff(), 0);
        s.Close();
    }
}

// Each mode's error base over the same failures on an unconnected object;
// Close keeps the code.
TEST(TcpFacade, ErrorNumbersAreBasePlusCodeAndSurviveClose)
{
    const struct {
        int mode;
        int base;
    } modes[] = {{NET_MODE_TCPIP, 0}, {NET_MODE_REAL_SSL, 6000}, {NET_MODE_FAKE_SSL, 4000}, {7, 0}, {-3, 0}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        ZKNetBaseSocket s(static_cast<NET_MODE>(m.mode));
        // A new object reports its mode's base alone, for example 6000 for real TLS before any
        // failure.
        EXPECT_EQ(s.GetLastErrorNo(), m.base) << "no error yet";
        char buf[16];
        // With no descriptor, Read fails and the code becomes base plus 30010, for example 6030010
        // for real TLS.
        EXPECT_LT(s.Read(buf, sizeof buf), 0);
        EXPECT_EQ(s.GetLastErrorNo(), m.base + 30010);
        EXPECT_EQ(s.Close(), 0);
        EXPECT_EQ(s.GetLastErrorNo(), m.base + 30010);
        EXPECT_LT(s.Write("x", 1), 0);
        EXPECT_EQ(s.GetLastErrorNo(), m.base + 30011);
        // A zero-length Write returns 0 and leaves the previous code, base plus 30011, in place.
        EXPECT_EQ(s.Write("x", 0), 0) << "an empty write never fails";
        EXPECT_EQ(s.GetLastErrorNo(), m.base + 30011);
        EXPECT_EQ(s.Accept(), -1);
        EXPECT_EQ(s.GetLastErrorNo(), m.base + 30008);
        EXPECT_LT(s.ReadExact(buf, 4, 0, 1000), 0);
        EXPECT_EQ(s.GetLastErrorNo(), m.base + 30010);
        // Only the first argument shows up in GetLastErrorNo, added to the base like the codes
        // above.
        s.SetErrorCode(30002, 9);
        EXPECT_EQ(s.GetLastErrorNo(), m.base + 30002);
        EXPECT_EQ(s.InitWindowSocket(), 0);
    }
}

TEST(TcpFacade, AnyDescriptorIsAdoptedAndFailsAtFirstUse)
{
    ZKNetBaseSocket s(NET_MODE_TCPIP);
    // Even -1 is accepted; the bad descriptor only shows when Read and Write fail with their own
    // codes.
    EXPECT_EQ(s.SetSocket(-1), 0);
    char buf[4];
    EXPECT_LT(s.Read(buf, 4), 0);
    EXPECT_EQ(s.GetLastErrorNo(), 30010);
    EXPECT_LT(s.Write("abcd", 4), 0);
    EXPECT_EQ(s.GetLastErrorNo(), 30011);
}

TEST(TcpFacade, AdoptingAnotherDescriptorClosesThePreviousOne)
{
    int pair1[2], pair2[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair1), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair2), 0);
    Fd other1(pair1[1]), other2(pair2[1]);
    ZKNetBaseSocket s(NET_MODE_TCPIP);
    ASSERT_EQ(s.SetSocket(pair1[0]), 0);
    ASSERT_EQ(s.SetSocket(pair2[0]), 0);
    char c;
    // End of stream on the first pair's other end shows that the second SetSocket closed the first
    // descriptor.
    EXPECT_EQ(::recv(other1.get(), &c, 1, 0), 0) << "the first descriptor was closed";
    EXPECT_EQ(s.GetSocket(), pair2[0]);
}

TEST(TcpFacade, ListenAcceptAndPortInUse)
{
    const int port = curalis::testing::freeTcpPort();
    ZKNetBaseSocket server(NET_MODE_TCPIP);
    ASSERT_EQ(server.Listen(port, "127.0.0.1"), 0);
    ZKNetBaseSocket second(NET_MODE_TCPIP);
    // A second Listen on a port already bound returns -2 with error 30007; an unparsable address
    // also returns -2.
    EXPECT_EQ(second.Listen(port, "127.0.0.1"), -2);
    EXPECT_EQ(second.GetLastErrorNo(), 30007);
    EXPECT_EQ(second.Listen(port, "not-an-address"), -2);

    Fd client(zktest::connectLoopback(port));
    ASSERT_GE(client.get(), 0);
    // Accept returns the new descriptor, which the caller then owns and closes through Fd.
    const int accepted = server.Accept();
    ASSERT_GE(accepted, 0);
    Fd acceptedFd(accepted);
    ASSERT_EQ(::send(client.get(), "q", 1, 0), 1);
    char c = 0;
    EXPECT_EQ(::recv(accepted, &c, 1, 0), 1);
    EXPECT_EQ(c, 'q');
}

TEST(TcpFacade, ListenIPv6KeepsTheIPv4PortFree)
{
    const int port = curalis::testing::freeTcpPort();
    ZKNetBaseSocket v6(NET_MODE_TCPIP);
    // A result of -1 is taken to mean the machine cannot listen on IPv6, and the test is skipped.
    const int r = v6.ListenIPv6(port, "::");
    if (r == -1) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    ASSERT_EQ(r, 0);
    ZKNetBaseSocket v4(NET_MODE_TCPIP);
    // The IPv4 listen on the same port succeeds, so the IPv6 listener has not also taken the IPv4
    // port.
    EXPECT_EQ(v4.Listen(port, "0.0.0.0"), 0);
    EXPECT_EQ(v6.ListenIPv6(port, "zz::zz::"), -2);
    EXPECT_EQ(v6.GetLastErrorNo(), 30007);
}

TEST(TcpFacade, TranslateDnsToIP)
{
    ZKNetBaseSocket s(NET_MODE_TCPIP);
    char v4[ZKNET_IPV4_TEXT_SIZE] = {0};
    char v6[ZKNET_IPV6_TEXT_SIZE] = {0};
    const int r = s.TranslateDnsToIP("127.0.0.1", v4, sizeof v4, v6, sizeof v6);
    // An IPv4 literal gives 2 and an IPv6 literal gives 30; each result fills only the matching
    // buffer.
    EXPECT_EQ(r, 2);
    EXPECT_STREQ(v4, "127.0.0.1");
    EXPECT_EQ(s.TranslateDnsToIP("::1", v4, sizeof v4, v6, sizeof v6), 30);
    EXPECT_STREQ(v6, "::1");

    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(s.TranslateDnsToIP("127.0.0.1", small, sizeof small, nullptr, 0), 2);
    // A 4-byte buffer receives three characters and a terminating NUL, so the text is cut to fit
    // rather than overflowing.
    EXPECT_STREQ(small, "127") << "cut to the buffer";

    EXPECT_EQ(s.TranslateDnsToIP("", v4, sizeof v4, v6, sizeof v6), -1);
    EXPECT_EQ(s.GetLastErrorNo(), 30002);
    EXPECT_EQ(s.TranslateDnsToIP("127.0.0.1", nullptr, 0, v6, 0), -2);
    // The .invalid top-level name is reserved and never resolves, so resolution fails with -3.
    EXPECT_EQ(s.TranslateDnsToIP("no-such-host.invalid", v4, sizeof v4, v6, sizeof v6), -3);
}

TEST(TcpFacade, CloseFromAnotherThreadWakesABlockedReader)
{
    Listener listener;
    const int fd = zktest::connectLoopback(listener.port());
    Fd peer(listener.accept());
    ZKNetBaseSocket s(NET_MODE_TCPIP);
    ASSERT_EQ(s.SetSocket(fd), 0);
    auto reader = std::async(std::launch::async, [&s] {
        char buf[64];
        return s.Read(buf, sizeof buf);
    });
    // After 200 ms the reader is still blocked in Read, since the peer has sent nothing.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    s.Close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LE(reader.get(), 0);
    // fcntl fails on a closed descriptor, which shows that Close released it once the reader had
    // returned.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed after the reader left";
}

TEST(TcpFacade, CloseFromAnotherThreadWakesABlockedAccept)
{
    const int port = curalis::testing::freeTcpPort();
    ZKNetBaseSocket server(NET_MODE_TCPIP);
    ASSERT_EQ(server.Listen(port, "127.0.0.1"), 0);
    auto accepter = std::async(std::launch::async, [&server] { return server.Accept(); });
    EXPECT_EQ(accepter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    server.Close();
    ASSERT_EQ(accepter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The woken Accept returns -1 and sets error 30008, and a new connect to the port then fails.
    EXPECT_EQ(accepter.get(), -1);
    EXPECT_EQ(server.GetLastErrorNo(), 30008);
    EXPECT_EQ(zktest::connectLoopback(port), -1) << "the listener is gone";
}
