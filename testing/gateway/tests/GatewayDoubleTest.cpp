// The gateway double driven by raw clients: logins and their answers over
// the three transports, pairing and relaying, the renewal order, end-to-end
// TLS, and each fault knob, plus the program and a clean stop.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <sys/wait.h>

#include "GatewayServer.h"
#include "GatewayTestClient.h"
#include "TestHarness.h"

namespace curalis::testing::gateway::test {
namespace {

// Answers as the message tables give them.
const std::string kPlainAccepted = Ints({4, 40121, 3});
// The refusal keeps the plain shape: length 4, type 40133 in place of 40121, and the version 3 as
// body, 12 bytes in all.
const std::string kPlainRefused = Ints({4, 40133, 3});
// Real-TLS results put the whole message size in the length field: 8 int32 make 32 bytes. After
// the version come the sub-message [4, 40141, 1], then [0, 40199] closing the list.
const std::string kTlsViewerAccepted = Ints({32, 40121, 3, 4, 40141, 1, 0, 40199});
// The host's form adds [4, 40142, 100005] before the end marker, so it has 11 int32 and a length
// of 44.
const std::string kTlsHostAccepted = Ints({44, 40121, 3, 4, 40141, 1, 4, 40142, 100005, 0, 40199});
// The real-TLS refusal also gives the whole size, 12, not the body size 4 that the plain refusal
// carries.
const std::string kTlsRefused = Ints({12, 40133, 3});

// Each byte is XORed with kMask and then complemented, byte by byte. Scrambling a few bytes alone
// therefore gives the same bytes as scrambling the whole body and cutting them out.
std::string Scrambled(std::string bytes)
{
    for (char& c : bytes)
        c = static_cast<char>(~(static_cast<uint8_t>(c) ^ kMask));
    return bytes;
}

// Host addresses, newer form: the mark, an IPv4 entry with its port plus
// 100000, an empty IPv6 entry.
std::string HostAddresses(int32_t port)
{
    // The IP string goes through Str after scrambling, and the port is scrambled as raw int32
    // bytes. For port 9500 the scrambled value is 109500. The trailing 0 is the empty IPv6 entry.
    std::string body = Ints({41018}) + Str(Scrambled("127.0.0.2")) + Scrambled(Ints({port + 100000})) + Ints({0});
    // The head is not scrambled: its length is the body size and its type is 41008.
    return Ints({static_cast<int32_t>(body.size()), 41008}) + body;
}

// The path handshake over the relay: host {4,41012,5}; viewer {8,41011,1,5}
// (reconnect mode 1) and the reconnect times {32,41013,...}.
const std::string kHostHello = Ints({4, 41012, 5});
// The relay forwards both hellos byte for byte. Tunnel compares each one whole at the other end.
const std::string kViewerHello = Ints({8, 41011, 1, 5}) + Ints({32, 41013, 30, 10, 1, 1, 3, 2, 1});

// One tunnel packet: a 16-byte head of type 0 and qc 0 with the body length, then the body.
// Packet(0, 1000) is 1016 bytes.
std::string Packet(int32_t nb, size_t body_size, char fill = 'x')
{
    return Ints({0, 0, nb, static_cast<int32_t>(body_size)}) + std::string(body_size, fill);
}

// The seed is fixed, so every run sends the same bytes. Each char keeps the low 8 bits of a 32-bit
// draw.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Each test builds its own server on a port the system chooses.
class GatewayDouble : public ::testing::Test {
protected:
    // Calling this again replaces server_, which destroys the earlier server. FailedLoginKnobs
    // starts three servers in turn this way.
    void StartWith(const Options& options = {})
    {
        server_ = std::make_unique<GatewayServer>(options);
        port_ = server_->Start(0);
        ASSERT_GT(port_, 0);
    }

    // A failed connection is recorded with the leg's name, but the client is still returned to the
    // caller.
    std::unique_ptr<TestClient> Connect(LegKind kind)
    {
        auto client = std::make_unique<TestClient>(port_, kind);
        EXPECT_TRUE(client->ok()) << LegKindName(kind);
        return client;
    }

    // Logs in and returns the client once the answer of expected's size
    // equals expected.
    std::unique_ptr<TestClient> LogIn(LegKind kind, const LoginFields& f, const std::string& expected)
    {
        auto client = Connect(kind);
        EXPECT_TRUE(client->Send(LoginMessage(f)));
        EXPECT_EQ(client->Recv(expected.size()), expected) << f.product << " over " << LegKindName(kind);
        return client;
    }

