// Stand-alone direct mode against raw sockets: the viewer's handshake
// table, the host's side against a scripted viewer, closing and deleting
// while threads wait. The frames are built here from the wire format.
#include "PD45Exports.h"
#include "SessionTestSupport.h"

#include "TestHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace curalis::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pd45test::connectTo;

namespace {

std::string scramble(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(~(static_cast<unsigned char>(c) ^ 0x5A));
    return text;
}

std::string frame(int32_t n, int32_t version, const std::string& body)
{
    std::string f(reinterpret_cast<const char*>(&n), 4);
    f.append(reinterpret_cast<const char*>(&version), 4);
    return f + body;
}

template <size_t N>
void put(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// A listening loopback socket of the test's own.
int listenOn(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes (or `limit` bytes, or the time
// runs out); closed tells which.
struct Received {
    std::string bytes;
    bool closed = false;
};

Received receive(int fd, size_t limit, std::chrono::milliseconds timeout = 10s)
{
    Received r;
    const auto deadline = Clock::now() + timeout;
    while (r.bytes.size() < limit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[256];
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - r.bytes.size()), 0);
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
    return r;
}

void sendAll(int fd, const std::string& bytes)
{
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

bool waitStatus(void* h, int status, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (GetTunnelStatus(h) == status)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return GetTunnelStatus(h) == status;
}

struct Side {
    void* h = GetPD4Net();
    ~Side() { DeletePD4Net(h); }
    int make(int product, const std::string& guid, const char* viewerIp, int viewerPort, int connectTimeout = 10,
             int channel = 0)
    {
        _tagSERVERLOGININFO_IN login{};
        login.product = product;
        put(login.GUID, guid);
        login.channelType = channel;
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, viewerIp);
        network.viewerPort = viewerPort;
        network.connectTimeout = connectTimeout;
        return MakeSessionEx(h, login, network);
    }
};

const std::string kGuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// One viewer meets a row of bad connectors, keeps listening through all of
// them, and then takes the right host.
TEST(Pd45StandAlone, ViewerHandshakeTable)
{
    Side viewer;
    ASSERT_EQ(viewer.make(1001, kGuid, "127.0.0.1", freeTcpPort()), 0);
    const int port = GetListenPort(viewer.h);
    ASSERT_GT(port, 0);
    EXPECT_EQ(GetTunnelStatus(viewer.h), ZKNET_ANOTHER_END);
    EXPECT_STREQ(GetPeerName(viewer.h), "unknown");

    // The listener is bound to the given address only.
    EXPECT_EQ(connectTo("127.0.0.2", port), -1);

    const std::string wrongId = scramble("00000000-0000-0000-0000-000000000000");
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"wrong identifier", frame(static_cast<int32_t>(wrongId.size()), 1, wrongId)},
        {"body of 49", frame(49, 1, "")},
        {"negative length", frame(-1, 1, "")},
        {"version 2", frame(static_cast<int32_t>(kGuid.size()), 2, scramble(kGuid))},
        {"empty body", frame(0, 1, "")},
        {"prefix of the identifier", frame(8, 1, scramble(kGuid.substr(0, 8)))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        sendAll(fd, c.bytes);
        const Received r = receive(fd, 64);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, "");
        close(fd);
        EXPECT_EQ(GetTunnelStatus(viewer.h), ZKNET_ANOTHER_END);
    }

    // The remote-desktop probe gets its answer frame, then the connection
    // is dropped.
    {
        const std::string body = scramble("RemoteDesktop-probe");
        const int fd = connectTo("127.0.0.1", port);
        sendAll(fd, frame(static_cast<int32_t>(body.size()), 1, body));
        const Received r = receive(fd, 64);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.bytes, frame(16, 0, scramble("PD45StandAlone01")));
        close(fd);
    }

    // The right host: its frame comes back unchanged and the path stands.
    const int fd = connectTo("127.0.0.1", port);
    const std::string hello = frame(static_cast<int32_t>(kGuid.size()), 1, scramble(kGuid));
    sendAll(fd, hello);
    EXPECT_EQ(receive(fd, hello.size()).bytes, hello);
    ASSERT_TRUE(waitStatus(viewer.h, ZKNET_NORMAL_TUNNEL));
    EXPECT_GE(GetSocketFD(viewer.h), 0);
    EXPECT_STREQ(GetPeerName(viewer.h), "127.0.0.1");
    EXPECT_EQ(GetConnectPath(viewer.h), 43002);
    EXPECT_EQ(GetConnectType(viewer.h), 1);
    EXPECT_EQ(GetThreadNumber(viewer.h), 0);
    char ip[40];
    EXPECT_EQ(GetListenIP(viewer.h, ip, 39), -1);
    EXPECT_EQ(GetListenIP(viewer.h, ip, 40), 9);
    EXPECT_STREQ(ip, "127.0.0.1");
    // No further connections once the path stands.
    EXPECT_EQ(connectTo("127.0.0.1", port), -1);

