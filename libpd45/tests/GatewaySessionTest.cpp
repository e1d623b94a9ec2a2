// Gateway sessions end to end against the gateway double: a lone viewer
// (with and without the tunnel), host and viewer settling their path
// (gateway, host to viewer) and moving data both ways, the first bytes
// written the moment a path is settled, hosts and viewers of older
// versions and silent ones played byte by byte, a leg through squid with
// NTLM, the tear-down from any thread.
#include "SessionTestSupport.h"

#include "GatewayPeer.h"
#include "GatewayServer.h"
#include "NonBufferingNet.h"
#include "PD45Exports.h"
#include "ProxyPeers.h"
#include "ZKDelegate.h"

#include <climits>
#include <cstdlib>
#include <future>

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

namespace {

using Pd45Gateway = SessionFixture;

struct LoneViewerCase {
    const char* name;
    int comm;
};

void PrintTo(const LoneViewerCase& c, std::ostream* out) { *out << c.name; }

class Pd45LoneViewer : public SessionFixture, public ::testing::WithParamInterface<LoneViewerCase> {};

// The diagnosis road: a viewer logs in (with the tunnel or without), nobody
// joins; it keeps the gateway talking, and a CloseSession from another
// thread ends every thread at once (no peer to say goodbye to) and leaves
// no descriptor open.
TEST_P(Pd45LoneViewer, LogsInKeepsTheGatewayTalkingAndClosesFromAnotherThread)
{
    const bool tunnel = (GetParam().comm & PD45_COMM_RECONNECT) != 0;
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
        auto made = std::async(std::launch::async, [&] {
            return viewer.MakeSessionEx(loginFor(1001, "{lone-viewer}", port, GetParam().comm), network);
        });
        ASSERT_EQ(made.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(made.get(), 0) << log.all();
        EXPECT_EQ(reconnectStatus(viewer), tunnel ? 2 : 3);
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
        EXPECT_EQ(reconnectStatus(viewer), 3);
        // Nobody was there to receive a normal end.
        EXPECT_EQ(log.count("closesession - checkValue timeout"), 0u);
        expectNoThreadLeft();
        EXPECT_EQ(viewer.CloseSession(), 0);
        EXPECT_EQ(log.count(tunnel ? "CloseSession() Called : none" : "Already closeSesson called"), 1u);
    }
    EXPECT_EQ(settle(openDescriptorCount, fds), fds);
}

INSTANTIATE_TEST_SUITE_P(Comm, Pd45LoneViewer,
                         ::testing::Values(LoneViewerCase{"Plain", 0}, LoneViewerCase{"Lookalike", 1},
                                           LoneViewerCase{"RealTls", 4}, LoneViewerCase{"Tunnel", 2},
                                           LoneViewerCase{"LookalikeTunnel", 3}, LoneViewerCase{"RealTlsTunnel", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
    const char* name;
    int comm;
    const char* viewerAddress;   // what the host dials
    bool enforceGateway;
    bool endToEndTls;
    bool encrypted;              // a session key on both sides
    int path;
    int channel = 0;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class Pd45HostAndViewer : public SessionFixture, public ::testing::WithParamInterface<PathCase> {};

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
    const std::string viewerAddress = ownAddress(c.viewerAddress);
    const int viewerPort = freeTcpPortOn(viewerAddress);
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
        put(viewerNet.viewerAddr, viewerAddress);
        viewerNet.viewerPort = viewerPort;
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, c.comm, c.channel), viewerNet), 0)
            << viewerLog.all();
        // The host comes once the viewer listens (its path thread starts
        // the listener after the login).
        ASSERT_TRUE(waitForTcpPort(viewerPort, 10s, viewerAddress.c_str()));

        _tagNETWORKINFO_IN hostNet{};
        put(hostNet.hostAddr, "127.0.0.3");
        put(hostNet.viewerAddr, viewerAddress);
        hostNet.viewerPort = viewerPort;
        if (c.enforceGateway)
            host.EnforceGateway();
        ASSERT_EQ(host.MakeSessionEx(loginFor(1002, guid, port, c.comm, c.channel), hostNet), 0) << hostLog.all();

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

