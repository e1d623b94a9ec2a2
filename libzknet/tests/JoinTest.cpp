// Join and Disjoin against real peers and the relay double: every row of the
// join's result table (result, error controller, exception callback), a join
// broken from another thread, joins over a socket the host handed over (a
// tinyproxy tunnel), the asynchronous join, and a relay certificate checked
// against a configured CA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ProxyPeers.h"
#include "RelayServer.h"
#include "TestHarness.h"
#include "ZknetMember.h"

using curalis::testing::ChildProcess;
using curalis::testing::TempDir;
using curalis::testing::relay::Faults;
using curalis::testing::relay::Received;
using curalis::testing::relay::RelayServer;
using zknet_test::Member;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs a program to its end; true when it exited with 0.
bool RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& folder)
{
    ChildProcess::Options options;
    options.stdoutFile = folder / "run.out";
    options.stderrFile = folder / "run.err";
    ChildProcess child(argv, options);
    auto status = child.wait(30s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A self-signed certificate and key for CN=localhost.
bool SelfSigned(const std::filesystem::path& folder, const std::string& name)
{
    return RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                "-keyout", (folder / (name + "_key.pem")).string(), "-out", (folder / (name + "_cert.pem")).string()},
               folder);
}

// A listener on a free loopback port that accepts and never says a word.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct JoinResult {
    int result;
    int error;
    std::vector<zknet_test::Exception> exceptions;
    long long ms;
};

JoinResult JoinOnce(const std::string& host, int port, int exchange_timeout_ms = 10000)
{
    Member m;
    m->SetExchangeTimeout(exchange_timeout_ms);
    auto start = Clock::now();
    std::string p = std::to_string(port);
    int r = m->Join(host.c_str(), p.c_str(), "room", 0, "me", "viewer", false, 2000);
    JoinResult out{r, m->GetLastError(), m.Exceptions(), MsSince(start)};
    EXPECT_TRUE(m->IsDisjoinOrIng());
    EXPECT_FALSE(m->IsAlive());
    return out;
}

TEST(JoinTest, HandshakeFailsOnAPlainTcpListener)
{
    SilentListener listener;
    JoinResult r = JoinOnce("127.0.0.1", listener.port());
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, 35132) << "failed to handshake TLS";
    ASSERT_EQ(r.exceptions.size(), 1u);
    EXPECT_EQ(r.exceptions[0].command, ZKNet::COMMAND::JOIN);
    EXPECT_EQ(r.exceptions[0].step, ZKNet::STEP::CONNECT);
    EXPECT_EQ(r.exceptions[0].error, -0x6800) << "the handshake's read time-out";
    EXPECT_GE(r.ms, 2500) << "one handshake read of 3000 ms";
}

TEST(JoinTest, SilentTlsServerFailsTheConnectAckWait)
{
    TempDir dir("zknet-join");
    ASSERT_TRUE(SelfSigned(dir.path(), "server"));
    const std::filesystem::path fifo = dir / "stdin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int port = curalis::testing::freeTcpPort();
    ChildProcess::Options options;
    options.stdinFile = fifo;  // never at its end: the server stays silent and up
    options.stdoutFile = dir / "server.out";
    options.stderrFile = dir / "server.err";
    ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                         (dir / "server_cert.pem").string(), "-key", (dir / "server_key.pem").string(), "-quiet"},
                        options);
    ASSERT_TRUE(server.waitForListener(port, 10s));

    JoinResult r = JoinOnce("127.0.0.1", port, 1000);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, 36113) << "failed to read from socket";
    ASSERT_EQ(r.exceptions.size(), 1u);
    EXPECT_EQ(r.exceptions[0].command, ZKNet::COMMAND::JOIN);
    EXPECT_EQ(r.exceptions[0].step, ZKNet::STEP::CONNACK);
    EXPECT_EQ(r.exceptions[0].error, -0x6800);
    // What the server got was the CONNECT message (protocol name "zknet").
    auto seen = curalis::testing::readFile(dir / "server.out").value_or("");
    EXPECT_NE(seen.find("zknet"), std::string::npos);
}