    // Plain and look-alike legs get the 12-byte result. Real-TLS legs get 32 bytes for a viewer
    // and 44 for a host.
    static std::string Accepted(LegKind kind, bool viewer)
    {
        if (kind != LegKind::Tls)
            return kPlainAccepted;
        return viewer ? kTlsViewerAccepted : kTlsHostAccepted;
    }

    struct Relayed {
        std::unique_ptr<TestClient> viewer;
        std::unique_ptr<TestClient> host;
    };

    // A viewer and a host of one session, past the addresses and the path.
    Relayed Pair(LegKind viewer_kind, LegKind host_kind, const std::string& guid, int32_t path = 43001)
    {
        Relayed r;
        r.viewer = LogIn(viewer_kind, Viewer(guid), Accepted(viewer_kind, true));
        r.host = LogIn(host_kind, Host(guid), Accepted(host_kind, false));
        EXPECT_TRUE(r.host->Send(HostAddresses(9500)));
        EXPECT_EQ(r.viewer->Recv(HostAddresses(9500).size()), HostAddresses(9500));
        EXPECT_TRUE(r.viewer->Send(Ints({4, 42001, path})));
        EXPECT_EQ(r.host->Recv(12), Ints({4, 42001, path}));
        return r;
    }

    // Pair, then the path handshake both ways.
    Relayed Tunnel(const std::string& guid)
    {
        // The 12 bytes of the host's hello are the first the relay counts. The cut and black-hole
        // tables below take them into account.
        Relayed r = Pair(LegKind::Plain, LegKind::Plain, guid);
        EXPECT_TRUE(r.host->Send(kHostHello));
        EXPECT_EQ(r.viewer->Recv(kHostHello.size()), kHostHello);
        EXPECT_TRUE(r.viewer->Send(kViewerHello));
        EXPECT_EQ(r.host->Recv(kViewerHello.size()), kViewerHello);
        return r;
    }

