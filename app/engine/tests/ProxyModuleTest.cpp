// The proxy decision, credentials and tunnel attempts, with settings handed
// in, against squid, a scripted proxy and a script server.
#include "proxy/NetworkInfomation.h"
#include "proxy/ProxyManager.h"
#include "proxy/ProxyModule.h"

#include "HttpFixture.h"
#include "LoopbackServer.h"
#include "ProxyPeers.h"
#include "TestHarness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

using namespace curalis::proxy;
using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

// Settings and credential store of a test, counted.
struct FakeSystem {
    // Returned by every readSettings call, so changes made after a module is built are seen at its
    // next decision.
    SystemProxySettings settings;
    // Returned for any host, port and flag the module asks about.
    StoredCredentials stored;
    int storeLookups = 0;

    ProxyModule::Environment environment()
    {
        ProxyModule::Environment env;
        // Both lambdas capture this, so the FakeSystem must outlive any module built from this
        // environment.
        env.readSettings = [this] { return settings; };
        env.findCredentials = [this](const std::string&, int, bool) {
            ++storeLookups;
            return stored;
        };
        // Long enough for a forked evaluator of a sanitizer build on a
        // loaded machine; only the endless script waits it out.
        env.scriptRunLimit = 4s;
        // The pause follows each attempt: three attempts against a proxy that never accepts take
        // at least 3 × 200 ms = 600 ms.
        env.attemptPause = 200ms;
        return env;
    }
};

// Builds a target description; a scheme, port or path in host is left for the module to reduce.
std::shared_ptr<ProxyModuleConfigure> target(const std::string& host, int port, bool ssl = true)
{
    auto c = std::make_shared<ProxyModuleConfigure>();
    c->targetAddress = host;
    c->targetPort = port;
    c->useSSL = ssl;
    return c;
}

SystemProxySettings httpsProxy(const std::string& host, int port)
{
    SystemProxySettings s;
    s.HTTPSEnable = true;
    s.HTTPSProxy = host;
    s.HTTPSPort = port;
    return s;
}

// Answers every credential request at once with a fixed answer, where nullopt stands for a
// refusal; calls must outlive the delegate.
class ScriptedDelegate : public ProxyModuleDelegate {
public:
    explicit ScriptedDelegate(std::optional<Credentials> answer, int* calls) : answer_(std::move(answer)), calls_(calls) {}
    void getUserAuth(std::function<void(std::optional<Credentials>)> completion, const std::string&, bool first) override
    {
        ++*calls_;
        // These tests expect the module to ask only once per run, and that first request carries
        // first = true.
        EXPECT_TRUE(first);
        completion(answer_);
    }

private:
    std::optional<Credentials> answer_;
    int* calls_;
};

}  // namespace

TEST(ProxyModule, DecisionFromSettings)
{
    struct Case {
        const char* name;
        SystemProxySettings settings;
        std::int64_t result;
        std::int64_t type;
        const char* host;
    };
    // Both HTTPS and HTTP are enabled so that HTTPS is seen to win, with type 2, while HTTP alone
    // gives type 1.
    SystemProxySettings both = httpsProxy("s.example", 3129);
    both.HTTPEnable = true;
    both.HTTPProxy = "h.example";
    both.HTTPPort = 3128;
    SystemProxySettings httpOnly;
    httpOnly.HTTPEnable = true;
    httpOnly.HTTPProxy = "h.example";
    httpOnly.HTTPPort = 3128;
    SystemProxySettings bypassed = both;
    bypassed.bypass = {"localhost", ".target.example"};
    const std::vector<Case> cases = {
        {"nothing set", {}, ProxyModule::kNoProxy, 0, ""},
        {"HTTPS before HTTP", both, ProxyModule::kProxyKnown, 2, "s.example"},
        {"HTTP only", httpOnly, ProxyModule::kProxyKnown, 1, "h.example"},
        {"target exempt", bypassed, ProxyModule::kNoProxy, 0, ""},
    };
    for (const auto& c : cases) {
        // A fresh FakeSystem for each case keeps one case's settings out of the next.
        FakeSystem sys;
        sys.settings = c.settings;
        ProxyModule module(sys.environment());
        // A first argument of 0 runs a full check; 1 is the probe used in the credential test
        // below.
        EXPECT_EQ(module.checkProxy(0, target("www.target.example", 443)), c.result) << c.name;
        if (c.result == ProxyModule::kProxyKnown) {
            EXPECT_EQ(module.proxyType(), c.type) << c.name;
            EXPECT_EQ(module.getProxyServerAddress(), c.host) << c.name;
        }
    }
}