TEST(JoinTest, ARelayThatClosesBeforeTheConnectAckFailsTheRead)
{
    RelayServer closing(Faults{.close_before_connack = true});
    int port = closing.Start();
    ASSERT_GT(port, 0);
    JoinResult r = JoinOnce("127.0.0.1", port);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, 36113) << "failed to read from socket";
    ASSERT_EQ(r.exceptions.size(), 1u);
    EXPECT_EQ(r.exceptions[0].command, ZKNet::COMMAND::JOIN);
    EXPECT_EQ(r.exceptions[0].step, ZKNet::STEP::CONNACK);
    EXPECT_EQ(r.exceptions[0].error, -1) << "the relay's end is a failed read, not success";
}

TEST(JoinTest, RefusedLoginRefusedPortAndSecondJoin)
{
    {
        RelayServer denying(Faults{.deny_login = true});
        int port = denying.Start();
        ASSERT_GT(port, 0);
        JoinResult r = JoinOnce("127.0.0.1", port);
        EXPECT_EQ(r.result, ZKNETCL_ERROR_JOIN_FAIL);
        EXPECT_EQ(r.error, 36185) << "authentication denied from server";
        EXPECT_TRUE(r.exceptions.empty());
    }
    {
        JoinResult r = JoinOnce("127.0.0.1", curalis::testing::freeTcpPort());
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, 0) << "a refused connect leaves the controller alone";
        ASSERT_EQ(r.exceptions.size(), 1u);
        EXPECT_EQ(r.exceptions[0].step, ZKNet::STEP::CONNECT);
        EXPECT_EQ(r.exceptions[0].error, -0x45);
    }
    RelayServer relay;
    int port = relay.Start();
    Member m;
    ASSERT_EQ(m.Join(port, "room", "me"), 0);
    const unsigned tag = m->InstantTag();
    EXPECT_EQ(m.Join(port, "room", "me"), ZKNETCL_ERROR_ALREADY_CONNECTED);
    EXPECT_EQ(m->InstantTag(), tag);
    EXPECT_TRUE(m->IsAlive());
    EXPECT_EQ(relay.AcceptedConnections(), 1);
}

// A port text that reads as a number outside 1..65535 is refused as the
// connect failure of an address that cannot be resolved: it used to reach
// the port of its low 16 bits (65536 more than the relay's port joined the
// relay). The relay's own port just inside still joins.
TEST(JoinTest, PortTextsOutsideThePortsAreRefused)
{
    RelayServer relay;
    const int port = relay.Start();
    ASSERT_GT(port, 0);
    for (const std::string& text : {std::to_string(port + 65536), std::to_string(port + 65536 * 7), std::string("0"),
                                    std::string("65536"), std::string("-1"), std::string("+") + std::to_string(port),
                                    std::string("99999999999999999999")}) {
        SCOPED_TRACE("port \"" + text + "\"");
        Member m;
        EXPECT_EQ(m->Join("127.0.0.1", text.c_str(), "room", 0, "me", "viewer", false, 2000), -1);
        EXPECT_EQ(m->GetLastError(), 31342) << "failed to get ip from host name";
        ASSERT_EQ(m.Exceptions().size(), 1u);
        EXPECT_EQ(m.Exceptions()[0].step, ZKNet::STEP::CONNECT);
        EXPECT_EQ(m.Exceptions()[0].error, -0x52);
        EXPECT_FALSE(m->IsAlive());
    }
    EXPECT_EQ(relay.AcceptedConnections(), 0);
    Member m;
    EXPECT_EQ(m->Join("127.0.0.1", std::to_string(port).c_str(), "room", 0, "me", "viewer", false, 2000), 0);
}

