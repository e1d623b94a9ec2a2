// Auto-configuration scripts: the helper functions, result parsing, and the
// limits that keep a hostile script from stalling the check.
#include "proxy/PacScript.h"

#include "HttpFixture.h"
#include "TestHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <thread>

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

TEST(ProxyPac, LocksHeldByOtherThreadsDoNotReachTheScript)
{
    // Another thread of this process holds the C library's time-zone lock
    // for the whole evaluation: it sits in tzset, opening the named
    // pipe that TZ names. A script run in a copy of this process would wait
    // for that lock until its time ran out; a program of its own never sees it.
    curalis::testing::TempDir dir;
    const auto zone = dir / "zone";
    curalis::testing::makeFifo(zone);
    const char* before = std::getenv("TZ");
    const std::optional<std::string> previousZone = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TZ", zone.c_str(), 1);
    std::atomic<pid_t> holderId{0};
    std::thread holder([&] {
        holderId = ::gettid();
        // tzset reads TZ on every call (localtime_r only on the process's
        // first), so the holder opens the pipe whatever ran before it.
        ::tzset();
    });
    // Wait (for the state, up to 10 s) until the holder is inside the open.
    bool holding = false;
    for (int i = 0; i < 1000 && !holding; ++i) {
        if (holderId != 0) {
            const auto call = curalis::testing::readFile("/proc/self/task/" + std::to_string(holderId) + "/syscall");
            holding = call && call->rfind(std::to_string(SYS_openat) + " ", 0) == 0;
        }
        if (!holding)
            std::this_thread::sleep_for(10ms);
    }
    ::setenv("TZ", "UTC", 1);

    PacResult r;
    if (holding)
        r = evaluatePacScript("function FindProxyForURL(u, h) {"
                              "  return new Date(0).getHours() === 0 && weekdayRange('SUN', 'SAT') ? 'PROXY p.example:8080' : 'DIRECT'; }",
                              "http://a/", "a");

    const int writer = ::open(zone.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets the holder go
    if (writer >= 0)
        ::close(writer);
    holder.join();
    if (previousZone)
        ::setenv("TZ", previousZone->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    ASSERT_TRUE(holding) << "the holder thread never opened the pipe";
    ASSERT_TRUE(r.evaluated) << r.error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].host, "p.example");
}

TEST(ProxyPac, LocalScriptFilesAreReadOnlyWhenRegular)
{
    curalis::testing::TempDir dir;
    const std::string script = "function FindProxyForURL(u, h) { return 'DIRECT'; }";
    curalis::testing::writeFile(dir / "proxy pac.js", script);
    curalis::testing::writeFile(dir / "huge.pac", std::string((4u << 20) + 1, ' '));
    std::filesystem::create_directory(dir / "folder.pac");
    curalis::testing::makeFifo(dir / "pipe.pac");
    struct Case {
        std::string url;
        bool transferred;
    };
    const std::vector<Case> cases = {
        {"file://" + (dir / "proxy%20pac.js").string(), true},
        {"file://localhost" + (dir / "proxy%20pac.js").string(), true},
        {"file://" + (dir / "missing.pac").string(), false},
        {"file://" + (dir / "folder.pac").string(), false},
        {"file://" + (dir / "pipe.pac").string(), false},
        {"file://" + (dir / "huge.pac").string(), false},
        {"file://elsewhere.example" + (dir / "proxy%20pac.js").string(), false},
    };
    for (const auto& c : cases) {
        PacFetch fetched;
        ASSERT_TRUE(curalis::testing::returnsWithoutPipeWriter(dir / "pipe.pac", [&] { fetched = fetchPacScript(c.url); }))
            << c.url;
        EXPECT_EQ(fetched.transferred, c.transferred) << c.url << ": " << fetched.error;
        EXPECT_EQ(fetched.script, c.transferred ? script : "") << c.url;
    }
}

// A script's fetch waits its time-out without a byte (2 s here), and the
// whole fetch may take that time plus the largest script (4 MiB) at 1 MiB a
// second: a script at a plain line's speed that takes longer than the
// time-out comes; one that trickles in, or a silent server, is given up.
TEST(ProxyPac, FetchWaitsForASteadyScriptAndGivesUpATrickle)
{
    using curalis::testing::HttpFixture;
    using Clock = std::chrono::steady_clock;
    HttpFixture server;
    const std::string script = "function FindProxyForURL(u, h) { return 'DIRECT'; }";
    const std::uint64_t padding = 2 << 20;
    server.script("GET", "/steady.pac", {.body = script, .leadingFillerBytes = padding, .bytesPerSecond = 768 << 10});
    server.script("GET", "/trickle.pac", {.body = std::string(100, ' '), .drip = 200ms});
    server.script("GET", "/silent.pac", {.body = script, .delay = 60s});
    struct Fetched {
        PacFetch fetch;
        Clock::duration took;
    };
    auto fetch = [&](const char* path) {
        return std::async(std::launch::async, [&server, path] {
            const auto start = Clock::now();
            PacFetch fetched = fetchPacScript(server.baseUrl() + path, 2s);
            return Fetched{std::move(fetched), Clock::now() - start};
        });
    };
    auto steady = fetch("/steady.pac");
    auto trickle = fetch("/trickle.pac");
    auto silent = fetch("/silent.pac");

    const Fetched s = steady.get();
    ASSERT_TRUE(s.fetch.transferred) << s.fetch.error;
    EXPECT_EQ(s.fetch.httpStatus, 200);
    EXPECT_EQ(s.fetch.script.size(), padding + script.size());
    EXPECT_EQ(s.fetch.script.substr(padding), script);
    EXPECT_GE(s.took, 2s) << "it came within the time-out: the test shows nothing";
    for (auto* given : {&trickle, &silent}) {
        const Fetched f = given->get();
        EXPECT_FALSE(f.fetch.transferred);
        EXPECT_LT(f.took, 20s);
    }
}
