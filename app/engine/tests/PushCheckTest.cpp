// The push check through the module manager against real peers: mosquitto
// with TLS and a password file, the credential service on the HTTPS
// fixture, squid as the system proxy, and a broker that never answers.
#include "manager/ModuleManager.h"
#include "proxy/ProxyManager.h"
#include "push/PushCheckModule.h"

#include "HttpFixture.h"
#include "LoopbackServer.h"
#include "MosquittoPeer.h"
#include "ProxyPeers.h"
#include "TestHarness.h"
#include "TestPki.h"
#include "TextUtil.h"
#include "WebQueryTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstdlib>
#include <thread>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

ScriptedAnswer credentials(const std::string& user, const std::string& password)
{
    ScriptedAnswer answer;
    answer.body = nlohmann::json{{"username", user}, {"password", password}}.dump();
    answer.contentType = "application/json";
    return answer;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class PushCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        webtest::useFixtureCa();
        curalis::proxy::productWebSite() = {"127.0.0.1", site_.port(), 80};
        site_.script("GET", "/jwk/cura-lis-auth", credentials("diag", kPassword));
    }
    void TearDown() override { curalis::proxy::productWebSite() = {}; }

    // The check's client trusts the broker's CA and sees the proxy settings given.
    ZKMqttManager::Options options(const std::filesystem::path& brokerCa,
                                   curalis::proxy::SystemProxySettings settings = {},
                                   curalis::proxy::StoredCredentials stored = {})
    {
        ZKMqttManager::Options o;
        o.caFile = brokerCa.string();
        o.proxyEnvironment.readSettings = [settings] { return settings; };
        o.proxyEnvironment.findCredentials = [stored](const std::string&, int, bool) { return stored; };
        return o;
    }

    // A manager whose push check is made with the options; `module` points
    // at it once the first check has made it.
    std::unique_ptr<ModuleManager> managerWith(ZKMqttManager::Options o)
    {
        ModuleCollaborators c;
        c.pushCheck = [this, o] {
            auto made = std::make_unique<PushCheckModule>(o);
            module_ = made.get();
            return made;
        };
        return std::make_unique<ModuleManager>(c);
    }

    static constexpr const char* kPassword = "pw-1 \"secret\"";
    HttpFixture site_{HttpFixture::Scheme::Https};
    webtest::LogLines log_;
    PushCheckModule* module_ = nullptr;
};

}  // namespace

TEST_F(PushCheck, DirectCheckSeesItsJoinAndIgnoresTheEnvironmentProxy)
{
    MosquittoPeer broker({.users = {{"diag", kPassword}}});
    ASSERT_TRUE(broker.started()) << broker.startError();
    // A proxy in the environment that would swallow every connection: the
    // check goes direct all the same.
    const std::string dead = "http://127.0.0.1:" + std::to_string(freeTcpPort());
    ::setenv("https_proxy", dead.c_str(), 1);
    ::setenv("http_proxy", dead.c_str(), 1);

    auto manager = managerWith(options(broker.caFile()));
    ::testing::internal::CaptureStdout();
    manager->startPushCheckModule("127.0.0.1", std::to_string(broker.port()));
    const bool received = eventually([&] { return manager->mqttMessageReceiveSuccess(); });
    const std::string console = ::testing::internal::GetCapturedStdout();
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");

    EXPECT_TRUE(received);
    EXPECT_FALSE(manager->moduleErrorCode());
    EXPECT_FALSE(manager->moduleRunningTimeUnitOfMillisecond());  // the push check is not timed
    ASSERT_EQ(site_.requests().size(), 1u);
    EXPECT_EQ(site_.requests()[0].target, "/jwk/cura-lis-auth");
    EXPECT_EQ(site_.requests()[0].header("Accept"), "application/json");

    // MQTT 3.1 (protocol level 1 in mosquitto's terms) as client "talmoro",
    // with the fetched user and a 10 s keep-alive.
    EXPECT_TRUE(broker.waitForLog("as talmoro (p1, c1, k10, u'diag')", 5s)) << broker.log();

    // The JOIN came back on the diagnosis topic as valid JSON.
    const auto lines = log_.take();
    const std::string prefix = "recv message topic(" + PushCheckModule::diagnosisTopic() + ") : ";
    std::string join;
    for (const auto& line : lines)
        if (auto at = line.find(prefix); at != std::string::npos)
            join = line.substr(at + prefix.size());
    ASSERT_FALSE(join.empty());
    const auto parsed = nlohmann::json::parse(join);
    EXPECT_EQ(parsed["clientId"], "curalis");
    EXPECT_EQ(parsed["message"]["userInfo"]["userName"], "curalis_dummy_display_name");
    EXPECT_TRUE(anyLineHas(lines, "|0|proxy not use"));
    EXPECT_TRUE(anyLineHas(lines, "|[ModuleManager]|subscribeTopic success"));

    // The broker password is neither printed nor logged.
    EXPECT_EQ(console.find("pw-1"), std::string::npos) << console;
    for (const auto& line : lines)
        EXPECT_EQ(line.find("pw-1"), std::string::npos) << line;
    EXPECT_NE(console.find("username:diag"), std::string::npos);

    // Without the credential service the next check keeps the credentials
    // it had, and replaces the first client.
    site_.script("GET", "/jwk/cura-lis-auth", ScriptedAnswer{.closeWithoutAnswer = true});
    manager->startPushCheckModule("127.0.0.1", std::to_string(broker.port()));
    EXPECT_TRUE(eventually([&] { return manager->mqttMessageReceiveSuccess(); }));
    EXPECT_TRUE(broker.waitForLog("Client talmoro disconnected.", 5s)) << broker.log();
}

