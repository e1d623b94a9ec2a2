// The agent command parser: every command key of the table reaches its
// delegate operation with the record's fields; short bodies, damaged
// envelopes and unknown keys.
#include "session/ComToAgentParser.h"

#include "Base64.h"
#include "SessionServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <variant>

using curalis::testing::SessionServer;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Body fields in wire order.
using Field = std::variant<std::int32_t, std::string, bool>;

// Builds a command body: the key, then each field in SessionServer's encodings, with integers as 4
// bytes, strings through putString and Booleans as one byte.
Bytes body(std::int32_t key, const std::vector<Field>& fields)
{
    Bytes b;
    SessionServer::putInt32(b, key);
    for (const auto& f : fields) {
        if (auto* i = std::get_if<std::int32_t>(&f)) SessionServer::putInt32(b, *i);
        else if (auto* s = std::get_if<std::string>(&f)) SessionServer::putString(b, *s);
        else b.push_back(std::get<bool>(f) ? 1 : 0);
    }
    return b;
}

// The command body goes in last, as a Base64 string after fixed leading fields; the tests expect
// the parser to find and decode it there.
Bytes envelope(const std::string& base64Body)
{
    Bytes e;
    SessionServer::putInt32(e, 3);
    SessionServer::putString(e, "guid");
    SessionServer::putString(e, "web");
    SessionServer::putInt32(e, 0);
    SessionServer::putInt32(e, 0);
    SessionServer::putString(e, base64Body);
    return e;
}

Bytes envelope(const Bytes& commandBody)
{
    return envelope(Base64::encode(commandBody));
}

// Records which operation ran and keeps its argument.
struct Recorder : ComToAgentParserDelegate {
    // The recorder's own queue, which getTargetQueue hands to the parser and deliver drains.
    curalis::platform::SerialExecutor queue{"recorder"};
    std::vector<std::string> calls;
    // Type-erased, so one field can hold any record kind; as<T> casts it back.
    std::shared_ptr<void> record;
    std::int32_t number = 0;

    curalis::platform::Executor* getTargetQueue() override { return &queue; }
    void note(const char* name, std::shared_ptr<void> r = nullptr)
    {
        calls.push_back(name);
        // Each call replaces the stored record; with one call per message, it is that call's
        // record.
        record = std::move(r);
    }
    void recvAgentResetConfig() override { note("resetConfig"); }
    void recvAgentConnectionCheck() override { note("connectionCheck"); }
    void recvAgentLogout() override { note("logout"); }
    void recvAgentUpdate() override { note("update"); }
    void recvAgentUninstall() override { note("uninstall"); }
    void recvAgentLiveCheck() override { note("liveCheck"); }
    void recvAgentLiveview(std::shared_ptr<LiveviewData> r) override { note("liveview", r); }
    void recvProcessGetList(std::shared_ptr<ProcessGetListData> r) override { note("processGetList", r); }
    void recvProcessKill(std::shared_ptr<ProcessKillData> r) override { note("processKill", r); }
    void recvProcessLaunch(std::shared_ptr<ProcessLaunchData> r) override { note("processLaunch", r); }
    void recvSystemCommand(std::shared_ptr<SystemCommandData> r) override { note("systemCommand", r); }
    void recvRemoteControlApp(std::shared_ptr<RemoteControlAppData> r) override { note("remoteControlApp", r); }
    void recvAgentRestartService(std::shared_ptr<RestartServiceData> r) override { note("restartService", r); }
    void recvScreenshot(std::shared_ptr<ScreenshotData> r) override { note("screenshot", r); }
    void recvSystemInfo(std::shared_ptr<GetSystemInfoData> r) override { note("systemInfo", r); }
    void recvRemoteControlInvite(std::shared_ptr<RemoteControlInviteData> r) override { note("invite", r); }
    void recvWOLRelay(std::shared_ptr<WakeOnLanRelayData> r) override { note("wol", r); }
    void recvRemoteControlClose(std::shared_ptr<RemoteControlCloseData> r) override { note("close", r); }
    void recvRemoteAgreement(std::shared_ptr<RemoteAgreementData> r) override { note("agreement", r); }
    void recvRemoteControlWeb(std::shared_ptr<RemoteControlWebData> r) override { note("web", r); }
    void recvRemoteControlWebClose(std::int32_t key) override
    {
        note("webClose");
        // Only the key is kept, since this operation takes no record.
        number = key;
    }
};

