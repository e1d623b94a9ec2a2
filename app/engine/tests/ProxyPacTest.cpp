// Auto-configuration scripts: the helper functions, result parsing, and the
// limits that keep a hostile script from stalling the check.
#include "proxy/PacScript.h"

#include "TestHarness.h"

#include <gtest/gtest.h>

using namespace curalis::proxy;
using namespace std::chrono_literals;

TEST(ProxyPac, HelperFunctionsBehaveAsScriptsExpect)
{
    // Each check is one character of the answer's host: "1" passed, "0" failed.
    const std::string script = R"JS(
function FindProxyForURL(url, host) {
  var checks = [
    isPlainHostName("intranet"), !isPlainHostName("www.example.org"),
    dnsDomainIs("www.example.org", ".example.org"), !dnsDomainIs("www.example.com", ".example.org"),
    localHostOrDomainIs("www", "www.example.org"), !localHostOrDomainIs("mail", "www.example.org"),
    dnsDomainLevels("a.b.c") === 2,
    shExpMatch("http://host.example.org/x", "*.example.org/*"), shExpMatch("ab", "a?"), !shExpMatch("abc", "a?"),
    !shExpMatch("axb", "a.b"),
    isInNet("10.1.2.3", "10.0.0.0", "255.0.0.0"), !isInNet("11.1.2.3", "10.0.0.0", "255.0.0.0"),
    isInNet("127.0.0.1", "127.0.0.0", "255.255.255.0"),
    dnsResolve("127.0.0.1") === "127.0.0.1", isResolvable("127.0.0.1"),
    /^\d+\.\d+\.\d+\.\d+$/.test(myIpAddress()),
    weekdayRange("SUN", "SAT"), timeRange(0, 0, 0, 23, 59, 59), dateRange(1, 31),
    url === "https://target.example/", host === "target.example"
  ];
  var out = "";
  for (var i = 0; i < checks.length; i++) out += checks[i] ? "1" : "0";
  return "PROXY c" + out + ":3128";
}
)JS";
    PacResult r = evaluatePacScript(script, "https://target.example/", "target.example");
    ASSERT_TRUE(r.evaluated) << r.error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].host, "c" + std::string(22, '1'));
    EXPECT_EQ(r.entries[0].port, 3128);
}

TEST(ProxyPac, ResultTexts)
{
    struct Case {
        const char* text;
        std::vector<std::tuple<PacEntry::Type, std::string, int>> entries;
    };
    using T = PacEntry::Type;
    const std::vector<Case> cases = {
        {"DIRECT", {{T::Direct, "", 0}}},
        {"PROXY 10.0.0.1:3128; DIRECT", {{T::Http, "10.0.0.1", 3128}, {T::Direct, "", 0}}},
        {"proxy p.example", {{T::Http, "p.example", 80}}},
        {"HTTPS p.example:8443;SOCKS5 s.example", {{T::Https, "p.example", 8443}, {T::Socks, "s.example", 1080}}},
        {"PROXY [::1]:8080", {{T::Http, "::1", 8080}}},
        {"PROXY h:99999; BOGUS x:1; PROXY", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = parsePacResult(c.text);
        ASSERT_EQ(got.size(), c.entries.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, std::get<0>(c.entries[i])) << c.text;
            EXPECT_EQ(got[i].host, std::get<1>(c.entries[i])) << c.text;
            EXPECT_EQ(got[i].port, std::get<2>(c.entries[i])) << c.text;
        }
    }
}

TEST(ProxyPac, BrokenAndHostileScriptsEndWithinTheLimit)
{
    const int before = curalis::testing::openDescriptorCount();
    struct Case {
        const char* name;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"syntax error", "function FindProxyForURL(url, host) { return \"DIRECT\""},
        {"no entry function", "var x = 1;"},
        {"throws", "function FindProxyForURL() { throw new Error('no'); }"},
        {"returns no text", "function FindProxyForURL() { return 42; }"},
        {"endless loop", "function FindProxyForURL() { for (;;) {} }"},
        {"endless loop at load", "while (true) {}"},
        {"memory hog", "function FindProxyForURL() { var a = []; for (;;) a.push(new Array(100000).join('x')); }"},
        {"stack hog", "function f(n) { return f(n + 1) + 1; } function FindProxyForURL() { return f(0); }"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        PacResult r = evaluatePacScript(c.script, "http://a/", "a", 700ms);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.evaluated) << c.name;
        EXPECT_TRUE(r.entries.empty()) << c.name;
        EXPECT_FALSE(r.error.empty()) << c.name;
        EXPECT_LT(took, 5s) << c.name;
    }
    EXPECT_EQ(curalis::testing::openDescriptorCount(), before);
}
