// CONNECT tunnels against squid, tinyproxy and a misbehaving scripted proxy.
#include "proxy/ProxyTunnel.h"

#include "ProxyPeers.h"
#include "TestHarness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <thread>

using namespace curalis::proxy;
using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

TunnelRequest through(int proxyPort, int targetPort, std::string user = {}, std::string password = {})
{
    TunnelRequest r;
    r.proxyHost = "127.0.0.1";
    r.proxyPort = proxyPort;
    r.user = std::move(user);
    r.password = std::move(password);
    r.targetHost = "127.0.0.1";
    r.targetPort = targetPort;
    return r;
}

struct SquidCase {
    const char* name;
    SquidPeer::Options options;
    const char* logUser;  // the user squid records for the tunnel
};

// Failure output names the case, not a dump of its bytes.
void PrintTo(const SquidCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProxyTunnelSquid : public ::testing::TestWithParam<SquidCase> {};

}  // namespace

TEST_P(ProxyTunnelSquid, OpensWithRightCredentialsAndRefusesWrongOnes)
{
    const auto& c = GetParam();
    EchoServer echo;
    SquidPeer squid(c.options);
    ASSERT_TRUE(squid.started()) << squid.startError();
    const int before = openDescriptorCount();

    TunnelResult ok = openTunnel(through(squid.port(), echo.port(), "alice", "s3cret"));
    ASSERT_EQ(ok.status, 200);
    ASSERT_GE(ok.fd, 0);
    EXPECT_EQ(roundTrip(ok.fd, "through the tunnel"), "through the tunnel");
    ::close(ok.fd);
    // Squid writes the line once it sees the tunnel closed; a loaded
    // machine may take a while.
    auto lines = squid.waitForAccessLogLines({"TCP_TUNNEL/200", c.logUser}, 1, 30s);
    EXPECT_EQ(lines.size(), 1u) << squid.accessLog();

    if (!c.options.ntlm || c.options.basic || c.options.digest) {
        // The NTLM helper used here takes any password; the others must refuse.
        TunnelResult wrong = openTunnel(through(squid.port(), echo.port(), "alice", "wrong"));
        EXPECT_EQ(wrong.status, 407);
        EXPECT_EQ(wrong.fd, -1);
    }
    TunnelResult none = openTunnel(through(squid.port(), echo.port()));
    EXPECT_EQ(none.status, 407);
    EXPECT_EQ(none.fd, -1);
    // The in-process echo closes its end a moment later.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         openDescriptorCount() != before && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(openDescriptorCount(), before);
    // The password never shows up in squid's view of the requests.
    EXPECT_EQ(squid.accessLog().find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, ProxyTunnelSquid,
    ::testing::Values(SquidCase{"Basic", {.basic = true, .users = {{"alice", "s3cret"}}}, "alice"},
                      SquidCase{"Digest", {.digest = true, .users = {{"alice", "s3cret"}}}, "alice"},
                      SquidCase{"Ntlm", {.ntlm = true}, "alice"},
                      // All offered: Digest is preferred over clear-text Basic.
                      SquidCase{"AllOffered", {.basic = true, .digest = true, .ntlm = true, .users = {{"alice", "s3cret"}}},
                                "alice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyTunnel, TinyproxyBasicAcrossItsClosedConnection)
{
    // tinyproxy closes the connection after its 407: the answer goes out on
    // a fresh one.
    EchoServer echo;
    TinyproxyPeer proxy({.user = "bob", .password = "pw"});
    ASSERT_TRUE(proxy.started()) << proxy.startError();
    TunnelResult ok = openTunnel(through(proxy.port(), echo.port(), "bob", "pw"));
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(roundTrip(ok.fd, "x"), "x");
    ::close(ok.fd);
    // tinyproxy refuses wrong credentials with 401, which callers read as
    // "credentials needed" just like 407.
    TunnelResult wrong = openTunnel(through(proxy.port(), echo.port(), "bob", "nope"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.fd, -1);
}

TEST(ProxyTunnel, MisbehavingProxies)
{
    const int before = openDescriptorCount();
    {
        // Silence ends at the answer time limit, not later.
        ScriptedProxy proxy(ScriptedProxy::Mode::Silent);
        auto r = through(proxy.port(), 443);
        r.answerTimeout = 300ms;
        auto start = std::chrono::steady_clock::now();
        TunnelResult t = openTunnel(r);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.fd, -1);
        // Well under the 10 s default, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    }
    {
        // An answer that arrives byte by byte, followed at once by the far
        // end's first bytes: the head is read exactly, the rest stays.
        ScriptedProxy proxy(ScriptedProxy::Mode::Split200, "SSH-2.0-greeting\r\n");
        TunnelResult t = openTunnel(through(proxy.port(), 22));
        ASSERT_EQ(t.status, 200);
        char buf[64] = {};
        pollfd p{t.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 3000), 1);
        ASSERT_EQ(::recv(t.fd, buf, 18, MSG_WAITALL), 18);
        EXPECT_EQ(std::string(buf, 18), "SSH-2.0-greeting\r\n");
        ::close(t.fd);
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0], "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n"
                                       "Proxy-Connection: Keep-Alive\r\n\r\n");
    }
    {
        // A proxy that refuses every answer: one plain and one answered
        // request, then 407 is reported.
        ScriptedProxy proxy(ScriptedProxy::Mode::Endless407);
        TunnelResult t = openTunnel(through(proxy.port(), 443, "u", "p"));
        EXPECT_EQ(t.status, 407);
        EXPECT_EQ(t.fd, -1);
        auto heads = proxy.requests();
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos);
        EXPECT_NE(heads[1].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
    }
    for (auto mode : {ScriptedProxy::Mode::CloseAtOnce, ScriptedProxy::Mode::OversizedHead}) {
        ScriptedProxy proxy(mode);
        TunnelResult t = openTunnel(through(proxy.port(), 443));
        EXPECT_EQ(t.fd, -1);
        EXPECT_NE(t.status, 200);
    }
    {
        // Nothing listens.
        TunnelResult t = openTunnel(through(freeTcpPort(), 443));
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.fd, -1);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ProxyTunnel, RecordFormReportsStatusAndCutsLongFields)
{
    EchoServer echo;
    ScriptedProxy proxy(ScriptedProxy::Mode::Endless407);
    ProxyRelayRequest record;
    std::memset(&record, 0, sizeof record);
    setRelayField(record.proxyHost, "127.0.0.1");
    record.proxyPort = proxy.port();
    setRelayField(record.proxyUser, std::string(3000, 'u'));
    setRelayField(record.proxyPassword, "p");
    setRelayField(record.targetHost, "127.0.0.1");
    record.targetPort = echo.port();
    EXPECT_EQ(std::strlen(record.proxyUser), 1023u);

    std::int32_t status = 0;
    EXPECT_EQ(connectProxyRelayTunnel(&record, &status, 0), -1);
    EXPECT_EQ(status, 407);
    // A target written as an address with a scheme is asked for by host.
    setRelayField(record.targetHost, "https://127.0.0.1:8443/path");
    EXPECT_EQ(connectProxyRelayTunnel(&record, &status, 0), -1);
    ASSERT_EQ(proxy.requests().size(), 4u);
    EXPECT_EQ(proxy.requests()[2].rfind("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(connectProxyRelayTunnel(&record, &status, 1), -1);
    EXPECT_EQ(connectProxyRelayTunnel(nullptr, &status, 0), -1);
}