// Feeds one envelope through a parser and waits until both queues are idle.
std::shared_ptr<Recorder> deliver(const Bytes& message)
{
    auto recorder = std::make_shared<Recorder>();
    ComToAgentParser parser;
    parser.setDelegate(recorder);
    // The message is handled on the parser's own queue, as the parser expects.
    parser.getTargetQueue()->sync([&] { parser.recvComToAgentMsg(message); });
    // An empty sync waits until every operation already posted to the recorder's queue has run, so
    // calls is complete when read.
    recorder->queue.sync([] {});
    return recorder;
}

template <typename T>
std::shared_ptr<T> as(const std::shared_ptr<Recorder>& r)
{
    // There is no type check; the calls assertion made first decides which record type the cast
    // assumes.
    return std::static_pointer_cast<T>(r->record);
}

// The remote-control body (keys 5007 and 5013) with the given force-connect
// integer and viewer mode; `dropLast` leaves off the last integer.
Bytes remoteControl(std::int32_t key, std::int32_t force, const std::string& viewer, bool dropLast = false)
{
    // The force-connect integer is the 8th field and the viewer mode the 18th; the other values
    // are checked in RemoteControlLayout.
    std::vector<Field> f = {std::string("web"), std::string("10.1.1.1"), 5500, std::string("10.2.2.2"), 5600, true,
                            std::string("g-1"), force, std::string("mac"), std::string("qlk"), false, 3, 4, 99, 5, 98,
                            97, viewer, 1, 0};
    // The final 7 is the value later expected in screenLockType.
    if (!dropLast) f.push_back(7);
    return body(key, f);
}

}  // namespace

