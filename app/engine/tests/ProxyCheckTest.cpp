// The Proxy sector's check through the module manager: its outcome, code,
// popup request and the shared systemProxyType, against squid and scripts.
#include "manager/ModuleManager.h"
#include "model/CuralisShareData.h"
#include "proxy/ProxyCheckModule.h"

#include "HttpFixture.h"
#include "ProxyPeers.h"
#include "TestHarness.h"

#include <gtest/gtest.h>

#include <thread>

using namespace curalis::proxy;
using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

struct PopupRecorder : ModuleManagerDelegate {
    void showErrorPopupModal(const std::string& message, std::int64_t line) override
    {
        messages.push_back(message);
        lines = line;
    }
    std::vector<std::string> messages;
    std::int64_t lines = 0;
};

class ProxyCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        shared().setSystemProxyType(CuralisShareData::ProxyNone);
        productWebSite() = {"127.0.0.1", echo_.port(), echo_.port()};
    }
    void TearDown() override { productWebSite() = {}; }
    static CuralisShareData& shared() { return CuralisShareData::sharedInstance(); }

    // A module manager whose proxy check sees the given settings and store.
    std::unique_ptr<ModuleManager> managerWith(SystemProxySettings settings, StoredCredentials stored = {})
    {
        ProxyModule::Environment env;
        env.readSettings = [settings] { return settings; };
        env.findCredentials = [stored](const std::string&, int, bool) { return stored; };
        env.scriptRunLimit = 2s;
        auto collaborators = ModuleCollaborators::defaults();
        collaborators.proxyCheck = [env] { return std::make_unique<ProxyCheckModule>(env); };
        auto manager = std::make_unique<ModuleManager>(collaborators);
        manager->setDelegate(&popup_);
        return manager;
    }

    static SystemProxySettings httpsProxyAt(int port)
    {
        SystemProxySettings s;
        s.HTTPSEnable = true;
        s.HTTPSProxy = "127.0.0.1";
        s.HTTPSPort = port;
        return s;
    }
    static SystemProxySettings script(const std::string& url)
    {
        SystemProxySettings s;
        s.ProxyAutoConfigEnable = true;
        s.ProxyAutoConfigURLString = url;
        return s;
    }

    EchoServer echo_;
    PopupRecorder popup_;
};

}  // namespace

