// Pieces the library keeps inside, reached through its internal archive:
// the socket class's helpers and free-port searches, the record header
// checks of both halves, the look-alike handshake's overall limit, the
// TLS wrapper's session hand-over, and a Close held at a moment of its
// descriptor slot (a test hook) while other threads act.
#include "CSSLNet.h"
#include "CZKNetSocket.h"
#include "MbedTLS.h"
#include "Platform.h"
#include "NetTestSupport.h"
#include "LookalikeWire.h"
#include "SSLClient.h"
#include "StallingPeers.h"
#include "TestHarness.h"
#include "ZKNetBaseSocket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using zktest::Fd;
using zktest::Listener;

TEST(SocketClass, AddressTextHelpers)
{
    const struct {
        const char* text;
        int version;
    } versions[] = {{"10.0.0.1", 4}, {"::1", 6}, {"fe80::1%eth0", 6}, {"host", -1}, {"a.b", 4}};
    for (const auto& v : versions) {
        EXPECT_EQ(CZKNetSocket::GetIpVersionFromIpAddress(v.text), v.version) << v.text;
    }
    const struct {
        const char* hex;
        const char* text;
    } ipv6[] = {
        {"fd000077000000000000000000000002", "fd00:77:0:0:0:0:0:2"},
        {"20010db8abcd00120000000000000001", "2001:db8:abcd:12:0:0:0:1"},
        {"00000000000000000000000000000000", "0:0:0:0:0:0:0:0"},
    };
    for (const auto& a : ipv6) {
        char out[ZKNET_IPV6_TEXT_SIZE];
        CZKNetSocket::str2ipv6(out, a.hex);
        EXPECT_STREQ(out, a.text);
    }
    EXPECT_EQ(CZKNetSocket::GetAddressFamily(4), AF_INET);
    EXPECT_EQ(CZKNetSocket::GetAddressFamily(2), AF_INET);
    EXPECT_EQ(CZKNetSocket::GetAddressFamily(6), AF_INET6);
}

// A wait given in seconds and microseconds becomes a poll time-out in
// milliseconds: a part below one millisecond must not become no wait at all.
TEST(SocketClass, WaitTimesRoundMicrosecondsUp)
{
    const struct {
        int sec;
        int usec;
        long long ms;
    } cases[] = {{0, 0, 0},    {0, 1, 1},       {0, 500, 1},     {0, 999, 1},   {0, 1000, 1},
                 {0, 1001, 2}, {2, 0, 2000},    {1, 500, 1001},  {-1, 500, 1},  {0, -5, 0},
                 {3, 999999, 4000}};
    for (const auto& c : cases) {
        EXPECT_EQ(zkbasenet::toMilliseconds(c.sec, c.usec), c.ms) << c.sec << " s " << c.usec << " us";
    }
}

TEST(SocketClass, FreePortSearches)
{
    Listener busy;
    // A port in use does not bind; the search from it moves on.
    EXPECT_EQ(CZKNetSocket::CheckUsablePort3("127.0.0.1", busy.port(), 0), -2);
    const int found = CZKNetSocket::CheckPortLange("127.0.0.1", busy.port());
    EXPECT_GT(found, busy.port());
    EXPECT_LT(found, busy.port() + 1000);
    EXPECT_EQ(CZKNetSocket::CheckUsablePort3("not-an-address", 0, 20000), -4);

    // Nothing answers on a closed port; something does on the listener.
    int closed;
    {
        Listener l;
        closed = l.port();
    }
    CZKNetSocket probe;
    EXPECT_EQ(CZKNetSocket::CheckUsablePort(&probe, "127.0.0.1", closed), closed);
    EXPECT_EQ(CZKNetSocket::CheckUsablePort(&probe, "127.0.0.1", busy.port()), 0);
    EXPECT_EQ(probe.Getfd(), -1);
    const int v6 = CZKNetSocket::CheckPortIPv6("::1", closed);
    EXPECT_TRUE(v6 == closed || v6 == -1 || v6 == -3) << v6;
    EXPECT_EQ(CZKNetSocket::CheckPortIPv6("zz::zz::", closed), -2);
}