        if (c.path != 43001 && (c.channel == 0 || c.channel == 99)) {
            // On a direct path the data channel keeps its gateway leg alive.
            const size_t echoes = gateway.CountEvents(Event::Kind::Echo);
            EXPECT_TRUE(gateway.WaitForEvents(Event::Kind::Echo, echoes + 2, 10s));
            EXPECT_EQ(settle([&] { return viewer.GetThreadNumber(); }, 1), 1);
        } else if (c.path != 43001) {
            // Any other channel lets its gateway leg go: no keep-alive runs.
            EXPECT_EQ(settle([&] { return viewer.GetThreadNumber(); }, 0), 0) << viewerLog.all();
            EXPECT_EQ(viewerLog.count("Do KeepAlive msg to server for P2P"), 0u);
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
                      PathCase{"RealTlsEndToEndHostDialsViewer", 4, "127.0.0.2", false, true, false, 43002},
                      PathCase{"ScreenChannelHostDialsViewer", 0, "127.0.0.2", false, false, false, 43002, 1},
                      PathCase{"LookalikeFileChannelHostDialsViewer", 1, "127.0.0.2", false, false, false, 43002, 2},
                      PathCase{"OtherDataChannelHostDialsViewer", 0, "127.0.0.2", false, false, false, 43002, 99}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ first bytes

struct AtOnceCase {
    const char* name;
    int comm;
    const char* viewerAddress;   // what the host dials (127.0.0.1: nothing)
    int path;
};

void PrintTo(const AtOnceCase& c, std::ostream* out) { *out << c.name; }

class Pd45WriteAtOnce : public SessionFixture, public ::testing::WithParamInterface<AtOnceCase> {};

// Waits (bounded) until the session's path is settled or has ended.
int settledStatus(CZKNet4& s)
{
    const auto end = std::chrono::steady_clock::now() + 20s;
    int status = s.GetTunnelStatus();
    while (status != 40404 && status != 40403 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
        status = s.GetTunnelStatus();
    }
    return status;
}

// One side writes the moment its own status reads 40404 and then closes;
// the other side, still settling its own end of the path, reads every
// byte in order before the end, and over the tunnel it learns of the end
// (it does not try to reconnect). Many rounds each way: the first bytes
// race the other side's hand-over to the path it reads from.
TEST_P(Pd45WriteAtOnce, EveryByteArrivesInOrder)
{
    const AtOnceCase& c = GetParam();
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        for (bool viewerWrites : {true, false}) {
            SCOPED_TRACE(std::string(viewerWrites ? "viewer" : "host") + " writes, round " + std::to_string(round));
            const std::string guid = std::string("{at-once-") + c.name + "-" + std::to_string(round) +
                                     (viewerWrites ? "-v}" : "-h}");
            const std::string viewerAddress = ownAddress(c.viewerAddress);
            const int viewerPort = freeTcpPortOn(viewerAddress);
            LogSink viewerLog, hostLog;
            StateRecorder readerStates;
            CZKNet4 viewer, host;
            viewer.SetLogFunction(LogSink::capture, &viewerLog);
            host.SetLogFunction(LogSink::capture, &hostLog);
            (viewerWrites ? host : viewer).SetReConnectStateCallbackFuncEx(StateRecorder::callback, &readerStates);
            // A reconnection (there should be none) gives up soon.
            for (int id : {9001, 9003}) {
                int64_t seconds = 3;
                ASSERT_EQ(viewer.SetOpt(9000, id, &seconds, 8), 0);
            }
            _tagNETWORKINFO_IN viewerNet{};
            put(viewerNet.viewerAddr, viewerAddress);
            viewerNet.viewerPort = viewerPort;
            ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, c.comm), viewerNet), 0) << viewerLog.all();
            if (c.path != 43001) {
                ASSERT_TRUE(waitForTcpPort(viewerPort, 10s, viewerAddress.c_str()));
            }
            _tagNETWORKINFO_IN hostNet{};
            put(hostNet.hostAddr, "127.0.0.3");
            put(hostNet.viewerAddr, viewerAddress);
            hostNet.viewerPort = viewerPort;

