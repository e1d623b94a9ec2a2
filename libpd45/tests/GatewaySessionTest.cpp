// Gateway sessions end to end against the gateway double: a lone viewer,
// host and viewer settling their path (gateway, host to viewer) and moving
// data both ways, a leg through squid with NTLM, the tear-down from any
// thread.
#include "SessionTestSupport.h"

#include "GatewayServer.h"
#include "NonBufferingNet.h"
#include "PD45Exports.h"
#include "ProxyPeers.h"
#include "ZKDelegate.h"

#include <future>

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

namespace {

class Pd45Gateway : public ::testing::Test {
protected:
    void SetUp() override { CNonBufferingNet::SetEchoIntervalMs(200); }
    // Threads before the sessions start (the double's included).
    void baseline() { tasks_ = taskCount(); }
    // Every thread a session started has ended once it is closed.
    void expectNoThreadLeft()
    {
        EXPECT_EQ(settle(taskCount, tasks_), tasks_) << "threads of the sessions are still running";
    }
    int tasks_ = 0;
};

struct LoneViewerCase {
    const char* name;
    int comm;
};

void PrintTo(const LoneViewerCase& c, std::ostream* out) { *out << c.name; }

class Pd45LoneViewer : public Pd45Gateway, public ::testing::WithParamInterface<LoneViewerCase> {};

// The diagnosis road: a viewer logs in, nobody joins; it keeps the gateway
// talking and a CloseSession from another thread ends everything.
TEST_P(Pd45LoneViewer, LogsInKeepsTheGatewayTalkingAndClosesCleanly)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    const int fds = openDescriptorCount();
    LogSink log;
    {
        CZKNet4 viewer;
        viewer.SetLogFunction(LogSink::capture, &log);
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, "{lone-viewer}", port, GetParam().comm), network), 0)
            << log.all();
        EXPECT_EQ(viewer.GetTunnelStatus(), 40402);
        // Echoes go out while the gateway is silent, and are answered.
        EXPECT_TRUE(gateway.WaitForEvents(Event::Kind::Echo, 3, 10s));
        EXPECT_EQ(viewer.GetTunnelStatus(), 40402);
        EXPECT_GE(viewer.GetThreadNumber(), 1);
        const auto logins = gateway.Logins();
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_TRUE(logins[0].accepted);
        EXPECT_EQ(logins[0].body.comm_mode, GetParam().comm);

        auto closed = std::async(std::launch::async, [&] { return viewer.CloseSession(); });
        ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(closed.get(), 0);
        EXPECT_EQ(viewer.GetTunnelStatus(), 40403);
        EXPECT_EQ(viewer.GetThreadNumber(), 0);
        expectNoThreadLeft();
        EXPECT_EQ(viewer.CloseSession(), 0);
        EXPECT_EQ(log.count("Already closeSesson called"), 1u);
    }
    EXPECT_EQ(settle(openDescriptorCount, fds), fds);
}