TEST(SocketClass, BlockingConnectsAndPeerNames)
{
    Listener listener;
    EXPECT_EQ(CZKNetSocket::wait_port("127.0.0.1", listener.port(), 3), 0);
    EXPECT_EQ(CZKNetSocket::wait_port("", listener.port(), 3), -1);
    EXPECT_EQ(CZKNetSocket::wait_port("127.0.0.1", 0, 3), -1);

    CZKNetSocket s;
    ASSERT_EQ(s.portConnect("127.0.0.1", listener.port()), 0);
    Fd peer(listener.accept());
    ASSERT_GE(peer.get(), 0);
    char text[ZKNET_IPV6_TEXT_SIZE] = {0};
    EXPECT_EQ(CZKNetSocket::GetIpAddressBySocket(s.Getfd(), sizeof text, text), text);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(s.modSocket(), 0);
    EXPECT_EQ(s.ReadExact(text, 0, 0, 0), 0) << "nothing to read returns at once";
    EXPECT_EQ(s.ReadExact(text, 4, 0, 100000), -2) << "the wait runs out";
    s.Close();
    EXPECT_EQ(s.Getfd(), -1);
    EXPECT_EQ(s.portConnect("no-such-host.invalid", 1), -3);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Fd own(fd);
    EXPECT_EQ(CZKNetSocket::Listenfd(fd, listener.port(), "127.0.0.1"), -1) << "port taken";
}

TEST(RecordHeaders, ClientDemandsVersion31ServerTakesEitherByte)
{
    const struct {
        unsigned char header[5];
        int type;
        int client;
        int server;
    } cases[] = {
        {{23, 3, 1, 0x01, 0x02}, 23, 0x102, 0x102},
        {{23, 3, 0, 0, 32}, 23, -1, 32},
        {{23, 2, 1, 0, 32}, 23, -1, 32},
        {{23, 2, 0, 0, 32}, 23, -1, -1},
        {{22, 3, 1, 0, 32}, 23, -1, -1},
        {{22, 3, 1, 0xff, 0xff}, 22, 0xffff, 0xffff},
    };
    SSLClient client;
    PD4SSL server;
    for (const auto& c : cases) {
        const char* h = reinterpret_cast<const char*>(c.header);
        EXPECT_EQ(client.is_sslData(h, c.type), c.client);
        EXPECT_EQ(server.is_sslData(h, c.type), c.server);
    }
    client.SetSendDataLen(0x1234);
    ASSERT_EQ(client.GetSendBufferLength(), 5);
    EXPECT_EQ(std::memcmp(client.GetSendBuffer(), "\x17\x03\x01\x12\x34", 5), 0);
    client.makeClientHello();
    EXPECT_EQ(client.GetSendBufferLength(), 102);
    server.makeServerAns();
    EXPECT_EQ(server.GetSendBufferLength(), 149);
}

// A peer that drips its handshake flight a byte at a time, each byte far
// within the 20 s a wait may take, would hold a handshake for minutes: the
// handshake as a whole has the limit (shortened here), on either side.
TEST(LookalikeHandshake, DrippingFlightEndsAtTheHandshakeLimit)
{
    using namespace std::chrono_literals;
    auto flight = [](std::initializer_list<std::size_t> bodies) {
        std::string out;
        for (std::size_t n : bodies) {
            const lookalike_wire::Bytes r = lookalike_wire::makeRecord(22, lookalike_wire::Bytes(n, 0));
            out.append(r.begin(), r.end());
        }
        return out;
    };
    {
        SCOPED_TRACE("client side, the server hello drips");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        Fd ours(pair[0]), peer(pair[1]);
        CSSLNet client;
        client.setHandshakeLimitMs(1500);
        curalis::testing::Dripper drip(peer.get(), flight({74, 1091, 4}), 20ms);  // 1184 bytes
        const auto r = curalis::testing::resultWithin(
            30s, [&] { return client.Setfd(ours.get()); }, [&] { ::shutdown(peer.get(), SHUT_RDWR); });
        ASSERT_TRUE(r.has_value()) << "the handshake outlived its limit";
        EXPECT_LT(*r, 0);
    }
    {
        SCOPED_TRACE("server side, the client hello drips");
        const int port = curalis::testing::freeTcpPort();
        CSSLNet server;
        server.setHandshakeLimitMs(1500);
        ASSERT_EQ(server.Listen(port, "127.0.0.1"), 0);
        Fd client(zktest::connectLoopback(port));
        ASSERT_GE(client.get(), 0);
        curalis::testing::Dripper drip(client.get(), flight({97}), 300ms);  // 102 bytes
        EXPECT_EQ(curalis::testing::resultWithin(
                      30s, [&] { return server.Accept(0, 0); }, [&] { ::shutdown(client.get(), SHUT_RDWR); }),
                  std::optional<int>(-1));
        server.CloseAccept();
    }
}

namespace {

std::string readText(const std::filesystem::path& p)
{
    return curalis::testing::readFile(p).value_or("");
}

}  // namespace