TEST(ProxyModule, ManualSettings)
{
    FakeSystem sys;
    ProxyModule module(sys.environment());
    auto c = target("t.example", 443);
    // With isManualSetting the proxy comes from the target description, which needs a non-empty
    // address and a non-zero port; credentials given there mean the store is never asked.
    c->isManualSetting = true;
    EXPECT_EQ(module.checkProxy(0, c), ProxyModule::kNoProxy);  // no address
    c->proxyAddress = "p.example";
    c->proxyPort = 0;
    EXPECT_EQ(module.checkProxy(0, c), ProxyModule::kNoProxy);  // no port
    c->proxyPort = 8080;
    c->proxyUser = "u";
    c->proxyPwd = "pw";
    EXPECT_EQ(module.checkProxy(0, c), ProxyModule::kProxyKnown);
    EXPECT_EQ(module.getProxyServerPort(), 8080);
    EXPECT_EQ(module.getProxyAuthId(), "u");
    EXPECT_EQ(sys.storeLookups, 0);
}

TEST(ProxyModule, WhereCredentialsComeFrom)
{
    FakeSystem sys;
    sys.settings = httpsProxy("a.example", 3128);
    sys.stored = {StoredCredentials::Found, "stored-user", "stored-pw"};
    {
        // Given texts (even empty ones) win and the store is not asked.
        ProxyModule module(sys.environment());
        auto c = target("t.example", 443);
        c->proxyUser = "";
        c->proxyPwd = "";
        EXPECT_EQ(module.checkProxy(0, c), ProxyModule::kProxyKnown);
        EXPECT_EQ(module.getProxyAuthId(), "");
        // Empty user and password texts still count as given.
        EXPECT_EQ(sys.storeLookups, 0);
        // A probe never asks the store either.
        EXPECT_EQ(module.checkProxy(1, target("t.example", 443)), ProxyModule::kProxyKnown);
        EXPECT_EQ(sys.storeLookups, 0);
        // A full check does.
        EXPECT_EQ(module.checkProxy(0, target("t.example", 443)), ProxyModule::kProxyKnown);
        EXPECT_EQ(sys.storeLookups, 1);
        EXPECT_EQ(module.getProxyAuthId(), "stored-user");
        EXPECT_EQ(module.getProxyAuthPw(), "stored-pw");
    }
    {
        // Nothing stored: the user part of the proxy setting, but only for
        // that same proxy.
        sys.stored = {};
        // Credentials carried in the HTTPS proxy setting are used only when the store has nothing.
        sys.settings.httpsCredentials = std::pair{"url-user", "url-pw"};
        ProxyModule module(sys.environment());
        EXPECT_EQ(module.checkProxy(0, target("t.example", 443)), ProxyModule::kProxyKnown);
        // findProxyAuthentication reports Found for credentials taken from the setting.
        EXPECT_EQ(module.findProxyAuthentication(true), StoredCredentials::Found);
        EXPECT_EQ(module.getProxyAuthId(), "url-user");

        // The next decision picks another proxy with nothing stored: the
        // first proxy's credentials are not handed to it.
        sys.settings = httpsProxy("b.example", 3128);
        EXPECT_EQ(module.checkProxy(0, target("t.example", 443)), ProxyModule::kProxyKnown);
        EXPECT_EQ(module.getProxyServerAddress(), "b.example");
        // Unset optionals, not empty strings: nothing carries over from a.example.
        EXPECT_FALSE(module.getProxyAuthId());
        EXPECT_FALSE(module.getProxyAuthPw());
        EXPECT_EQ(module.findProxyAuthentication(true), StoredCredentials::NotFound);
    }
}

