// The gateway login: every answer a gateway can give (plain and real-TLS
// forms, sub-messages, renewal) with its make-session error number and last
// error, the login as the gateway decodes it, the connect passes, the host
// address message, and the direct-peer handshake against a viewer's
// listener.
#include "SessionTestSupport.h"

#include "GatewayServer.h"
#include "NonBufferingNet.h"
#include "Scramble.h"
#include "ServerSession.h"
#include "StallingPeers.h"

#include <future>
#include <poll.h>

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

namespace {

std::string ints(std::initializer_list<int32_t> values)
{
    std::string out;
    for (int32_t v : values)
        out.append(reinterpret_cast<const char*>(&v), 4);
    return out;
}

int lastError() { return RErrorCode::GetInstance()->GetRErrorCode(); }

struct AnswerCase {
    const char* name;
    int comm;
    std::string answer;          // in place of the double's own result (empty: its own)
    int renew = 0;               // renewals the double orders first (-1: every time)
    int result;                  // MakeSessionEx
    int makeError;               // option 6001
    int lastError;               // GetRErrorCode, 0: not checked
    int keySwitch = 0;           // the option record's key-switch request afterwards
    int delayMs = 0;             // the double's pause before each result
    int flightDelayMs = 0;       // its pause before each look-alike flight
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// Real-TLS result: total length (itself included), type, version, subs.
std::string tlsResult(int32_t type, int32_t version, const std::string& subs)
{
    return ints({static_cast<int32_t>(12 + subs.size()), type, version}) + subs;
}

class Pd45GatewayAnswers : public ::testing::TestWithParam<AnswerCase> {};

// A viewer's login against each answer: the result of MakeSessionEx, the
// make-session error number (6001) and the last error tell the cause. A
// gateway that takes its time within every wait it is given logs the viewer
// in, although the whole login takes over 20 s: each reading of the result
// after 11 s with a TLS renewal between them, after 5.5 s with three, or
// each look-alike flight after 11 s (each wait is what a reading or a
// flight gets, not the whole exchange).
TEST_P(Pd45GatewayAnswers, Table)
{
    const AnswerCase& c = GetParam();
    CNonBufferingNet::SetEchoIntervalMs(200);
    Options knobs;
    knobs.answer = c.answer;
    knobs.renew_tls = c.renew;
    knobs.delay_ms = c.delayMs;
    knobs.flight_delay_ms = c.flightDelayMs;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    LogSink log;
    CZKNet4 viewer;
    viewer.SetLogFunction(LogSink::capture, &log);
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, "127.0.0.1");
    auto made = std::async(std::launch::async,
                           [&] { return viewer.MakeSessionEx(loginFor(1001, "{answers}", port, c.comm), network); });
    if (made.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "the login does not end";
        gateway.Stop();
    }
    EXPECT_EQ(made.get(), c.result) << log.all();
    int32_t makeError = -1;
    ASSERT_EQ(viewer.GetOpt(6000, 6001, &makeError, 4), 0);
    EXPECT_EQ(makeError, c.makeError);
    if (c.lastError) {
        EXPECT_EQ(lastError(), c.lastError);
    }
    EXPECT_EQ(viewer.optionRecord()->keySwitchRequest, c.keySwitch);
    // A gateway that renews without end gets the allowed renewals only.
    const int renewals = c.renew < 0 ? CServerSession::MaxRenewals : c.renew;
    EXPECT_EQ(gateway.Logins().size(), static_cast<size_t>(1 + renewals));
    EXPECT_EQ(gateway.CountEvents(Event::Kind::Renewal), static_cast<size_t>(renewals));
    viewer.CloseSession();
}

const int32_t end = 40199;

INSTANTIATE_TEST_SUITE_P(
    Answers, Pd45GatewayAnswers,
    ::testing::Values(
        AnswerCase{"PlainAccepted", 0, ints({4, 40121, 3}), 0, 0, 0, 0},
        AnswerCase{"PlainOlderVersion", 0, ints({4, 40121, 1}), 0, 0, 0, 0},
        AnswerCase{"PlainVersionAbove3", 0, ints({4, 40121, 4}), 0, -1, 0, 30182},
        AnswerCase{"PlainRefused", 0, ints({4, 40133, 3}), 0, -1, 700002, 30181},
        AnswerCase{"PlainBadLength", 0, ints({8, 40121, 3}), 0, -1, 0, 0},
        AnswerCase{"TlsAccepted", 4, tlsResult(40121, 3, ints({4, 40141, 0, 0, end})), 0, 0, 0, 0},
        AnswerCase{"TlsGoOnOrder", 4, tlsResult(40121, 3, ints({4, 40201, 40000, 4, 40141, 1, 0, end})), 0, 0, 0, 0},
        AnswerCase{"TlsOldViewerModule", 4, tlsResult(40121, 3, ints({4, 40142, 2, 0, end})), 0, 0, 0, 0, 1},
        AnswerCase{"TlsBadEncFlag", 4, tlsResult(40121, 3, ints({4, 40141, 2, 0, end})), 0, -1, 0, 36184},
        AnswerCase{"TlsUnknownSubMessage", 4, tlsResult(40121, 3, ints({4, 40150, 1, 0, end})), 0, -1, 0, 36185},
        AnswerCase{"TlsSubMessageOutsideFrame", 4, tlsResult(40121, 3, ints({400, end})), 0, -1, 0, 36183},
        AnswerCase{"TlsShortSubMessage", 4, tlsResult(40121, 3, ints({2, 40141, 0, end})), 0, -1, 0, 36183},
        AnswerCase{"TlsNoEnd", 4, tlsResult(40121, 3, ints({4, 40141, 0})), 0, -1, 0, 36183},
        AnswerCase{"TlsTypeOutOfRange", 4, tlsResult(40121, 3, ints({4, 9999, 0, 0, end})), 0, -1, 0, 36183},
        AnswerCase{"TlsVersionAbove3", 4, tlsResult(40121, 4, ints({0, end})), 0, -1, 0, 36182},
        AnswerCase{"TlsRefused", 4, ints({12, 40133, 3}), 0, -1, 700002, 36181},
        AnswerCase{"TlsFrameTooShort", 4, ints({8, 40121}), 0, -1, 0, 36173},
        AnswerCase{"TlsFrameTooLong", 4, ints({1024001, 40121, 3}), 0, -1, 0, 36173},
        AnswerCase{"TlsRenewalThenAccepted", 4, "", 1, 0, 0, 0},
        AnswerCase{"TlsRenewalWithoutEnd", 4, "", -1, -1, 0, 0},
        AnswerCase{"TlsElevenSecondsPerReadingOneRenewal", 4, "", 1, 0, 0, 0, 0, 11000},
        AnswerCase{"TlsFiveAndAHalfSecondsPerReadingThreeRenewals", 4, "", 3, 0, 0, 0, 0, 5500},
        AnswerCase{"LookalikeElevenSecondsPerFlight", 1, "", 0, 0, 0, 0, 0, 0, 11000}),
    [](const auto& info) { return std::string(info.param.name); });

struct SlowAnswerCase {
    const char* name;
    int comm;
    int stall;   // the result stops halfway on the wire, the gateway goes silent
    int dripMs;  // the result comes a byte of the wire at a time
};

void PrintTo(const SlowAnswerCase& c, std::ostream* out) { *out << c.name; }

class Pd45SlowLoginAnswer : public ::testing::TestWithParam<SlowAnswerCase> {};

// A gateway that holds its login answer back, cut off halfway (inside a
// look-alike or TLS record) or dripping with every byte well within a wait,
// does not hold MakeSessionEx past the reading's 20 s: the login fails
// (where every wait for bytes had its own limit, the drips got through
// after 24 s or more and the cut answers waited 9999 s or without end),
// and once the object is gone no descriptor or thread of it is left.
TEST_P(Pd45SlowLoginAnswer, LoginFailsAtTheAnswersLimit)
{
    const SlowAnswerCase& c = GetParam();
    CNonBufferingNet::SetEchoIntervalMs(200);
    Options knobs;
    knobs.stall_mid_result = c.stall;
    knobs.drip_ms = c.dripMs;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    const int fds = openDescriptorCount();
    const int tasks = taskCount();
    {
        CZKNet4 viewer;
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        const auto made = resultWithin(
            60s, [&] { return viewer.MakeSessionEx(loginFor(1001, "{slow-answer}", port, c.comm), network); },
            [&] { gateway.Stop(); });
        ASSERT_EQ(made, std::optional<int>(-1)) << "the login outlived its answer's limit";
        EXPECT_EQ(gateway.Logins().size(), 1u);
        viewer.CloseSession();
    }
    EXPECT_EQ(settle(openDescriptorCount, fds), fds);
    EXPECT_EQ(settle(taskCount, tasks), tasks);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Pd45SlowLoginAnswer,
    ::testing::Values(SlowAnswerCase{"PlainDrips", 0, 0, 2000}, SlowAnswerCase{"LookalikeStalls", 1, 1, 0},
                      SlowAnswerCase{"TlsStalls", 4, 1, 0}, SlowAnswerCase{"TlsDrips", 4, 0, 500}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ ceilings

struct HostileCase {
    const char* name;
    int comm;
    int pieceMs;            // the gateway hands over one piece this often, each well inside its wait
    int renew;              // TLS renewals it orders (-1: every time)
    int delayMs;            // its pause before each result (inside the reading's 20 s)
    int makeError;          // option 6001 afterwards
    size_t failedConnects;  // attempts that ended in their connect
    const char* limit;      // the line that names the ceiling that ended the login
    int endsByMs;           // the ceiling that ends the call
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class Pd45LoginCeilings : public ::testing::TestWithParam<HostileCase> {};

// A gateway that keeps every wait of the login (20 s for each handshake
// step, each look-alike record, each reading of the answer) but hands over
// only one piece at a time is given up at a ceiling: each handshake at its
// own (two connects fail at it before the whole login's ends the call),
// each attempt with its login exchange at the attempt's, the whole
// MakeSessionEx at the login's. The ceilings are lowered here (4, 6 and
// 10 s for 60, 60 and 150 s); at their real values the same gateway held
// the call for tens of minutes.
TEST_P(Pd45LoginCeilings, HostileGatewayIsGivenUpAtTheCeiling)
{
    const HostileCase& c = GetParam();
    LoweredCeilings lowered({.handshakeMs = 4000, .loginAttemptMs = 6000, .loginMs = 10000});
    CNonBufferingNet::SetEchoIntervalMs(200);
    Options knobs;
    knobs.piece_ms = c.pieceMs;
    knobs.renew_tls = c.renew;
    knobs.delay_ms = c.delayMs;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    LogSink log;
    {
        CZKNet4 viewer;
        viewer.SetLogFunction(LogSink::capture, &log);
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        const auto start = std::chrono::steady_clock::now();
        const auto made = resultWithin(
            60s, [&] { return viewer.MakeSessionEx(loginFor(1001, "{hostile}", port, c.comm), network); },
            [&] { gateway.Stop(); });
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(made, std::optional<int>(-1)) << log.all();
        EXPECT_LT(took, std::chrono::milliseconds(c.endsByMs) + 4s) << log.all();
        EXPECT_EQ(log.count(c.limit), 1u) << log.all();
        EXPECT_EQ(log.count("Result : Server Connect fail (IPv4)"), c.failedConnects) << log.all();
        int32_t makeError = -1;
        ASSERT_EQ(viewer.GetOpt(6000, 6001, &makeError, 4), 0);
        EXPECT_EQ(makeError, c.makeError);
        viewer.CloseSession();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, Pd45LoginCeilings,
    ::testing::Values(
        HostileCase{"LookalikeRecordByRecord", 1, 1500, 0, 0, 700001, 2, "the login ended at its time limit (connect)",
                    10000},
        HostileCase{"TlsRecordByRecord", 4, 1500, 0, 0, 700001, 2, "the login ended at its time limit (connect)", 10000},
        HostileCase{"TlsRenewalsWithoutEnd", 4, 300, -1, 0, 0, 0, "the login attempt ended at its time limit", 6000},
        HostileCase{"LookalikeAnswerInsideItsWait", 1, 0, 0, 12000, 700008, 0,
                    "the login attempt ended at its time limit", 6000}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ failed logins

enum class Failure { HandshakeReset, LoginReset, Garbage, Endless, Cut, Silence };

struct FailedLoginCase {
    std::string name;
    int comm;  // 6: the tunnel
    Failure failure;
};

void PrintTo(const FailedLoginCase& c, std::ostream* out) { *out << c.name; }

// The double plays the failure at every login.
Options failingGateway(Failure failure)
{
    Options knobs;
    switch (failure) {
    case Failure::HandshakeReset:
        knobs.reset_handshakes = -1;
        break;
    case Failure::LoginReset:
        knobs.reset_logins = -1;
        break;
    case Failure::Garbage:
        knobs.answer = std::string(64, '\xee');
        break;
    case Failure::Endless:
        knobs.endless_answers = -1;
        break;
    case Failure::Cut:
        knobs.close_mid_frame = -1;
        break;
    case Failure::Silence:
        knobs.silent_logins = -1;
        break;
    }
    return knobs;
}

class Pd45FailedLogins : public ::testing::TestWithParam<FailedLoginCase> {};

// Twenty viewers log in at once and each login connects and then fails
// (every pass, where the failure ends a pass): every failed pass's
// connection is closed by the time MakeSessionEx returns, so the process
// holds as many descriptors with the twenty session objects alive as
// before them, and as many once they are gone.
TEST_P(Pd45FailedLogins, LeaveNoDescriptorOpen)
{
    const FailedLoginCase& c = GetParam();
    GatewayServer gateway(failingGateway(c.failure));
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    const int fds = openDescriptorCount();
    {
        constexpr int kLogins = 20;
        std::vector<std::unique_ptr<CZKNet4>> sessions;
        for (int i = 0; i < kLogins; ++i)
            sessions.push_back(std::make_unique<CZKNet4>());
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        std::vector<std::future<int>> made;
        for (int i = 0; i < kLogins; ++i)
            made.push_back(std::async(std::launch::async, [&, i] {
                return sessions[i]->MakeSessionEx(loginFor(1001, "{failed-" + std::to_string(i) + "}", port, c.comm),
                                                  network);
            }));
        for (auto& m : made) {
            if (m.wait_for(120s) != std::future_status::ready) {
                ADD_FAILURE() << "a failed login does not end";
                gateway.Stop();
            }
            EXPECT_EQ(m.get(), -1);
        }
        EXPECT_EQ(settle(openDescriptorCount, fds, 15s), fds) << "left open while the session objects live";
    }
    EXPECT_EQ(settle(openDescriptorCount, fds, 15s), fds) << "left open after the session objects";
}

std::vector<FailedLoginCase> failedLoginCases()
{
    const std::pair<const char*, Failure> failures[] = {
        {"HandshakeReset", Failure::HandshakeReset}, {"LoginReset", Failure::LoginReset},
        {"Garbage", Failure::Garbage},               {"Endless", Failure::Endless},
        {"CutAnswer", Failure::Cut},                 {"Silence", Failure::Silence}};
    const std::pair<const char*, int> modes[] = {{"Plain", 0}, {"Lookalike", 1}, {"Tls", 4}, {"Tunnel", 6}};
    std::vector<FailedLoginCase> cases;
    for (const auto& [mode, comm] : modes)
        for (const auto& [failure, kind] : failures) {
            // Plain TCP has no handshake to reset.
            if (comm != 0 || kind != Failure::HandshakeReset)
                cases.push_back({std::string(mode) + failure, comm, kind});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Pd45FailedLogins, ::testing::ValuesIn(failedLoginCases()),
                         [](const auto& info) { return info.param.name; });

// The double's own refusal, a result cut in half and a frame nobody
// expects after the result.
TEST(Pd45GatewayLogin, RefusalCutResultAndUnexpectedFrame)
{
    CNonBufferingNet::SetEchoIntervalMs(200);
    Options knobs;
    knobs.refuse_logins = 1;
    knobs.close_mid_frame = 1;
    knobs.unexpected_frames = 1;
    GatewayServer gateway(knobs);
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, "127.0.0.1");
    int32_t makeError = 0;
    {
        CZKNet4 refused;
        EXPECT_EQ(refused.MakeSessionEx(loginFor(1001, "{refused}", port, 0), network), -1);
        refused.GetOpt(6000, 6001, &makeError, 4);
        EXPECT_EQ(makeError, 700002);
    }
    {
        CZKNet4 cut;
        EXPECT_EQ(cut.MakeSessionEx(loginFor(1001, "{cut}", port, 0), network), -1);
        cut.GetOpt(6000, 6001, &makeError, 4);
        EXPECT_EQ(makeError, 700008);
        EXPECT_EQ(lastError(), 30172);
    }
    {
        // Logged in, then a frame of an unknown type: the path thread gives
        // up (status 40403) and nothing is left running.
        CZKNet4 viewer;
        EXPECT_EQ(viewer.MakeSessionEx(loginFor(1001, "{unexpected}", port, 0), network), 0);
        EXPECT_TRUE(waitForStatus(viewer, 40403, 10s));
        EXPECT_EQ(settle([&] { return viewer.GetThreadNumber(); }, 0), 0);
    }
}

// What the gateway reads from a login: every field in its place, the
// recording block only on channel 1 and 9, the real-TLS flag only with comm
// bit 4, the corrections of the copied record.
TEST(Pd45GatewayLogin, TheGatewayDecodesEveryField)
{
    CNonBufferingNet::SetEchoIntervalMs(200);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, "127.0.0.1");
    auto filled = [&](int channel, int comm) {
        _tagSERVERLOGININFO_IN l = loginFor(1001, "{fields-" + std::to_string(channel) + "}", port, comm, channel);
        l.loginParam1 = 11;
        l.loginParam2 = 22;
        put(l.secondIP, "10.1.2.3");
        put(l.secondHost, "second.example");
        l.secondPort = 4433;
        put(l.loginData, std::string(799, 'd'));
        return l;
    };
    auto recording = [](CZKNet4& s) {
        int32_t on = 1, mobile = 7, engine = 9;
        s.SetOpt(1000, 1001, &on, 4);
        // Long enough that the whole login passes 2048 bytes.
        std::string page = "https://call.example/" + std::string(700, 'p');
        char name[] = "rec-user", mobileName[] = "phone";
        s.SetOpt(1000, 1002, name, sizeof name);
        s.SetOpt(1000, 1006, page.data(), static_cast<int>(page.size() + 1));
        std::string data(700, 'w');
        s.SetOpt(1000, 1007, data.data(), static_cast<int>(data.size() + 1));
        s.SetOpt(1000, 1008, &mobile, 4);
        s.SetOpt(1000, 1009, mobileName, sizeof mobileName);
        s.SetOpt(1000, 1010, &engine, 4);
    };
    {
        CZKNet4 screen;
        recording(screen);
        ASSERT_EQ(screen.MakeSessionEx(filled(1, 4), network), 0);
        CZKNet4 data;
        recording(data);
        ASSERT_EQ(data.MakeSessionEx(filled(0, 0), network), 0);
    }
    const auto logins = gateway.Logins();
    ASSERT_EQ(logins.size(), 2u);
    const LoginBody& a = logins[0].body;
    EXPECT_EQ(a.product, "PD4 Data Viewer 1.0");
    EXPECT_EQ(a.guid, "{fields-1}");
    EXPECT_EQ(a.company_id, "company-3");
    EXPECT_EQ(a.user_id, "user-7");
    EXPECT_EQ(a.login_param1, 11);
    EXPECT_EQ(a.reconnect, 0);
    EXPECT_EQ(a.one, 1);
    EXPECT_EQ(a.channel_type, 1);
    EXPECT_EQ(a.second_ip, "10.1.2.3");
    EXPECT_EQ(a.second_host, "second.example");
    EXPECT_EQ(a.second_port, 4433);
    EXPECT_EQ(a.login_data, std::string(799, 'd'));
    EXPECT_EQ(a.login_param2, 22);
    EXPECT_EQ(a.comm_mode, 4);
    EXPECT_EQ(a.module_version, 100005);
    EXPECT_EQ(a.server_rec, 1);
    ASSERT_TRUE(a.has_recording);
    EXPECT_EQ(a.rec_user_name, "rec-user");
    EXPECT_EQ(a.web_call_page, "https://call.example/" + std::string(700, 'p'));
    EXPECT_EQ(a.web_call_data, std::string(700, 'w'));
    EXPECT_EQ(a.mobile_type, 7);
    EXPECT_EQ(a.mobile_name, "phone");
    EXPECT_EQ(a.protocol_version, 3);
    EXPECT_EQ(a.mobile_engine_version, 9);
    EXPECT_TRUE(a.has_real_ssl_flag);
    EXPECT_EQ(a.trailer, 0);
    const LoginBody& b = logins[1].body;
    EXPECT_EQ(b.channel_type, 0);
    EXPECT_EQ(b.server_rec, 1);
    EXPECT_FALSE(b.has_recording);
    EXPECT_FALSE(b.has_real_ssl_flag);
    EXPECT_EQ(b.protocol_version, 3);
}

// A login that re-establishes a session carries "[re]-" before the GUID and
// the reconnect value, and goes through the gateway only; a GUID with no
// room for the prefix is refused before anything is sent.
TEST(Pd45GatewayLogin, ReLoginCarriesThePrefix)
{
    CNonBufferingNet::SetEchoIntervalMs(200);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    _tagPD45Option option;
    auto record = [&](const std::string& guid) {
        _tagSERVERLOGINFO_EX l{};
        l.product = 1001;
        put(l.GUID, guid);
        put(l.userID, "user-7");
        put(l.companyID, "company-3");
        put(l.gatewayIP, "127.0.0.1");
        l.gatewayPort = port;
        l.ipVersionMode = 4;
        l.moduleVersion = 100005;
        return l;
    };
    _tagNETWORKINFO_EX network{};
    {
        CNonBufferingNet net;
        net.set_pd45option(&option);
        ASSERT_EQ(net.ConnectToServer({}, record("{again}"), network, 1), 0);
        EXPECT_EQ(net.CloseSession(PDDLL_HOST, true), 0);
    }
    {
        CNonBufferingNet net;
        net.set_pd45option(&option);
        EXPECT_EQ(net.ConnectToServer({}, record(std::string(123, 'g')), network, 1), -101);
    }
    const auto logins = gateway.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].body.guid, "[re]-{again}");
    EXPECT_EQ(logins[0].body.reconnect, 1);
}

// No gateway listening: three passes 2 s apart, then -1 with 700001; a
// CloseSession during the pauses ends the login at once.
TEST(Pd45GatewayLogin, NoListenerThreePassesAndACloseEndsThem)
{
    const int closedPort = freeTcpPort();
    _tagNETWORKINFO_IN network{};
    {
        LogSink log;
        CZKNet4 viewer;
        viewer.SetLogFunction(LogSink::capture, &log);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(viewer.MakeSessionEx(loginFor(1001, "{nobody}", closedPort, 0), network), -1);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 3800ms);
        EXPECT_EQ(log.count("Result : Server Connect fail (IPv4)"), 3u);
        EXPECT_EQ(log.count("(Retry Count): 1"), 1u);
        EXPECT_EQ(log.count("(Retry Count): 2"), 1u);
        EXPECT_EQ(log.count("(Retry Count): 3"), 0u);
        int32_t makeError = 0;
        viewer.GetOpt(6000, 6001, &makeError, 4);
        EXPECT_EQ(makeError, 700001);
        EXPECT_EQ(lastError(), 30105);
    }
    {
        LogSink log;
        CZKNet4 viewer;
        viewer.SetLogFunction(LogSink::capture, &log);
        auto made = std::async(std::launch::async,
                               [&] { return viewer.MakeSessionEx(loginFor(1001, "{nobody}", closedPort, 0), network); });
        ASSERT_TRUE(log.waitFor("(Retry Count): 1", 10s));
        viewer.CloseSession();
        ASSERT_EQ(made.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(made.get(), -1);
        EXPECT_EQ(log.count("(Retry Count): 2"), 0u);
        EXPECT_EQ(viewer.GetThreadNumber(), 0);
    }
}

// ------------------------------------------------------------ ports

// True when a connection waits on the listener (nobody accepts it here).
bool reached(int listener)
{
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Ports of the records outside 1..65535 are refused, never wrapped to the
// port they name modulo 65536: a gateway port 65536 + p does not log in at
// p (no pass connects, 700001), a proxy port 65536 + q does not reach a
// proxy at q (the pass fails and the next goes direct, as after any failed
// proxy), a stand-alone host does not reach its viewer at r through a viewer
// port 65536 + r.
TEST(Pd45Ports, OutsideTheRangeReachNoOtherPort)
{
    CNonBufferingNet::SetEchoIntervalMs(200);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    {
        CZKNet4 viewer;
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        EXPECT_EQ(viewer.MakeSessionEx(loginFor(1001, "{wrapped-gateway}", port + 65536, 0), network), -1);
        int32_t makeError = 0;
        viewer.GetOpt(6000, 6001, &makeError, 4);
        EXPECT_EQ(makeError, 700001);
        EXPECT_TRUE(gateway.Logins().empty());
    }
    int proxyPort = 0;
    const int proxy = curalis::testing::listenOnLoopback(0, 16, &proxyPort);
    ASSERT_GE(proxy, 0);
    {
        CZKNet4 viewer;
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        put(network.proxyAddr, "127.0.0.1");
        network.proxyPort = proxyPort + 65536;
        EXPECT_EQ(viewer.MakeSessionEx(loginFor(1001, "{wrapped-proxy}", port, 0), network), 0);
        EXPECT_FALSE(reached(proxy));
        EXPECT_EQ(gateway.Logins().size(), 1u);
        viewer.CloseSession();
    }
    close(proxy);
    auto standAlone = [](int product, int viewerPort) {
        _tagSERVERLOGININFO_IN login{};
        login.product = product;
        put(login.GUID, "{wrapped-viewer}");
        _tagNETWORKINFO_IN network{};
        put(network.viewerAddr, "127.0.0.1");
        network.viewerPort = viewerPort;
        network.connectTimeout = 2;
        auto session = std::make_unique<CZKNet4>();
        const int rc = session->MakeSessionEx(login, network);
        return std::make_pair(rc, std::move(session));
    };
    auto [listening, viewer] = standAlone(1001, freeTcpPort());
    ASSERT_EQ(listening, 0);
    auto [dialled, host] = standAlone(1002, viewer->GetListenPort() + 65536);
    EXPECT_EQ(dialled, -1) << "the host reached the viewer at its port modulo 65536";
    EXPECT_EQ(viewer->GetTunnelStatus(), 40402);
}

// ------------------------------------------------------------ host addresses

std::string scrambled(std::string text)
{
    pd45Scramble(text.data(), static_cast<int>(text.size()));
    return text;
}

std::string entry(const std::string& address, int32_t port)
{
    return ints({static_cast<int32_t>(address.size())}) + scrambled(address) + scrambled(ints({port}));
}

struct AddressCase {
    const char* name;
    int comm;
    std::string body;
    const char* ipv4;
    int port4;
    const char* ipv6;
    int port6;
    int keySwitch;
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class Pd45HostAddresses : public ::testing::TestWithParam<AddressCase> {};

// A viewer stores what a 41008 body holds; an entry outside the message or
// an address longer than its field stands for "no direct path".
TEST_P(Pd45HostAddresses, Table)
{
    const AddressCase& c = GetParam();
    _tagPD45Option option;
    _tagSERVERLOGINFO_EX login{};
    login.product = 1001;
    _tagNETWORKINFO_EX network{};
    put(network.hostIP, "1.1.1.1");
    network.hostPort = 1;
    put(network.hostIPv6, "::5");
    network.hostPortIPv6 = 5;
    CServerSession session;
    session.set_pd45option(&option);
    session.SetCommMode(c.comm);
    session.SetServerLoginInfo(&login);
    session.SetNetworkInfo(&network);
    // SetNetworkInfo chose the viewer's own listen port; the host fields
    // are what the body sets.
    EXPECT_EQ(session.PassHostAddressBody(c.body.data(), static_cast<int>(c.body.size())), 0);
    EXPECT_STREQ(network.hostIP, c.ipv4);
    EXPECT_EQ(network.hostPort, c.port4);
    EXPECT_STREQ(network.hostIPv6, c.ipv6);
    EXPECT_EQ(network.hostPortIPv6, c.port6);
    EXPECT_EQ(option.keySwitchRequest, c.keySwitch);
}

const std::string mark = ints({41018});
const char* noV4 = "255.255.255.255";
const char* noV6 = "ffff:ffff:ffff:ffff:ffff:ffff";

INSTANTIATE_TEST_SUITE_P(
    Bodies, Pd45HostAddresses,
    ::testing::Values(
        AddressCase{"MarkedBoth", 0, mark + entry("10.0.0.7", 109500) + entry("fd00::7", 109501), "10.0.0.7", 109500,
                    "fd00::7", 109501, 0},
        AddressCase{"MarkedEmptyIPv6", 0, mark + entry("10.0.0.7", 109500) + ints({0}), "10.0.0.7", 109500, noV6, 0, 0},
        AddressCase{"MarkedEntryOutside", 0, mark + ints({200}) + scrambled("10.0.0.7"), noV4, 0, noV6, 0, 0},
        AddressCase{"MarkedAddressTooLong", 0, mark + entry("10.100.100.100.1", 9) + entry("fd00::8", 8), noV4, 0,
                    "fd00::8", 8, 0},
        AddressCase{"OlderForm", 0, entry("fd00::9", 100009) + entry("10.0.0.9", 100010), "10.0.0.9", 100010, "fd00::9",
                    100009, 0},
        AddressCase{"OlderFormOverRealTlsSwitchesTheKey", 4, entry("10.0.0.9", 100010), "10.0.0.9", 100010, "::5", 5, 1},
        AddressCase{"OlderFormNotAnAddress", 0, entry("hostname", 3), noV4, 0, noV6, 0, 0},
        AddressCase{"OlderFormCut", 0, entry("10.0.0.9", 100010).substr(0, 10), noV4, 0, noV6, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ direct peers

// What the acceptor sends back before it closes (empty: nothing).
std::string offer(int port, const std::string& bytes)
{
    const int fd = connectTo(ownAddress("127.0.0.2").c_str(), port);
    if (fd < 0)
        return "no connection";
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[256];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
        if (got.size() >= 4 + 48)
            break;
    }
    close(fd);
    return got;
}

// A viewer's listener against connectors with a wrong head, a length of 49
// and a foreign GUID (each dropped, the next one accepted), then the host's
// handshake with a GUID whose first 48 characters are the viewer's: echoed,
// and the path is the host's dial.
TEST(Pd45DirectPeers, ViewerAcceptsOnlyItsHost)
{
    CNonBufferingNet::SetEchoIntervalMs(200);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    const std::string guid = "{" + std::string(50, 'v') + "}";   // 52 characters
    const int viewerPort = freeTcpPortOn(ownAddress("127.0.0.2"));
    LogSink log;
    CZKNet4 viewer;
    viewer.SetLogFunction(LogSink::capture, &log);
    _tagNETWORKINFO_IN network{};
    put(network.viewerAddr, ownAddress("127.0.0.2"));
    network.viewerPort = viewerPort;
    ASSERT_EQ(viewer.MakeSessionEx(loginFor(1001, guid, port, 0), network), 0);
    ASSERT_TRUE(waitForTcpPort(viewerPort, 10s, ownAddress("127.0.0.2").c_str()));

    const std::string hostHead = ints({8, 1004, 0, 1588});
    auto proof = [](const std::string& text) {
        return ints({static_cast<int32_t>(text.size())}) + scrambled(text);
    };
    EXPECT_EQ(offer(viewerPort, ints({8, 1005, 1, 4872}) + proof(guid.substr(0, 48))), "");
    EXPECT_EQ(offer(viewerPort, hostHead + proof(guid.substr(0, 49))), "");
    EXPECT_EQ(offer(viewerPort, hostHead + proof("{someone-else}")), "");
    EXPECT_EQ(offer(viewerPort, hostHead + proof(guid.substr(0, 47))), "");
    EXPECT_EQ(offer(viewerPort, hostHead + ints({-1})), "");
    EXPECT_EQ(viewer.GetConnectPath(), 0);
    const std::string right = proof(guid.substr(0, 48));
    EXPECT_EQ(offer(viewerPort, hostHead + right), right);
    EXPECT_EQ(settle([&] { return viewer.GetConnectPath(); }, 43002), 43002);
    EXPECT_EQ(log.count("res  : handshake type err"), 1u);
    EXPECT_EQ(log.count("res  : handshake head len err"), 2u);
    EXPECT_EQ(log.count("res  : handshake compare err"), 2u);
    viewer.CloseSession();
}

} // namespace