TEST_F(PushCheck, MessagesOnOtherTopicsClearTheFlagAndAZeroByteCutsTheText)
{
    MosquittoPeer broker({.users = {{"diag", kPassword}}});
    ASSERT_TRUE(broker.started()) << broker.startError();
    auto manager = managerWith(options(broker.caFile()));
    manager->startPushCheckModule("127.0.0.1", std::to_string(broker.port()));
    ASSERT_TRUE(eventually([&] { return manager->mqttMessageReceiveSuccess(); }));

    ZKMqttManager& mqtt = module_->mqttManager();
    ASSERT_EQ(mqtt.subscribeTopic("/other", 1), 0);
    ASSERT_EQ(mqtt.publishData("elsewhere", "/other", 1), 0);
    EXPECT_TRUE(eventually([&] { return !manager->mqttMessageReceiveSuccess(); }));

    ASSERT_EQ(mqtt.publishData(std::string("cut\0here", 8), PushCheckModule::diagnosisTopic(), 1), 0);
    EXPECT_TRUE(eventually([&] { return manager->mqttMessageReceiveSuccess(); }));
    const auto lines = log_.take();
    const std::string cut = "I|0|recv message topic(" + PushCheckModule::diagnosisTopic() + ") : cut";
    EXPECT_NE(std::find(lines.begin(), lines.end(), cut), lines.end()) << ::testing::PrintToString(lines);
    EXPECT_EQ(mqtt.getSubscribeTopicList(), (std::vector<std::string>{PushCheckModule::diagnosisTopic(), "/other"}));
}

TEST_F(PushCheck, FailuresAndTheirCodes)
{
    TestPki otherCa;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<MosquittoPeer>()> broker;  // none: nothing listens
        std::string port;                                         // empty: the broker's
        std::string code;
        std::string logText;
    };
    const std::vector<Case> cases = {
        {"wrong password", [] { return std::make_unique<MosquittoPeer>(MosquittoPeer::Options{.users = {{"diag", "other"}}}); },
         "", "212", "errorcode:52600 errorMsg:mqtt normal connection fail."},
        {"certificate from an unknown CA",
         [&] { return std::make_unique<MosquittoPeer>(MosquittoPeer::Options{.users = {{"diag", kPassword}}, .pki = &otherCa}); },
         "", "212", "errorcode:52600"},
        {"nothing listens", nullptr, std::to_string(freeTcpPort()), "212", "errorcode:52600"},
        {"empty port", nullptr, "-", "304", "Push Server Info Not Exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto broker = c.broker ? c.broker() : nullptr;
        if (broker) {
            ASSERT_TRUE(broker->started()) << broker->startError();
        }
        const size_t requestsBefore = site_.requests().size();
        const std::string port = c.port == "-" ? "" : c.port.empty() ? std::to_string(broker->port()) : c.port;

        auto manager = managerWith(options(TestPki::shared().caFile()));
        manager->setMqttMessageReceiveSuccess(true);
        manager->startPushCheckModule("127.0.0.1", port);
        EXPECT_EQ(manager->moduleErrorCode(), c.code);
        EXPECT_FALSE(manager->mqttMessageReceiveSuccess());
        EXPECT_TRUE(anyLineHas(log_.take(), c.logText));
        // Missing server data: nothing goes on the wire at all.
        if (c.code == "304") {
            EXPECT_EQ(site_.requests().size(), requestsBefore);
        }
    }
}