// AsyncJoin from several threads at once: one join thread at a time (a
// second was assigned over the first one still running, which ended the
// process); each call starts one or answers -2, and the client joins once.
TEST(JoinTest, AsyncJoinsFromSeveralThreadsAtOnce)
{
    RelayServer relay;
    const int port = relay.Start();
    ASSERT_GT(port, 0);
    const std::string text = std::to_string(port);
    Member m;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> go{false};
        std::atomic<int> started{0};
        std::vector<std::thread> hosts;
        for (int i = 0; i < 4; ++i)
            hosts.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                const int r = m->AsyncJoin("127.0.0.1", text.c_str(), "room", 0, "me", "viewer", false, 2000, nullptr,
                                           nullptr);
                EXPECT_TRUE(r == 0 || r == ZKNETCL_ERROR_ALREADY_RUN) << r;
                started += r == 0 ? 1 : 0;
            });
        go.store(true);
        for (std::thread& t : hosts)
            t.join();
        EXPECT_GE(started.load(), 1);
        m->AwaitAsyncJoin();
        EXPECT_TRUE(m->IsAlive());
        ASSERT_EQ(m->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
    }
    EXPECT_EQ(relay.AcceptedConnections(), kRounds) << "one connection per round";
}

// Disjoin from two host threads at once: one stops the paths, the other
// answers 0 at once (already leaving), also when both looked at the join
// state before the first took the join mutex. The stopping Disjoin is held in
// its DISCONNECTED_RELAY callback until the other one has returned (10 s at
// most): a Disjoin that waited for the mutex instead gave up after 3 s and
// answered -1.
TEST(JoinTest, DisjoinsFromTwoThreadsAtOnce)
{
    RelayServer relay;
    const int port = relay.Start();
    ASSERT_GT(port, 0);
    Member m;
    std::mutex mutex;
    std::condition_variable changed;
    int returned = 0;
    m.OnEvent([&](const std::string& line) {
        if (line != "state " + std::to_string(ZKNet::CONNECTION::DISCONNECTED_RELAY))
            return;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 10s, [&] { return returned > 0; });
    });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(m.Join(port, "room", "me"), 0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            returned = 0;
        }
        // Both threads spin until both are there, so that they call together.
        std::atomic<int> ready{0};
        int answers[2] = {1, 1};
        std::vector<std::thread> hosts;
        for (int& answer : answers)
            hosts.emplace_back([&] {
                ++ready;
                while (ready.load() < 2) {
                }
                answer = m->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false);
                std::lock_guard<std::mutex> lock(mutex);
                ++returned;
                changed.notify_all();
            });
        for (std::thread& t : hosts)
            t.join();
        ASSERT_EQ(answers[0], 0);
        ASSERT_EQ(answers[1], 0);
    }
}

// The join state and the asynchronous join against a relay of its own.
class JoinStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const int port = relay.Start();
        ASSERT_GT(port, 0);
        text = std::to_string(port);
    }
    RelayServer relay;
    std::string text;  // the relay's port
};

// What the done callbacks of one test were called with.
struct DoneCalls {
    std::mutex mutex;
    std::vector<int> results;
    static void Record(int result, void* user)
    {
        auto* self = static_cast<DoneCalls*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->results.push_back(result);
    }
    std::vector<int> Results()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }
};

