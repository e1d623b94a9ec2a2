// The Auth sector's check against a scripted login service: the request it
// sends, the code each kind of answer gives with its log line, the 10 s wait,
// and that a late answer never passes for the next query's.
#include <gtest/gtest.h>

#include <chrono>

#include "TestHarness.h"
#include "WebQueryTestSupport.h"
#include "manager/ModuleManager.h"
#include "web/LoginResponse.h"

using namespace curalis::testing;
using namespace std::chrono_literals;
using webtest::xmlAnswer;
using webtest::xmlDocument;

namespace {

const char* kLoginPath = "/services/api/agent/login";

// A complete login answer; `change` edits its elements (a value of "\x7f"
// drops the element).
std::string loginAnswer(std::vector<std::pair<std::string, std::string>> change = {})
{
    // SESSIONSERVER_COUNT 2, together with SESSIONIP and SESSIONIP2, lets both numbered servers
    // parse. The other elements are the ones LoginResponse requires for a pass.
    std::vector<std::pair<std::string, std::string>> elements{
        {"RESULT", "0"}, {"ID", "diag"}, {"SESSIONSERVER_COUNT", "2"}, {"SESSIONIP", "10.0.0.1"},
        {"SESSIONIP2", "10.0.0.2"}, {"SESSIONPORT", "443"}, {"SESSIONPORT2", "8443"}, {"DISPLAYNAME", "Diag"},
        {"LOGOUT_PAGE", "/logout"}, {"SESSIONRESULT_PAGE", "/result"}, {"ACCOUNTCHANGE_PAGE", "/account"},
        {"CONFIGMODIFY_PAGE", "/cfgmod"}, {"CONFIGQUERY_PAGE", "/cfgq"}, {"LOGIN_PAGE", "/login"},
        {"AUTHWEB_SERVER", "auth.example"}, {"AUTHWEB_PORT", "443"}, {"UPDATECHECK_PAGE", ""},
        {"UPDATEADDR", "upd.example"}, {"UPDATEPORT", "443"}, {"UPDATEDIR", "update"},
        {"VIEWER_HOST_CONNECT_SUCCESS_URL", "/ok"}};
    // A name not yet in the list is appended, so a change can add a new element as well as edit or
    // drop an existing one.
    for (const auto& [name, value] : change) {
        auto it = std::find_if(elements.begin(), elements.end(), [&](const auto& e) { return e.first == name; });
        if (value == "\x7f") {
            if (it != elements.end())
                elements.erase(it);
        } else if (it != elements.end()) {
            it->second = value;
        } else {
            elements.emplace_back(name, value);
        }
    }
    return xmlDocument(elements);
}

class LoginCheck : public ::testing::Test {
protected:
    // Every test talks HTTPS to HttpFixture, so the fixture's CA is set up before each one.
    void SetUp() override { webtest::useFixtureCa(); }
    // Each case compares take() against only the lines of its own check, so a call must return
    // just what was logged since the previous call.
    webtest::LogLines log_;
};

}  // namespace

TEST_F(LoginCheck, SendsTheClientIdentityAsAForm)
{
    HttpFixture server(HttpFixture::Scheme::Https);
    server.script("POST", kLoginPath, xmlAnswer(loginAnswer()));
    ModuleManager manager;
    ASSERT_TRUE(manager.startAuthCheckModule("127.0.0.1", std::to_string(server.port())));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kLoginPath);
    // The body is a fixed form of two fields. The check sends it unchanged whatever host and port
    // it is given.
    EXPECT_EQ(requests[0].body, "GUID=5C2E8A0F71D94B36E0A7C5182F9D4E6B&ZKVFlag=64");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].header("Accept"), "application/xml");
}

