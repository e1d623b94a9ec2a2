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

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

// ---- the bounds of a handshake: each wait for the peer, and the whole ---------------

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lowered for the tests (20 s and 60 s in use).
constexpr auto kWait = 2000ms;
constexpr auto kWhole = 4400ms;
// An honest but slow peer pauses this long before each flight: inside kWait,
// and the two pauses outlast one kWait (a handshake with one wait for the
// whole gives it up). A dripping peer sends one byte of its flight each time
// this has passed. 800 ms short of a wait: on a loaded machine a peer's
// thread or the handshake's own may run hundreds of milliseconds late (with
// 500 of 800 ms a dripping peer was given up after one wait and an honest
// one failed, at 799 and 873 ms).
constexpr auto kInside = 1200ms;

enum class Peer { kSilent, kHonestButSlow, kDripping };

void lowerLimits(CSSLNet& side)
{
    side.setHandshakeLimitMs(std::chrono::milliseconds(kWhole).count());
    side.setHandshakeWaitMs(std::chrono::milliseconds(kWait).count());
}

const char* nameOf(Peer peer)
{
    return peer == Peer::kSilent ? "silent" : peer == Peer::kHonestButSlow ? "honest but slow" : "dripping";
}

// Look-alike records of the given types, each with a body of so many zero bytes.
std::string records(std::initializer_list<std::pair<int, std::size_t>> list)
{
    std::string out;
    for (const auto& [type, size] : list) {
        const lookalike_wire::Bytes r = lookalike_wire::makeRecord(type, lookalike_wire::Bytes(size, 0));
        out.append(r.begin(), r.end());
    }
    return out;
}

bool sendText(int fd, const std::string& bytes)
{
    return lookalike_wire::writeFull(fd, bytes.data(), bytes.size());
}

bool readRecords(int fd, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!lookalike_wire::readRecord(fd, 10000)) {
            return false;
        }
    }
    return true;
}

// A TLS record header announcing 16000 bytes, then zeros: each byte is part
// of a record the peer never finishes.
std::string endlessTlsRecord(int versionMinor)
{
    return std::string("\x16\x03", 2) + char(versionMinor) + std::string("\x3e\x80", 2) + std::string(16000, '\0');
}

// What a handshake gave and how long it took.
struct Outcome {
    int result = 0;
    Clock::duration took{};
};

template <typename Handshake>
std::future<Outcome> timed(Handshake handshake)
{
    return std::async(std::launch::async, [handshake] {
        const auto start = Clock::now();
        const int r = handshake();
        return Outcome{r, Clock::now() - start};
    });
}

// A silent peer is given up after one wait, an honest one passes, a
// dripping one is given up at the whole limit, never before.
void expectBounded(Peer peer, const Outcome& o, bool passed)
{
    SCOPED_TRACE(nameOf(peer));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count();
    switch (peer) {
    case Peer::kSilent:
        EXPECT_FALSE(passed);
        EXPECT_GE(ms, (kWait - 100ms).count()) << "given up before its wait was over";
        EXPECT_LT(ms, (kWhole - 200ms).count()) << "a silent peer kept it past one wait";
        break;
    case Peer::kHonestButSlow:
        EXPECT_TRUE(passed) << "result " << o.result << " after " << ms << " ms";
        break;
    case Peer::kDripping:
        EXPECT_FALSE(passed);
        EXPECT_GE(ms, (kWhole - 100ms).count()) << "given up before the whole limit";
        EXPECT_LT(ms, (5 * kWhole).count()) << "a dripping peer kept it past the whole limit";
        break;
    }
}