            CZKNet4& writer = viewerWrites ? viewer : host;
            CZKNet4& reader = viewerWrites ? host : viewer;
            const std::string data = randomBytes(3000 + 1000 * static_cast<size_t>(round), round);
            auto written = std::async(std::launch::async, [&] {
                if (settledStatus(writer) != 40404)
                    return -1;
                const int rc = writer.Write(const_cast<char*>(data.data()), static_cast<int>(data.size()));
                writer.CloseSession();
                return rc;
            });
            ASSERT_EQ(host.MakeSessionEx(loginFor(1002, guid, port, c.comm), hostNet), 0) << hostLog.all();
            ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
            ASSERT_EQ(written.get(), 0) << viewerLog.all() << hostLog.all();
            ASSERT_EQ(settledStatus(reader), 40404) << viewerLog.all() << hostLog.all();
            EXPECT_EQ(reader.GetConnectPath(), c.path);
            // The writer has closed: the reader gets the bytes, then the end.
            std::string got;
            char buffer[8192];
            for (int n; (n = reader.Read(buffer, sizeof buffer)) > 0;)
                got.append(buffer, static_cast<size_t>(n));
            EXPECT_EQ(got.size(), data.size()) << viewerLog.all() << hostLog.all();
            EXPECT_TRUE(got == data) << "the bytes differ";
            EXPECT_EQ(readerStates.count(1), 0u) << "the reader tried to reconnect";
            reader.CloseSession();
        }
    }
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Comm, Pd45WriteAtOnce,
                         ::testing::Values(AtOnceCase{"Plain", 0, "127.0.0.1", 43001},
                                           AtOnceCase{"Lookalike", 1, "127.0.0.1", 43001},
                                           AtOnceCase{"LookalikeHostDialsViewer", 1, "127.0.0.2", 43002},
                                           AtOnceCase{"RealTls", 4, "127.0.0.1", 43001},
                                           AtOnceCase{"Tunnel", 2, "127.0.0.1", 43001}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ older peers

// Points the library's settings folder at an empty one for as long as it
// lives (before any session thread starts, back after the last has ended).
class SettingsWithoutKey {
public:
    SettingsWithoutKey()
    {
        if (const char* old = std::getenv("PD45_DEFAULT_CERT_DIR"))
            saved_ = old;
        setenv("PD45_DEFAULT_CERT_DIR", empty_.path().c_str(), 1);
    }
    ~SettingsWithoutKey()
    {
        if (saved_)
            setenv("PD45_DEFAULT_CERT_DIR", saved_->c_str(), 1);
        else
            unsetenv("PD45_DEFAULT_CERT_DIR");
    }

private:
    TempDir empty_{"pd45-nokey"};
    std::optional<std::string> saved_;
};

struct RawHostCase {
    const char* name;
    int32_t version;   // the host's version in its hello; -1: it sends none
    int channel;
    bool times;        // the viewer sends its reconnect times (41013)
    bool recording;    // and its recording flag (41014)
    bool fixedKey;     // the block stream runs under the fixed key for old peers
    bool keyMissing = false;
};

void PrintTo(const RawHostCase& c, std::ostream* out) { *out << c.name; }

class Pd45RawHost : public SessionFixture, public ::testing::WithParamInterface<RawHostCase> {};

// A host played byte by byte: the viewer's part of the path handshake
// follows the host's version, an old host gets the fixed key (or, when it
// cannot be read, the session is refused), and a host that says nothing
// is given up after the connect time-out.
TEST_P(Pd45RawHost, ViewerFollowsTheHostsVersion)
{
    const RawHostCase& c = GetParam();
    std::optional<SettingsWithoutKey> noKey;
    if (c.keyMissing)
        noKey.emplace();
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    const std::string guid = std::string("{raw-host-") + c.name + "}";
    LogSink log;
    {
        CZKNet4 viewer;
        viewer.SetLogFunction(LogSink::capture, &log);
        char key[] = "both ends were given a key";
        viewer.SetEncKey(key, sizeof key - 1);
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        network.connectTimeout = 2;
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, 0, c.channel), network), 0) << log.all();
        GatewayPeer host;
        ASSERT_TRUE(host.logIn(port, guid, true, 0, c.channel));
        ASSERT_EQ(host.hostToPath(), 43001);
        if (c.version < 0) {
            EXPECT_TRUE(waitForStatus(viewer, 40403, 30s)) << log.all();
            EXPECT_EQ(log.count("nothing from the peer within 2 s"), 1u) << log.all();
        } else {
            ASSERT_TRUE(host.send(Ints({4, 41012, c.version})));
            EXPECT_EQ(host.recv(16), Ints({8, 41011, 0, 5}));
            if (c.times) {
                EXPECT_EQ(host.recv(36), Ints({32, 41013, 120, 20, 1, 2, 60, 20, 4}));
            }
            if (c.recording) {
                EXPECT_EQ(host.recv(12), Ints({8, 41014, 0}));
            }
            if (c.keyMissing) {
                EXPECT_TRUE(waitForStatus(viewer, 40403, 20s)) << log.all();
                EXPECT_EQ(log.count("session refused"), 1u) << log.all();
                EXPECT_EQ(RErrorCode::GetInstance()->GetRErrorCode(), 30000 + PD45_ERR_NO_LEGACY_KEY);
                EXPECT_FALSE(host.recv(1, 10s)) << "the refused viewer sent data";
            } else {
                ASSERT_TRUE(waitForStatus(viewer, 40404, 20s)) << log.all();
                std::string data = "a block for a host of version " + std::to_string(c.version);
                ASSERT_EQ(viewer.Write(data.data(), static_cast<int>(data.size())), 0);
                const auto length = host.recv(4);
                ASSERT_TRUE(length);
                EXPECT_EQ(GatewayPeer::intAt(*length, 0), static_cast<int32_t>(data.size()));
                const auto cipher = host.recv((data.size() + 15) / 16 * 16);
                ASSERT_TRUE(cipher);
                const std::string key = c.fixedKey ? "58274619305827461930582746193058" : independentKey(guid.c_str());
                EXPECT_EQ(aes256Ecb(key, *cipher, false).substr(0, data.size()), data);
            }
        }
        viewer.CloseSession();
    }
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Versions, Pd45RawHost,
    ::testing::Values(RawHostCase{"Version0", 0, 0, false, false, true},
                      RawHostCase{"Version1", 1, 0, true, false, true},
                      RawHostCase{"Version2ScreenChannel", 2, 1, true, true, false},
                      RawHostCase{"Version3Channel9", 3, 9, true, false, true},
                      RawHostCase{"Version4Channel9", 4, 9, true, true, true},
                      RawHostCase{"Version5", 5, 0, true, false, false},
                      RawHostCase{"Version0WithoutTheFixedKey", 0, 0, false, false, true, true},
                      RawHostCase{"Silent", -1, 0, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A viewer played byte by byte sends reconnect times out of every range:
// its host keeps them within the range its tunnel uses them in.
TEST_F(Pd45Gateway, HostKeepsTheViewersReconnectTimesInRange)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    LogSink log;
    {
        GatewayPeer viewer;
        ASSERT_TRUE(viewer.logIn(port, "{raw-viewer}", false));
        CZKNet4 host;
        host.SetLogFunction(LogSink::capture, &log);
        _tagNETWORKINFO_IN network{};
        put(network.hostAddr, "127.0.0.3");
        ASSERT_EQ(host.MakeSessionEx(loginFor(1002, "{raw-viewer}", port, 0), network), 0) << log.all();
        ASSERT_TRUE(viewer.viewerToPath());
        EXPECT_EQ(viewer.recv(12), Ints({4, 41012, 5}));
        ASSERT_TRUE(viewer.send(Ints({8, 41011, 0, 5}) + Ints({32, 41013, -7, INT32_MAX, 0, 86401, -1, 5, 100000})));
        ASSERT_TRUE(waitForStatus(host, 40404, 20s)) << log.all();
        auto time = [&](int index) { return std::atomic_ref<int64_t>(host.optionRecord()->reconnectTimes[index]).load(); };
        EXPECT_EQ(time(PD45_RT_HOST_WAIT), 0);
        EXPECT_EQ(time(PD45_RT_HOST_RECOVER_WAIT), 86400);
        EXPECT_EQ(time(PD45_RT_HOST_FIRST_CONNECT_WAIT), 0);
        EXPECT_EQ(time(PD45_RT_HOST_FAIL_CONNECT_WAIT), 86400);
        EXPECT_EQ(time(PD45_RT_CHECK_LINE_WAIT), 0);
        EXPECT_EQ(time(PD45_RT_CHECK_LINE_WAIT_EX), 5);
        EXPECT_EQ(time(PD45_RT_CHECK_LINE_SLOW_NET), 86400);
        host.CloseSession();
    }
    expectNoThreadLeft();
}

// A gateway slower to answer echoes than the echo period: the viewer has
// several echoes in flight when the host's addresses come, and reads every
// answer before the path handshake (a stray answer was taken for the host's
// part of the handshake, and that part then for the session's first bytes).
TEST_F(Pd45Gateway, EveryEchoIsAnsweredBeforeThePath)
{
    Options knobs;
    knobs.delay_ms = 500;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    LogSink viewerLog, hostLog;
    {
        CZKNet4 viewer, host;
        viewer.SetLogFunction(LogSink::capture, &viewerLog);
        host.SetLogFunction(LogSink::capture, &hostLog);
        _tagNETWORKINFO_IN viewerNet{};
        put(viewerNet.viewerAddr, "127.0.0.1");
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, "{slow-echo}", port, 0), viewerNet), 0) << viewerLog.all();
        // The first answer comes half a second after its echo; by then more
        // echoes are on their way.
        ASSERT_TRUE(gateway.WaitForEvents(Event::Kind::Echo, 1, 10s));
        _tagNETWORKINFO_IN hostNet{};
        put(hostNet.hostAddr, "127.0.0.3");
        ASSERT_EQ(host.MakeSessionEx(loginFor(1002, "{slow-echo}", port, 0), hostNet), 0) << hostLog.all();
        ASSERT_TRUE(waitForStatus(viewer, 40404, 30s)) << viewerLog.all();
        ASSERT_TRUE(waitForStatus(host, 40404, 30s)) << hostLog.all();
        EXPECT_EQ(viewerLog.count("Host Version Info = [5]"), 1u) << viewerLog.all();
        const std::string data = randomBytes(100000, 5);
        EXPECT_EQ(sha256(transfer(host, viewer, data)), sha256(data));
        EXPECT_EQ(sha256(transfer(viewer, host, data)), sha256(data));
        viewer.CloseSession();
        host.CloseSession();
    }
    expectNoThreadLeft();
}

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