TEST(TlsWrapper, SessionHandOverSurvivesTheOriginal)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd clientFd(pair[0]), serverFd(pair[1]);
    // PEM given by text length without its NUL: still parsed.
    const std::string cert = readText(zktest::testData("expired_peer_cert.pem"));
    const std::string key = readText(zktest::testData("expired_peer_key.pem"));
    MbedTLS server;
    ASSERT_EQ(server.SetCertMem(nullptr, 0, cert.data(), int(cert.size()), key.data(), int(key.size()), nullptr, 0), 0);
    auto served = std::async(std::launch::async, [&] { return server.SetSslServerInfo(serverFd.get(), false, nullptr, 0); });

    auto original = std::make_unique<MbedTLS>();
    char buf[8];
    EXPECT_EQ(original->Read(buf, sizeof buf), -10) << "no session yet";
    EXPECT_EQ(original->GetVerifyResult(), -10);
    ASSERT_EQ(original->SetSslClientInfo(clientFd.get(), false, nullptr, 0), 0);
    ASSERT_EQ(served.get(), 0);
    EXPECT_NE(original->GetVerifyResult() & 0x01, 0) << "expired";

    MbedTLS taker;
    EXPECT_EQ(taker.SetRealSslInfo(nullptr), -1);
    MbedTLS empty;
    EXPECT_EQ(taker.SetRealSslInfo(&empty), -2);
    ASSERT_EQ(taker.SetRealSslInfo(original.get()), 0);
    EXPECT_EQ(original->Read(buf, sizeof buf), -10) << "the original gave its session away";
    original.reset();

    ASSERT_EQ(taker.WriteExact("handed", 6), 0);
    EXPECT_EQ(server.ReadExact(buf, 6, 5, 0), 0);
    EXPECT_EQ(std::string(buf, 6), "handed");
    ASSERT_EQ(server.WriteExact("back", 4), 0);
    EXPECT_EQ(taker.ReadExact(buf, 4, 5, 0), 0);
    EXPECT_EQ(std::string(buf, 4), "back");

    taker.SslClose();
    EXPECT_EQ(taker.Read(buf, sizeof buf), -10) << "closed";
    EXPECT_EQ(taker.WriteExact("x", 1), -10);
}

// ---- a Close and a descriptor number given out again ----------------------------------

namespace {

using Moment = zkbasenet::FdSlot::Moment;

// Holds threads at moments of one descriptor's slot (FdSlot's test hook),
// each at most a second: a Close just before its shutdown until the test
// goes on; a release until a Close has reached its shutdown; a Close once
// it closed the descriptor until the test goes on.
struct CloseWindow {
    std::mutex mutex;
    std::condition_variable changed;
    int fd = -1;
    bool holdShutdown = false;
    bool holdReleases = false;
    std::function<void()> atShutdown, atClosed;
    bool shuttingDown = false;
    bool closed = false;
    bool goOn = false;

    bool waitFor(bool CloseWindow::*flag, std::chrono::milliseconds within)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, within, [&] { return this->*flag; });
    }
    void set(bool CloseWindow::*flag)
    {
        std::lock_guard lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
};

CloseWindow* g_window = nullptr;

void holdAtMoment(Moment moment, int fd)
{
    CloseWindow* w = g_window;
    if (!w || fd != w->fd) {
        return;
    }
    using namespace std::chrono_literals;
    switch (moment) {
    case Moment::kShuttingDown:
        if (w->atShutdown) {
            w->atShutdown();
        }
        w->set(&CloseWindow::shuttingDown);
        if (w->holdShutdown) {
            w->waitFor(&CloseWindow::goOn, 1s);
        }
        break;
    case Moment::kReleasing:
        if (w->holdReleases) {
            w->waitFor(&CloseWindow::shuttingDown, 1s);
        }
        break;
    case Moment::kClosed:
        if (w->atClosed) {
            w->atClosed();
        }
        w->set(&CloseWindow::closed);
        w->waitFor(&CloseWindow::goOn, 1s);
        break;
    }
}

// Installs the hook for one test's life.
struct HookInstalled {
    explicit HookInstalled(CloseWindow& window)
    {
        g_window = &window;
        zkbasenet::FdSlot::setTestHook(holdAtMoment);
    }
    ~HookInstalled()
    {
        zkbasenet::FdSlot::setTestHook(nullptr);
        g_window = nullptr;
    }
};