// Passes bytes between two descriptors on threads of their own; one
// direction holds back each of its flights (its first bytes, and the first
// after the other direction spoke) for kInside, as a slow peer or link
// would. Ends when either end does.
class SlowPipe {
public:
    SlowPipe(int a, int b, bool slowFromB)
    {
        threads_[0] = std::thread([=, this] { pass(a, b, !slowFromB); });
        threads_[1] = std::thread([=, this] { pass(b, a, slowFromB); });
    }
    ~SlowPipe()
    {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
    }

private:
    void pass(int from, int to, bool slow)
    {
        long long answered = -1;  // the other direction's count at this one's last flight
        char buffer[16384];
        while (!stop_.load()) {
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            if (slow && fastSent_.load() != answered) {
                answered = fastSent_.load();
                std::this_thread::sleep_for(kInside);
            }
            if (!lookalike_wire::writeFull(to, buffer, std::size_t(n))) {
                return;
            }
            if (!slow) {
                ++fastSent_;
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<long long> fastSent_{0};
    std::thread threads_[2];
};

struct SocketPair {
    SocketPair()
    {
        int fds[2] = {-1, -1};
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        ours.reset(fds[0]);
        theirs.reset(fds[1]);
    }
    Fd ours, theirs;
};

}  // namespace

// The look-alike handshake, either side, against a peer that is silent,
// honest but slow over each flight (each pause inside a wait), or that
// drips its flight a byte at a time, each byte inside a wait. The rows run
// at once. Before, the whole handshake had the one limit a wait has, so a
// peer slow over two flights was given up although it kept every wait.
TEST(LookalikeHandshake, EachWaitAndTheWholeHandshakeHaveTheirLimits)
{
    const Peer peers[] = {Peer::kSilent, Peer::kHonestButSlow, Peer::kDripping};
    {
        SCOPED_TRACE("client side (SetSocket)");
        SocketPair pairs[3];
        CSSLNet clients[3];
        std::vector<std::future<Outcome>> outcomes;
        std::vector<std::future<bool>> served;
        std::vector<std::unique_ptr<curalis::testing::Dripper>> drips;
        for (int i = 0; i < 3; ++i) {
            lowerLimits(clients[i]);
            const int peer = pairs[i].theirs.get();
            if (peers[i] == Peer::kHonestButSlow) {
                served.push_back(std::async(std::launch::async, [peer] {
                    if (!readRecords(peer, 1)) {
                        return false;
                    }
                    std::this_thread::sleep_for(kInside);
                    if (!sendText(peer, records({{22, 74}, {22, 1091}, {22, 4}})) || !readRecords(peer, 3)) {
                        return false;
                    }
                    std::this_thread::sleep_for(kInside);
                    return sendText(peer, records({{20, 1}, {22, 36}, {23, 32}, {23, 32}}));
                }));
            } else if (peers[i] == Peer::kDripping) {
                drips.push_back(std::make_unique<curalis::testing::Dripper>(
                    peer, records({{22, 74}, {22, 1091}, {22, 4}}), kInside));
            }
            const int fd = pairs[i].ours.get();
            CSSLNet* client = &clients[i];
            outcomes.push_back(timed([client, fd] { return client->Setfd(fd); }));
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(outcomes[i].wait_for(30s), std::future_status::ready) << nameOf(peers[i]);
            const Outcome o = outcomes[i].get();
            expectBounded(peers[i], o, o.result == 0);
            ::shutdown(pairs[i].theirs.get(), SHUT_RDWR);
        }
        for (auto& s : served) {
            EXPECT_TRUE(s.get());
        }
    }
    {
        SCOPED_TRACE("server side (Accept)");
        CSSLNet servers[3];
        Fd connected[3];
        std::vector<std::future<Outcome>> outcomes;
        std::vector<std::future<bool>> spoke;
        std::vector<std::unique_ptr<curalis::testing::Dripper>> drips;
        for (int i = 0; i < 3; ++i) {
            lowerLimits(servers[i]);
            const int port = curalis::testing::freeTcpPort();
            ASSERT_EQ(servers[i].Listen(port, "127.0.0.1"), 0);
            connected[i].reset(zktest::connectLoopback(port));
            const int peer = connected[i].get();
            ASSERT_GE(peer, 0);
            if (peers[i] == Peer::kHonestButSlow) {
                spoke.push_back(std::async(std::launch::async, [peer] {
                    std::this_thread::sleep_for(kInside);
                    if (!sendText(peer, records({{22, 97}})) || !readRecords(peer, 3)) {
                        return false;
                    }
                    std::this_thread::sleep_for(kInside);
                    return sendText(peer, records({{22, 262}, {20, 1}, {22, 48}}));
                }));
            } else if (peers[i] == Peer::kDripping) {
                drips.push_back(std::make_unique<curalis::testing::Dripper>(peer, records({{22, 97}}), kInside));
            }
            CSSLNet* server = &servers[i];
            outcomes.push_back(timed([server] { return server->Accept(0, 0); }));
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(outcomes[i].wait_for(30s), std::future_status::ready) << nameOf(peers[i]);
            const Outcome o = outcomes[i].get();
            expectBounded(peers[i], o, o.result >= 0);
            if (o.result >= 0) {
                ::close(o.result);
            }
            ::shutdown(connected[i].get(), SHUT_RDWR);
            servers[i].CloseAccept();
        }
        for (auto& s : spoke) {
            EXPECT_TRUE(s.get());
        }
    }
}

// A Close from another thread ends a look-alike Accept inside its server
// handshake (the accepted descriptor is lent to the object meanwhile), and
// Accept closes that descriptor: the client sees the end. Before, the
// handshake went on to its limit.
TEST(LookalikeHandshake, CloseEndsAnAcceptInsideItsHandshake)
{
    const int port = curalis::testing::freeTcpPort();
    CSSLNet server;
    ASSERT_EQ(server.Listen(port, "127.0.0.1"), 0);
    Fd client(zktest::connectLoopback(port));
    ASSERT_GE(client.get(), 0);
    // The client says nothing: the handshake waits for its hello.
    auto accepting = timed([&server] { return server.Accept(0, 0); });
    std::this_thread::sleep_for(300ms);
    server.Close();
    server.CloseAccept();
    ASSERT_EQ(accepting.wait_for(30s), std::future_status::ready);
    const Outcome o = accepting.get();
    EXPECT_EQ(o.result, -1);
    EXPECT_LT(o.took, 10s) << "Close did not end the handshake";
    char byte;
    pollfd p{client.get(), POLLIN, 0};
    EXPECT_TRUE(::poll(&p, 1, 5000) == 1 && ::recv(client.get(), &byte, 1, 0) == 0) << "the connection was left open";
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

// The TLS handshake, either side, against a peer that is silent, a real
// TLS peer behind a link that holds each of its flights back (each pause
// inside a wait), or one that drips a record it never finishes, each byte
// inside a wait. The rows run at once. Before, every wait of the handshake
// had what was left of one 20 s for the whole, so a peer slow over two
// flights was given up although it kept every wait.
TEST(TlsWrapper, EachWaitAndTheWholeHandshakeHaveTheirLimits)
{
    const std::string cert = readText(zktest::testData("expired_peer_cert.pem"));
    const std::string key = readText(zktest::testData("expired_peer_key.pem"));
    auto loadCertificate = [&](MbedTLS& tls) {
        return tls.SetCertMem(nullptr, 0, cert.data(), int(cert.size()), key.data(), int(key.size()), nullptr, 0);
    };
    const Peer peers[] = {Peer::kSilent, Peer::kHonestButSlow, Peer::kDripping};
    for (bool server : {false, true}) {
        SCOPED_TRACE(server ? "server side" : "client side");
        SocketPair pairs[3], links[3];
        MbedTLS ends[3], others[3];
        std::vector<std::unique_ptr<SlowPipe>> pipes;
        std::vector<std::unique_ptr<curalis::testing::Dripper>> drips;
        std::vector<std::future<int>> otherSides;
        std::vector<std::future<Outcome>> outcomes;
        for (int i = 0; i < 3; ++i) {
            MbedTLS* end = &ends[i];
            end->setHandshakeLimits(std::chrono::milliseconds(kWhole).count(),
                                    std::chrono::milliseconds(kWait).count());
            if (server) {
                ASSERT_EQ(loadCertificate(*end), 0);
            }
            const int peer = pairs[i].theirs.get();
            if (peers[i] == Peer::kHonestButSlow) {
                // ours <-> peer ... link.ours <-> the other side's session.
                pipes.push_back(std::make_unique<SlowPipe>(peer, links[i].ours.get(), true));
                MbedTLS* other = &others[i];
                const int otherFd = links[i].theirs.get();
                if (!server) {
                    ASSERT_EQ(loadCertificate(*other), 0);
                }
                otherSides.push_back(std::async(std::launch::async, [other, otherFd, server] {
                    return server ? other->SetSslClientInfo(otherFd, false, nullptr, 0)
                                  : other->SetSslServerInfo(otherFd, false, nullptr, 0);
                }));
            } else if (peers[i] == Peer::kDripping) {
                drips.push_back(std::make_unique<curalis::testing::Dripper>(peer, endlessTlsRecord(server ? 1 : 3),
                                                                           kInside));
            }
            const int fd = pairs[i].ours.get();
            outcomes.push_back(timed([end, fd, server] {
                return server ? end->SetSslServerInfo(fd, false, nullptr, 0)
                              : end->SetSslClientInfo(fd, false, nullptr, 0);
            }));
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(outcomes[i].wait_for(30s), std::future_status::ready) << nameOf(peers[i]);
            const Outcome o = outcomes[i].get();
            expectBounded(peers[i], o, o.result == 0);
        }
        // The honest peer's last flight may still be on its way.
        for (auto& other : otherSides) {
            EXPECT_EQ(other.wait_for(30s), std::future_status::ready);
        }
        for (int i = 0; i < 3; ++i) {
            ::shutdown(pairs[i].theirs.get(), SHUT_RDWR);
            ::shutdown(links[i].theirs.get(), SHUT_RDWR);
        }
        for (auto& other : otherSides) {
            EXPECT_EQ(other.get(), 0) << "the honest peer's own handshake";
        }
        drips.clear();
        pipes.clear();
    }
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