// Holds the async-join thread at its first line ("AsyncJoin Start", logged
// before its Join begins) until released or 3 s have passed: the window in
// which a second AsyncJoin found the client idle.
struct HeldAtStart {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
    static void Line(const char*, const char*, int, ZKNETCL_LOG_LEVEL, const char* text, void* user)
    {
        auto* self = static_cast<HeldAtStart*>(user);
        if (text == nullptr || std::strstr(text, "AsyncJoin Start") == nullptr)
            return;
        std::unique_lock<std::mutex> lock(self->mutex);
        self->reached = true;
        self->changed.notify_all();
        self->changed.wait_for(lock, 3s, [self] { return self->released; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool WaitReached()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [this] { return reached; });
    }
};

// A second AsyncJoin while the first runs, over a relay that takes 1.5 s
// to acknowledge, with the first join's thread held before its Join began
// (the client still looks idle): the second answers -2 at once and changes
// nothing. Then the first join's result reaches a callback once, or a
// Disjoin from the host still cancels the first join (the refused call
// must not leave its step looking idle) and the client ends idle. Before,
// the second call waited for the whole first join, started a join of its
// own and returned 0, and the callbacks got 0 and then -6.
TEST_F(JoinStateTest, ASecondAsyncJoinWhileTheFirstRunsIsRefusedAtOnce)
{
    relay.SetFaults(Faults{.stall_mid_body_ms = 1500});
    HeldAtStart held[2];
    for (bool disjoin : {false, true}) {
        SCOPED_TRACE(disjoin ? "then the host disjoins" : "then the host waits");
        HeldAtStart& hold = held[disjoin ? 1 : 0];
        RegisterLogCallback(HeldAtStart::Line, ZKNETCL_LOG_VERBOSE, &hold);
        DoneCalls calls;
        {
            Member m;
            ASSERT_EQ(m->AsyncJoin("127.0.0.1", text.c_str(), "room", 0, "first", "viewer", false, 5000,
                                   DoneCalls::Record, &calls),
                      0);
            ASSERT_TRUE(hold.WaitReached());
            const auto start = Clock::now();
            const int second = m->AsyncJoin("127.0.0.1", text.c_str(), "room", 0, "second", "viewer", false, 5000,
                                            DoneCalls::Record, &calls);
            const long long took = MsSince(start);
            hold.Release();
            EXPECT_EQ(second, ZKNETCL_ERROR_ALREADY_RUN);
            EXPECT_LT(took, 1000) << "the second AsyncJoin waited for the first join";
            if (disjoin) {
                const int left = m->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false);
                EXPECT_TRUE(left == 0 || left == ZKNETCL_ERROR_NOT_CONNECTED) << left;
                m->AwaitAsyncJoin();
                EXPECT_FALSE(m->IsAlive()) << "joined after the host left";
                EXPECT_EQ(calls.Results(), std::vector<int>{}) << "a cancelled join calls nothing back";
            } else {
                EXPECT_EQ(m->AwaitAsyncJoin(), 0);
                EXPECT_EQ(calls.Results(), std::vector<int>{0});
                EXPECT_EQ(relay.Members("room").size(), 1u);
                EXPECT_EQ(m->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
            }
        }
        RegisterLogCallback(nullptr, ZKNETCL_LOG_INFO, nullptr);
        EXPECT_EQ(calls.Results(), disjoin ? std::vector<int>{} : std::vector<int>{0})
            << "a callback came for the refused call";
        EXPECT_TRUE(zknet_test::WaitUntil([&] { return relay.Members("room").empty(); }));
    }
}

// Join and AsyncJoin refused while a session runs (-6, -2) leave it as it
// is: with the direct path asked for by the join that runs, a refused call
// that asks for none does not switch it off. Before, Join stored the P2P
// flag before it looked at the state, and the session's upgrade sent no
// candidates.
TEST_F(JoinStateTest, CallsRefusedWhileASessionRunsChangeNothing)
{
    Member m;
    ASSERT_EQ(m->Join("127.0.0.1", text.c_str(), "room", 0, "me", "viewer", true, 5000), 0);
    EXPECT_EQ(m->Join("127.0.0.1", text.c_str(), "room", 0, "me", "viewer", false, 5000),
              ZKNETCL_ERROR_ALREADY_CONNECTED);
    EXPECT_EQ(m->AsyncJoin("127.0.0.1", text.c_str(), "room", 0, "me", "viewer", false, 5000, nullptr, nullptr),
              ZKNETCL_ERROR_ALREADY_RUN);
    const unsigned tag = m->InstantTag();
    m->StartP2PEventHandler();
    EXPECT_TRUE(relay.WaitFor(
        [tag](const Received& r) {
            return r.member == tag && r.frame.type == curalis::testing::relay::kBinary &&
                   r.frame.body.find("p2pinfo") != std::string::npos;
        },
        10s))
        << "the session's direct path was switched off: no candidates went out";
    EXPECT_EQ(m->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
}

// An AsyncJoin cancelled by a Disjoin leaves the step cancelled until the
// next AsyncJoin or AwaitAsyncJoin; a Join of the host's in between is no
// asynchronous join and joins. Before, it connected and then failed with
// -22 ("Canceled AsyncJoin").
TEST_F(JoinStateTest, AJoinAfterACancelledAsyncJoinJoins)
{
    Member m;
    ASSERT_EQ(m->AsyncJoin("127.0.0.1", text.c_str(), "room", 0, "cancelled", "viewer", false, 5000, nullptr, nullptr),
              0);
    m->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false);
    ASSERT_TRUE(zknet_test::WaitUntil([&] { return m->IsDisjoinOrIng() && !m->IsAlive(); }));
    EXPECT_EQ(m->Join("127.0.0.1", text.c_str(), "room", 0, "again", "viewer", false, 5000), 0);
    EXPECT_TRUE(m->IsAlive());
    EXPECT_EQ(m->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false), 0);
    m->AwaitAsyncJoin();
}