// Whether the socket at fd takes a byte and hands it to its other end: a
// shutdown (SHUT_RDWR) makes the send fail.
bool carriesBytes(int fd, int otherEnd)
{
    char byte = 'x';
    if (::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
        return false;
    }
    return lookalike_wire::readFull(otherEnd, &byte, 1, 2000) && byte == 'x';
}

}  // namespace

// SetSocket's handshake ends on its own (the peer goes away) as a Close
// from another thread begins: SetSocket fails, the caller closes its
// descriptor as the result says, and the system gives the number to
// another socket at once (here: dup2 onto it). The Close, held just before
// its shutdown while SetSocket's release of the descriptor is held until
// the Close got there, must not shut that socket down. Before, the
// shutdown came after the slot's lock was let go, so it landed on whatever
// held the number by then.
TEST(DescriptorReuse, ACloseShutsDownOnlyTheDescriptorItHeld)
{
    using namespace std::chrono_literals;
    for (NET_MODE mode : {NET_MODE_FAKE_SSL, NET_MODE_REAL_SSL}) {
        SCOPED_TRACE(mode == NET_MODE_FAKE_SSL ? "look-alike TLS" : "TLS");
        Listener listener;
        const int fd = zktest::connectLoopback(listener.port());
        ASSERT_GE(fd, 0);
        Fd peer(listener.accept());
        ASSERT_GE(peer.get(), 0);
        int other[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
        Fd otherEnd(other[1]), spare(other[0]);

        CloseWindow window;
        window.fd = fd;
        window.holdShutdown = true;
        window.holdReleases = true;
        window.atShutdown = [&peer] { ::shutdown(peer.get(), SHUT_RDWR); };
        HookInstalled hook(window);
        auto client = std::make_unique<ZKNetBaseSocket>(mode);
        auto setting = std::async(std::launch::async, [&] {
            const int r = client->SetSocket(fd);
            if (r != 0) {
                // The caller's to close; the number is taken again at once.
                ::close(fd);
                ::dup2(spare.get(), fd);
            }
            window.set(&CloseWindow::goOn);
            return r;
        });
        char hello[5];
        ASSERT_TRUE(lookalike_wire::readFull(peer.get(), hello, sizeof hello, 10000)) << "no hello";
        auto closing = std::async(std::launch::async, [&] { return client->Close(); });
        ASSERT_EQ(setting.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
        const int adopted = setting.get();
        closing.get();
        client.reset();
        ASSERT_NE(adopted, 0) << "the handshake cannot have completed";
        EXPECT_TRUE(window.shuttingDown) << "the Close found nothing to shut down: the window was not met";
        EXPECT_TRUE(carriesBytes(fd, otherEnd.get())) << "the Close shut down the socket that took the number next";
        ::close(fd);
    }
}

// PortReuse and SetTcpNagleOff from another thread while a Close ends a
// look-alike connection: they act on the descriptor only while it is held,
// never on a number the Close has closed and the system given to another
// socket. The look-alike transport set them through a second socket object
// that named the number without guarding it.
TEST(DescriptorReuse, OptionsDuringACloseNeverReachAReusedNumber)
{
    using namespace std::chrono_literals;
    Listener listener;
    const int fd = zktest::connectLoopback(listener.port());
    ASSERT_GE(fd, 0);
    auto served = std::async(std::launch::async, [&listener] {
        Fd peer(listener.accept());
        lookalike_wire::FlightLog log;
        return peer.get() >= 0 && lookalike_wire::serveHandshake(peer.get(), log);
    });
    ZKNetBaseSocket client(NET_MODE_FAKE_SSL);
    ASSERT_EQ(client.SetSocket(fd), 0);
    ASSERT_TRUE(served.get());

    CloseWindow window;
    window.fd = fd;
    // Closed by the library now: the number goes to a fresh TCP socket,
    // whose options are all off.
    const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fresh, 0);
    window.atClosed = [fd, fresh] { ::dup2(fresh, fd); };
    HookInstalled hook(window);
    auto closing = std::async(std::launch::async, [&client] { return client.Close(); });
    ASSERT_TRUE(window.waitFor(&CloseWindow::closed, 10s)) << "the Close never closed the descriptor";
    const int reuse = client.PortReuse();
    const int nagle = client.SetTcpNagleOff();
    window.set(&CloseWindow::goOn);
    ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reuse, -1);
    EXPECT_LT(nagle, 0);
    int value = 1;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &length), 0);
    EXPECT_EQ(value, 0) << "PortReuse reached the socket that took the number";
    value = 1;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 0) << "SetTcpNagleOff reached the socket that took the number";
    ::close(fd);
    ::close(fresh);
}
