// The reconnecting tunnel end to end against the gateway double: host and
// viewer moving data both ways through cuts at chosen packet positions, a
// black hole, faults of the line during the resume, refused re-logins, a
// close in the middle of a reconnection, a host played byte by byte (an
// empty packet, positions the viewer never sent) and a soak of random
// cuts. The lone viewer on the tunnel is in GatewaySessionTest.
#include "SessionTestSupport.h"

#include "EndsWithin.h"
#include "GatewayPeer.h"
#include "GatewayServer.h"
#include "NonBufferingNet.h"
#include "PD45Exports.h"
#include "ReconnectNet.h"
#include "ZKDelegate.h"

#include <cerrno>
#include <future>
#include <map>

#include <poll.h>

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

#ifndef PD45_TUNNEL_BIG_MIB
#define PD45_TUNNEL_BIG_MIB 64
#endif
#ifndef PD45_TUNNEL_CUT_KIB
#define PD45_TUNNEL_CUT_KIB 3072
#endif
#ifndef PD45_TUNNEL_SOAK_CUTS
#define PD45_TUNNEL_SOAK_CUTS 50
#endif

namespace {

// The process-wide delegate's events.
std::mutex delegateLock;
std::map<int, int> delegateEvents;

void recordDelegate(int event, char*)
{
    std::lock_guard<std::mutex> hold(delegateLock);
    ++delegateEvents[event];
}

int delegateCount(int event)
{
    std::lock_guard<std::mutex> hold(delegateLock);
    return delegateEvents[event];
}

// Lines of a log that contain the needle.
std::vector<std::string> linesWith(LogSink& log, const std::string& needle)
{
    std::lock_guard<std::mutex> hold(log.lock);
    std::vector<std::string> out;
    for (const auto& l : log.lines)
        if (l.find(needle) != std::string::npos)
            out.push_back(l);
    return out;
}

class Pd45Tunnel : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        ReconnectNet::SetPausePercent(20);
        {
            std::lock_guard<std::mutex> hold(delegateLock);
            delegateEvents.clear();
        }
        ZKDelegate_c::GetInstance()->Regist(recordDelegate);
    }
    void TearDown() override
    {
        ZKDelegate_c::GetInstance()->Regist(nullptr);
        ReconnectNet::SetPausePercent(100);
    }
};

// ------------------------------------------------------------ host and viewer

TunnelFault cutInPacket(Direction d, int64_t packet, int64_t offset)
{
    return {TunnelFault::Kind::CutInPacket, d, packet, offset};
}

// Data both ways at once; the streams each side received.
std::pair<std::string, std::string> bothWays(TunnelPair& pair, const std::string& toViewer,
                                             const std::string& toHost)
{
    auto forth = std::async(std::launch::async, [&] { return transfer(pair.host, pair.viewer, toViewer); });
    auto back = std::async(std::launch::async, [&] { return transfer(pair.viewer, pair.host, toHost); });
    const bool done = forth.wait_for(300s) == std::future_status::ready && back.wait_for(300s) == std::future_status::ready;
    EXPECT_TRUE(done) << "transfer did not end";
    if (!done) {
        pair.viewer.CloseSession();
        pair.host.CloseSession();
    }
    return {forth.get(), back.get()};
}

// The streams arrive whole: tens of MiB each way through the tunnel, with
// a checkpoint every MiB.
TEST_F(Pd45Tunnel, BothWaysWithEqualHashes)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{tunnel-bulk}", 2));
        const size_t size = static_cast<size_t>(PD45_TUNNEL_BIG_MIB) * 1024 * 1024;
        const std::string toViewer = randomBytes(size + 5, 11);
        const std::string toHost = randomBytes(size + 9, 12);
        auto [atViewer, atHost] = bothWays(pair, toViewer, toHost);
        EXPECT_EQ(atViewer.size(), toViewer.size());
        EXPECT_EQ(sha256(atViewer), sha256(toViewer));
        EXPECT_EQ(atHost.size(), toHost.size());
        EXPECT_EQ(sha256(atHost), sha256(toHost));
        EXPECT_TRUE(pair.viewerStates.all().empty());
        // Both programs read on when the host closes: the viewer's read meets
        // the normal-end request and answers it at once, and the closing
        // host still reads that answer (its wait ends on it, not on its
        // time-out; without readers the answers wait for the protocol
        // readers' one-second ticks).
        char viewerBuffer[16], hostBuffer[16];
        auto viewerRead = std::async(std::launch::async, [&] { return pair.viewer.Read(viewerBuffer, 16); });
        auto hostRead = std::async(std::launch::async, [&] { return pair.host.Read(hostBuffer, 16); });
        EXPECT_EQ(pair.host.CloseSession(), 0);
        ASSERT_EQ(viewerRead.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(hostRead.wait_for(20s), std::future_status::ready);
        EXPECT_LT(viewerRead.get(), 0);
        EXPECT_LT(hostRead.get(), 0);
        // The host's normal end reached the viewer: it ends without trying
        // to reconnect.
        EXPECT_EQ(pair.hostLog.count("received normal end ans"), 1u) << pair.hostLog.all();
        EXPECT_TRUE(pair.viewerLog.waitFor("received normal end req", 10s));
        EXPECT_EQ(reconnectStatus(pair.viewer), 3);
        EXPECT_EQ(pair.viewer.CloseSession(), 0);
        EXPECT_EQ(pair.viewerLog.count("SetEvent(m_eventSetReconnect)"), 0u);
    }
    expectNoThreadLeft();
}