// From the async join's done callback (no lock held) the host may call
// back in: a failed join retries with AsyncJoin; the retry's callback waits
// with AwaitAsyncJoin (which does not wait for its own thread) and leaves
// with Disjoin.
struct CallingBack {
    ZKNetCL* client = nullptr;
    std::string port;
    // Each callback's result, then what its calls answered.
    std::vector<int> failed, joined;
    std::promise<void> retried, finished;

    static void Failed(int result, void* user)
    {
        auto* self = static_cast<CallingBack*>(user);
        self->failed = {result, self->client->AsyncJoin("127.0.0.1", self->port.c_str(), "room", 0, "retry", "viewer",
                                                        false, 5000, Joined, user)};
        self->retried.set_value();
    }
    static void Joined(int result, void* user)
    {
        auto* self = static_cast<CallingBack*>(user);
        const int waited = self->client->AwaitAsyncJoin();
        self->joined = {result, waited, self->client->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false)};
        self->finished.set_value();
    }
};

TEST_F(JoinStateTest, WhatTheDoneCallbackMayCall)
{
    const std::string closed_port = std::to_string(curalis::testing::freeTcpPort());
    CallingBack back;
    back.port = text;
    Member m;
    back.client = m.client();
    ASSERT_EQ(m->AsyncJoin("127.0.0.1", closed_port.c_str(), "room", 0, "m", "viewer", false, 5000,
                           CallingBack::Failed, &back),
              0);
    ASSERT_EQ(back.retried.get_future().wait_for(20s), std::future_status::ready) << "a call from a callback hung";
    ASSERT_EQ(back.finished.get_future().wait_for(20s), std::future_status::ready) << "a call from a callback hung";
    m->AwaitAsyncJoin();
    EXPECT_EQ(back.failed, (std::vector<int>{ZKNETCL_ERROR, 0})) << "the join failed, the retry started";
    EXPECT_EQ(back.joined, (std::vector<int>{0, 0, 0})) << "the retry joined, waited, left";
    EXPECT_FALSE(m->IsAlive());
    EXPECT_EQ(relay.AcceptedConnections(), 1);
}