TEST(ProxyModule, AutoConfigurationScripts)
{
    HttpFixture server;
    server.script("GET", "/direct.pac", {.body = "function FindProxyForURL(u, h) { return 'DIRECT'; }"});
    server.script("GET", "/proxy.pac",
                  {.body = "function FindProxyForURL(u, h) {"
                           "  return shExpMatch(u, 'https://t.example*') && h == 't.example'"
                           "      ? 'PROXY 127.0.0.1:3128; DIRECT' : 'DIRECT'; }"});
    // It never returns, so the 4 s scriptRunLimit cuts it off, the result is kNoProxy, and the 10
    // s bound checks that nothing waits longer.
    server.script("GET", "/loop.pac", {.body = "function FindProxyForURL(u, h) { for (;;) {} }"});
    struct Case {
        std::string url;
        std::int64_t result;
    };
    // A 404 and a URL on the port given by freeTcpPort() both give kScriptNotFetched, a result
    // separate from kNoProxy.
    const std::vector<Case> cases = {
        {server.baseUrl() + "/direct.pac", ProxyModule::kNoProxy},
        {server.baseUrl() + "/proxy.pac", ProxyModule::kProxyKnown},
        {server.baseUrl() + "/missing.pac", ProxyModule::kScriptNotFetched},
        {"http://127.0.0.1:" + std::to_string(freeTcpPort()) + "/x.pac", ProxyModule::kScriptNotFetched},
        {server.baseUrl() + "/loop.pac", ProxyModule::kNoProxy},
    };
    for (const auto& c : cases) {
        FakeSystem sys;
        sys.settings.ProxyAutoConfigEnable = true;
        sys.settings.ProxyAutoConfigURLString = c.url;
        ProxyModule module(sys.environment());
        auto configure = target("t.example", 443);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(module.checkProxy(0, configure), c.result) << c.url;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.url;
        if (c.result == ProxyModule::kProxyKnown) {
            EXPECT_EQ(module.proxyType(), 0);
            EXPECT_EQ(module.getProxyServerAddress(), "127.0.0.1");
            EXPECT_EQ(module.getProxyServerPort(), 3128);
            // The script's answer leaves the target as the bare host it was given.
            EXPECT_EQ(configure->targetAddress, "t.example");
        }
    }
    // A target written with a scheme is reduced to its host.
    FakeSystem sys;
    ProxyModule module(sys.environment());
    // The empty system settings show that the manual proxyPacUrl alone drives the decision, and
    // the scheme, port and path are stripped to "t.example" before the script runs.
    auto manual = target("https://t.example:8443/path", 8443);
    manual->isManualSetting = true;
    manual->proxyPacUrl = server.baseUrl() + "/proxy.pac";
    EXPECT_EQ(module.checkProxy(0, manual), ProxyModule::kProxyKnown);
    EXPECT_EQ(manual->targetAddress, "t.example");
}

TEST(ProxyModule, AttemptsAgainstAProxyThatNeverAccepts)
{
    ScriptedProxy proxy(ScriptedProxy::Mode::Endless407);
    FakeSystem sys;
    sys.settings = httpsProxy("127.0.0.1", proxy.port());
    {
        // No delegate: three attempts, each followed by its pause.
        ProxyModule module(sys.environment());
        ASSERT_EQ(module.checkProxy(0, target("127.0.0.1", 443)), ProxyModule::kProxyKnown);
        auto start = std::chrono::steady_clock::now();
        // Each of the three attempts opens its own connection to the scripted proxy.
        EXPECT_EQ(module.connect(), ProxyModule::kAttemptsUsedUp);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
        EXPECT_EQ(proxy.connections(), 3);
        // After a failure no descriptor is left to hand out.
        EXPECT_EQ(module.getProxySocket(), -1);
    }
    {
        // A delegate that declines ends the test after one attempt.
        int calls = 0;
        ProxyModule module(sys.environment());
        module.setDelegate(std::make_unique<ScriptedDelegate>(std::nullopt, &calls));
        ASSERT_EQ(module.checkProxy(0, target("127.0.0.1", 443)), ProxyModule::kProxyKnown);
        // With a delegate present, a refusal ends the run after its first attempt.
        EXPECT_EQ(module.connect(), ProxyModule::kCredentialsDeclined);
        EXPECT_EQ(calls, 1);
    }
}