struct CutCase {
    const char* name;
    TunnelFault fault;
    // The receiving side's position report when it had read everything up
    // to the cut: packet and bytes still missing (-1: not checked). A
    // receiver that had not read that far names an earlier packet (a reset
    // drops what the kernel held unread).
    int reportPacket;
    int reportMissing;
    bool viewerReports;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class Pd45TunnelCut : public Pd45Tunnel, public ::testing::WithParamInterface<CutCase> {};

// Packets of 40000 bytes (the transfer's pieces) each way; the line is cut
// at the case's point and comes back by itself: every byte arrives once,
// in order, and the host program hears of the reconnection.
TEST_P(Pd45TunnelCut, ReceivedStreamEqualsSentStream)
{
    const CutCase& c = GetParam();
    // The pauses as the library has them: what arrived before the cut is
    // read before the line is closed.
    ReconnectNet::SetPausePercent(100);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    gateway.ArmFault(c.fault);
    baseline();
    {
        TunnelPair pair;
        // A pause before the re-login keeps the line down across a
        // line-check tick.
        ASSERT_NO_FATAL_FAILURE(pair.open(port, std::string("{cut-") + c.name + "}", 2, 1));
        const size_t size = static_cast<size_t>(PD45_TUNNEL_CUT_KIB) * 1024;
        const std::string toViewer = randomBytes(size + 3, 21);
        const std::string toHost = randomBytes(size + 7, 22);
        auto [atViewer, atHost] = bothWays(pair, toViewer, toHost);
        EXPECT_EQ(atViewer.size(), toViewer.size());
        EXPECT_EQ(sha256(atViewer), sha256(toViewer));
        EXPECT_EQ(atHost.size(), toHost.size());
        EXPECT_EQ(sha256(atHost), sha256(toHost));
        EXPECT_GE(gateway.CountEvents(Event::Kind::Fault), 1u);

        ASSERT_TRUE(pair.reconnected(1)) << pair.viewerLog.all() << pair.hostLog.all();
        for (StateRecorder* states : {&pair.viewerStates, &pair.hostStates}) {
            const auto seen = states->all();
            ASSERT_GE(seen.size(), 2u);
            EXPECT_EQ(seen[0], 1);
            EXPECT_EQ(seen[1], 2);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 3), 0);
        }
        EXPECT_GE(delegateCount(41), 2);
        EXPECT_GE(delegateCount(42), 2);
        EXPECT_GE(delegateCount(1000), 1);
        EXPECT_EQ(delegateCount(43), 0);
        EXPECT_EQ(reconnectStatus(pair.viewer), 2);
        EXPECT_EQ(reconnectStatus(pair.host), 2);
        // Both sides logged in again as "[re]-" with a non-zero cycle.
        size_t relogins = 0;
        for (const auto& l : gateway.Logins())
            relogins += l.accepted && l.body.guid.rfind("[re]-", 0) == 0 && l.body.reconnect != 0;
        EXPECT_GE(relogins, 2u);
        if (c.reportPacket >= 0) {
            LogSink& receiver = c.viewerReports ? pair.viewerLog : pair.hostLog;
            const auto reports = linesWith(receiver, "recoverReq - want : ");
            ASSERT_FALSE(reports.empty());
            int qc = -1, nb = -1, missing = -1;
            ASSERT_EQ(std::sscanf(reports[0].c_str() + reports[0].find("want : ") + 7, "%d/%d/%d", &qc, &nb, &missing),
                      3)
                << reports[0];
            EXPECT_EQ(qc, 0);
            EXPECT_LE(nb, c.reportPacket) << reports[0];
            if (nb == c.reportPacket)
                EXPECT_EQ(missing, c.reportMissing) << reports[0];
            else
                EXPECT_GE(missing, 0) << reports[0];
        }
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Points, Pd45TunnelCut,
    ::testing::Values(
        // 20000 of packet 5's 40000 body bytes arrived: 20000 are missing.
        CutCase{"MidBody", cutInPacket(Direction::HostToViewer, 5, 16 + 20000), 5, 20000, true},
        CutCase{"BetweenPackets", cutInPacket(Direction::ViewerToHost, 5, -1), 5, 0, false},
        // Nothing arrived yet: the report is all zero and packet 1 is resent.
        CutCase{"BeforeTheFirstPacket", cutInPacket(Direction::HostToViewer, 1, 0), 0, 0, true},
        CutCase{"AfterACheckpoint", {TunnelFault::Kind::CutAfterCheckpoint, Direction::ViewerToHost, 1, 0}, -1, -1,
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// A second cut with no data since the first: each side's resend queue is
// empty, the resume carries only its end, and data flows on afterwards.
TEST_F(Pd45Tunnel, CutWithNothingSentSinceTheLastResume)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{cut-twice}", 2));
        const std::string first = randomBytes(300000, 31);
        EXPECT_EQ(sha256(transfer(pair.host, pair.viewer, first)), sha256(first));
        EXPECT_EQ(sha256(transfer(pair.viewer, pair.host, first)), sha256(first));
        ASSERT_EQ(gateway.CutAll(), 1);
        ASSERT_TRUE(pair.reconnected(1)) << pair.viewerLog.all();
        const size_t answersBefore = linesWith(pair.viewerLog, "recoverAns recv").size() +
                                     linesWith(pair.hostLog, "recoverAns recv").size();
        ASSERT_TRUE(settle([&] { return gateway.CutAll(); }, 1, 10s) == 1);
        ASSERT_TRUE(pair.reconnected(2)) << pair.viewerLog.all();
        std::vector<std::string> answers = linesWith(pair.viewerLog, "recoverAns recv");
        const auto hostAnswers = linesWith(pair.hostLog, "recoverAns recv");
        answers.insert(answers.end(), hostAnswers.begin(), hostAnswers.end());
        ASSERT_EQ(answers.size(), answersBefore + 2);
        // The queue size (last figure) was 0 on both sides the second time.
        EXPECT_EQ(linesWith(pair.viewerLog, "recoverAns recv").back().substr(
                      linesWith(pair.viewerLog, "recoverAns recv").back().rfind('/')),
                  "/0");
        EXPECT_EQ(hostAnswers.back().substr(hostAnswers.back().rfind('/')), "/0");
        const std::string after = randomBytes(200000, 32);
        EXPECT_EQ(sha256(transfer(pair.host, pair.viewer, after)), sha256(after));
        EXPECT_EQ(sha256(transfer(pair.viewer, pair.host, after)), sha256(after));
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
}

// A line that goes silent without closing: the line check notices and the
// session reconnects.
TEST_F(Pd45Tunnel, BlackHoleFiresTheLineCheck)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{black-hole}", 2, 0, 30, 3));
        ASSERT_EQ(gateway.BlackHoleAll(), 1);
        ASSERT_TRUE(pair.reconnected(1)) << pair.viewerLog.all() << pair.hostLog.all();
        EXPECT_GE(pair.viewerLog.count("line disconnected!!") + pair.hostLog.count("line disconnected!!"), 1u);
        const std::string data = randomBytes(500000, 41);
        auto [atViewer, atHost] = bothWays(pair, data, data);
        EXPECT_EQ(sha256(atViewer), sha256(data));
        EXPECT_EQ(sha256(atHost), sha256(data));
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
}

struct ResumeFaultCase {
    const char* name;
    TunnelFault::Kind kind;
    int64_t wait;      // how long a reconnection may take
    bool recovers;     // the session comes back; else the reconnection fails
};

void PrintTo(const ResumeFaultCase& c, std::ostream* out) { *out << c.name; }

class Pd45TunnelResumeFault : public Pd45Tunnel, public ::testing::WithParamInterface<ResumeFaultCase> {};

// The new line of a reconnection fails once both ends have settled it (the
// fault fires with the viewer's last byte of the path handshake), during
// the resume: a reset is one more lost line, and the session logs in again
// and resumes the stream; a line gone silent ends the resume once the
// recover time is over, and the reconnection fails for good (status 3,
// event 43) instead of waiting for ever.
TEST_P(Pd45TunnelResumeFault, EndsOrComesBackWithinItsTimes)
{
    const ResumeFaultCase& c = GetParam();
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        // A second's pause before the re-login leaves time to arm the fault.
        ASSERT_NO_FATAL_FAILURE(
            pair.open(port, std::string("{resume-") + c.name + "}", 2, 1, c.wait, 6, false, 0, 2));
        const std::string before = randomBytes(200000, 91);
        EXPECT_EQ(sha256(transfer(pair.host, pair.viewer, before)), sha256(before));
        ASSERT_EQ(gateway.CutAll(), 1);
        ASSERT_TRUE(pair.viewerStates.waitCount(1, 1, 20s));
        ASSERT_TRUE(pair.hostStates.waitCount(1, 1, 20s));
        // The viewer's part of the path handshake: 16 + 36 bytes.
        gateway.ArmFault({c.kind, Direction::ViewerToHost, 52, 0});
        if (c.recovers) {
            ASSERT_TRUE(pair.reconnected(1, 60s)) << pair.viewerLog.all() << pair.hostLog.all();
            EXPECT_GE(pair.viewerLog.count("recover packet err") + pair.hostLog.count("recover packet err"), 1u);
            const std::string after = randomBytes(200000, 92);
            auto [atViewer, atHost] = bothWays(pair, after, after);
            EXPECT_EQ(sha256(atViewer), sha256(after));
            EXPECT_EQ(sha256(atHost), sha256(after));
        } else {
            ASSERT_TRUE(pair.viewerStates.waitCount(3, 1, 60s)) << pair.viewerLog.all();
            ASSERT_TRUE(pair.hostStates.waitCount(3, 1, 60s)) << pair.hostLog.all();
            EXPECT_EQ(pair.viewerStates.all(), (std::vector<int>{1, 3}));
            EXPECT_EQ(pair.hostStates.all(), (std::vector<int>{1, 3}));
            EXPECT_EQ(settle([] { return delegateCount(43); }, 2), 2);
            EXPECT_EQ(reconnectStatus(pair.viewer), 3);
            EXPECT_EQ(reconnectStatus(pair.host), 3);
            // Both had reached the resume, and its time ran out there.
            for (LogSink* log : {&pair.viewerLog, &pair.hostLog}) {
                EXPECT_GE(log->count("recover packet start"), 1u) << log->all();
                EXPECT_EQ(log->count("the resume did not end in time"), 1u) << log->all();
            }
        }
        EXPECT_GE(gateway.CountEvents(Event::Kind::Fault), 2u);
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    // The double keeps a silent pair's legs open until told.
    gateway.CutAll();
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Faults, Pd45TunnelResumeFault,
                         ::testing::Values(ResumeFaultCase{"Reset", TunnelFault::Kind::ResetAfterBytes, 30, true},
                                           ResumeFaultCase{"Silence", TunnelFault::Kind::BlackHoleAfterBytes, 8,
                                                           false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The gateway refuses every re-login: once the reconnect time has passed
// the reconnection fails for good (event 43, status 3) and reads fail.
TEST_F(Pd45Tunnel, RefusedReloginsEndTheSession)
{
    Options knobs;
    knobs.refuse_relogins = -1;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{refused}", 2, 0, 2));
        ASSERT_EQ(gateway.CutAll(), 1);
        ASSERT_TRUE(pair.viewerStates.waitCount(3, 1, 30s)) << pair.viewerLog.all();
        ASSERT_TRUE(pair.hostStates.waitCount(3, 1, 30s)) << pair.hostLog.all();
        EXPECT_EQ(pair.viewerStates.all(), (std::vector<int>{1, 3}));
        EXPECT_EQ(pair.hostStates.all(), (std::vector<int>{1, 3}));
        EXPECT_EQ(settle([] { return delegateCount(43); }, 2), 2);
        EXPECT_EQ(delegateCount(42), 0);
        EXPECT_EQ(reconnectStatus(pair.viewer), 3);
        EXPECT_EQ(reconnectStatus(pair.host), 3);
        char buffer[64];
        EXPECT_LT(pair.viewer.Read(buffer, sizeof buffer), 0);
        EXPECT_NE(pair.host.Write(buffer, sizeof buffer), 0);
        size_t refused = 0;
        for (const auto& l : gateway.Logins())
            refused += !l.accepted;
        EXPECT_GE(refused, 2u);
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
}

struct SlowReloginCase {
    const char* name;
    int comm;
    int renew;  // TLS renewals the gateway orders (-1: every time)
};

void PrintTo(const SlowReloginCase& c, std::ostream* out) { *out << c.name; }

class Pd45TunnelSlowRelogin : public Pd45Tunnel, public ::testing::WithParamInterface<SlowReloginCase> {};

// After a cut the gateway takes every re-login one piece at a time, each
// piece well inside the wait it meets (a look-alike record, a real-TLS
// record, renewals without end): the re-login ends with the
// reconnection's maximum wait (4 s), the reconnection fails for good
// (status 3, event 43) and the re-login's connections are closed then.
// Checked only before and after the re-login, the maximum wait let such a
// gateway hold the reconnection at status 4 for minutes.
TEST_P(Pd45TunnelSlowRelogin, EndsWithTheMaximumWait)
{
    const SlowReloginCase& c = GetParam();
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, std::string("{slow-relogin-") + c.name + "}", c.comm, 0, 4));
        Options knobs;
        knobs.piece_ms = 1500;
        knobs.renew_tls = c.renew;
        gateway.SetOptions(knobs);
        const auto cut = std::chrono::steady_clock::now();
        ASSERT_EQ(gateway.CutAll(), 1);
        ASSERT_TRUE(pair.viewerStates.waitCount(3, 1, 9s)) << pair.viewerLog.all();
        ASSERT_TRUE(pair.hostStates.waitCount(3, 1, 9s)) << pair.hostLog.all();
        EXPECT_LT(std::chrono::steady_clock::now() - cut, 9s);
        EXPECT_EQ(pair.viewerStates.all(), (std::vector<int>{1, 3}));
        EXPECT_EQ(pair.hostStates.all(), (std::vector<int>{1, 3}));
        EXPECT_EQ(reconnectStatus(pair.viewer), 3);
        EXPECT_EQ(reconnectStatus(pair.host), 3);
        for (LogSink* log : {&pair.viewerLog, &pair.hostLog})
            EXPECT_GE(log->count("the login ended at its time limit"), 1u) << log->all();
        // The re-logins' connections went with them: the double holds no
        // leg (it notices a closed client at its next piece).
        EXPECT_EQ(settle([&] { return static_cast<int>(gateway.OpenLegs()); }, 0), 0);
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Pieces, Pd45TunnelSlowRelogin,
                         ::testing::Values(SlowReloginCase{"Lookalike", 3, 0}, SlowReloginCase{"RealTls", 6, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A CloseSession while the session keeps failing to log in again returns
// at once, long before the reconnection would give up.
TEST_F(Pd45Tunnel, CloseSessionInTheMiddleOfAReconnection)
{
    Options knobs;
    knobs.refuse_relogins = -1;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{close-mid}", 2, 0, 300));
        ASSERT_EQ(gateway.CutAll(), 1);
        ASSERT_TRUE(pair.viewerStates.waitCount(1, 1, 20s));
        // A second login attempt shows that the worker is inside its attempts.
        ASSERT_TRUE(pair.viewerLog.waitFor("[RE]Server Login Counter : [1]", 20s)) << pair.viewerLog.all();
        auto closed = std::async(std::launch::async, [&] { return pair.viewer.CloseSession(); });
        ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(closed.get(), 0);
        EXPECT_EQ(pair.viewerStates.count(2), 0u);
        auto hostClosed = std::async(std::launch::async, [&] { return pair.host.CloseSession(); });
        ASSERT_EQ(hostClosed.wait_for(20s), std::future_status::ready);
    }
    expectNoThreadLeft();
}

#ifndef PD45_TUNNEL_REGISTRATION_ROUNDS
#define PD45_TUNNEL_REGISTRATION_ROUNDS 3
#endif

// Replaces both sessions' log functions (two counters in turn) and sets
// their message handles from its own thread until it goes.
struct Replacer {
    std::atomic<bool> stop{false};
    std::thread thread;
    Replacer(TunnelPair& pair, LineCounter& first, LineCounter& second)
    {
        thread = std::thread([&, this] {
            for (unsigned i = 0; !stop.load(); ++i) {
                for (CZKNet4* session : {&pair.viewer, &pair.host}) {
                    session->SetLogFunction(LineCounter::count, i % 2 ? &first : &second);
                    session->SetMsgHandle(this, i);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~Replacer() { end(); }
    void end()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
    }
};

// The log function replaced and the message handle set from another thread
// again and again while both ends log in, settle their path and log in
// again after a cut: every net and gateway and direct peer session is made
// meanwhile (the sanitizer builds look for races). Once the last
// replacement has returned, every line goes to that function alone, also
// those of the sessions that were made while the functions changed.
TEST_F(Pd45Tunnel, LogFunctionReplacedWhileTheNetsLogIn)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    for (int round = 0; round < PD45_TUNNEL_REGISTRATION_ROUNDS; ++round) {
        SCOPED_TRACE(round);
        LineCounter first, second;
        LogSink last;
        TunnelPair pair;
        {
            Replacer replacing(pair, first, second);
            ASSERT_NO_FATAL_FAILURE(pair.open(port, "{replaced-" + std::to_string(round) + "}", 2));
            ASSERT_EQ(gateway.CutAll(), 1);
            ASSERT_TRUE(pair.reconnected(1));
        }
        pair.viewer.SetLogFunction(LogSink::capture, &last);
        pair.host.SetLogFunction(LogSink::capture, &last);
        const int earlier = first.lines.load() + second.lines.load();
        const size_t captured = pair.viewerLog.count("") + pair.hostLog.count("");
        EXPECT_GT(earlier, 0u);
        // Lines of the nets, their gateway sessions and the new logins.
        ASSERT_TRUE(settle([&] { return gateway.CutAll(); }, 1, 10s) == 1);
        ASSERT_TRUE(pair.reconnected(2));
        const std::string data = randomBytes(100000, 91);
        EXPECT_EQ(sha256(transfer(pair.host, pair.viewer, data)), sha256(data));
        EXPECT_EQ(pair.host.CloseSession(), 0);
        EXPECT_EQ(pair.viewer.CloseSession(), 0);
        EXPECT_EQ(first.lines.load() + second.lines.load(), earlier);
        EXPECT_EQ(pair.viewerLog.count("") + pair.hostLog.count(""), captured);
        EXPECT_GE(last.count("[ZKNet45 NB"), 2u);
        EXPECT_GE(last.count("[ZKNet45 SS"), 2u);
        EXPECT_GE(last.count("[RE]Server Login Counter"), 2u);
    }
    expectNoThreadLeft();
}

#ifndef PD45_TUNNEL_CLOSE_ROUNDS
#define PD45_TUNNEL_CLOSE_ROUNDS 10
#endif

class Pd45TunnelClose : public Pd45Tunnel, public ::testing::WithParamInterface<int> {};

// A second CloseSession while the first is closing (telling the peer and
// waiting for its answer) returns once the first is done: the session then
// reads closed (40403), and both calls answer 0.
TEST_P(Pd45TunnelClose, SecondCloseReturnsOnceTheFirstIsDone)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    for (int round = 0; round < PD45_TUNNEL_CLOSE_ROUNDS; ++round) {
        SCOPED_TRACE(round);
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{close-twice-" + std::to_string(round) + "}", GetParam()));
        void* viewer = &pair.viewer;
        auto first = std::async(std::launch::async, [&] { return CloseSession(viewer); });
        ASSERT_TRUE(pair.viewerLog.waitFor("CloseSession() Called : do", 20s)) << pair.viewerLog.all();
        auto second = std::async(std::launch::async, [&] {
            const int rc = CloseSession(viewer);
            return std::make_pair(rc, GetTunnelStatus(viewer));
        });
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        const auto [rc, status] = second.get();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(status, 40403);
        ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(first.get(), 0);
        EXPECT_EQ(pair.host.CloseSession(), 0);
    }
    expectNoThreadLeft();
}

// An enforced reconnection (option 10001) where no tunnel protocol runs,
// because the viewer asked for none or the session is closed, is refused
// (1) and leaves the reconnect status as it was.
TEST_F(Pd45Tunnel, EnforcedReconnectionWithoutATunnelIsRefused)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{enforce-none}", 0));
        ASSERT_TRUE(pair.hostLog.waitFor("Reconnect disable", 20s)) << pair.hostLog.all();
        const int before = reconnectStatus(pair.host);
        EXPECT_EQ(pair.host.SetOpt(10000, 10001, nullptr, 0), 1);
        EXPECT_EQ(reconnectStatus(pair.host), before);
        EXPECT_EQ(pair.host.CloseSession(), 0);
        EXPECT_EQ(pair.host.SetOpt(10000, 10001, nullptr, 0), 1);
        EXPECT_EQ(reconnectStatus(pair.host), before);
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Comm, Pd45TunnelClose, ::testing::Values(2, 6),
                         [](const auto& info) { return info.param == 2 ? std::string("Plain") : std::string("RealTls"); });

// Fills the send buffer of a session whose peer takes nothing: filler on
// its connection until the socket takes no byte more for a while (the
// peer's window is shut), then a send buffer far below what the socket
// holds, so that what the peer's kernel still takes later leaves no room
// either. True once a byte more finds no room.
bool fillSendBuffer(CZKNet4& session)
{
    const int fd = session.GetSocketFD();
    std::vector<char> filler(65536, 0);
    auto sendAll = [&](size_t n) {
        while (send(fd, filler.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    };
    for (int round = 0; round < 100; ++round) {
        if (!sendAll(filler.size()))
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) == 0)
            return session.SetSendBufferSize(4096) == 0 && sendAll(1);
    }
    return false;
}

struct StuckCloseCase {
    const char* name;
    int comm;
};

void PrintTo(const StuckCloseCase& c, std::ostream* out) { *out << c.name; }

class Pd45TunnelStuckClose : public Pd45Tunnel, public ::testing::WithParamInterface<StuckCloseCase> {};

// The gateway stops taking the viewer's bytes and the viewer's send buffer
// is full, with no thread of the viewer writing: CloseSession writes the
// normal end itself. That write ends with the close's wait for the answer
// (3.5 s), the line is closed and the close returns; it blocked for ever.
TEST_P(Pd45TunnelStuckClose, CloseEndsWhenThePeerTakesNothing)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, std::string("{stuck-close-") + GetParam().name + "}", GetParam().comm,
                                          0, 30, 30));
        ASSERT_EQ(gateway.BlackHoleAll(), 1);
        // A write just before keeps the keep-alive writer off the wire for
        // a second or more.
        char byte = 'x';
        ASSERT_EQ(pair.viewer.Write(&byte, 1), 0);
        ASSERT_TRUE(fillSendBuffer(pair.viewer));
        std::chrono::steady_clock::duration took{};
        endsWithin(30s, [&] {
            // The host's close waits its 3.5 s for an answer meanwhile.
            auto hostClosed = std::async(std::launch::async, [&] { return pair.host.CloseSession(); });
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(pair.viewer.CloseSession(), 0);
            took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(hostClosed.get(), 0);
        });
        EXPECT_LT(took, 10s);
        EXPECT_EQ(pair.viewerLog.count("the normal end was not sent"), 1u) << pair.viewerLog.all();
    }
    // The black-holed legs would keep their threads until the double stops.
    gateway.CutAll();
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Comm, Pd45TunnelStuckClose,
                         ::testing::Values(StuckCloseCase{"Plain", 2}, StuckCloseCase{"Lookalike", 3},
                                           StuckCloseCase{"RealTls", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OffCloseCase {
    const char* name;
    int comm;   // without bit 2: the viewer asks for no reconnection (mode 0)
    bool nonBlock;
};

void PrintTo(const OffCloseCase& c, std::ostream* out) { *out << c.name; }

class Pd45TunnelOffClose : public Pd45Tunnel, public ::testing::WithParamInterface<OffCloseCase> {};

// With reconnection off (a viewer that asks for none: mode 0) the host's
// tunnel net carries the session through its pass-through net and writes
// no normal end: CloseSession shuts the connections down and returns at
// once, and DeletePD4Net after it, on either side, with the gateway taking
// nothing, both send buffers full and a writer of each side waiting in
// one. Each call returns well before the tunnel's normal end could even
// have waited its 3.5 s.
TEST_P(Pd45TunnelOffClose, ClosesAtOnceWhenThePeerTakesNothing)
{
    const OffCloseCase& c = GetParam();
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        // The viewer (no bit 2) asks for no reconnection; the host's tunnel
        // net takes its pass-through net.
        std::optional<TunnelPair> pair(std::in_place);
        ASSERT_NO_FATAL_FAILURE(
            pair->open(port, std::string("{off-close-") + c.name + "}", c.comm, 0, 30, 30, c.nonBlock));
        EXPECT_EQ(pair->hostLog.count("MODE: ByPassNet"), 1u);
        CZKNet4& host = pair->host;
        CZKNet4& viewer = pair->viewer;

        ASSERT_EQ(gateway.BlackHoleAll(), 1);
        ASSERT_TRUE(fillSendBuffer(host));
        ASSERT_TRUE(fillSendBuffer(viewer));
        std::string block(65536, 'w');
        auto hostWrites = std::async(std::launch::async, [&] { return host.Write(block.data(), 65536); });
        auto viewerWrites = std::async(std::launch::async, [&] { return viewer.Write(block.data(), 65536); });
        ASSERT_EQ(hostWrites.wait_for(200ms), std::future_status::timeout);
        ASSERT_EQ(viewerWrites.wait_for(0ms), std::future_status::timeout);

        const auto bound = std::chrono::milliseconds(ReconnectNet::NormalEndMs);
        endsWithin(30s, [&] {
            auto timed = [](const std::function<void()>& call) {
                const auto start = std::chrono::steady_clock::now();
                call();
                return std::chrono::steady_clock::now() - start;
            };
            EXPECT_LT(timed([&] { EXPECT_EQ(host.CloseSession(), 0); }), bound);
            EXPECT_LT(timed([&] { EXPECT_EQ(viewer.CloseSession(), 0); }), bound);
            EXPECT_NE(hostWrites.get(), 0);
            EXPECT_NE(viewerWrites.get(), 0);
            EXPECT_TRUE(pair->hostLog.waitFor("CloseSession() None ReconnectMode Thread End", 5s))
                << pair->hostLog.all();
            EXPECT_EQ(pair->hostLog.count("closesession -"), 0u);
            // DeletePD4Net of both.
            EXPECT_LT(timed([&] { pair.reset(); }), bound);
        });
    }
    gateway.CutAll();
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Comm, Pd45TunnelOffClose,
                         ::testing::Values(OffCloseCase{"Plain", 0, false}, OffCloseCase{"Lookalike", 1, false},
                                           OffCloseCase{"PlainNonBlock", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Non-block mode: writes and reads never wait for a reconnection. A write
// the tunnel cannot take now answers -10 and keeps its bytes (they go out
// first when it runs again); a read answers -1000/-1001 and is repeated.
std::string nonBlockTransfer(CZKNet4& from, CZKNet4& to, const std::string& data)
{
    std::string got;
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (got.size() < data.size() && std::chrono::steady_clock::now() < end) {
            const int n = to.Read(buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0)
                got.append(buffer.data(), static_cast<size_t>(n));
            else if (n == -1000 || n == -1001)
                std::this_thread::sleep_for(5ms);
            else
                break;
        }
    });
    for (size_t done = 0; done < data.size();) {
        const size_t n = std::min<size_t>(40000, data.size() - done);
        const int rc = from.Write(const_cast<char*>(data.data() + done), static_cast<int>(n));
        if (rc != 0 && rc != -10)
            break;
        done += n;
    }
    reader.join();
    return got;
}

TEST_F(Pd45Tunnel, NonBlockSessionsThroughACut)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    gateway.ArmFault(cutInPacket(Direction::HostToViewer, 8, 16 + 1000));
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{non-block}", 2, 0, 30, 6, true));
        const std::string toViewer = randomBytes(static_cast<size_t>(PD45_TUNNEL_CUT_KIB) * 1024, 61);
        const std::string toHost = randomBytes(static_cast<size_t>(PD45_TUNNEL_CUT_KIB) * 1024 + 5, 62);
        auto forth = std::async(std::launch::async, [&] { return nonBlockTransfer(pair.host, pair.viewer, toViewer); });
        auto back = std::async(std::launch::async, [&] { return nonBlockTransfer(pair.viewer, pair.host, toHost); });
        ASSERT_EQ(forth.wait_for(180s), std::future_status::ready);
        ASSERT_EQ(back.wait_for(180s), std::future_status::ready);
        const std::string atViewer = forth.get();
        const std::string atHost = back.get();
        EXPECT_EQ(atViewer.size(), toViewer.size());
        EXPECT_EQ(sha256(atViewer), sha256(toViewer));
        EXPECT_EQ(atHost.size(), toHost.size());
        EXPECT_EQ(sha256(atHost), sha256(toHost));
        EXPECT_GE(gateway.CountEvents(Event::Kind::Fault), 1u);
        EXPECT_TRUE(pair.reconnected(1));
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
}

// Sessions destroyed while their tunnel runs, without CloseSession: the
// destructors end every thread before anything is freed.
TEST_F(Pd45Tunnel, DeleteWithoutCloseWhileTheTunnelRuns)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    auto pair = std::make_unique<TunnelPair>();
    ASSERT_NO_FATAL_FAILURE(pair->open(port, "{delete-open}", 2));
    const std::string data = randomBytes(300000, 81);
    EXPECT_EQ(sha256(transfer(pair->host, pair->viewer, data)), sha256(data));
    auto gone = std::async(std::launch::async, [&] { pair.reset(); });
    ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
    expectNoThreadLeft();
}

// A non-block viewer deleted without CloseSession while its write-check
// thread sends what the host wrote during a reconnection to a gateway that
// takes nothing more: the deletion closes the net before it waits for that
// thread, so the thread's wait for the peer ends (here the checkpoint's
// answer, which never comes). It waited for the thread first, which waited
// until the line check gave the line up (30 s here).
TEST_F(Pd45Tunnel, DeleteWhileTheWriteCheckWaitsForThePeer)
{
    Options refusing;
    refusing.refuse_relogins = -1;
    GatewayServer gateway(refusing);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    auto pair = std::make_unique<TunnelPair>();
    ASSERT_NO_FATAL_FAILURE(pair->open(port, "{delete-write-check}", 2, 0, 30, 30, true));
    ASSERT_EQ(gateway.CutAll(), 1);
    ASSERT_EQ(settle([&] { return reconnectStatus(pair->viewer); }, 4, 10s), 4);
    // Queued while the session reconnects, for the write-check thread.
    std::string data = randomBytes(3 << 20, 95);
    ASSERT_EQ(pair->viewer.Write(data.data(), static_cast<int>(data.size())), -10);
    Options taking;
    taking.fault = {TunnelFault::Kind::BlackHoleAfterBytes, Direction::ViewerToHost, 65536};
    gateway.SetOptions(taking);
    // The cut and the black hole: the thread is inside its write.
    ASSERT_TRUE(gateway.WaitForEvents(Event::Kind::Fault, 2, 20s)) << pair->viewerLog.all();
    endsWithin(20s, [&] { pair.reset(); });
    gateway.CutAll();
    expectNoThreadLeft();
}

// Server recording on the screen channel: the resend carries whole records
// (heads and bodies) and the position is the last record's head.
TEST_F(Pd45Tunnel, ServerRecordingResumesWithWholeRecords)
{
    ReconnectNet::SetPausePercent(100);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    gateway.ArmFault(cutInPacket(Direction::HostToViewer, 5, 16 + 20000));
    baseline();
    {
        TunnelPair pair;
        int32_t on = 1;
        ASSERT_EQ(pair.viewer.SetOpt(1000, 1001, &on, 4), 0);
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{recorded}", 2, 0, 30, 6, false, 1));
        const std::string toViewer = randomBytes(static_cast<size_t>(PD45_TUNNEL_CUT_KIB) * 1024, 71);
        const std::string toHost = randomBytes(static_cast<size_t>(PD45_TUNNEL_CUT_KIB) * 1024 + 3, 72);
        auto [atViewer, atHost] = bothWays(pair, toViewer, toHost);
        EXPECT_EQ(atViewer.size(), toViewer.size());
        EXPECT_EQ(sha256(atViewer), sha256(toViewer));
        EXPECT_EQ(atHost.size(), toHost.size());
        EXPECT_EQ(sha256(atHost), sha256(toHost));
        EXPECT_TRUE(pair.reconnected(1));
        EXPECT_GE(pair.viewerLog.count("recoverReq - want #1"), 1u) << pair.viewerLog.all();
        EXPECT_GE(pair.hostLog.count("recoverAns #1 recv"), 1u);
        EXPECT_EQ(pair.viewerLog.count("recoverReq - want :"), 0u);
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
}

// Random cuts while data flows both ways: every reconnection resumes the
// streams without loss or repetition.
TEST_F(Pd45Tunnel, SoakOfRandomCuts)
{
    ReconnectNet::SetPausePercent(5);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    {
        TunnelPair pair;
        ASSERT_NO_FATAL_FAILURE(pair.open(port, "{soak}", 2));
        const std::string toViewer = randomBytes(static_cast<size_t>(PD45_TUNNEL_CUT_KIB) * 1024 * 2, 51);
        const std::string toHost = randomBytes(static_cast<size_t>(PD45_TUNNEL_CUT_KIB) * 1024 * 2 + 1, 52);
        auto flow = std::async(std::launch::async, [&] { return bothWays(pair, toViewer, toHost); });
        std::mt19937 random(53);
        int cuts = 0;
        while (cuts < PD45_TUNNEL_SOAK_CUTS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
            if (gateway.CutAll() == 0)
                continue;
            ++cuts;
            ASSERT_TRUE(pair.reconnected(static_cast<size_t>(cuts), 60s))
                << "cut " << cuts << "\n" << pair.viewerLog.all() << pair.hostLog.all();
        }
        ASSERT_EQ(flow.wait_for(300s), std::future_status::ready);
        auto [atViewer, atHost] = flow.get();
        EXPECT_EQ(atViewer.size(), toViewer.size());
        EXPECT_EQ(sha256(atViewer), sha256(toViewer));
        EXPECT_EQ(atHost.size(), toHost.size());
        EXPECT_EQ(sha256(atHost), sha256(toHost));
        EXPECT_EQ(pair.viewerStates.count(3) + pair.hostStates.count(3), 0u);
        pair.host.CloseSession();
        pair.viewer.CloseSession();
    }
    expectNoThreadLeft();
}

// ------------------------------------------------------------ a host played byte by byte

// Logs in as the tunnel's host (again, after a cut), takes the gateway path
// and does the host's part of the path handshake.
void rawTunnelHost(GatewayPeer& host, int port, const std::string& guid, int reconnect)
{
    ASSERT_TRUE(host.logIn(port, reconnect ? "[re]-" + guid : guid, true, 2, 0, reconnect));
    ASSERT_EQ(host.hostToPath(), 43001);
    ASSERT_TRUE(host.send(Ints({4, 41012, 5})));
    ASSERT_EQ(host.recv(16), Ints({8, 41011, 1, 5}));
    ASSERT_TRUE(host.recv(36));
}

// The next data packet's body on the raw host's line (keep-alive heads are
// skipped); nothing when the line ends or something else comes.
std::optional<std::string> nextBody(GatewayPeer& host)
{
    for (;;) {
        const auto head = host.recv(16);
        if (!head)
            return std::nullopt;
        const int32_t type = GatewayPeer::intAt(*head, 0);
        if (type == 4)
            continue;
        const int32_t length = GatewayPeer::intAt(*head, 12);
        if (type != 0 || length < 0)
            return std::nullopt;
        return length ? host.recv(static_cast<size_t>(length)) : std::string();
    }
}

// A data packet with an empty body carries no bytes: the viewer's reads go
// on with the next packet's (the stream does not end there).
TEST_F(Pd45Tunnel, EmptyDataPacketIsNoEndOfTheStream)
{
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    LogSink log;
    {
        CZKNet4 viewer;
        viewer.SetLogFunction(LogSink::capture, &log);
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, "{empty-packet}", port, 2), network), 0) << log.all();
        GatewayPeer host;
        ASSERT_NO_FATAL_FAILURE(rawTunnelHost(host, port, "{empty-packet}", 0));
        ASSERT_TRUE(waitForStatus(viewer, 40404, 20s)) << log.all();
        char buffer[64];
        // The viewer waits in its read when the packets come.
        auto first = std::async(std::launch::async, [&] { return viewer.Read(buffer, sizeof buffer); });
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(host.send(GatewayPeer::packet(1, "hello") + GatewayPeer::packet(2, "") +
                              GatewayPeer::packet(3, "world") + GatewayPeer::head(5, 0, 0, 0)));
        ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
        const int n = first.get();
        ASSERT_GT(n, 0);
        std::string got(buffer, static_cast<size_t>(n));
        while (got.size() < 10) {
            const int more = viewer.Read(buffer, sizeof buffer);
            ASSERT_GT(more, 0) << "after \"" << got << "\"";
            got.append(buffer, static_cast<size_t>(more));
        }
        EXPECT_EQ(got, "helloworld");
        // Then the host's normal end.
        EXPECT_EQ(viewer.Read(buffer, sizeof buffer), -2);
        viewer.CloseSession();
    }
    expectNoThreadLeft();
}