TEST_F(PushCheck, CredentialsNestedTooDeeplyAreRefusedNotCopied)
{
    // 200 KB of credentials holding a value nested 100000 deep: no valid
    // answer, and nothing of it is copied or printed.
    ScriptedAnswer deep = credentials("diag", kPassword);
    deep.body = "{\"username\":\"diag\",\"password\":\"pw\",\"x\":" + std::string(100'000, '[') +
                std::string(100'000, ']') + "}";
    site_.script("GET", "/jwk/cura-lis-auth", deep);
    auto manager = managerWith(options(TestPki::shared().caFile()));
    ::testing::internal::CaptureStdout();
    manager->startPushCheckModule("127.0.0.1", std::to_string(freeTcpPort()));
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(manager->moduleErrorCode(), "212");
    EXPECT_NE(console.find("http request failed"), std::string::npos) << console.substr(0, 2000);
    EXPECT_EQ(console.find("username:diag"), std::string::npos);
}

// The connect to a broker that never answers returns its error at the
// connect limit and keeps nothing of the attempt.
TEST_F(PushCheck, BrokerThatNeverAnswersFailsTheConnectAndKeepsNoConnection)
{
    LoopbackServer silent([](int fd, const std::atomic<bool>& stopping) {
        char buffer[512];
        while (!stopping && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    auto o = options(TestPki::shared().caFile());
    o.connectTimeout = 2s;  // the check's default is 10 s
    auto manager = managerWith(o);
    manager->startPushCheckModule("127.0.0.1", std::to_string(silent.port()));
    EXPECT_EQ(manager->moduleErrorCode(), "212");
    EXPECT_GE(silent.accepted(), 1);  // it did get as far as the broker
    EXPECT_FALSE(module_->mqttManager().hasClient());
    EXPECT_EQ(connectionsToPort(silent.port()), 0);
}

TEST_F(PushCheck, ThroughSquidTheBrokerIsReachedByCONNECT)
{
    SquidPeer squid({.basic = true, .users = {{"alice", "s3cret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    MosquittoPeer broker({.users = {{"diag", kPassword}}});
    ASSERT_TRUE(broker.started()) << broker.startError();

    curalis::proxy::SystemProxySettings settings;
    settings.HTTPSEnable = true;
    settings.HTTPSProxy = "127.0.0.1";
    settings.HTTPSPort = squid.port();
    curalis::proxy::StoredCredentials stored;
    stored.code = curalis::proxy::StoredCredentials::Found;
    stored.user = "alice";
    stored.password = "s3cret";
    auto manager = managerWith(options(broker.caFile(), settings, stored));
    manager->startPushCheckModule("127.0.0.1", std::to_string(broker.port()));
    EXPECT_TRUE(eventually([&] { return manager->mqttMessageReceiveSuccess(); }));
    EXPECT_FALSE(manager->moduleErrorCode());
    EXPECT_TRUE(anyLineHas(log_.take(), "|0|proxy check success"));
    // Squid writes a tunnel's line when it closes: the proxy test's own
    // tunnel to the web site is closed at once, the broker's with the client.
    const std::string site = "CONNECT 127.0.0.1:" + std::to_string(site_.port());
    EXPECT_EQ(squid.waitForAccessLogLines({site, "TCP_TUNNEL/200"}, 1, 10s).size(), 1u) << squid.accessLog();
    manager.reset();

    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(broker.port());
    EXPECT_EQ(squid.waitForAccessLogLines({target, "TCP_TUNNEL/200", "alice"}, 1, 10s).size(), 1u)
        << squid.accessLog();
}

TEST_F(PushCheck, FailingProxyTestGoesDirect)
{
    MosquittoPeer broker({.users = {{"diag", kPassword}}});
    ASSERT_TRUE(broker.started()) << broker.startError();
    curalis::proxy::SystemProxySettings settings;
    settings.HTTPSEnable = true;
    settings.HTTPSProxy = "127.0.0.1";
    settings.HTTPSPort = freeTcpPort();  // nothing listens there
    auto manager = managerWith(options(broker.caFile(), settings));
    manager->startPushCheckModule("127.0.0.1", std::to_string(broker.port()));
    EXPECT_TRUE(eventually([&] { return manager->mqttMessageReceiveSuccess(); }));
    EXPECT_TRUE(anyLineHas(log_.take(), "W|0|proxy check fail"));
}

TEST_F(PushCheck, LostConnectionClosesTheClientOffTheCallbackThread)
{
    auto broker = std::make_unique<MosquittoPeer>(MosquittoPeer::Options{.users = {{"diag", kPassword}}});
    ASSERT_TRUE(broker->started()) << broker->startError();
    const std::string port = std::to_string(broker->port());
    auto manager = managerWith(options(broker->caFile()));
    manager->startPushCheckModule("127.0.0.1", port);
    ASSERT_TRUE(eventually([&] { return manager->mqttMessageReceiveSuccess(); }));
    ASSERT_TRUE(module_->mqttManager().hasClient());

    broker.reset();
    EXPECT_TRUE(eventually([&] { return !module_->mqttManager().hasClient(); }));
    EXPECT_TRUE(anyLineHas(log_.take(), "|0|disconnected mqtt"));
    // The flag keeps its value; a new check finds no broker.
    EXPECT_TRUE(manager->mqttMessageReceiveSuccess());
    manager->startPushCheckModule("127.0.0.1", port);
    EXPECT_EQ(manager->moduleErrorCode(), "212");
}

TEST_F(PushCheck, BrokerTextsBecomeOneLogLineOfBoundedLength)
{
    MosquittoPeer broker({.users = {{"diag", kPassword}}});
    ASSERT_TRUE(broker.started()) << broker.startError();
    auto manager = managerWith(options(broker.caFile()));
    manager->startPushCheckModule("127.0.0.1", std::to_string(broker.port()));
    ASSERT_TRUE(eventually([&] { return manager->mqttMessageReceiveSuccess(); }));
    log_.take();

    // Line breaks, a terminal escape and far more than a log line holds.
    const std::string payload = "first\nsecond\r\n\x1b[2J\xE2\x80\xA8" + std::string(200000, 'x');
    manager->setMqttMessageReceiveSuccess(false);
    ASSERT_EQ(module_->mqttManager().publishData(payload, PushCheckModule::diagnosisTopic(), 1), 0);
    ASSERT_TRUE(eventually([&] { return manager->mqttMessageReceiveSuccess(); }));
    const std::string prefix = "I|0|recv message topic(" + PushCheckModule::diagnosisTopic() + ") : ";
    std::vector<std::string> received;
    for (const auto& line : log_.take())
        if (line.starts_with(prefix))
            received.push_back(line.substr(prefix.size()));
    ASSERT_EQ(received.size(), 1u);
    const std::string& shown = received[0];
    EXPECT_TRUE(shown.starts_with("first\\nsecond\\r\\n\\x1b[2J\\u2028xxx")) << shown.substr(0, 80);
    EXPECT_EQ(shown.find_first_of("\r\n\x1b"), std::string::npos);
    EXPECT_LE(shown.size(), curalis::text::kLogTextLimit + 32);
    // What the client kept of the payload: its cap, not the 200 kB sent.
    EXPECT_TRUE(shown.ends_with("...(" + std::to_string(ZKMqttManager::kMaxKeptPayload) + " bytes)"))
        << shown.substr(shown.size() - std::min<size_t>(shown.size(), 40));
}

namespace {

// A delegate that records messages, closes its client on a message on
// "/close-me" (as the push check does on a lost connection, from inside the
// event), and can hold a message event until the test lets it go.
struct HeldDelegate : ZKMqttManagerDelegate {
    void received(const std::optional<std::string>& message, const std::string& topic) override
    {
        if (topic == "/close-me" && mqtt)
            mqtt->closeMqtt();
        std::unique_lock lock(mutex);
        messages.push_back(message.value_or(""));
        changed.notify_all();
        if (holdMessages) {
            ++held;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            --held;
            changed.notify_all();
        }
    }
    void sended(int) override {}
    void disconnected(const std::string&) override {}
    template <typename P>
    bool waitFor(P predicate)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, predicate);
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    ZKMqttManager* mqtt = nullptr;
    bool holdMessages = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    int held = 0;
    bool released = false;
};

ZKMqttConfigure brokerSettings(int port)
{
    ZKMqttConfigure settings("talmoro");
    settings.mqttServer = "127.0.0.1";
    settings.mqttPort = port;
    settings.useSSL = true;
    settings.mqttUserName = "diag";
    settings.mqttUserPwd = "pw";
    return settings;
}

}  // namespace

// An old client's event asks for a close, which runs only after a new
// connect made the next client: it must not close the new client, even
// where the allocator gives the new client the memory the old one had (it
// does so for clients made and closed in a row).
TEST_F(PushCheck, ACloseAskedForByAnOldClientsEventLeavesTheNewClientOpen)
{
    MosquittoPeer broker({.users = {{"diag", "pw"}}});
    ASSERT_TRUE(broker.started()) << broker.startError();
    HeldDelegate delegate;  // outlives the manager, which waits for its events
    ZKMqttManager mqtt(options(TestPki::shared().caFile()));
    delegate.mqtt = &mqtt;
    mqtt.setDelegate(&delegate);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(mqtt.mqttConnect(brokerSettings(broker.port()), nullptr)) << i;

    // The closing thread is busy until the next client is there.
    std::promise<void> letClose;
    mqtt.closingQueue().post([wait = letClose.get_future().share()] { wait.wait(); });
    ASSERT_EQ(mqtt.subscribeTopic("/close-me", 1), 0);
    ASSERT_EQ(mqtt.publishData("close", "/close-me", 1), 0);
    ASSERT_TRUE(delegate.waitFor([&] { return delegate.messages.size() == 1; }));
    ASSERT_TRUE(mqtt.mqttConnect(brokerSettings(broker.port()), nullptr));
    letClose.set_value();
    mqtt.closingQueue().sync([] {});

    EXPECT_TRUE(mqtt.hasClient()) << "the old client's event closed the new client";
    ASSERT_EQ(mqtt.subscribeTopic("/still/open", 1), 0);
    ASSERT_EQ(mqtt.publishData("alive", "/still/open", 1), 0);
    EXPECT_TRUE(delegate.waitFor([&] { return delegate.messages.size() == 2; }));
}

// An event the delegate never returns from does not keep the manager's
// destructor waiting past its bound.
TEST_F(PushCheck, TheManagerGoesWithinItsBoundWhileAnEventIsStillHandled)
{
    MosquittoPeer broker({.users = {{"diag", "pw"}}});
    ASSERT_TRUE(broker.started()) << broker.startError();
    auto o = options(TestPki::shared().caFile());
    o.callbackWait = 500ms;
    HeldDelegate delegate;
    delegate.holdMessages = true;
    auto mqtt = std::make_unique<ZKMqttManager>(o);
    mqtt->setDelegate(&delegate);
    ASSERT_TRUE(mqtt->mqttConnect(brokerSettings(broker.port()), nullptr));
    ASSERT_EQ(mqtt->subscribeTopic("/held", 1), 0);
    ASSERT_EQ(mqtt->publishData("hold me", "/held", 1), 0);
    ASSERT_TRUE(delegate.waitFor([&] { return delegate.held == 1; }));

    std::atomic<bool> gone{false};
    std::thread destroyer([&] {
        mqtt.reset();
        gone = true;
    });
    // A destructor that waited for the held event would never return; let
    // the event go after a long while so that the test still ends then.
    const bool returned = eventually([&] { return gone.load(); }, 30s);
    const bool stillHeld = delegate.waitFor([&] { return true; }) && delegate.held == 1;
    delegate.release();
    destroyer.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(stillHeld);
    // The event ends after the manager is gone, touching nothing of it.
    EXPECT_TRUE(delegate.waitFor([&] { return delegate.held == 0; }));
}

TEST_F(PushCheck, ConnectSettingsThatOpenNoConnection)
{
    struct Case {
        const char* name;
        std::int32_t proxyUse;
        std::optional<std::string> code;  // of the error record; none: no record
    };
    const int nothing = freeTcpPort();
    const std::vector<Case> cases = {
        {"unknown proxy use", 3, "111111"},
        {"system proxy, but none is set", 1, std::nullopt},
        {"given proxy that is not there", 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZKMqttManager mqtt(options(TestPki::shared().caFile()));
        ZKMqttConfigure settings("talmoro");
        settings.mqttServer = "127.0.0.1";
        settings.mqttPort = nothing;
        settings.useSSL = true;
        settings.proxyUse = c.proxyUse;
        settings.proxyServer = "127.0.0.1";
        settings.proxyPort = nothing;
        std::optional<ZKError> error;
        EXPECT_FALSE(mqtt.mqttConnect(settings, &error));
        EXPECT_EQ(error ? std::optional<std::string>(error->errorCode) : std::nullopt, c.code);
        EXPECT_FALSE(mqtt.hasClient());
    }
}

// A credential answer without end is no answer: the fetch stops at the
// answer limit and the credentials stay as they were.
TEST_F(PushCheck, CredentialAnswerWithoutEndIsNoAnswer)
{
    PushCheckModule module(ZKMqttManager::defaultOptions());
    module.setPNSAuthInfo();
    ASSERT_EQ(module.mqttUserName(), "diag");
    site_.script("GET", "/jwk/cura-lis-auth", ScriptedAnswer{.streamedBodyBytes = webtest::kEndlessBody});
    module.setPNSAuthInfo();
    EXPECT_EQ(module.mqttUserName(), "diag");
    EXPECT_LE(site_.streamedBytesSent(), NetHttpManager::kLargestAnswer + webtest::kSocketBuffers);
}

// The settings are read once per process: the check runs in a process of
// its own, which names the test CA in its settings file before anything
// reads it, whatever the tests before this one read in theirs.
TEST(PushCheckSettings, TheBrokerIsTrustedThroughTheCaFileTheSettingsName)
{
    const auto run = runTestInOwnProcess("PushCheckSettings.DISABLED_ACheckInAProcessOfItsOwn", {}, 120s);
    EXPECT_TRUE(run.passed()) << run.output;
}

TEST(PushCheckSettings, DISABLED_ACheckInAProcessOfItsOwn)
{
    TempDir config("curalis-config");
    std::filesystem::create_directories(config.path() / "curalis");
    writeFile(config.path() / "curalis" / "settings.json",
              nlohmann::json{{"trustedCaFile", TestPki::shared().caFile().string()}}.dump());
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);

    HttpFixture site(HttpFixture::Scheme::Https);  // the same test CA
    site.script("GET", "/jwk/cura-lis-auth", credentials("diag", "pw"));
    curalis::proxy::productWebSite() = {"127.0.0.1", site.port(), 80};
    NetHttpManager::defaultOptions().proxy = std::string();
    MosquittoPeer broker({.users = {{"diag", "pw"}}});
    ASSERT_TRUE(broker.started()) << broker.startError();

    ZKMqttManager::Options o = ZKMqttManager::defaultOptions();
    ASSERT_EQ(o.caFile, TestPki::shared().caFile().string()) << "the settings were read before this test";
    o.proxyEnvironment.readSettings = [] { return curalis::proxy::SystemProxySettings{}; };
    ModuleCollaborators c;
    c.pushCheck = [o] { return std::make_unique<PushCheckModule>(o); };
    ModuleManager manager(c);
    manager.startPushCheckModule("127.0.0.1", std::to_string(broker.port()));
    EXPECT_TRUE(eventually([&] { return manager.mqttMessageReceiveSuccess(); }));
    curalis::proxy::productWebSite() = {};
}