// A host log function that replaces itself, through its session, when the
// pass-through net the host's path thread is making logs its first line.
struct ReplacedAtTheBypass {
    CZKNet4* session = nullptr;
    LogSink first;
    LogSink second;
    std::atomic<bool> replaced{false};

    static bool log(void* user, int level, const char* format, ...)
    {
        auto* self = static_cast<ReplacedAtTheBypass*>(user);
        char line[2048];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        LogSink::capture(&self->first, level, "%s", line);
        if (std::strstr(line, "BypassNet for") && !self->replaced.exchange(true))
            self->session->SetLogFunction(LogSink::capture, &self->second);
        return true;
    }
};

// The log function replaced while the host's net makes its pass-through
// net, before that net is where a replacement reaches it: its later lines
// go to the new function, none to the old one.
TEST_F(Pd45Gateway, LogFunctionReplacedWhileThePassThroughNetIsMade)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    LogSink viewerLog;
    ReplacedAtTheBypass hostLog;
    {
        CZKNet4 viewer, host;
        hostLog.session = &host;
        viewer.SetLogFunction(LogSink::capture, &viewerLog);
        host.SetLogFunction(ReplacedAtTheBypass::log, &hostLog);
        _tagNETWORKINFO_IN viewerNet{};
        put(viewerNet.viewerAddr, "127.0.0.1");
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, "{replaced-bypass}", port, 0), viewerNet), 0)
            << viewerLog.all();
        _tagNETWORKINFO_IN hostNet{};
        put(hostNet.hostAddr, "127.0.0.3");
        host.EnforceGateway();
        ASSERT_EQ(host.MakeSessionEx(loginFor(1002, "{replaced-bypass}", port, 0), hostNet), 0)
            << hostLog.first.all();
        ASSERT_TRUE(waitForStatus(viewer, 40404, 20s)) << viewerLog.all();
        ASSERT_TRUE(waitForStatus(host, 40404, 20s)) << hostLog.first.all();
        ASSERT_TRUE(hostLog.replaced.load()) << hostLog.first.all();
        // The host reads what the viewer wrote, then meets the viewer's end;
        // the pass-through net logs the failed read.
        const std::string data = randomBytes(20000, 6);
        EXPECT_EQ(sha256(transfer(viewer, host, data)), sha256(data));
        EXPECT_EQ(viewer.CloseSession(), 0);
        char byte;
        EXPECT_LE(host.Read(&byte, 1), 0);
        EXPECT_EQ(hostLog.second.count("P2P Read <= 0"), 1u) << hostLog.second.all();
        EXPECT_EQ(hostLog.first.count("P2P Read <= 0"), 0u);
        host.CloseSession();
    }
    expectNoThreadLeft();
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
        // The status reads 40403 from the moment the close is called.
        EXPECT_EQ(settle([&] { return closedInCallback.load() >= 0 ? 1 : 0; }, 1), 1);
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