TEST(AgentCommand, EveryKeyReachesItsOperation)
{
    struct Case {
        std::int32_t key;
        std::vector<Field> fields;
        const char* call;
        std::function<void(const std::shared_ptr<Recorder>&)> check;
    };
    const std::string s = "x";
    const std::vector<Case> cases = {
        {3001, {}, "resetConfig", nullptr},
        {3002, {}, "connectionCheck", nullptr},
        {3003, {}, "logout", nullptr},
        {3004, {}, "update", nullptr},
        {3005, {}, "uninstall", nullptr},
        {3016, {}, "liveCheck", nullptr},
        {3032, {640, 480, std::string("/img"), std::string("img.host"), 8080, std::string("/p"), 5}, "liveview",
         [](auto& r) {
             auto d = as<LiveviewData>(r);
             ASSERT_TRUE(d);
             EXPECT_EQ(d->commandKey(), 3032);
             EXPECT_EQ(d->width, 640);
             EXPECT_EQ(d->height, 480);
             // The fourth field becomes imageServer; "/img" and "/p" are not checked.
             EXPECT_EQ(d->imageServer, "img.host");
             EXPECT_EQ(d->imagePort, 8080);
             EXPECT_EQ(d->captureInterval, 5);
         }},
        {5003, {std::string("w"), std::string("ip"), std::string("m")}, "processGetList",
         [](auto& r) { ASSERT_TRUE(as<ProcessGetListData>(r)); EXPECT_EQ(as<ProcessGetListData>(r)->remoteMac, "m"); }},
        {5005, {std::string("w"), std::string("ip"), std::string("tool; rm -rf /"), std::string("m"), std::string("q")},
         "processLaunch",
         [](auto& r) {
             auto d = as<ProcessLaunchData>(r);
             ASSERT_TRUE(d);
             EXPECT_EQ(d->targetProcessName, "tool; rm -rf /");  // carried as text, nothing more
             EXPECT_EQ(d->queryLogKey, "q");
         }},
        {5006, {std::string("w"), std::string("ip"), 12, std::string("m")}, "systemCommand",
         [](auto& r) {
             auto d = as<SystemCommandData>(r);
             ASSERT_TRUE(d);
             EXPECT_EQ(d->commandCode, 12);
             EXPECT_EQ(d->remoteMac, "m");
         }},
        {5009, {s, s, s}, "restartService", [](auto& r) { EXPECT_TRUE(as<RestartServiceData>(r)); }},
        {5010, {s, s, s, std::string("q")}, "screenshot",
         [](auto& r) { ASSERT_TRUE(as<ScreenshotData>(r)); EXPECT_EQ(as<ScreenshotData>(r)->queryLogKey, "q"); }},
        {5011, {s, s, s}, "systemInfo", [](auto& r) { EXPECT_TRUE(as<GetSystemInfoData>(r)); }},
        {5025, {std::string("10.0.0.255"), std::string("aa:bb"), 9}, "wol",
         [](auto& r) {
             auto d = as<WakeOnLanRelayData>(r);
             ASSERT_TRUE(d);
             // The record reports the key it was parsed for.
             EXPECT_EQ(d->commandKey(), 5025);
             EXPECT_EQ(d->WOLPort, 9);
         }},
        // The close command hands over an empty record, whatever the body says.
        {5033, {std::string("login-1")}, "close",
         [](auto& r) {
             // The body's "login-1" is expected to be dropped, leaving a blank loginID and key 0.
             auto d = as<RemoteControlCloseData>(r);
             ASSERT_TRUE(d);
             EXPECT_EQ(d->loginID, "");
             EXPECT_EQ(d->commandKey(), 0);
         }},
        {5048, {std::string("w"), std::string("q"), 30, std::string("/agree"), std::string("cmd")}, "agreement",
         [](auto& r) {
             auto d = as<RemoteAgreementData>(r);
             ASSERT_TRUE(d);
             EXPECT_EQ(d->waitTime, 30);
             EXPECT_EQ(d->command, "cmd");
         }},
        {5064, {s, s, 7000, std::string("g"), std::string("h"), std::string("v"), 1, 2, 0, 5, std::string("gw"), 443},
         "web",
         [](auto& r) {
             auto d = as<RemoteControlWebData>(r);
             ASSERT_TRUE(d);
             EXPECT_TRUE(d->isForceConnect);  // any non-zero
             // Of the integers 1, 2, 0 and 5 in the body, the last three are expected as
             // remoteEndActionType 2, isUseAgentUrlBlock false and isUseAgentExecuteRestriction
             // true.
             EXPECT_EQ(d->remoteEndActionType, 2);
             EXPECT_FALSE(d->isUseAgentUrlBlock);
             EXPECT_TRUE(d->isUseAgentExecuteRestriction);
             EXPECT_EQ(d->gatewayServerHost, "gw");
             EXPECT_EQ(d->gatewayServerPort, 443);
         }},
        {5065, {}, "webClose", [](auto& r) { EXPECT_EQ(r->number, 5065); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Each case gets a fresh parser and recorder, so nothing carries over between keys.
        auto r = deliver(envelope(body(c.key, c.fields)));
        // Exactly one call, with the expected name: a second or missing operation fails the case.
        ASSERT_EQ(r->calls, std::vector<std::string>{c.call});
        if (c.check) c.check(r);
    }
}

TEST(AgentCommand, RemoteControlLayout)
{
    struct Case {
        std::int32_t key;
        std::int32_t force;
        bool forced;
        const char* call;
    };
    // The force integer 1 is expected to leave isForceConnect false while 1127 sets it; key 5013
    // goes to invite yet its record is read as RemoteControlAppData.
    for (const Case& c : {Case{5007, 1, false, "remoteControlApp"}, Case{5007, 1127, true, "remoteControlApp"},
                          Case{5013, 1127, true, "invite"}}) {
        SCOPED_TRACE(c.force);
        auto r = deliver(envelope(remoteControl(c.key, c.force, "VIEWER")));
        ASSERT_EQ(r->calls, std::vector<std::string>{c.call});
        auto d = as<RemoteControlAppData>(r);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->isForceConnect, c.forced);
        // The upper-case "VIEWER" on the wire is expected to come out lower-case.
        EXPECT_EQ(d->viewerMode, "viewer");
        EXPECT_EQ(d->remotePort, 5500);
        EXPECT_EQ(d->daemonIP, "10.2.2.2");
        EXPECT_TRUE(d->isUseSSL);
        EXPECT_FALSE(d->isAutoSystemLock);
        EXPECT_EQ(d->legacyType, 3);
        EXPECT_EQ(d->SSLType, 4);
        EXPECT_EQ(d->remoteEndActionType, 5);
        EXPECT_TRUE(d->isAutoScreenLock);
        EXPECT_FALSE(d->isUseScreenLockType);
        EXPECT_EQ(d->screenLockType, 7);
    }
    // A body without its last integer gives no record, yet the call is made.
    auto r = deliver(envelope(remoteControl(5007, 1127, "viewer", true)));
    // The operation still runs when parsing the body fails.
    ASSERT_EQ(r->calls, std::vector<std::string>{"remoteControlApp"});
    // An empty record is the null shared_ptr.
    EXPECT_FALSE(r->record);
}

TEST(AgentCommand, EnvelopesThatGiveNoCall)
{
    // This valid process-kill body is the base for the damaged Base64 and truncated cases.
    const Bytes kill = body(5004, {std::string("w"), std::string("ip"), std::string("p"), std::string("m")});
    std::string broken = Base64::encode(kill);
    // The newline goes at index 4, inside the Base64 text.
    broken.insert(4, "\n");
    Bytes truncated = envelope(kill);
    // Dropping the last 3 bytes cuts into the Base64 string, so its length no longer matches.
    truncated.resize(truncated.size() - 3);
    Bytes shortBody;
    SessionServer::putInt32(shortBody, 0);
    // Two bytes, half of the 4-byte key.
    shortBody.resize(2);

    struct Case {
        const char* name;
        Bytes message;
    };
    const std::vector<Case> cases = {
        {"line break in the Base64 text", envelope(broken)},
        {"not Base64 at all", envelope(std::string("@@@@"))},
        {"body shorter than a key", envelope(shortBody)},
        {"envelope cut inside the body text", truncated},
        {"empty message", {}},
        {"unknown key 3006", envelope(body(3006, {}))},
        {"unknown key 5008", envelope(body(5008, {std::string("w")}))},
    };
    // Any recorded call fails the case; the name says which one.
    for (const auto& c : cases) EXPECT_TRUE(deliver(c.message)->calls.empty()) << c.name;
}

TEST(AgentCommand, RecordsAreWholeOrNone)
{
    // Each field cut off in turn: never a partly filled record.
    const Bytes full = body(5004, {std::string("w"), std::string("ip"), std::string("proc"), std::string("m")});
    // Every prefix from 0 to full.size() - 1 bytes must be refused as a whole.
    for (std::size_t size = 0; size < full.size(); ++size)
        EXPECT_FALSE(ProcessKillData::initWithData(Bytes(full.begin(), full.begin() + std::ptrdiff_t(size)))) << size;
    auto d = ProcessKillData::initWithData(full);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->targetProcessName, "proc");
    // The same complete 5004 body is expected to be refused by BasicRemoteData.
    EXPECT_FALSE(BasicRemoteData::initWithData(full));
}

TEST(AgentCommand, DelegateWithoutQueueIsCalledOnTheParsersQueue)
{
    struct NoQueue : ComToAgentParserDelegate {
        std::promise<void> called;
        // NoQueue does not override getTargetQueue, so the test expects the call to run on the
        // parser's queue.
        void recvAgentLogout() override { called.set_value(); }
    };
    auto d = std::make_shared<NoQueue>();
    ComToAgentParser parser;
    parser.setDelegate(d);
    auto done = d->called.get_future();
    // post, not sync, so the test thread waits on the future with a 5 s bound instead of blocking
    // on the queue.
    parser.getTargetQueue()->post([&] { parser.recvComToAgentMsg(envelope(body(3003, {}))); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Draining the parser's queue ensures the posted task, which references parser, has finished
    // before parser goes out of scope.
    parser.getTargetQueue()->sync([] {});
}