    std::unique_ptr<GatewayServer> server_;
    int port_ = -1;
};

class LoginOverEachLeg : public GatewayDouble, public ::testing::WithParamInterface<LegKind> {};

TEST_P(LoginOverEachLeg, AnswersViewerHostAndUnknownSessionAndKeepsEveryField)
{
    StartWith();
    LegKind kind = GetParam();
    int32_t comm = kind == LegKind::Tls ? 6 : (kind == LegKind::Lookalike ? 3 : 2);
    LoginFields viewer = Viewer("{PAIR-1}", comm);
    viewer.channel = 1;
    viewer.server_rec = 1;  // channel 1 with recording carries the recording block
    auto v = LogIn(kind, viewer, Accepted(kind, true));
    LoginFields host = Host("{PAIR-1}", comm);
    host.channel = 1;
    auto h = LogIn(kind, host, Accepted(kind, false));
    // A host whose GUID has no viewer is refused, and then its leg is closed.
    auto stranger = LogIn(kind, Host("{NO-VIEWER}", comm), kind == LegKind::Tls ? kTlsRefused : kPlainRefused);
    EXPECT_EQ(stranger->WaitEnd(5s), TestClient::End::Eof);

    // Logins are kept in arrival order, refused ones too: the viewer, the host, then the stranger.
    auto logins = server_->Logins();
    ASSERT_EQ(logins.size(), 3u);
    const LoginBody& b = logins[0].body;
    EXPECT_EQ(logins[0].transport, kind);
    EXPECT_TRUE(logins[0].accepted);
    EXPECT_EQ(b.product, "PD4 Data Viewer 1.0");
    EXPECT_EQ(b.guid, "{PAIR-1}");
    EXPECT_EQ(b.company_id, "company");
    EXPECT_EQ(b.user_id, "user");
    EXPECT_EQ(b.login_param1, 11);
    EXPECT_EQ(b.one, 1);
    EXPECT_EQ(b.channel_type, 1);
    EXPECT_EQ(b.second_ip, "10.0.0.2");
    EXPECT_EQ(b.second_host, "second.test");
    EXPECT_EQ(b.second_port, 9000);
    EXPECT_EQ(b.login_data, "login-data");
    EXPECT_EQ(b.login_param2, 22);
    EXPECT_EQ(b.comm_mode, comm);
    EXPECT_EQ(b.module_version, 100005);
    ASSERT_TRUE(b.has_recording);
    EXPECT_EQ(b.rec_com_mac, "00:11:22:33:44:55");
    EXPECT_EQ(b.mobile_name, "mobile");
    EXPECT_EQ(b.protocol_version, 3);
    EXPECT_EQ(b.mobile_engine_version, 1);
    EXPECT_EQ(b.has_real_ssl_flag, kind == LegKind::Tls);
    EXPECT_FALSE(logins[1].body.has_recording);  // no recording flag on the host
    EXPECT_TRUE(logins[1].accepted);
    EXPECT_FALSE(logins[2].accepted);
}

// The lambda names the instances Plain, Lookalike and RealTls.
INSTANTIATE_TEST_SUITE_P(Legs, LoginOverEachLeg,
                         ::testing::Values(LegKind::Plain, LegKind::Lookalike, LegKind::Tls),
                         [](const auto& info) {
                             return std::string(info.param == LegKind::Plain       ? "Plain"
                                                : info.param == LegKind::Lookalike ? "Lookalike"
                                                                                   : "RealTls");
                         });

TEST_F(GatewayDouble, ByteOrderOfTheResultIsLittleEndian)
{
    StartWith();
    auto v = Connect(LegKind::Plain);
    ASSERT_TRUE(v->Send(LoginMessage(Viewer("{BYTES}"))));
    // 04 00 00 00 is the length 4, and b9 9c 00 00 is 0x9cb9, which is 40121. The last four bytes
    // are the version 3.
    EXPECT_EQ(v->Recv(12), std::string("\x04\x00\x00\x00\xb9\x9c\x00\x00\x03\x00\x00\x00", 12));
}

TEST_F(GatewayDouble, BrokenLoginIsDropped)
{
    StartWith();
    // Bytes 8 to 30 hold the product string: its int32 length 19 and "PD4 Data Viewer 1.0". So
    // bytes 31 to 34 are the GUID's length, and the splice puts a scrambled 5000 there.
    std::string login = LoginMessage(Viewer("{SHORT}"));
    // Claim a GUID longer than the body.
    std::string broken = login.substr(0, 8) + login.substr(8, 23) + Scrambled(Ints({5000})) + login.substr(35);
    auto v = Connect(LegKind::Plain);
    ASSERT_TRUE(v->Send(broken));
    // The double answers nothing, closes the leg and logs one BadInput event.
    std::string got;
    EXPECT_EQ(v->WaitEnd(5s, &got), TestClient::End::Eof);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(server_->CountEvents(Event::Kind::BadInput), 1u);
}

struct KnobCase {
    const char* name;
    Options options;
    // Logins in order, each with the answer it must get first.
    std::vector<std::pair<LoginFields, std::string>> steps;
};

// gtest prints the case name instead of the struct's raw bytes.
void PrintTo(const KnobCase& c, std::ostream* os) { *os << c.name; }

class LoginKnobs : public GatewayDouble, public ::testing::WithParamInterface<KnobCase> {};

// Each step uses a fresh plain connection. A refusal must also be followed by the double closing
// the leg.
TEST_P(LoginKnobs, ShapeTheAnswers)
{
    StartWith(GetParam().options);
    for (const auto& [fields, answer] : GetParam().steps) {
        SCOPED_TRACE(fields.guid);
        auto client = LogIn(LegKind::Plain, fields, answer);
        if (answer == kPlainRefused) {
            EXPECT_EQ(client->WaitEnd(5s), TestClient::End::Eof);
        }
    }
}

// The captureless lambdas in the table turn into this function pointer. Each one changes a default
// Options.
Options With(void (*set)(Options&))
{
    Options o;
    set(o);
    return o;
}

// The "[re]-" prefix matches kReloginPrefix, and the reconnect field is set to 1 as well.
LoginFields Relogin(const std::string& guid)
{
    LoginFields f = Viewer("[re]-" + guid);
    f.reconnect = 1;
    return f;
}

// refuse_logins 1 refuses only the first login. refuse_relogins -1 refuses both re-logins while
// plain logins of {B} still pass. unexpected_frames 1 adds [4, 40999, 0] to {D} only. answer
// replaces the result byte for byte. A host re-login of known {E} is accepted, while {F} is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginKnobs,
    ::testing::Values(
        KnobCase{"RefuseFirstLogin", With([](Options& o) { o.refuse_logins = 1; }),
                 {{Viewer("{A}"), kPlainRefused}, {Viewer("{A}"), kPlainAccepted}}},
        KnobCase{"RefuseEveryRelogin", With([](Options& o) { o.refuse_relogins = -1; }),
                 {{Viewer("{B}"), kPlainAccepted},
                  {Relogin("{B}"), kPlainRefused},
                  {Relogin("{B}"), kPlainRefused},
                  {Viewer("{B}"), kPlainAccepted}}},
        KnobCase{"VersionAboveThree", With([](Options& o) { o.gateway_version = 4; }),
                 {{Viewer("{C}"), Ints({4, 40121, 4})}}},
        KnobCase{"UnexpectedFrameAfterResult", With([](Options& o) { o.unexpected_frames = 1; }),
                 {{Viewer("{D}"), kPlainAccepted + Ints({4, 40999, 0})}, {Viewer("{D2}"), kPlainAccepted}}},
        KnobCase{"RawAnswer", With([](Options& o) { o.answer = Ints({16, 40121, 3, 0, 40150}); }),
                 {{Viewer("{G}"), Ints({16, 40121, 3, 0, 40150})}}},
        KnobCase{"DrippedResultArrivesWhole", With([](Options& o) { o.drip_ms = 5; }),
                 {{Viewer("{H}"), kPlainAccepted}}},
        KnobCase{"HostReloginOfAKnownSession", Options{},
                 {{Viewer("{E}"), kPlainAccepted}, {Host("[re]-{E}"), kPlainAccepted}, {Host("{F}"), kPlainRefused}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only 6 of the 12 bytes arrive before the close: the length and half of the type.
TEST_F(GatewayDouble, CloseMidFrameSendsHalfTheResult)
{
    Options o;
    o.close_mid_frame = 1;
    StartWith(o);
    auto v = Connect(LegKind::Plain);
    ASSERT_TRUE(v->Send(LoginMessage(Viewer("{HALF}"))));
    std::string got;
    EXPECT_EQ(v->WaitEnd(5s, &got), TestClient::End::Eof);
    EXPECT_EQ(got, kPlainAccepted.substr(0, 6));
}

// The answer comes no sooner than delay_ms after the login was sent.
TEST_F(GatewayDouble, DelayHoldsTheAnswer)
{
    Options o;
    o.delay_ms = 400;
    StartWith(o);
    auto v = Connect(LegKind::Plain);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(v->Send(LoginMessage(Viewer("{SLOW}"))));
    EXPECT_EQ(v->Recv(12), kPlainAccepted);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

// The knobs of a failed login as a raw client sees them: a reset at the
// client hello (the next leg shakes hands), a reset or silence once the
// login is read, zero bytes without end; and the look-alike flights held
// back, each by its pause, without failing the handshake.
TEST_F(GatewayDouble, FailedLoginKnobs)
{
    {
        // One reset handshake is used up by the first client. The next one, over real TLS, shakes
        // hands normally.
        Options o;
        o.reset_handshakes = 1;
        StartWith(o);
        TestClient reset(port_, LegKind::Lookalike);
        EXPECT_FALSE(reset.ok());
        TestClient next(port_, LegKind::Tls);
        EXPECT_TRUE(next.ok());
    }
    {
        // As this test expects, the three logins meet the reset, the silence and the endless
        // answer in that order, and all three count as Login events.
        Options o;
        o.reset_logins = 1;
        o.silent_logins = 1;
        o.endless_answers = 1;
        StartWith(o);
        auto reset = Connect(LegKind::Plain);
        ASSERT_TRUE(reset->Send(LoginMessage(Viewer("{RESET}"))));
        EXPECT_EQ(reset->WaitEnd(5s), TestClient::End::Reset);
        auto silent = Connect(LegKind::Plain);
        ASSERT_TRUE(silent->Send(LoginMessage(Viewer("{SILENT}"))));
        EXPECT_EQ(silent->WaitEnd(1s), TestClient::End::Open);
        auto endless = Connect(LegKind::Tls);
        ASSERT_TRUE(endless->Send(LoginMessage(Viewer("{ENDLESS}", 6))));
        // The length field claims 1024000 bytes, yet 4 MiB (4194304) of zeros are read after the
        // head, so the zeros go on past it.
        EXPECT_EQ(endless->Recv(12), Ints({1024000, 40121, 3}));
        EXPECT_EQ(endless->Recv(4 << 20), std::string(4 << 20, '\0'));
        EXPECT_EQ(server_->CountEvents(Event::Kind::Login), 3u);
    }
    Options o;
    o.flight_delay_ms = 300;
    StartWith(o);
    const auto start = std::chrono::steady_clock::now();
    auto delayed = LogIn(LegKind::Lookalike, Viewer("{FLIGHTS}"), kPlainAccepted);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

// With renew_tls the first result carries order 30000 (kOrderRenewTls) in place of the configured
// 40000. The client shakes hands again over the same leg and repeats the login, which then gets
// 40000 (kOrderGoOn).
TEST_F(GatewayDouble, RenewalOrderRenewsTlsAndTakesTheLoginAgain)
{
    Options o;
    o.renew_tls = 1;
    o.order = 40000;
    StartWith(o);
    auto v = Connect(LegKind::Tls);
    std::string login = LoginMessage(Viewer("{RENEW}", 6));
    ASSERT_TRUE(v->Send(login));
    EXPECT_EQ(v->Recv(44), Ints({44, 40121, 3, 4, 40141, 1, 4, 40201, 30000, 0, 40199}));
    ASSERT_TRUE(v->StartTls(false));
    ASSERT_TRUE(v->Send(login));
    EXPECT_EQ(v->Recv(44), Ints({44, 40121, 3, 4, 40141, 1, 4, 40201, 40000, 0, 40199}));
    EXPECT_EQ(server_->CountEvents(Event::Kind::Renewal), 1u);
    // Both logins are recorded, but only one renewal happens.
    EXPECT_EQ(server_->Logins().size(), 2u);
}

struct LegPair {
    const char* name;
    LegKind viewer;
    LegKind host;
};

void PrintTo(const LegPair& p, std::ostream* os) { *os << p.name; }

class RelayOverLegs : public GatewayDouble, public ::testing::WithParamInterface<LegPair> {};

TEST_P(RelayOverLegs, PairsByGuidAnswersEchoesAndRelaysBothWays)
{
    StartWith();
    const LegPair& p = GetParam();
    auto v = LogIn(p.viewer, Viewer("{RELAY}"), Accepted(p.viewer, true));
    // Echo 41005 is answered with 41001 and the same value, before any host has logged in.
    ASSERT_TRUE(v->Send(Ints({4, 41005, 7})));
    EXPECT_EQ(v->Recv(12), Ints({4, 41001, 7}));
    // A viewer of another session, or another channel, gets nothing of this host.
    LoginFields other_channel = Viewer("{RELAY}");
    other_channel.channel = 1;
    auto bystander = LogIn(LegKind::Plain, other_channel, kPlainAccepted);
    auto h = LogIn(p.host, Host("{RELAY}"), Accepted(p.host, false));
    ASSERT_TRUE(h->Send(HostAddresses(9500)));
    EXPECT_EQ(v->Recv(HostAddresses(9500).size()), HostAddresses(9500));
    ASSERT_TRUE(v->Send(Ints({4, 42001, 43001})));
    EXPECT_EQ(h->Recv(12), Ints({4, 42001, 43001}));

    // 1 MiB goes down and 300000 bytes go up, each sent from its own thread. The main thread is
    // the only reader, and these sizes need the other end to read while sending.
    std::string down = RandomBytes(1 << 20, 1);
    std::string up = RandomBytes(300000, 2);
    auto sent_down = std::async(std::launch::async, [&] { return h->Send(down); });
    auto sent_up = std::async(std::launch::async, [&] { return v->Send(up); });
    EXPECT_EQ(v->Recv(down.size()), down);
    EXPECT_EQ(h->Recv(up.size()), up);
    EXPECT_TRUE(sent_down.get());
    EXPECT_TRUE(sent_up.get());
    std::string stray;
    // After all the traffic, the bystander has received nothing within 200 ms.
    EXPECT_EQ(bystander->WaitEnd(200ms, &stray), TestClient::End::Open);
    EXPECT_TRUE(stray.empty());

    // The host goes: the viewer's leg ends after what was relayed.
    ASSERT_TRUE(h->Send("last"));
    h->Close();
    std::string tail;
    EXPECT_EQ(v->WaitEnd(5s, &tail), TestClient::End::Eof);
    EXPECT_EQ(tail, "last");
}

INSTANTIATE_TEST_SUITE_P(Legs, RelayOverLegs,
                         ::testing::Values(LegPair{"PlainPlain", LegKind::Plain, LegKind::Plain},
                                           LegPair{"LookalikeRealTls", LegKind::Lookalike, LegKind::Tls},
                                           LegPair{"RealTlsRealTls", LegKind::Tls, LegKind::Tls}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayDouble, EndToEndTlsStripsTheMarksAndRelaysRawBytes)
{
    // With end_to_end_tls, 40141 carries 0 instead of 1, and the host's 40142 carries 5 instead of
    // 100005.
    Options o;
    o.end_to_end_tls = true;
    StartWith(o);
    auto v = LogIn(LegKind::Tls, Viewer("{E2E}", 6), Ints({32, 40121, 3, 4, 40141, 0, 0, 40199}));
    auto h = LogIn(LegKind::Tls, Host("{E2E}", 6), Ints({44, 40121, 3, 4, 40141, 0, 4, 40142, 5, 0, 40199}));
    ASSERT_TRUE(h->Send(HostAddresses(9500)));
    // The port comes through as 9500: 109500 less kPortMark. The rest of the body is unchanged, so
    // its size is the same.
    std::string stripped = Ints({41018}) + Str(Scrambled("127.0.0.2")) + Scrambled(Ints({9500})) + Ints({0});
    EXPECT_EQ(v->Recv(8 + stripped.size()), Ints({static_cast<int32_t>(stripped.size()), 41008}) + stripped);
    ASSERT_TRUE(v->Send(Ints({4, 42001, 43001})));
    EXPECT_EQ(h->Recv(12), Ints({4, 42001, 43001}));

    // Host and viewer now shake hands with each other through the double.
    auto viewer_side = std::async(std::launch::async, [&] { return v->StartTls(true); });
    ASSERT_TRUE(h->StartTls(false));
    ASSERT_TRUE(viewer_side.get());
    ASSERT_TRUE(h->Send(kHostHello));
    EXPECT_EQ(v->Recv(kHostHello.size()), kHostHello);
    ASSERT_TRUE(v->Send("answer"));
    EXPECT_EQ(h->Recv(6), "answer");
}

TEST_F(GatewayDouble, DirectPathLeavesTheViewerEchoingAndRelaysNothing)
{
    StartWith();
    // Path 43002 sets up no relay, so the host's bytes and its close never reach the viewer.
    Relayed r = Pair(LegKind::Plain, LegKind::Plain, "{DIRECT}", 43002);
    ASSERT_TRUE(r.host->Send("not relayed"));
    ASSERT_TRUE(r.viewer->Send(Ints({4, 41005, 3})));
    EXPECT_EQ(r.viewer->Recv(12), Ints({4, 41001, 3}));
    r.host->Close();
    std::string got;
    EXPECT_EQ(r.viewer->WaitEnd(300ms, &got), TestClient::End::Open);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(server_->CountEvents(Event::Kind::RelayStart), 0u);
}

struct CutCase {
    const char* name;
    TunnelFault fault;
    std::string host_sends;      // after the path handshake
    std::string viewer_reply;    // sent once the viewer has its bytes
    size_t viewer_gets;          // tunnel bytes after the handshake, then a reset
    std::string host_gets;       // what the host gets before its reset
};

TunnelFault Fault(TunnelFault::Kind kind, int64_t count, int64_t offset = 0)
{
    TunnelFault f;
    f.kind = kind;
    f.count = count;
    f.offset = offset;
    return f;
}

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class TunnelCuts : public GatewayDouble, public ::testing::WithParamInterface<CutCase> {};

// With no reply, the viewer's bytes are checked when the reset comes. With a reply, the viewer
// reads them first and then must get nothing more before the reset.
TEST_P(TunnelCuts, ResetBothLegsAtTheirPoint)
{
    Options o;
    o.fault = GetParam().fault;
    StartWith(o);
    Relayed r = Tunnel("{CUT}");
    const CutCase& c = GetParam();
    ASSERT_TRUE(r.host->Send(c.host_sends));
    if (!c.viewer_reply.empty()) {
        EXPECT_EQ(r.viewer->Recv(c.viewer_gets), c.host_sends.substr(0, c.viewer_gets));
        ASSERT_TRUE(r.viewer->Send(c.viewer_reply));
    }
    std::string viewer_got;
    EXPECT_EQ(r.viewer->WaitEnd(10s, &viewer_got), TestClient::End::Reset);
    if (c.viewer_reply.empty())
        EXPECT_EQ(viewer_got, c.host_sends.substr(0, c.viewer_gets));
    else
        EXPECT_TRUE(viewer_got.empty());
    std::string host_got;
    EXPECT_EQ(r.host->WaitEnd(10s, &host_got), TestClient::End::Reset);
    EXPECT_EQ(host_got, c.host_gets);
    // Each cut ends the relay once and logs exactly one Fault event.
    EXPECT_TRUE(server_->WaitForEvents(Event::Kind::RelayEnd, 1, 5s));
    EXPECT_EQ(server_->CountEvents(Event::Kind::Fault), 1u);
}

// Three packets with nb 0, 1 and 2 and bodies of 'a', 'b' and 'c': 3 × 1016 = 3048 bytes.
const std::string kThreePackets = Packet(0, 1000, 'a') + Packet(1, 1000, 'b') + Packet(2, 1000, 'c');

// Traced cases: 112 minus the 12 hello bytes leaves 100. A cut in packet 2 at 16 + 400 lets 1016 +
// 416 = 1432 through, and offset -1 cuts after the whole packet, 1016. In the last case the viewer
// gets 1016 + 16 = 1032, and the host gets only the viewer's 16-byte type-2 head.
INSTANTIATE_TEST_SUITE_P(
    Table, TunnelCuts,
    ::testing::Values(
        // Byte counts start with the relay: 12 bytes of the host's hello went first.
        CutCase{"ResetAfterBytes", Fault(TunnelFault::Kind::ResetAfterBytes, 112), kThreePackets, "", 100, ""},
        CutCase{"MidBody", Fault(TunnelFault::Kind::CutInPacket, 2, 16 + 400), kThreePackets, "", 1016 + 416, ""},
        CutCase{"BeforeFirstPacket", Fault(TunnelFault::Kind::CutInPacket, 1, 0), kThreePackets, "", 0, ""},
        CutCase{"BetweenPackets", Fault(TunnelFault::Kind::CutInPacket, 1, -1), Packet(0, 1000), "", 1016, ""},
        CutCase{"AfterCheckpointAnswer", Fault(TunnelFault::Kind::CutAfterCheckpoint, 1),
                Packet(0, 1000) + Ints({1, 1, 0, 0}), Ints({2, 1, 0, 0}) + Packet(0, 10), 1032,
                Ints({2, 1, 0, 0})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayDouble, BlackHoleKeepsLegsOpenAndMovesNothing)
{
    Options o;
    // 512 counted bytes less the 12-byte hello lets exactly 500 of the host's bytes through.
    o.fault = Fault(TunnelFault::Kind::BlackHoleAfterBytes, 512);
    StartWith(o);
    Relayed r = Tunnel("{HOLE}");
    ASSERT_TRUE(r.host->Send(kThreePackets));
    EXPECT_EQ(r.viewer->Recv(500), kThreePackets.substr(0, 500));
    ASSERT_TRUE(r.viewer->Send(Ints({3, 0, 0, 0})));
    std::string got;
    EXPECT_EQ(r.viewer->WaitEnd(300ms, &got), TestClient::End::Open);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(r.host->WaitEnd(300ms, &got), TestClient::End::Open);
    EXPECT_TRUE(got.empty());

    // The clients give up on the line and log in again: the stale legs go
    // (with a reset where the double left bytes unread), the new ones pair
    // and relay.
    auto host = LogIn(LegKind::Plain, Host("[re]-{HOLE}"), kPlainAccepted);
    EXPECT_NE(r.host->WaitEnd(5s), TestClient::End::Open);
    EXPECT_NE(r.viewer->WaitEnd(5s), TestClient::End::Open);
    auto viewer = LogIn(LegKind::Plain, Relogin("{HOLE}"), kPlainAccepted);
    ASSERT_TRUE(host->Send(HostAddresses(9600)));
    EXPECT_EQ(viewer->Recv(HostAddresses(9600).size()), HostAddresses(9600));
    ASSERT_TRUE(viewer->Send(Ints({4, 42001, 43001})));
    EXPECT_EQ(host->Recv(12), Ints({4, 42001, 43001}));
    ASSERT_TRUE(host->Send(kThreePackets));
    // All 3048 bytes pass on the new relay, so the black hole does not carry over to it.
    EXPECT_EQ(viewer->Recv(kThreePackets.size()), kThreePackets);
}

TEST_F(GatewayDouble, CutOnRequestResetsEveryRelayAndArmedFaultsFireOnce)
{
    StartWith();
    Relayed r = Tunnel("{ASK}");
    // CutAll returns 1 for the one relay it reset.
    EXPECT_EQ(server_->CutAll(), 1);
    EXPECT_EQ(r.viewer->WaitEnd(5s), TestClient::End::Reset);
    EXPECT_EQ(r.host->WaitEnd(5s), TestClient::End::Reset);
    EXPECT_TRUE(server_->WaitForEvents(Event::Kind::RelayEnd, 1, 5s));

    // A fault armed now counts from the next relay's start and fires once.
    server_->ArmFault(Fault(TunnelFault::Kind::ResetAfterBytes, 20));
    // Pair runs no path handshake, so the 20 bytes are the first 20 of the host's packets.
    Relayed first = Pair(LegKind::Plain, LegKind::Plain, "{ASK2}");
    ASSERT_TRUE(first.host->Send(kThreePackets));
    std::string got;
    EXPECT_EQ(first.viewer->WaitEnd(5s, &got), TestClient::End::Reset);
    EXPECT_EQ(got, kThreePackets.substr(0, 20));
    // The fault has fired once, so the next relay moves everything.
    Relayed second = Pair(LegKind::Plain, LegKind::Plain, "{ASK3}");
    ASSERT_TRUE(second.host->Send(kThreePackets));
    EXPECT_EQ(second.viewer->Recv(kThreePackets.size()), kThreePackets);
}

TEST_F(GatewayDouble, StopEndsEveryLegAndLeavesNoDescriptor)
{
    // Open descriptors are counted before the server exists and again after it is destroyed and
    // every client has gone out of scope.
    int before = curalis::testing::openDescriptorCount();
    StartWith();
    {
        Relayed r = Tunnel("{STOP}");
        auto waiting = LogIn(LegKind::Tls, Viewer("{STOP2}", 6), kTlsViewerAccepted);
        auto silent = Connect(LegKind::Plain);  // never logs in
        // Stop must end relayed legs, a viewer still waiting for its host, and a connection that
        // never logged in alike. EOF and a reset both pass.
        server_->Stop();
        EXPECT_NE(r.viewer->WaitEnd(5s), TestClient::End::Open);
        EXPECT_NE(r.host->WaitEnd(5s), TestClient::End::Open);
        EXPECT_NE(waiting->WaitEnd(5s), TestClient::End::Open);
        EXPECT_NE(silent->WaitEnd(5s), TestClient::End::Open);
    }
    server_.reset();
    EXPECT_EQ(curalis::testing::openDescriptorCount(), before);
}

TEST(GatewayProgram, TakesKnobsFromItsFlagsAndEndsOnSigterm)
{
    int port = curalis::testing::freeTcpPort();
    curalis::testing::ChildProcess gateway(
        {GATEWAY_PROGRAM, "--port", std::to_string(port), "--refuse-logins", "1", "--answer", "04000000b99c000002000000",
         "--quiet"});
    ASSERT_TRUE(gateway.waitForListener(port, 30000ms));
    {
        TestClient first(port, LegKind::Lookalike);
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(first.Send(LoginMessage(Viewer("{PROGRAM}", 3))));
        // refuse-logins 1 refuses the first login, over the look-alike leg. The second login gets
        // the raw answer with version 2.
        EXPECT_EQ(first.Recv(12), kPlainRefused);
        TestClient second(port, LegKind::Plain);
        ASSERT_TRUE(second.Send(LoginMessage(Viewer("{PROGRAM}"))));
        EXPECT_EQ(second.Recv(12), Ints({4, 40121, 2}));
    }
    gateway.signal(SIGTERM);
    // SIGTERM must lead to a normal exit with status 0 within 10 seconds.
    auto status = gateway.wait(10000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace curalis::testing::gateway::test