TEST_F(LoginCheck, EachAnswerGivesItsCodeAndLogLine)
{
    HttpFixture server(HttpFixture::Scheme::Https);
    const std::string port = std::to_string(server.port());
    // A free port with nothing listening on it, which produces the transport-failure case.
    const std::string closedPort = std::to_string(freeTcpPort());
    const std::string connect = "[ModuleManager] AuthCheckModule connect";
    const std::string disconnect = "[ModuleManager] AuthCheckModule dis connect";
    struct Case {
        const char* name;
        std::optional<ScriptedAnswer> answer;  // none: nothing listens
        bool passes;
        const char* code;  // moduleErrorCode afterwards
        std::string line;
    };
    // The middle field of the log line tells the outcomes apart: 0 after a pass, (null) after a
    // refusal, 55022 after a transport failure. A pass leaves the preset code "earlier" in place,
    // a refusal sets 403, and no connection sets 402.
    const Case cases[] = {
        {"complete, RESULT 0", xmlAnswer(loginAnswer()), true, "earlier", "I|0|" + connect},
        {"RESULT 7", xmlAnswer(loginAnswer({{"RESULT", "7"}})), false, "403", "I|(null)|" + connect},
        {"no LOGOUT_PAGE", xmlAnswer(loginAnswer({{"LOGOUT_PAGE", "\x7f"}})), false, "403", "I|(null)|" + connect},
        {"no SESSIONPORT", xmlAnswer(loginAnswer({{"SESSIONPORT", "\x7f"}})), false, "403", "I|(null)|" + connect},
        {"empty RESULT", xmlAnswer(loginAnswer({{"RESULT", ""}})), false, "403", "I|(null)|" + connect},
        {"error page", ScriptedAnswer{.status = 500, .body = "<html><body>down</body></html>", .contentType = "text/html"},
         false, "403", "I|(null)|" + connect},
        {"RESULT not a number", xmlAnswer(loginAnswer({{"RESULT", "x9"}})), true, "earlier", "I|0|" + connect},
        {"RESULT after blanks", xmlAnswer(loginAnswer({{"RESULT", "  -0"}})), true, "earlier", "I|0|" + connect},
        {"nobody listens", std::nullopt, false, "402", "I|55022|" + disconnect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each answered case rescripts the same path before its check. The unanswered case leaves
        // the script alone and targets the closed port instead.
        if (c.answer)
            server.script("POST", kLoginPath, *c.answer);
        ModuleManager manager;
        // The preset shows that a pass leaves an earlier code in place rather than clearing it.
        manager.setModuleErrorCode("earlier");
        EXPECT_EQ(manager.startAuthCheckModule("127.0.0.1", c.answer ? port : closedPort), c.passes);
        EXPECT_EQ(manager.moduleErrorCode(), c.code);
        EXPECT_EQ(log_.take(), std::vector<std::string>{c.line});
        EXPECT_TRUE(manager.moduleRunningTimeUnitOfMillisecond().has_value());
    }
}

TEST_F(LoginCheck, MissingPortSendsNothingAndKeepsTheEarlierDuration)
{
    HttpFixture server(HttpFixture::Scheme::Https);
    ModuleManager manager;
    manager.setModuleRunningTimeUnitOfMillisecond("1234");
    // Without a port the check stops before connecting. It sets 401, logs with 0, sends no
    // request, and leaves the preset duration of 1234 untouched.
    EXPECT_FALSE(manager.startAuthCheckModule("127.0.0.1", std::nullopt));
    EXPECT_EQ(manager.moduleErrorCode(), "401");
    EXPECT_EQ(manager.moduleRunningTimeUnitOfMillisecond(), "1234");
    EXPECT_EQ(log_.take(), std::vector<std::string>{"I|0|[ModuleManager] AuthCheckModule Invalid url, port info"});
    EXPECT_TRUE(server.requests().empty());
}

// Query A gets no answer within the wait; its answer (a pass) arrives while
// query B waits for its own (a refusal). B must report its own answer, and
// the error code kept from an earlier transport failure stays in the lines.
TEST_F(LoginCheck, TimeOutAfterTenSecondsAndALateAnswerIsNeverTheNextOne)
{
    HttpFixture server(HttpFixture::Scheme::Https);
    const std::string port = std::to_string(server.port());
    ScriptedAnswer late = xmlAnswer(loginAnswer());
    // Twelve seconds is past the 10 s wait, so query A times out. This answer then arrives while
    // query B, whose refusal takes 3 s, is still waiting.
    late.delay = 12s;
    ScriptedAnswer refusal = xmlAnswer(loginAnswer({{"RESULT", "7"}}));
    refusal.delay = 3s;
    server.scriptSequence("POST", kLoginPath, {late, refusal});

    ModuleManager manager;
    // Nothing listens on this port, so the first call fails with a transport error; its code then
    // appears in the later log lines.
    EXPECT_FALSE(manager.startAuthCheckModule("127.0.0.1", std::to_string(freeTcpPort())));
    EXPECT_EQ(log_.take(), std::vector<std::string>{"I|55022|[ModuleManager] AuthCheckModule dis connect"});

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager.startAuthCheckModule("127.0.0.1", port));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The window from 9.5 s to 11 s allows for scheduling slack around the 10 s wait, both in the
    // measured time and in the reported duration.
    EXPECT_GE(waited, 9500ms);
    EXPECT_LE(waited, 11s);
    EXPECT_EQ(manager.moduleErrorCode(), "402");
    const long reported = std::stol(manager.moduleRunningTimeUnitOfMillisecond().value_or("0"));
    EXPECT_GE(reported, 9500);
    EXPECT_LE(reported, 11000);
    EXPECT_EQ(log_.take(), std::vector<std::string>{"I|55022|[ModuleManager] AuthCheckModule dis connect (time out)"});

    EXPECT_FALSE(manager.startAuthCheckModule("127.0.0.1", port));
    // A 403 refusal here proves query B took its own answer and not A's late pass, which would
    // have given a pass.
    EXPECT_EQ(manager.moduleErrorCode(), "403");
    EXPECT_EQ(log_.take(), std::vector<std::string>{"I|55022|[ModuleManager] AuthCheckModule connect"});
    // Exactly two requests arrived: one per query, with no retry after the timeout.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(LoginResponse, ReadsNumberedServersAndTheUpdateServerList)
{
    struct Case {
        const char* name;
        nlohmann::json data;
        std::vector<std::string> ips;
        std::vector<std::string> updateServers;
        std::string sslType;
    };
    const nlohmann::json required = {{"RESULT", "0"}, {"ID", "i"}, {"SESSIONPORT", "1"}, {"LOGOUT_PAGE", ""},
                                     {"SESSIONRESULT_PAGE", ""}, {"ACCOUNTCHANGE_PAGE", ""}, {"CONFIGMODIFY_PAGE", ""},
                                     {"CONFIGQUERY_PAGE", ""}, {"LOGIN_PAGE", ""}, {"AUTHWEB_SERVER", ""},
                                     {"AUTHWEB_PORT", ""}, {"UPDATECHECK_PAGE", ""}, {"UPDATEADDR", ""},
                                     {"UPDATEPORT", ""}, {"UPDATEDIR", ""}, {"VIEWER_HOST_CONNECT_SUCCESS_URL", ""}};
    auto with = [&](nlohmann::json extra) {
        nlohmann::json d = required;
        d.update(extra);
        return d;
    };
    // With a count of 3, reading stops at the first missing number. SESSIONIP3 is absent, so
    // SESSIONIP4 is never read. Without a count, only SESSIONIP is taken.
    const Case cases[] = {
        {"count 3 with a gap", with({{"SESSIONSERVER_COUNT", "3"}, {"SESSIONIP", "a"}, {"SESSIONIP2", "b"}, {"SESSIONIP4", "d"}}),
         {"a", "b"}, {}, "0"},
        {"no count reads one", with({{"SESSIONIP", "a"}, {"SESSIONIP2", "b"}}), {"a"}, {}, "0"},
        {"two update servers", with({{"SESSIONIP", "a"}, {"UPDATEADDR2", "u1|u2"}, {"CONNECT_SSL_TYPE", "2"}}), {"a"},
         {"u1", "u2"}, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser expects the fields nested under a DATA key, as the login answer provides
        // them.
        const auto parsed = LoginResponse().LoginWebQueryResponseParsing(nlohmann::json{{"DATA", c.data}});
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->sessionIPArr, c.ips);
        EXPECT_EQ(parsed->multiUpdateServer, c.updateServers);
        EXPECT_EQ(parsed->connectSSLType, c.sslType);
    }
    // Parsing fails with no input at all, with fields under a key other than DATA, and with every
    // required field present but no SESSIONIP.
    EXPECT_FALSE(LoginResponse().LoginWebQueryResponseParsing(std::nullopt));
    EXPECT_FALSE(LoginResponse().LoginWebQueryResponseParsing(nlohmann::json{{"OTHER", with({{"SESSIONIP", "a"}})}}));
    EXPECT_FALSE(LoginResponse().LoginWebQueryResponseParsing(nlohmann::json{{"DATA", required}}));  // no SESSIONIP
}