struct PositionCase {
    const char* name;
    int32_t packet;     // the last packet the host names
    int32_t missing;    // the bytes of it the host names missing
    const char* refusal;   // the answer side's refusal; null: resent
};

void PrintTo(const PositionCase& c, std::ostream* out) { *out << c.name; }

class Pd45TunnelPosition : public Pd45Tunnel, public ::testing::WithParamInterface<PositionCase> {};

// After a cut the host reports its position first: the viewer resends what
// follows a position in its resend queue, and refuses one it never sent
// (the reconnection then fails for good).
TEST_P(Pd45TunnelPosition, ViewerResendsOnlyWhatItSent)
{
    const PositionCase& c = GetParam();
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    baseline();
    const std::string guid = std::string("{position-") + c.name + "}";
    LogSink log;
    StateRecorder states;
    {
        CZKNet4 viewer;
        viewer.SetLogFunction(LogSink::capture, &log);
        viewer.SetReConnectStateCallbackFuncEx(StateRecorder::callback, &states);
        setTime(viewer, 9006, 0);
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, 2), network), 0) << log.all();
        std::string sent[3];
        {
            GatewayPeer host;
            ASSERT_NO_FATAL_FAILURE(rawTunnelHost(host, port, guid, 0));
            ASSERT_TRUE(waitForStatus(viewer, 40404, 20s)) << log.all();
            for (int i = 0; i < 3; ++i) {
                sent[i] = randomBytes(1000, 100 + static_cast<unsigned>(i));
                ASSERT_EQ(viewer.Write(sent[i].data(), 1000), 0);
                EXPECT_EQ(nextBody(host), sent[i]);
            }
            ASSERT_EQ(gateway.CutAll(), 1);
        }
        ASSERT_TRUE(states.waitCount(1, 1, 20s)) << log.all();
        GatewayPeer host;
        ASSERT_NO_FATAL_FAILURE(rawTunnelHost(host, port, guid, 1));
        ASSERT_TRUE(host.send(GatewayPeer::head(0, 0, c.packet, c.missing)));
        if (c.refusal) {
            ASSERT_TRUE(states.waitCount(3, 1, 30s)) << log.all();
            EXPECT_EQ(states.all(), (std::vector<int>{1, 3}));
            EXPECT_EQ(log.count(std::string("recoverAns err : ") + c.refusal), 1u) << log.all();
            EXPECT_EQ(settle([] { return delegateCount(43); }, 1), 1);
            EXPECT_EQ(reconnectStatus(viewer), 3);
        } else {
            // The missing tail of the named packet, then the later ones.
            const std::string& named = sent[c.packet - 1];
            std::string expected = named.substr(named.size() - static_cast<size_t>(c.missing));
            for (int i = c.packet; i < 3; ++i)
                expected += sent[i];
            const int32_t total = static_cast<int32_t>(expected.size());
            EXPECT_EQ(host.recv(16), GatewayPeer::head(0, 0, 3, total));
            ASSERT_TRUE(host.send(GatewayPeer::head(0, 0, 0, 16)));
            EXPECT_EQ(host.recv(expected.size()), expected);
            ASSERT_TRUE(host.send(GatewayPeer::head(0, 0, 0, total)));
            EXPECT_EQ(host.recv(16), GatewayPeer::head(7, 0, 0, 0));
            // The viewer's turn: it received nothing, the host has nothing
            // to resend.
            EXPECT_EQ(host.recv(16), GatewayPeer::head(0, 0, 0, 0));
            ASSERT_TRUE(host.send(GatewayPeer::head(7, 0, 0, 0)));
            ASSERT_TRUE(states.waitCount(2, 1, 20s)) << log.all();
            EXPECT_EQ(reconnectStatus(viewer), 2);
            ASSERT_TRUE(host.send(GatewayPeer::packet(1, "after the resume")));
            char buffer[64];
            const int n = viewer.Read(buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "after the resume");
        }
        viewer.CloseSession();
    }
    expectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(Positions, Pd45TunnelPosition,
                         ::testing::Values(PositionCase{"AfterTheFirstPacket", 1, 0, nullptr},
                                           PositionCase{"InsideTheSecondPacket", 2, 400, nullptr},
                                           PositionCase{"NotInTheQueue", 99, 0, "-12"},
                                           PositionCase{"BeyondThePacket", 1, 1001, "-18"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