INSTANTIATE_TEST_SUITE_P(Comm, Pd45LoneViewer,
                         ::testing::Values(LoneViewerCase{"Plain", 0}, LoneViewerCase{"Lookalike", 1},
                                           LoneViewerCase{"RealTls", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
    const char* name;
    int comm;
    const char* viewerAddress;   // what the host dials
    bool enforceGateway;
    bool endToEndTls;
    bool encrypted;              // a session key on both sides
    int path;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class Pd45HostAndViewer : public Pd45Gateway, public ::testing::WithParamInterface<PathCase> {};

// Host and viewer of one session settle on the same path and move data
// both ways through it; afterwards both close without leaving a thread.
TEST_P(Pd45HostAndViewer, SettleOnOnePathAndMoveData)
{
    const PathCase& c = GetParam();
    Options knobs;
    knobs.end_to_end_tls = c.endToEndTls;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    const int viewerPort = freeTcpPort();
    const std::string guid = std::string("{pair-") + c.name + "}";
    LogSink viewerLog, hostLog;
    {
        CZKNet4 viewer, host;
        viewer.SetLogFunction(LogSink::capture, &viewerLog);
        host.SetLogFunction(LogSink::capture, &hostLog);
        if (c.encrypted) {
            char key[] = "a key both ends were given";
            viewer.SetEncKey(key, sizeof key - 1);
            host.SetEncKey(key, sizeof key - 1);
        }
        _tagNETWORKINFO_IN viewerNet{};
        put(viewerNet.viewerAddr, c.viewerAddress);
        viewerNet.viewerPort = viewerPort;
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, c.comm), viewerNet), 0) << viewerLog.all();
        // The host comes once the viewer listens (its path thread starts
        // the listener after the login).
        ASSERT_TRUE(waitForTcpPort(viewerPort, 10s, c.viewerAddress));

        _tagNETWORKINFO_IN hostNet{};
        put(hostNet.hostAddr, "127.0.0.3");
        put(hostNet.viewerAddr, c.viewerAddress);
        hostNet.viewerPort = viewerPort;
        if (c.enforceGateway)
            host.EnforceGateway();
        ASSERT_EQ(host.MakeSessionEx(loginFor(1002, guid, port, c.comm), hostNet), 0) << hostLog.all();

        ASSERT_TRUE(waitForStatus(viewer, 40404, 20s)) << viewerLog.all();
        ASSERT_TRUE(waitForStatus(host, 40404, 20s)) << hostLog.all();
        EXPECT_EQ(viewer.GetConnectPath(), c.path);
        EXPECT_EQ(host.GetConnectPath(), c.path);
        EXPECT_EQ(viewer.encryptionOn(), c.encrypted);

        const std::string toViewer = randomBytes(768 * 1024 + 77, 1);
        const std::string toHost = randomBytes(512 * 1024 + 13, 2);
        auto forth = std::async(std::launch::async, [&] { return transfer(host, viewer, toViewer); });
        auto back = std::async(std::launch::async, [&] { return transfer(viewer, host, toHost); });
        ASSERT_EQ(forth.wait_for(60s), std::future_status::ready);
        ASSERT_EQ(back.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(sha256(forth.get()), sha256(toViewer));
        EXPECT_EQ(sha256(back.get()), sha256(toHost));

        if (c.path != 43001) {
            // On a direct path the viewer keeps its gateway leg alive.
            const size_t echoes = gateway.CountEvents(Event::Kind::Echo);
            EXPECT_TRUE(gateway.WaitForEvents(Event::Kind::Echo, echoes + 2, 10s));
        }
        EXPECT_EQ(host.CloseSession(), 0);
        EXPECT_EQ(viewer.CloseSession(), 0);
        expectNoThreadLeft();
    }
    // Only the gateway path goes through the double's relay.
    EXPECT_EQ(gateway.CountEvents(Event::Kind::RelayStart), c.path == 43001 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Pd45HostAndViewer,
    ::testing::Values(PathCase{"PlainGatewayLoopbackNotDialled", 0, "127.0.0.1", false, false, false, 43001},
                      PathCase{"PlainHostDialsViewer", 0, "127.0.0.2", false, false, false, 43002},
                      PathCase{"PlainEnforceGateway", 0, "127.0.0.2", true, false, false, 43001},
                      PathCase{"EncryptedHostDialsViewer", 0, "127.0.0.2", false, false, true, 43002},
                      PathCase{"LookalikeGateway", 1, "127.0.0.1", false, false, false, 43001},
                      PathCase{"LookalikeHostDialsViewer", 1, "127.0.0.2", false, false, false, 43002},
                      PathCase{"RealTlsGatewayEncrypts", 4, "127.0.0.2", false, false, false, 43001},
                      PathCase{"RealTlsEndToEndGateway", 4, "127.0.0.1", false, true, false, 43001},
                      PathCase{"RealTlsEndToEndHostDialsViewer", 4, "127.0.0.2", false, true, false, 43002}),
    [](const auto& info) { return std::string(info.param.name); });

// A viewer whose gateway leg goes through squid with NTLM; the host comes
// directly. They settle on the gateway and move data.
TEST_F(Pd45Gateway, ViewerLegThroughSquidWithNtlm)
{
    SquidPeer squid({.ntlm = true});
    ASSERT_TRUE(squid.started()) << squid.startError();
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    LogSink viewerLog;
    {
        CZKNet4 viewer, host;
        viewer.SetLogFunction(LogSink::capture, &viewerLog);
        _tagNETWORKINFO_IN viewerNet{};
        put(viewerNet.viewerAddr, "127.0.0.1");
        put(viewerNet.proxyAddr, "127.0.0.1");
        viewerNet.proxyPort = squid.port();
        put(viewerNet.proxyID, "alice");
        put(viewerNet.proxyPWD, "secret");
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, "{squid}", port, 0), viewerNet), 0) << viewerLog.all();
        EXPECT_EQ(viewer.loginRecord().gatewayIP[0], '\0');   // a proxy's far end resolves the name
        _tagNETWORKINFO_IN hostNet{};
        put(hostNet.hostAddr, "127.0.0.3");
        ASSERT_EQ(host.MakeSessionEx(loginFor(1002, "{squid}", port, 0), hostNet), 0);
        ASSERT_TRUE(waitForStatus(viewer, 40404, 20s)) << viewerLog.all();
        ASSERT_TRUE(waitForStatus(host, 40404, 20s));
        EXPECT_EQ(viewer.GetConnectPath(), 43001);
        const std::string data = randomBytes(300000, 3);
        EXPECT_EQ(sha256(transfer(viewer, host, data)), sha256(data));
        EXPECT_EQ(sha256(transfer(host, viewer, data)), sha256(data));
        viewer.CloseSession();
        host.CloseSession();
    }
    expectNoThreadLeft();
    EXPECT_EQ(squid.waitForAccessLogLines({"TCP_TUNNEL/200", "alice"}, 1, 30s).size(), 1u) << squid.accessLog();
}