TEST(ProxyModule, TunnelThroughSquidAndItsDescriptor)
{
    EchoServer echo;
    SquidPeer squid({.basic = true, .users = {{"alice", "s3cret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    FakeSystem sys;
    sys.settings = httpsProxy("127.0.0.1", squid.port());
    {
        // Credentials from a delegate after the first refusal.
        int calls = 0;
        ProxyModule module(sys.environment());
        // The delegate's answer is a map keyed "UserName" and "Password".
        module.setDelegate(std::make_unique<ScriptedDelegate>(
            ProxyModuleDelegate::Credentials{{"UserName", "alice"}, {"Password", "s3cret"}}, &calls));
        ASSERT_EQ(module.checkProxy(0, target("127.0.0.1", echo.port())), ProxyModule::kProxyKnown);
        // The first 407 brings the delegate's credentials, and the answered request opens the
        // tunnel.
        EXPECT_EQ(module.connect(), ProxyModule::kTunnelOpen);
        EXPECT_EQ(calls, 1);
        int fd = module.getProxySocket();
        ASSERT_GE(fd, 0);
        // The descriptor is handed over once; after that the caller owns it and must close it.
        EXPECT_EQ(module.getProxySocket(), -1);  // handed over once
        EXPECT_EQ(roundTrip(fd, "hello"), "hello");
        ::close(fd);
    }
    {
        // Twenty tests whose tunnels nobody takes leave no descriptor behind.
        sys.stored = {StoredCredentials::Found, "alice", "s3cret"};
        // ProxyManager runs the same decision and tunnel with the stored credentials; 0 means the
        // tunnel opened.
        ProxyManager manager(sys.environment());
        manager.setConfigure(target("127.0.0.1", echo.port()));
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(manager.runSystemSettingProxyTest(), 0) << i;
        auto info = manager.getProxyInfo();
        EXPECT_EQ(info.proxyServer, "127.0.0.1");
        // The port comes back as text.
        EXPECT_EQ(info.proxyPort, std::to_string(squid.port()));
        EXPECT_EQ(info.proxyUser, "alice");
    }
    // Every tunnel is closed on this side now. (The echo server in this
    // process keeps its ends until squid has ended each tunnel, in squid's
    // own time: they are not the module's.)
    EXPECT_EQ(connectionsToPort(squid.port()), 0);
    // 21 tunnels: one from the delegate block and twenty from the manager's loop.
    EXPECT_GE(squid.waitForAccessLogLines({"TCP_TUNNEL/200", "alice"}, 21, 5s).size(), 21u);
}

TEST(ProxyModule, WrongCredentialsUseUpExactlyThreeAttempts)
{
    EchoServer echo;
    SquidPeer squid({.basic = true, .users = {{"alice", "s3cret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    FakeSystem sys;
    sys.settings = httpsProxy("127.0.0.1", squid.port());
    sys.stored = {StoredCredentials::Found, "alice", "wrong"};
    ProxyManager manager(sys.environment());
    manager.setConfigure(target("127.0.0.1", echo.port()));
    // Wrong stored credentials end in kAttemptsUsedUp, and no descriptor remains.
    EXPECT_EQ(manager.runSystemSettingProxyTest(), ProxyModule::kAttemptsUsedUp);
    EXPECT_EQ(manager.getProxySocket(), -1);
    // Each attempt is a plain request and one answered with the credentials.
    auto denied = squid.waitForAccessLogLines({"TCP_DENIED/407"}, 6, 5s);
    // 6 = 3 attempts × 2 requests, each refused with 407.
    EXPECT_EQ(denied.size(), 6u) << squid.accessLog();
    EXPECT_TRUE(squid.accessLogLines({"TCP_TUNNEL"}).empty());
}

TEST(ProxyModule, ProxyInfoArchive)
{
    ZKProxyInfo info;
    info.proxyType = 2;
    info.proxyServer = "p.example";
    info.proxyPort = "3128";
    info.proxyUser = "";
    // An empty string survives the round trip as a set value, while fields never set stay unset
    // optionals.
    auto back = ZKProxyInfo::unarchive(info.archive());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->proxyType, 2);
    EXPECT_EQ(back->proxyServer, "p.example");
    EXPECT_EQ(back->proxyPort, "3128");
    EXPECT_EQ(back->proxyUser, "");
    EXPECT_FALSE(back->proxyPassword);
    EXPECT_FALSE(back->proxyAutoPacUrl);
    // Texts must be texts; garbage is no archive.
    auto wrongType = nlohmann::json::to_cbor(nlohmann::json{{"proxyType", 1}, {"proxyServer", 5}});
    EXPECT_FALSE(ZKProxyInfo::unarchive(wrongType));
    EXPECT_FALSE(ZKProxyInfo::unarchive({0xFF, 0x00, 0x13}));
    EXPECT_FALSE(ZKProxyInfo::unarchive({0xA1, 0x61, 'x', 0x9B, 0x40, 0, 0, 0, 0, 0, 0, 0}));  // 2^62 items announced
    ProxyManager manager;
    // setQXProxyInfo accepts the info even on a ProxyManager built without an environment.
    EXPECT_TRUE(manager.setQXProxyInfo(info));
}

TEST(ProxyModule, NetworkFacts)
{
    EXPECT_EQ(NetworkInfomation::subnetAddress("127.0.0.1"), "255.0.0.0");
    EXPECT_FALSE(NetworkInfomation::subnetAddress("203.0.113.77"));
    EXPECT_FALSE(NetworkInfomation::subnetAddress("::1"));
    // A port held by a listener is not free; the search skips it.
    LoopbackServer holder([](int, const std::atomic<bool>&) {});
    EXPECT_FALSE(NetworkInfomation::isEnablePort(holder.port()));
    // The search moves upward from the given port, and this test expects the result within the
    // next hundred.
    int found = NetworkInfomation::getEnablePort(holder.port());
    EXPECT_GT(found, holder.port());
    EXPECT_LT(found, holder.port() + 100);
    // 70000 is above the largest TCP port, 65535.
    EXPECT_FALSE(NetworkInfomation::isEnablePort(70000));
}
