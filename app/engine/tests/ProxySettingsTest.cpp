// Reading the machine's proxy settings: environment variables and the GNOME
// desktop's settings; and the whole test driven by them against squid.
#include "http/NetHttpManager.h"
#include "proxy/ProxyManager.h"
#include "proxy/SystemProxySettings.h"

#include "HttpFixture.h"
#include "ProxyPeers.h"
#include "TestHarness.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <map>
#include <thread>

using namespace curalis::proxy;
using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values)
    {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY",
                                 "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND"}) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::unsetenv(name);
        }
        for (const auto& [name, value] : values)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(ProxySettings, ProxyUrls)
{
    struct Case {
        const char* text;
        std::optional<std::tuple<std::string, int, std::optional<std::pair<std::string, std::string>>>> want;
    };
    using Creds = std::optional<std::pair<std::string, std::string>>;
    const std::vector<Case> cases = {
        {"http://proxy.example:3128/", std::tuple{"proxy.example", 3128, Creds{}}},
        {"http://proxy.example", std::tuple{"proxy.example", 80, Creds{}}},
        {"https://proxy.example", std::tuple{"proxy.example", 443, Creds{}}},
        {"proxy.example:8000", std::tuple{"proxy.example", 8000, Creds{}}},
        {"proxy.example", std::tuple{"proxy.example", 8080, Creds{}}},
        {"http://al%40ce:p%3Aw@p.example:1", std::tuple{"p.example", 1, Creds{{"al@ce", "p:w"}}}},
        {"http://bob@p.example:1", std::tuple{"p.example", 1, Creds{{"bob", ""}}}},
        {"http://[::1]:3128", std::tuple{"::1", 3128, Creds{}}},
        {"", std::nullopt},
        {"http://:3128", std::nullopt},
        {"http://p.example:99999", std::nullopt},
        {"http://p.example:12ab", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseProxyUrl(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (!got)
            continue;
        EXPECT_EQ(got->host, std::get<0>(*c.want)) << c.text;
        EXPECT_EQ(got->port, std::get<1>(*c.want)) << c.text;
        EXPECT_EQ(got->credentials, std::get<2>(*c.want)) << c.text;
    }
}

TEST(ProxySettings, Bypass)
{
    SystemProxySettings s;
    s.bypass = {"localhost", ".corp.example", "*.lab.example", "exact.example:8080", "10.0.0.1", "[::1]"};
    struct Case {
        const char* host;
        bool bypassed;
    };
    for (const auto& c : std::vector<Case>{{"localhost", true},
                                           {"LOCALHOST", true},
                                           {"a.corp.example", true},
                                           {"corp.example", true},
                                           {"xcorp.example", false},
                                           {"x.lab.example", true},
                                           {"exact.example", true},
                                           {"sub.exact.example", true},
                                           {"notexact.example", false},
                                           {"10.0.0.1", true},
                                           {"10.0.0.12", false},
                                           {"::1", true},
                                           {"www.example", false}})
        EXPECT_EQ(s.bypasses(c.host), c.bypassed) << c.host;
    s.bypass = {"*"};
    EXPECT_TRUE(s.bypasses("anything.example"));
}

TEST(ProxySettings, FromTheEnvironment)
{
    {
        ScopedEnvironment env({{"HTTPS_PROXY", "http://al%40ce:pw@127.0.0.1:3129"},
                               {"http_proxy", "h.example:8080"},
                               {"NO_PROXY", " .internal , localhost"}});
        auto s = SystemProxySettings::read();
        EXPECT_FALSE(s.ProxyAutoConfigEnable);
        EXPECT_TRUE(s.HTTPSEnable);
        EXPECT_EQ(s.HTTPSProxy, "127.0.0.1");
        EXPECT_EQ(s.HTTPSPort, 3129);
        EXPECT_EQ(s.httpsCredentials, (std::pair<std::string, std::string>{"al@ce", "pw"}));
        EXPECT_TRUE(s.HTTPEnable);
        EXPECT_EQ(s.HTTPProxy, "h.example");
        EXPECT_EQ(s.HTTPPort, 8080);
        EXPECT_FALSE(s.httpCredentials);
        EXPECT_EQ(s.bypass, (std::vector<std::string>{".internal", "localhost"}));
    }
    {
        // Lower case wins over upper case.
        ScopedEnvironment env({{"https_proxy", "http://lower.example:1"}, {"HTTPS_PROXY", "http://upper.example:2"}});
        EXPECT_EQ(SystemProxySettings::read().HTTPSProxy, "lower.example");
    }
}

TEST(ProxySettings, FromTheGnomeDesktop)
{
    ScopedEnvironment env({{"GSETTINGS_BACKEND", std::string("memory")}});
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema)
        GTEST_SKIP() << "the GNOME proxy settings schema is not installed";
    g_settings_schema_unref(schema);

    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    GSettings* https = g_settings_new("org.gnome.system.proxy.https");

    g_settings_set_string(proxy, "mode", "none");
    auto none = SystemProxySettings::read();
    EXPECT_FALSE(none.ProxyAutoConfigEnable || none.HTTPSEnable || none.HTTPEnable);

    g_settings_set_string(proxy, "mode", "manual");
    g_settings_set_string(https, "host", "secure.example");
    g_settings_set_int(https, "port", 3129);
    g_settings_set_string(http, "host", "plain.example");
    g_settings_set_int(http, "port", 3128);
    g_settings_set_boolean(http, "use-authentication", TRUE);
    g_settings_set_string(http, "authentication-user", "gnome-user");
    g_settings_set_string(http, "authentication-password", "gnome-pw");
    const char* ignore[] = {"localhost", ".lan", nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", ignore);
    auto manual = SystemProxySettings::read();
    EXPECT_TRUE(manual.HTTPSEnable);
    EXPECT_EQ(manual.HTTPSProxy, "secure.example");
    EXPECT_EQ(manual.HTTPSPort, 3129);
    EXPECT_TRUE(manual.HTTPEnable);
    EXPECT_EQ(manual.HTTPPort, 3128);
    EXPECT_EQ(manual.httpCredentials, (std::pair<std::string, std::string>{"gnome-user", "gnome-pw"}));
    EXPECT_TRUE(manual.bypasses("x.lan"));

    g_settings_set_string(proxy, "mode", "auto");
    g_settings_set_string(proxy, "autoconfig-url", "http://127.0.0.1:9/proxy.pac");
    auto automatic = SystemProxySettings::read();
    EXPECT_TRUE(automatic.ProxyAutoConfigEnable);
    EXPECT_EQ(automatic.ProxyAutoConfigURLString, "http://127.0.0.1:9/proxy.pac");
    EXPECT_FALSE(automatic.HTTPSEnable);

    // The environment comes first.
    ::setenv("https_proxy", "http://env.example:1", 1);
    EXPECT_EQ(SystemProxySettings::read().HTTPSProxy, "env.example");

    g_object_unref(proxy);
    g_object_unref(http);
    g_object_unref(https);
}

TEST(ProxySettings, EnvironmentProxyWithCredentialsInItsUrl)
{
    // The real settings reader and credential store: no Secret Service
    // runs here, so the credentials come from the proxy URL.
    EchoServer echo;
    SquidPeer squid({.digest = true, .users = {{"carol", "p@ss w"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    ScopedEnvironment env(
        {{"https_proxy", std::string("http://carol:p%40ss%20w@127.0.0.1:") + std::to_string(squid.port())}});
    ProxyManager manager;
    auto c = std::make_shared<ProxyModuleConfigure>();
    c->targetAddress = "127.0.0.1";
    c->targetPort = echo.port();
    c->useSSL = true;
    manager.setConfigure(c);
    EXPECT_TRUE(manager.checkUseProxy());
    EXPECT_EQ(manager.runSystemSettingProxyTest(), 0);
    EXPECT_EQ(manager.module().proxyType(), 2);
    EXPECT_EQ(manager.getProxyInfo().proxyUser, "carol");
    int fd = manager.getProxySocket();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(roundTrip(fd, "via env"), "via env");
    ::close(fd);  // squid logs the tunnel when it ends
    EXPECT_EQ(squid.waitForAccessLogLines({"TCP_TUNNEL/200"}, 1, 5s).size(), 1u) << squid.accessLog();

    // The same target listed in no_proxy is reached directly.
    ::setenv("no_proxy", "127.0.0.1", 1);
    EXPECT_FALSE(manager.checkUseProxy());
    EXPECT_EQ(manager.runSystemSettingProxyTest(), 1);
}

TEST(ProxySettings, HttpClientFollowsTheSystemProxy)
{
    SquidPeer squid({.digest = true, .users = {{"carol", "pw"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    HttpFixture secure(HttpFixture::Scheme::Https);
    HttpFixture plain;
    secure.script("GET", "/s", {.body = "secure"});
    plain.script("GET", "/p", {.body = "plain"});
    const std::string proxy = "http://carol:pw@127.0.0.1:" + std::to_string(squid.port());
    ScopedEnvironment env({{"https_proxy", proxy}, {"http_proxy", proxy}});
    NetHttpManager::Options options;
    options.caFile = HttpFixture::caFile().string();
    NetHttpManager client(options);

    NetHttpRequest r;
    r.url = secure.baseUrl() + "/s";
    auto a = client.requestHttp(r);
    ASSERT_TRUE(a.result) << a.errorMessage.value_or("");
    EXPECT_EQ(a.resultString, "secure");
    r.url = plain.baseUrl() + "/p";
    EXPECT_EQ(client.requestHttp(r).resultString, "plain");
    EXPECT_EQ(squid.waitForAccessLogLines({"TCP_TUNNEL/200", "carol"}, 1, 5s).size(), 1u) << squid.accessLog();
    EXPECT_EQ(squid.waitForAccessLogLines({"/200", "GET http://127.0.0.1:" + std::to_string(plain.port()) + "/p", "carol"},
                                          1, 5s)
                  .size(),
              1u)
        << squid.accessLog();

    // Exempt hosts are reached directly.
    ::setenv("no_proxy", "127.0.0.1", 1);
    const auto before = squid.accessLog();
    EXPECT_EQ(client.requestHttp(r).resultString, "plain");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(squid.accessLog(), before);
}