// A Disjoin from another thread breaks a join that waits for the connect
// acknowledgement: the socket is shut down under the waiting read, which
// returns at once.
TEST(JoinTest, DisjoinBreaksAJoinWaitingForTheAck)
{
    RelayServer relay(Faults{.silent_after_tls = true});
    int port = relay.Start();
    ASSERT_GT(port, 0);
    Member m;
    std::atomic<int> joined{-100};
    std::atomic<long long> returned_at{0};
    const auto start = Clock::now();
    std::thread joiner([&] {
        joined = m.Join(port, "room", "me");
        returned_at = MsSince(start);
    });
    // The CONNECT is out once the handshake is done; give the join time to
    // reach its read.
    for (int i = 0; i < 500 && relay.AcceptedConnections() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    const long long disjoin_at = MsSince(start);
    EXPECT_EQ(m->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
    joiner.join();
    EXPECT_EQ(joined.load(), -1);
    const long long took = returned_at - disjoin_at;
    RecordProperty("join_returned_after_disjoin_ms", std::to_string(took));
    EXPECT_LT(took, 1000) << "the broken join returned " << took << " ms after Disjoin";
    EXPECT_TRUE(m->IsDisjoinOrIng());
    EXPECT_EQ(m->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), ZKNETCL_ERROR_NOT_CONNECTED);
}

int TunnelThrough(int proxy_port, int target_port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(proxy_port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    std::string request = "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(target_port) + "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The answer head, byte by byte, up to its empty line.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
        head += c;
    if (head.find(" 200") == std::string::npos) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(JoinTest, JoinOverATinyproxyTunnelHandedOver)
{
    curalis::testing::TinyproxyPeer proxy({});
    if (!proxy.started())
        GTEST_SKIP() << proxy.startError();
    RelayServer relay;
    int port = relay.Start();
    ASSERT_GT(port, 0);
    const int baseline = curalis::testing::openDescriptorCount();
    {
        Member m;
        int fd = TunnelThrough(proxy.port(), port);
        ASSERT_GE(fd, 0);
        m->SetSocket(fd);
        ASSERT_EQ(m.Join(port, "room", "tunnelled"), 0);
        EXPECT_TRUE(m->IsAlive());
        EXPECT_EQ(relay.Members("room").size(), 1u);
        EXPECT_EQ(m->Disjoin(ZKNet::DISJOIN::FLUSH, 0, false), 0);
    }
    // The relay's side of the tunnel closes a moment later, on its own thread.
    EXPECT_TRUE(zknet_test::WaitUntil([&] { return curalis::testing::openDescriptorCount() == baseline; }))
        << "the library closed the tunnel it was given: " << curalis::testing::openDescriptorCount() << " open, "
        << baseline << " before";
}

// The library owns every socket it is given: a failed join closes it, a
// replaced or never used one is closed too.
TEST(JoinTest, HandedOverSocketsAreClosedByTheLibrary)
{
    const int baseline = curalis::testing::openDescriptorCount();
    {
        Member m;
        int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m->SetSocket(unconnected);
        EXPECT_EQ(m.Join(1, "room", "me"), -1) << "TLS over a socket that is not connected";
        EXPECT_EQ(m->GetLastError(), 35132);
        EXPECT_EQ(fcntl(unconnected, F_GETFD), -1) << "closed by the failed join";
    }
    EXPECT_EQ(curalis::testing::openDescriptorCount(), baseline);
    for (int i = 0; i < 20; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        close(pair[1]);
        int other[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
        close(other[1]);
        ZKNetCL* client = NewZKNetCL();
        client->SetSocket(pair[0]);
        client->SetSocket(other[0]);  // the first one is closed now
        DeleteZKNetCL(client);        // the second one, never used, too
    }
    EXPECT_EQ(curalis::testing::openDescriptorCount(), baseline);
}

std::atomic<int> g_async_calls{0};
std::atomic<int> g_async_result{-100};

TEST(JoinTest, AsyncJoinReportsAndACancelledOneDoesNot)
{
    RelayServer relay;
    int port = relay.Start();
    std::string p = std::to_string(port);
    auto done = [](int result, void*) {
        g_async_result = result;
        ++g_async_calls;
    };
    {
        Member m;
        ASSERT_EQ(m->AsyncJoin("127.0.0.1", p.c_str(), "room", 0, "async", "viewer", false, 5000, done, nullptr), 0);
        EXPECT_EQ(m->AwaitAsyncJoin(), 0);
        EXPECT_EQ(g_async_calls.load(), 1);
        EXPECT_EQ(g_async_result.load(), 0);
        EXPECT_TRUE(m->IsAlive());
        EXPECT_EQ(m->AsyncJoin("127.0.0.1", p.c_str(), "room", 0, "async", "viewer", false, 5000, done, nullptr),
                  ZKNETCL_ERROR_ALREADY_RUN);
    }
    g_async_calls = 0;
    for (int i = 0; i < 5; ++i) {
        Member m;
        ASSERT_EQ(m->AsyncJoin("127.0.0.1", p.c_str(), "room", 0, "cancelled", "viewer", false, 5000, done, nullptr),
                  0);
        m->Disjoin(ZKNet::DISJOIN::IMMEDIATE, 0, false);
        m->AwaitAsyncJoin();
        EXPECT_TRUE(m->IsDisjoinOrIng());
        EXPECT_FALSE(m->IsAlive());
    }
    EXPECT_EQ(g_async_calls.load(), 0) << "a cancelled join calls nothing back";
}

// With a CA configured the relay's certificate must chain to it and name the
// host; without one any certificate is taken.
TEST(JoinTest, RelayCertificateCheckedAgainstAConfiguredCa)
{
    TempDir dir("zknet-ca");
    ASSERT_TRUE(RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=Curalis Test CA", "-keyout", (dir / "ca_key.pem").string(), "-out",
                     (dir / "ca_cert.pem").string()},
                    dir.path()));
    ASSERT_TRUE(RunProgram({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                     (dir / "relay_key.pem").string(), "-out", (dir / "relay.csr").string()},
                    dir.path()));
    ASSERT_TRUE(RunProgram({"openssl", "x509", "-req", "-in", (dir / "relay.csr").string(), "-CA",
                     (dir / "ca_cert.pem").string(), "-CAkey", (dir / "ca_key.pem").string(), "-set_serial", "7",
                     "-days", "2", "-out", (dir / "relay_cert.pem").string()},
                    dir.path()));
    ASSERT_TRUE(SelfSigned(dir.path(), "other"));

    RelayServer relay;
    relay.SetCertificate((dir / "relay_cert.pem").string(), (dir / "relay_key.pem").string());
    int port = relay.Start();
    ASSERT_GT(port, 0);
    std::string p = std::to_string(port);
    struct Case {
        const char* ca;  // null: none configured
        const char* host;
        int result;
    };
    const std::string ca = (dir / "ca_cert.pem").string(), other = (dir / "other_cert.pem").string();
    const std::vector<Case> cases = {
        {nullptr, "127.0.0.1", 0},
        {ca.c_str(), "localhost", 0},
        {other.c_str(), "localhost", -1},   // not signed by that CA
        {ca.c_str(), "127.0.0.1", -1},      // not the name in the certificate
    };
    for (const Case& c : cases) {
        if (c.ca != nullptr)
            setenv("CURALIS_ZKNET_RELAY_CA_FILE", c.ca, 1);
        else
            unsetenv("CURALIS_ZKNET_RELAY_CA_FILE");
        Member m;
        EXPECT_EQ(m->Join(c.host, p.c_str(), "room", 0, "me", "viewer", false, 5000), c.result)
            << (c.ca ? c.ca : "no CA") << " " << c.host;
        if (c.result != 0) {
            EXPECT_EQ(m->GetLastError(), 35132);
        }
    }
    unsetenv("CURALIS_ZKNET_RELAY_CA_FILE");
}

}  // namespace