    sendAll(fd, "hello");
    char buf[16] = {};
    ASSERT_EQ(ReadExact(viewer.h, buf, 5, 0, 0), 0);
    EXPECT_STREQ(buf, "hello");
    char world[] = "world";
    ASSERT_EQ(Write(viewer.h, world, 5), 0);
    EXPECT_EQ(receive(fd, 5).bytes, "world");

    EXPECT_EQ(CloseSession(viewer.h), 0);
    EXPECT_EQ(GetTunnelStatus(viewer.h), ZKNET_SELF_END);
    EXPECT_TRUE(receive(fd, 1).closed);
    close(fd);
}

TEST(Pd45StandAlone, NormalSocketModeTakesTheFirstConnector)
{
    Side viewer;
    int32_t on = 1;
    ASSERT_EQ(SetOpt(viewer.h, 13000, 13001, &on, 4), 0);
    ASSERT_EQ(viewer.make(1001, kGuid, "127.0.0.1", freeTcpPort()), 0);
    const int fd = connectTo("127.0.0.1", GetListenPort(viewer.h));
    ASSERT_TRUE(waitStatus(viewer.h, ZKNET_NORMAL_TUNNEL));
    sendAll(fd, "raw");
    char buf[4] = {};
    ASSERT_EQ(ReadExact(viewer.h, buf, 3, 0, 0), 0);
    EXPECT_STREQ(buf, "raw");
    close(fd);
}

TEST(Pd45StandAlone, EmptyIdentifiersAndUnusablePorts)
{
    Side viewer, host, zeroPort;
    EXPECT_EQ(viewer.make(1001, "", "127.0.0.1", freeTcpPort()), -2);
    EXPECT_EQ(host.make(1002, "", "127.0.0.1", freeTcpPort()), -1);
    // The port search from 0 answers 0, which is no port to listen on.
    EXPECT_EQ(zeroPort.make(1001, kGuid, "127.0.0.1", 0), -2);
    char buf[4];
    EXPECT_EQ(Read(viewer.h, buf, 4), -999);
}

// The host side against a viewer scripted here.
TEST(Pd45StandAlone, HostAgainstAScriptedViewer)
{
    const int port = freeTcpPort();
    const int listener = listenOn(port);
    ASSERT_GE(listener, 0);

    std::string seen;
    std::thread viewer([&] {
        const int fd = accept(listener, nullptr, nullptr);
        const Received r = receive(fd, 8 + kGuid.size());
        seen = r.bytes;
        sendAll(fd, r.bytes);   // echo
        char buf[8] = {};
        receive(fd, 4).bytes.copy(buf, 4);
        sendAll(fd, std::string("ack:") + buf);
        receive(fd, 1);   // until the host closes
        close(fd);
    });
    Side host;
    ASSERT_EQ(host.make(1002, kGuid, "127.0.0.1", port), 0);
    EXPECT_EQ(seen, frame(static_cast<int32_t>(kGuid.size()), 1, scramble(kGuid)));
    EXPECT_EQ(GetTunnelStatus(host.h), ZKNET_NORMAL_TUNNEL);
    EXPECT_EQ(GetConnectPath(host.h), 43002);
    EXPECT_GE(GetSocketFD(host.h), 0);
    char ping[] = "ping";
    ASSERT_EQ(Write(host.h, ping, 4), 0);
    char buf[16] = {};
    ASSERT_EQ(ReadExact(host.h, buf, 8, 0, 0), 0);
    EXPECT_STREQ(buf, "ack:ping");
    EXPECT_EQ(CloseSession(host.h), 0);
    viewer.join();
    close(listener);
}

// With no viewer listening the host waits twice its connect time-out, also
// when the record names a proxy (the host connects directly either way).
TEST(Pd45StandAlone, HostWithoutViewerWaitsTwiceItsTimeout)
{
    for (const char* proxy : {"", "127.0.0.1"}) {
        SCOPED_TRACE(proxy);
        Side host;
        _tagSERVERLOGININFO_IN login{};
        login.product = 1002;
        put(login.GUID, kGuid);
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        network.viewerPort = freeTcpPort();
        network.connectTimeout = 1;
        put(network.proxyAddr, proxy);
        network.proxyPort = *proxy ? freeTcpPort() : 0;
        const auto start = Clock::now();
        EXPECT_EQ(MakeSessionEx(host.h, login, network), -1);
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, 1900ms);
        EXPECT_LT(waited, 30s);
        EXPECT_EQ(GetTunnelStatus(host.h), 0);
        char buf[4];
        EXPECT_EQ(Read(host.h, buf, 4), -999);
    }
}

// A handshake that passes just as the host stops waiting for it: the host
// has given up (MakeSessionEx -1) and closed the connection, so it answers
// no descriptor for it. The host's log line at the end of its handshake is
// held until the scripted viewer has seen the host close its end.
struct HeldAtHandshake {
    std::atomic<bool> peerSawClose{false};
    std::atomic<bool> held{false};