std::atomic<CZKNet4*> closeOnTunnel{nullptr};
std::atomic<int> closedInCallback{-100};

void closingDelegate(int event, char*)
{
    if (event != 40404)
        return;
    if (CZKNet4* target = closeOnTunnel.exchange(nullptr))
        closedInCallback.store(target->CloseSession());
}

// The host program closes the session from its delegate, on the library's
// own path thread: the close returns at once, that thread ends by itself
// and the object's destruction joins it. The host is destroyed without a
// CloseSession while its path is up.
TEST_F(Pd45Gateway, CloseFromTheDelegateAndDeleteWithoutClose)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    ZKDelegate_c::GetInstance()->Regist(closingDelegate);
    {
        auto viewer = std::make_unique<CZKNet4>();
        auto host = std::make_unique<CZKNet4>();
        closeOnTunnel.store(viewer.get());
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        ASSERT_EQ(viewer->MakeSessionEx(loginFor(1001, "{delegate}", port, 0), network), 0);
        _tagNETWORKINFO_IN hostNet{};
        put(hostNet.hostAddr, "127.0.0.3");
        ASSERT_EQ(host->MakeSessionEx(loginFor(1002, "{delegate}", port, 0), hostNet), 0);
        ASSERT_TRUE(waitForStatus(*viewer, 40403, 20s));
        EXPECT_GE(closedInCallback.load(), 0);
        ASSERT_TRUE(waitForStatus(*host, 40404, 20s));
        EXPECT_EQ(settle([&] { return viewer->GetThreadNumber(); }, 0), 0);
        auto gone = std::async(std::launch::async, [&] {
            host.reset();
            viewer.reset();
        });
        ASSERT_EQ(gone.wait_for(20s), std::future_status::ready);
    }
    ZKDelegate_c::GetInstance()->Regist(nullptr);
    expectNoThreadLeft();
}

} // namespace