TEST_F(ProxyCheck, WorkingProxyThroughSquid)
{
    SquidPeer squid({.basic = true, .users = {{"alice", "s3cret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    auto manager = managerWith(httpsProxyAt(squid.port()), {StoredCredentials::Found, "alice", "s3cret"});
    ASSERT_TRUE(manager->startProxyCheckModule(std::nullopt, std::nullopt));  // host and port are not read
    EXPECT_EQ(shared().systemProxyType(), CuralisShareData::ProxyWorks);
    EXPECT_FALSE(manager->moduleErrorCode());
    EXPECT_TRUE(manager->moduleRunningTimeUnitOfMillisecond());
    EXPECT_TRUE(popup_.messages.empty());
    auto tunnels = squid.waitForAccessLogLines({"TCP_TUNNEL/200", "CONNECT 127.0.0.1:" + std::to_string(echo_.port()), "alice"}, 1, 5s);
    EXPECT_EQ(tunnels.size(), 1u) << squid.accessLog();

    // The check's tunnels are closed, not left behind. (The echo server in
    // this process keeps its ends until squid ends each tunnel: not ours.)
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(manager->startProxyCheckModule(std::nullopt, std::nullopt)) << i;
    EXPECT_EQ(connectionsToPort(squid.port()), 0);
}

TEST_F(ProxyCheck, RefusedCredentialsFailWith201AndThePopup)
{
    SquidPeer squid({.basic = true, .users = {{"alice", "s3cret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    auto manager = managerWith(httpsProxyAt(squid.port()), {StoredCredentials::Found, "alice", "wrong"});
    EXPECT_FALSE(manager->startProxyCheckModule(std::nullopt, std::nullopt));
    EXPECT_EQ(manager->moduleErrorCode(), "201");
    EXPECT_EQ(shared().systemProxyType(), CuralisShareData::ProxyFailed);
    ASSERT_EQ(popup_.messages.size(), 1u);
    EXPECT_EQ(popup_.lines, 6);
    // Three attempts of a plain and an answered request each.
    EXPECT_EQ(squid.waitForAccessLogLines({"TCP_DENIED/407"}, 6, 5s).size(), 6u) << squid.accessLog();

    // Later, with no proxy set at all, the check passes and the failure
    // stays on record for the run.
    auto later = managerWith({});
    EXPECT_TRUE(later->startProxyCheckModule(std::nullopt, std::nullopt));
    EXPECT_EQ(shared().systemProxyType(), CuralisShareData::ProxyFailed);
}

TEST_F(ProxyCheck, AutoConfigurationScripts)
{
    HttpFixture server;
    server.script("GET", "/direct.pac", {.body = "function FindProxyForURL(u, h) { return 'DIRECT'; }"});
    server.script("GET", "/loop.pac", {.body = "function FindProxyForURL(u, h) { while (true) {} }"});
    {
        // A script that answers DIRECT: no proxy in use.
        auto manager = managerWith(script(server.baseUrl() + "/direct.pac"));
        EXPECT_TRUE(manager->startProxyCheckModule(std::nullopt, std::nullopt));
        EXPECT_EQ(shared().systemProxyType(), CuralisShareData::ProxyNone);
        EXPECT_FALSE(manager->moduleErrorCode());
    }
    {
        // A looping script is cut off; no proxy applies.
        auto manager = managerWith(script(server.baseUrl() + "/loop.pac"));
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(manager->startProxyCheckModule(std::nullopt, std::nullopt));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    {
        // A script address answering 404 counts as a proxy in use that fails.
        auto manager = managerWith(script(server.baseUrl() + "/missing.pac"));
        EXPECT_FALSE(manager->startProxyCheckModule(std::nullopt, std::nullopt));
        EXPECT_EQ(manager->moduleErrorCode(), "201");
        EXPECT_EQ(shared().systemProxyType(), CuralisShareData::ProxyFailed);
        EXPECT_EQ(popup_.messages.size(), 1u);
    }
    // The probe settles the first two; the failing one is fetched again by
    // the test.
    EXPECT_EQ(server.requests().size(), 1u + 1u + 2u);
    {
        // Not fetched at the probe, fetched at the test and answering
        // DIRECT: the check fails without a code of its own, no proxy.
        server.scriptSequence("GET", "/flaky.pac",
                              {{.status = 503}, {.body = "function FindProxyForURL(u, h) { return 'DIRECT'; }"}});
        auto manager = managerWith(script(server.baseUrl() + "/flaky.pac"));
        EXPECT_FALSE(manager->startProxyCheckModule(std::nullopt, std::nullopt));
        EXPECT_FALSE(manager->moduleErrorCode());
        EXPECT_EQ(shared().systemProxyType(), CuralisShareData::ProxyNone);
        EXPECT_EQ(popup_.messages.size(), 1u);  // no new popup
    }
}

TEST(ProxyCheckTargets, ServerItemsAimAtTheirOwnHostOnlyOn443)
{
    auto own = serverConfigure(std::string("session.example"), std::string("443"));
    EXPECT_EQ(own->targetAddress, "session.example");
    EXPECT_EQ(own->targetPort, 443);
    EXPECT_TRUE(own->useSSL);
    auto other = serverConfigure(std::string("session.example"), std::string("8443"));
    EXPECT_EQ(other->targetAddress, "http://www.talmoro.com");
    EXPECT_EQ(other->targetPort, 80);
    EXPECT_FALSE(other->useSSL);
    auto site = webSiteConfigure();
    EXPECT_EQ(site->targetAddress, "https://www.talmoro.com");
    EXPECT_EQ(site->targetPort, 443);
}