    static bool log(void* user, int, const char* format, ...)
    {
        auto* self = static_cast<HeldAtHandshake*>(user);
        char line[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (std::strstr(line, "Handshake passed")) {
            self->held.store(true);
            for (const auto end = Clock::now() + 30s; !self->peerSawClose.load() && Clock::now() < end;)
                std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST(Pd45StandAlone, HandshakeThatPassesAsTheHostGivesUp)
{
    const int port = freeTcpPort();
    const int listener = listenOn(port);
    ASSERT_GE(listener, 0);
    HeldAtHandshake hold;
    std::thread viewer([&] {
        const int fd = accept(listener, nullptr, nullptr);
        const Received r = receive(fd, 8 + kGuid.size());
        sendAll(fd, r.bytes);   // the echo: the host's handshake passes
        hold.peerSawClose.store(receive(fd, 1, 30s).closed);
        close(fd);
    });
    Side host;
    SetLogFunction(host.h, HeldAtHandshake::log, &hold);
    EXPECT_EQ(host.make(1002, kGuid, "127.0.0.1", port, 1), -1);
    viewer.join();
    close(listener);
    EXPECT_TRUE(hold.held.load());
    EXPECT_TRUE(hold.peerSawClose.load());
    EXPECT_EQ(GetSocketFD(host.h), -1);
    EXPECT_NE(GetTunnelStatus(host.h), ZKNET_NORMAL_TUNNEL);
}

// Over real TLS a connector that does not speak TLS is dropped and the
// viewer goes on listening.
TEST(Pd45StandAlone, TlsViewerDropsAPlainConnector)
{
    Side viewer;
    _tagSERVERLOGININFO_IN login{};
    login.product = 1001;
    put(login.GUID, kGuid);
    login.commMode = 4;
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, "127.0.0.1");
    network.viewerPort = freeTcpPort();
    ASSERT_EQ(MakeSessionEx(viewer.h, login, network), 0);
    const int fd = connectTo("127.0.0.1", GetListenPort(viewer.h));
    sendAll(fd, std::string(64, 'x'));
    EXPECT_TRUE(receive(fd, 4096).closed);
    close(fd);
    EXPECT_EQ(GetTunnelStatus(viewer.h), ZKNET_ANOTHER_END);
    EXPECT_EQ(GetThreadNumber(viewer.h), 1);
    const int again = connectTo("127.0.0.1", GetListenPort(viewer.h));
    EXPECT_GE(again, 0);
    close(again);
}

// A viewer address whose listener takes no more connections (its queue
// is full, so the connect's SYNs go unanswered): CloseSession from another
// thread ends the host's wait at once, its TCP connect too. The connect was
// not woken by the close, so MakeSessionEx waited out the connect's
// time-out (10 s) after the close.
TEST(Pd45StandAlone, CloseEndsAHostsConnectThatGetsNoAnswer)
{
    const int port = freeTcpPort();
    const int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(full, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        connect(queued.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::this_thread::sleep_for(200ms);
    Side host;
    std::thread closer([&] {
        std::this_thread::sleep_for(500ms);
        CloseSession(host.h);
    });
    const auto start = Clock::now();
    EXPECT_EQ(host.make(1002, kGuid, "127.0.0.1", port, 10), -1);
    EXPECT_LT(Clock::now() - start, 5s);
    closer.join();
    for (int fd : queued)
        close(fd);
    close(full);
}

// A viewer that accepts but never answers: CloseSession from another
// thread ends the host's wait at once; deleting a viewer whose accept
// thread waits for a silent connector is prompt too.
TEST(Pd45StandAlone, CloseAndDeleteWhileThreadsWait)
{
    const int port = freeTcpPort();
    const int listener = listenOn(port);
    ASSERT_GE(listener, 0);
    Side host;
    std::thread closer([&] {
        const int fd = accept(listener, nullptr, nullptr);
        std::this_thread::sleep_for(200ms);
        CloseSession(host.h);
        receive(fd, 1);
        close(fd);
    });
    const auto start = Clock::now();
    EXPECT_EQ(host.make(1002, kGuid, "127.0.0.1", port, 10), -1);
    EXPECT_LT(Clock::now() - start, 10s);
    closer.join();
    close(listener);

    void* viewer = GetPD4Net();
    _tagSERVERLOGININFO_IN login{};
    login.product = 1001;
    put(login.GUID, kGuid);
    login.channelType = 1;   // the accept thread reads the head for 15 s
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, "127.0.0.1");
    network.viewerPort = freeTcpPort();
    ASSERT_EQ(MakeSessionEx(viewer, login, network), 0);
    const int silent = connectTo("127.0.0.1", GetListenPort(viewer));
    std::this_thread::sleep_for(200ms);
    const auto deleting = Clock::now();
    DeletePD4Net(viewer);
    EXPECT_LT(Clock::now() - deleting, 10s);
    close(silent);
}

} // namespace
