// The socket wrapper and the plain TCP transport against loopback peers.
#include "ErrorCodes.h"
#include "NETBase.h"
#include "RealSSL.h"
#include "SSLNet.h"
#include "ZKNetSocket.h"

#include "LoopbackServer.h"

#include "StallingPeers.h"
#include "TestHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

// Passed to posix_spawnp in the network-namespace test, so that ip runs with this process's
// environment.
extern char** environ;

namespace {

// The codes the wrapper records carry an offset of 30000. Subtracting it lets the tables below
// list them as small numbers, so an expected 5 is a stored 30005.
int lastError() { return RErrorCode::GetInstance()->GetRErrorCode() - 30000; }

// A listener on 127.0.0.1 with a free port; accept() on demand.
struct Listener {
    int fd = -1;
    int port = 0;
    // The address is value-initialised, so its port is 0 and bind lets the kernel pick a free one;
    // getsockname then reads that port back. The backlog bounds the queue of connections not yet
    // accepted, which ConnectTimesOutOnAFullBacklog sets to 0.
    explicit Listener(int backlog = 16)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, backlog);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // Blocks until a client connects and returns the new descriptor, which the caller must close;
    // the peer's address is not collected.
    int acceptOne() { return accept(fd, nullptr, nullptr); }
};

TEST(Pd45Socket, ConnectCodesAndErrors)
{
    const int closedPort = curalis::testing::freeTcpPort();
    struct Case {
        const char* name;
        const char* ip;
        int port;
        int code;
        int error;
    };
    const Case cases[] = {
        {"closed port", "127.0.0.1", closedPort, -5, 5},
        {"empty text", "", 80, -11, 52},
        {"bad IPv6 text", "fe80::zz::1", 80, -23, 46},
        {"closed IPv6 port", "::1", closedPort, -5, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CZKNetSocket s;
        // The error code is reset before each call, so a code left by the previous case cannot
        // satisfy the expectation.
        RErrorCode::GetInstance()->SetRErrorCode(0);
        EXPECT_EQ(s.Connect(c.ip, c.port, 2, 0), c.code);
        EXPECT_EQ(lastError(), c.error);
        // Every failing connect must leave the wrapper without a descriptor.
        EXPECT_EQ(s.Getfd(), -1);
    }
}

TEST(Pd45Socket, ConnectTimesOutOnAFullBacklog)
{
    // A listener that never accepts: once its queue is full the kernel drops
    // further SYNs and the connect runs out of time.
    Listener full(0);
    std::vector<int> fillers;
    // Eight non-blocking connects return at once and wait in the queue of the backlog-0 listener,
    // which never accepts. They stay open until the end, so the queue stays full while the wrapper
    // tries.
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(full.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    CZKNetSocket s;
    // The last two arguments give the time-out as 0 s and 300000 µs. The connect must give up with
    // -4 and error 4 rather than wait for an answer to its SYN that never comes.
    EXPECT_EQ(s.Connect("127.0.0.1", full.port, 0, 300000), -4);
    EXPECT_EQ(lastError(), 4);
    for (int fd : fillers)
        close(fd);
}

TEST(Pd45Socket, ExactReadsWritesAndCounters)
{
    Listener l;
    CZKNetSocket s;
    ASSERT_EQ(s.Connect("127.0.0.1", l.port, 2, 0), 0);
    const int peer = l.acceptOne();
    long long sent = 0, received = 0;
    // The wrapper adds the bytes it moves to these two counters; after the exchange they read
    // 300000 sent and 5 received.
    s.set_packet_send_size(&sent);
    s.set_packet_recv_size(&received);

    std::string big(300000, 'q');
    // A 300000-byte write can be larger than the socket buffers, so the peer must drain it at the
    // same time or WriteExact would block. The peer answers "hello" only after every byte has
    // arrived.
    std::thread reader([&] {
        std::string got(big.size(), '\0');
        size_t done = 0;
        while (done < got.size()) {
            const ssize_t n = recv(peer, got.data() + done, got.size() - done, 0);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        EXPECT_EQ(done, big.size());
        send(peer, "hello", 5, 0);
    });
    EXPECT_EQ(s.WriteExact(big.data(), static_cast<int>(big.size())), 0);
    reader.join();
    char buf[16] = {};
    // A read of zero bytes succeeds without waiting and adds nothing to the counter, which is why
    // received is still 5 afterwards.
    EXPECT_EQ(s.ReadExact(buf, 0, 1, 0), 0);
    EXPECT_EQ(s.ReadExact(buf, 5, 2, 0), 0);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(sent, 300000);
    EXPECT_EQ(received, 5);

    // A wait that runs out, then a peer that closes midway.
    EXPECT_EQ(s.ReadExact(buf, 4, 0, 100000), -2);
    send(peer, "ab", 2, 0);
    shutdown(peer, SHUT_WR);
    // Only two of the four bytes arrive before the peer shuts its write side, so the read ends
    // with -1 instead of waiting out its 2 s.
    EXPECT_EQ(s.ReadExact(buf, 4, 2, 0), -1);
    close(peer);
    s.Close();
    EXPECT_EQ(s.Getfd(), -1);
    // After Close the wrapper holds no descriptor, and asking whether it is readable answers -1.
    EXPECT_EQ(s.IsReadable(0, 0), -1);
}

// The time-out bounds the whole ReadExact: a peer that sends one byte every
// 200 ms, each within the time-out, does not keep a 1 s read of ten bytes
// going past it.
TEST(Pd45Socket, ReadExactEndsAtItsTimeOutWhenBytesDrip)
{
    using namespace std::chrono_literals;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    CZKNetSocket s;
    // Setfd hands pair[0] to the wrapper, whose Close at the end closes it; the test keeps pair[1]
    // for the dripping peer and closes it itself.
    s.Setfd(pair[0]);
    {
        // Ten bytes at one per 200 ms take about 2 s, twice the 1 s time-out. The read must
        // therefore return -2 before the drip is over, even though no single gap reaches the
        // time-out.
        curalis::testing::Dripper drip(pair[1], "0123456789", 200ms);
        char buf[10];
        EXPECT_EQ(curalis::testing::resultWithin(
                      30s, [&] { return s.ReadExact(buf, 10, 1, 0); }, [&] { shutdown(pair[1], SHUT_RDWR); }),
                  std::optional<int>(-2));
    }
    s.Close();
    close(pair[1]);
}

// Connects of every transport that fail after the TCP connect (the peer
// closes at once, or answers with bytes no handshake takes) close what they
// opened: without a Close of the caller's the process keeps the
// descriptors and threads it had. A connect replaces the connection the
// transport had: the old one is closed, its peer sees the end.
TEST(Pd45Transports, FailedConnectsLeaveNoDescriptorBehind)
{
    // A thread started and joined first: a sanitizer's helper thread, which
    // comes with the first thread, is then in the counts from the start.
    std::thread([] {}).join();
    // Descriptor and thread counts are taken before any transport exists. The checks after the
    // block require the same numbers once every transport has been destroyed.
    const int fds = curalis::testing::openDescriptorCount();
    const int threads = curalis::testing::threadCount();
    {
        // One server does nothing with each connection; the other answers with an HTTP error
        // response that no handshake accepts.
        curalis::testing::LoopbackServer closes([](int, const std::atomic<bool>&) {});
        curalis::testing::LoopbackServer garbage([](int fd, const std::atomic<bool>&) {
            curalis::testing::sendAllBytes(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        });
        struct Case {
            const char* name;
            std::function<CNETBase*()> make;
            int port;
            int result;
        };
        const Case cases[] = {
            {"real TLS, peer closes", [] { return new CRealSSLNet; }, closes.port(), -5000},
            {"real TLS, garbage", [] { return new CRealSSLNet; }, garbage.port(), -5000},
            {"look-alike, peer closes", [] { return new CSSLNet; }, closes.port(), -7000},
            {"look-alike, garbage", [] { return new CSSLNet; }, garbage.port(), -7000},
        };
        char ip[] = "127.0.0.1";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The same transport is reconnected 25 times after failures, while a fresh one is made
            // and destroyed every round. A leak in either the failed reconnect or the destructor
            // would therefore add up across the rounds.
            std::unique_ptr<CNETBase> net(c.make());
            for (int round = 0; round < 25; ++round) {
                // The host name is empty and the IP text is given, so the connect goes straight to
                // the loopback address.
                ASSERT_EQ(net->Connect("", c.port, ip, 5, 0), c.result);
                std::unique_ptr<CNETBase> once(c.make());
                ASSERT_EQ(once->Connect("", c.port, ip, 5, 0), c.result);
            }
        }
    }
    // This check runs after the servers' scope has ended, so their own descriptors and threads are
    // gone too.
    EXPECT_EQ(curalis::testing::openDescriptorCount(), fds);
    EXPECT_EQ(curalis::testing::threadCount(), threads);

    Listener listener;
    char ip[] = "127.0.0.1";
    CTCPIPNet net;
    ASSERT_EQ(net.Connect("", listener.port, ip, 5, 0), 0);
    const int first = listener.acceptOne();
    // A second Connect on the same transport must close the first connection. The first accepted
    // socket then turns readable and recv returns 0, the end of the stream.
    ASSERT_EQ(net.Connect("", listener.port, ip, 5, 0), 0);
    const int second = listener.acceptOne();
    pollfd end{first, POLLIN, 0};
    char byte;
    EXPECT_TRUE(poll(&end, 1, 5000) == 1 && recv(first, &byte, 1, 0) == 0) << "the replaced connection is still open";
    net.Close();
    close(first);
    close(second);
}

TEST(Pd45Socket, WriteToResetPeerFailsWithoutSignal)
{
    // SIGPIPE at its default would end the test program.
    struct sigaction old{};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // With SIGPIPE at its default, a write that raised it would end the whole test program, so the
    // test passes only if the signal is not delivered. The old disposition is put back at the end.
    sigaction(SIGPIPE, &dfl, &old);
    Listener l;
    CZKNetSocket s;
    ASSERT_EQ(s.Connect("127.0.0.1", l.port, 2, 0), 0);
    const int peer = l.acceptOne();
    linger hard{1, 0};
    // Linger on with a zero time makes close send a reset instead of a normal end; the 50 ms pause
    // lets the reset reach the wrapper's socket.
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One MiB of data keeps the write going until it meets the reset, so it must fail with -4.
    std::string data(1 << 20, 'x');
    EXPECT_EQ(s.WriteExact(data.data(), static_cast<int>(data.size())), -4);
    s.Close();
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(Pd45Socket, ResolutionTable)
{
    CZKNetSocket s;
    char v4[128] = {}, v6[128] = {};
    struct Case {
        const char* name;
        const char* host;
        char* ipv4;
        int cap4;
        char* ipv6;
        int cap6;
        int result;
        int error;
    };
    const Case cases[] = {
        {"IPv4 literal, both buffers", "127.0.0.1", v4, 127, v6, 127, 2, -1},
        {"IPv6 literal", "::1", v4, 127, v6, 127, 30, -1},
        {"IPv4 literal, only an IPv6 buffer", "127.0.0.1", nullptr, 0, v6, 127, 0, -1},
        {"empty host", "", v4, 127, v6, 127, -1, 1351},
        {"no buffer", "localhost", nullptr, 0, v6, 0, -2, 1352},
        {"unknown name", "no-such-host.invalid", v4, 127, nullptr, 0, -3, 1342},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Presetting -1 means each call must write the code itself. The successes must leave error
        // 1 (a stored 30001), and each failure its own number.
        RErrorCode::GetInstance()->SetRErrorCode(-1);
        std::memset(v4, 0, sizeof v4);
        std::memset(v6, 0, sizeof v6);
        EXPECT_EQ(s.translateDnsToIP(c.host, c.ipv4, c.cap4, c.ipv6, c.cap6), c.result);
        EXPECT_EQ(lastError(), c.error < 0 ? 1 : c.error);
    }
    char small[4] = {'#', '#', '#', '#'};
    // A capacity of 4 holds "127" and its terminator, so a longer address is cut short inside the
    // buffer.
    EXPECT_EQ(s.translateDnsToIP("127.0.0.1", small, 4, nullptr, 0), 2);
    EXPECT_STREQ(small, "127");

    const std::pair<const char*, int> versions[] = {{"1.2.3.4", 4}, {"::1", 6}, {"::ffff:1.2.3.4", 6}, {"host", -1}};
    // Dotted quads give 4, colon forms including the IPv4-mapped one give 6, and a plain name
    // gives -1.
    for (const auto& [text, version] : versions)
        EXPECT_EQ(CZKNetSocket::GetIpVersionFromIpAddress(const_cast<char*>(text)), version) << text;

    char hex[] = "fe800000000000000202b3fffe1e8329";
    char out[64];
    // The 32 hex digits are split into eight groups of four and each group's leading zeros are
    // dropped. So fe80 0000 0000 0000 0202 b3ff fe1e 8329 becomes fe80:0:0:0:202:b3ff:fe1e:8329,
    // with no "::" compression.
    CZKNetSocket::str2ipv6(hex, out);
    EXPECT_STREQ(out, "fe80:0:0:0:202:b3ff:fe1e:8329");
}

// A time-out of seconds and microseconds in milliseconds: microseconds
// rounded up, negative parts as 0, the sum at most INT_MAX, whatever the
// parts (microseconds near INT_MAX overflowed on their way up).
TEST(Pd45Socket, TimeOutPartsInMilliseconds)
{
    const struct {
        int seconds;
        int microseconds;
        int ms;
    } cases[] = {
        {0, 0, 0},
        {0, 1, 1},
        {0, 1000, 1},
        {0, 1001, 2},
        {2, 500000, 2500},
        {-5, -5, 0},
        {0, INT_MAX - 998, 2147483},
        {0, INT_MAX, 2147484},
        {2147483, 647000, INT_MAX},
        {2147483, 647001, INT_MAX},
        {INT_MAX, INT_MAX, INT_MAX},
    };
    // Worked rows: 2 s and 500000 µs give 2000 + 500 = 2500, and 1001 µs rounds up to 2. 2147483 s
    // and 647000 µs give exactly 2147483647, while one more microsecond would pass INT_MAX and is
    // clamped. INT_MAX µs alone is 2147483.647 ms, rounded up to 2147484.
    for (const auto& c : cases)
        EXPECT_EQ(pd45TimeoutMs(c.seconds, c.microseconds), c.ms) << c.seconds << " s " << c.microseconds << " us";
}

TEST(Pd45Socket, ListenersAndPorts)
{
    const int port = curalis::testing::freeTcpPort();
    CZKNetSocket v4, v6;
    ASSERT_EQ(v6.ListenIPv6(port, nullptr), 0);
    // The IPv6 listener takes IPv6 only, so IPv4 can take the same port.
    ASSERT_EQ(v4.Listen(port, const_cast<char*>("127.0.0.1")), 0);
    // A second ListenIPv6 with an address that does not parse fails with -2 and leaves the
    // existing listener in place.
    EXPECT_EQ(v6.ListenIPv6(0, const_cast<char*>("not-an-address")), -2);
    EXPECT_NE(v6.GetListenfd(), -1);

    CZKNetSocket client;
    ASSERT_EQ(client.Connect("::1", port, 2, 0), 0);
    // Returns the accepted descriptor, which the test owns and closes.
    const int accepted = v6.Accept(0, 0);
    ASSERT_GE(accepted, 0);
    char peer[64];
    // GetIpAddressBySocket reads the peer address of the descriptor it is given, here the server's
    // accepted one rather than the client wrapper's own, and sees the IPv6 loopback.
    ASSERT_NE(client.GetIpAddressBySocket(accepted, sizeof peer, peer), nullptr);
    EXPECT_STREQ(peer, "::1");
    close(accepted);
    client.Close();

    // While v4 listens on port, checking that exact port answers -2. Searching from 0 with port as
    // the last argument returns a port above it, and checking the port v6 holds answers -3.
    EXPECT_EQ(v4.CheckUsablePort3(const_cast<char*>("127.0.0.1"), port, 0), -2);
    const int found = v4.CheckUsablePort3(const_cast<char*>("127.0.0.1"), 0, port);
    EXPECT_GT(found, port);
    EXPECT_EQ(v6.CheckUsablePort3_IPv6(const_cast<char*>("::1"), port, 0), -3);
    v4.CloseAccept();
    v6.CloseAccept();
    EXPECT_EQ(v4.GetListenfd(), -1);
    // Once CloseAccept has released the listener, the same check returns the port itself.
    EXPECT_EQ(v4.CheckUsablePort3(const_cast<char*>("127.0.0.1"), port, 0), port);
}

// Ports outside 1..65535 fail as the connect (-7, error 6) or the bind
// they name would (-2 IPv4, -3 IPv6, a port check -2), or as a port search
// that finds nothing (-4, -3), never wrapped to
// another port: 65536 + p reached a listener at p, 65536 bound a free port,
// -1 bound 65535. A new listener replaces the wrapper's own, IPv4 or IPv6.
TEST(Pd45Socket, PortsOutsideTheRangeAreRefused)
{
    Listener listener;
    // The values cover zero, a negative number, just above the range, values that land on the test
    // listener's port modulo 65536 from either side, and the largest int.
    for (int port : {0, -1, 65536, 65536 + listener.port, listener.port - 65536, INT32_MAX}) {
        SCOPED_TRACE(port);
        CZKNetSocket s;
        RErrorCode::GetInstance()->SetRErrorCode(0);
        EXPECT_EQ(s.Connect("127.0.0.1", port, 2, 0), -7);
        EXPECT_EQ(lastError(), 6);
        EXPECT_EQ(s.Listen(port, "127.0.0.1"), -2);
        EXPECT_EQ(s.ListenIPv6(port, "::1"), -3);
        EXPECT_EQ(s.GetListenfd(), -1);
        if (port > 65535) {
            EXPECT_EQ(s.CheckUsablePort3("127.0.0.1", port, 0), -2);
            EXPECT_EQ(s.CheckUsablePort3_IPv6("::1", port, 0), -3);
        }
        // A port search from there finds nothing (from 0 it found 0).
        EXPECT_EQ(s.CheckUsablePort3("127.0.0.1", 0, port), -4);
        EXPECT_EQ(s.CheckUsablePort3_IPv6("::1", 0, port), -3);
    }
    // A zero-time poll on the test's own listener shows whether any wrapped port reached it, since
    // a pending connection makes the listener readable.
    pollfd pending{listener.fd, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 0) << "a wrapped port reached the listener";

    const int fds = curalis::testing::openDescriptorCount();
    CZKNetSocket twice;
    ASSERT_EQ(twice.Listen(curalis::testing::freeTcpPort(), "127.0.0.1"), 0);
    ASSERT_EQ(twice.Listen(curalis::testing::freeTcpPort(), "127.0.0.1"), 0);
    // The second Listen replaces the first listener, so one descriptor is open rather than two. An
    // IPv6 Listen replaces it the same way, and CloseAccept brings the count back to the start.
    EXPECT_EQ(curalis::testing::openDescriptorCount(), fds + 1);
    ASSERT_EQ(twice.ListenIPv6(curalis::testing::freeTcpPort(), "::1"), 0);
    EXPECT_EQ(curalis::testing::openDescriptorCount(), fds + 1);
    twice.CloseAccept();
    EXPECT_EQ(curalis::testing::openDescriptorCount(), fds);
}

TEST(Pd45Socket, LocalAddressFromTheDefaultRoute)
{
    curalis::testing::TempDir dir("pd45-route");
    const std::string missing = (dir.path() / "none").string();
    CZKNetSocket s;
    char out[64] = {};
    // routeFile is a static shared by all wrappers. It is pointed at a path that does not exist
    // and restored afterwards; using EXPECT rather than ASSERT lets the restore run even when a
    // check fails.
    const char* savedRoute = CZKNetSocket::routeFile;
    CZKNetSocket::routeFile = missing.c_str();
    EXPECT_EQ(s.GetLocalIP(out, 4), -1);
    EXPECT_EQ(s.GetLocalIP(out, 6), -1);
    CZKNetSocket::routeFile = savedRoute;

    // In a network namespace of our own: only loopback first, then a default
    // route over it with an address of its own.
    if (curalis::testing::findProgram("ip").empty())
        GTEST_SKIP() << "ip is not installed";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child changes its own namespaces, which must not touch the test process. It reports over
    // the pipe and leaves with _exit, which skips exit handlers and buffered output inherited from
    // the parent. Exit 3 means no user namespace, 4 a failed ip step, 5 a failed report.
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::string report;
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            _exit(3);
        // Root inside the namespace, so that ip may configure it.
        auto put = [](const char* path, const std::string& text) {
            const int f = open(path, O_WRONLY);
            const bool ok = f >= 0 && write(f, text.c_str(), text.size()) == static_cast<ssize_t>(text.size());
            if (f >= 0)
                close(f);
            return ok;
        };
        // setgroups must be denied before an unprivileged process may write gid_map. The two maps
        // make the calling user root inside the new user namespace.
        put("/proc/self/setgroups", "deny");
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            _exit(3);
        auto run = [](std::vector<const char*> args) {
            args.push_back(nullptr);
            pid_t pid;
            // ip is looked up on PATH and run with this process's environment; only an exit status
            // of 0 counts as success.
            if (posix_spawnp(&pid, "ip", nullptr, nullptr, const_cast<char**>(args.data()), environ) != 0)
                return false;
            int st = 0;
            waitpid(pid, &st, 0);
            return WIFEXITED(st) && WEXITSTATUS(st) == 0;
        };
        CZKNetSocket inside;
        char a[64] = {}, b[64] = {};
        // With only a down loopback and no default route the lookup fails, which is why the
        // expected report begins with -1.
        report += std::to_string(inside.GetLocalIP(a, 4)) + ";";
        const bool ok = run({"ip", "link", "set", "lo", "up"}) &&
                        run({"ip", "addr", "add", "10.77.0.2/24", "dev", "lo"}) &&
                        run({"ip", "route", "add", "default", "dev", "lo"}) &&
                        run({"ip", "-6", "addr", "add", "fd00::2/64", "dev", "lo", "nodad"});
        if (!ok)
            _exit(4);
        report += std::to_string(inside.GetLocalIP(a, b)) + ";" + a + ";" + b;
        if (write(fds[1], report.c_str(), report.size()) < 0)
            _exit(5);
        _exit(0);
    }
    close(fds[1]);
    char buf[256] = {};
    // The child writes its report in a single write before exiting, so one read collects it; n is
    // checked only after the exit status.
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Status 3 means the child could not create the namespaces, which some hosts forbid, so the
    // test is skipped rather than failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no user namespaces here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf), "-1;0;10.77.0.2;fd00:0:0:0:0:0:0:2");
}

TEST(Pd45TcpTransport, ConnectPathsAndDefaults)
{
    Listener l;
    struct Case {
        const char* name;
        const char* host;
        const char* ip;
        int result;
    };
    // IP text that is given is used as is, so an unresolvable name still connects. The
    // any-addresses, empty IP text and a null one fall back to resolving the host name, which
    // fails with -1 for an invalid name.
    const Case cases[] = {
        {"IP text", "no-such-host.invalid", "127.0.0.1", 0},
        {"any-address resolves the name", "127.0.0.1", "0.0.0.0", 0},
        {"IPv6 any-address resolves the name", "localhost", "::", 0},
        {"empty IP text resolves the name", "127.0.0.1", "", 0},
        {"unresolvable name", "no-such-host.invalid", nullptr, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTCPIPNet net;
        EXPECT_EQ(net.Connect(c.host, l.port, const_cast<char*>(c.ip), 2, 0), c.result);
        // Only successful connects leave a connection in the listener's queue; accepting and
        // closing it keeps the queue empty for the next case.
        if (c.result == 0) {
            const int peer = l.acceptOne();
            EXPECT_GE(peer, 0);
            close(peer);
        }
        net.Close();
    }
    CTCPIPNet net;
    int fd = 3;
    // A plain TCP transport refuses a descriptor passed by pointer and answers every TLS-only
    // query with -1 or null. GetAcceptRet is 0 before any Accept.
    EXPECT_EQ(net.Setfd(&fd), -1);
    EXPECT_EQ(net.GetRealSslObject(), nullptr);
    EXPECT_EQ(net.SetRealSslInfo(nullptr), -1);
    EXPECT_EQ(net.GetRealSslVerifyResult(), -1);
    EXPECT_EQ(net.GetCertInfo(), -1);
    EXPECT_EQ(net.RealSslReHandshake(), -1);
    EXPECT_EQ(net.GetAcceptRet(), 0);
    // A proxy port of 0 connects directly.
    EXPECT_EQ(net.Connectex("127.0.0.1", l.port, nullptr, const_cast<char*>("127.0.0.1"), 0, nullptr, nullptr, 2, 0), 0);
    const int peer = l.acceptOne();
    _tagPacketTotalSize sizes;
    net.set_packet_total_size(&sizes);
    // Passing null after a real record does not detach it: the counts below still land in sizes, 4
    // bytes sent and 5 received.
    net.set_packet_total_size(nullptr);
    char msg[] = "ping";
    EXPECT_EQ(net.Write(msg, 4), 0);
    char buf[8] = {};
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    send(peer, "pong!", 5, 0);
    EXPECT_EQ(net.ReadExact(buf, 5, 2, 0), 0);
    EXPECT_EQ(sizes.sendSize, 4);
    EXPECT_EQ(sizes.recvSize, 5);
    close(peer);
    net.Close();
}

TEST(Pd45TcpTransport, ListenAcceptAndCloseFromAnotherThread)
{
    CTCPIPNet server;
    const int port = curalis::testing::freeTcpPort();
    ASSERT_EQ(server.Listen(port, nullptr), 0);
    CTCPIPNet client;
    ASSERT_EQ(client.Connect(nullptr, port, const_cast<char*>("127.0.0.1"), 2, 0), 0);
    const int accepted = server.Accept(0, 0);
    ASSERT_GE(accepted, 0);
    // After a successful Accept the transport reports 1, against 0 on a transport that never
    // accepted.
    EXPECT_EQ(server.GetAcceptRet(), 1);
    CTCPIPNet served;
    // The accepted descriptor is handed to a second transport, so that its blocked Read and its
    // Close can be tested apart from the listener.
    served.Setfd(accepted);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        served.Close();
    });
    char buf[4];
    // The blocked read wakes when the transport is closed.
    EXPECT_LE(served.Read(buf, sizeof buf), 0);
    closer.join();
    client.Close();
    server.CloseAccept();
}

} // namespace
