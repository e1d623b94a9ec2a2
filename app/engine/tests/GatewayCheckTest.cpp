// The Gateway sector's check through the module manager, with a stand-in
// libpd45 (whose records show what the login was given) and libzknet
// stand-ins where the join does not matter: the transport chosen by the
// port, missing server data, a refused login, a failed proxy test, and what
// the duration counts.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "GatewayTestSupport.h"
#include "WebQueryTestSupport.h"
#include "gateway/GatewayCheckModule.h"
#include "manager/ModuleManager.h"
#include "proxy/ProxyManager.h"

#include "LoopbackServer.h"
#include "ProxyPeers.h"
#include "TestHarness.h"

using gatewaytest::noProxy;
using gatewaytest::Pd45Stub;
using gatewaytest::stubLibrary;

namespace {

// A system HTTP proxy at a loopback port nobody listens on: every tunnel
// attempt fails.
ProxyModule::Environment deadProxy(std::chrono::milliseconds pause)
{
    ProxyModule::Environment env = gatewaytest::httpProxyAt(curalis::testing::freeTcpPort());
    env.attemptPause = pause;
    return env;
}

// The check over the stand-in libpd45; the join goes to a libzknet
// stand-in that makes no client object, so it fails at once with -1.
struct StubbedGateway {
    explicit StubbedGateway(ProxyModule::Environment proxy = noProxy())
    {
        environment.proxy = std::move(proxy);
        environment.pd45Library = pd45.path();
        environment.zknet = &zknet;
        environment.zknetLibrary = stubLibrary("curalis_stub_zknet");
    }
    ModuleCollaborators collaborators()
    {
        ModuleCollaborators c;
        c.gatewayCheck = [env = environment] { return std::make_unique<GatewayCheckModule>(env); };
        return c;
    }
    std::int32_t commMode()
    {
        const auto login = pd45.login();
        std::int32_t mode;
        std::memcpy(&mode, &login[1540], 4);
        return mode;
    }

    Pd45Stub pd45;
    ZKNetLibrary zknet;
    GatewayCheckModule::Environment environment;
};

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(GatewayCheck, PortChoosesTheLoginTransport)
{
    StubbedGateway gateway;
    const std::vector<std::pair<std::string, int>> ports = {
        {"80", 3}, {"8080", 3}, {"9000", 3}, {"443", 6}, {"8443", 6}};
    for (const auto& [port, mode] : ports) {
        SCOPED_TRACE(port);
        gateway.pd45.reset();
        ModuleManager manager(gateway.collaborators());
        EXPECT_FALSE(manager.startGatewayCheckModule("127.0.0.1", port));  // the stand-in join fails
        EXPECT_EQ(gateway.commMode(), mode);
    }
    const PD45Configure login = GatewayCheckModule::loginSettings("gw", "443");
    EXPECT_EQ(login.companyID, "talmoro");
    EXPECT_EQ(login.sessionID, "talmoro");
    EXPECT_EQ(login.userID, "talmoro");
    EXPECT_EQ(login.port, 443);
    const FVZKNetServerConfigure join = GatewayCheckModule::joinSettings("gw", "8443");
    EXPECT_EQ(join.roomId, "roomid");
    EXPECT_EQ(join.userId, "userid");
    EXPECT_EQ(join.logKey, "logKey");
    EXPECT_EQ(join.phaseSpaceType, 0);
    EXPECT_EQ(join.port, 8443);
}

TEST(GatewayCheck, MissingServerDataTouchesNoLibrary)
{
    webtest::LogLines log;
    StubbedGateway gateway;
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> items = {
        {"", "443"}, {"127.0.0.1", ""}, {std::nullopt, "443"}, {"127.0.0.1", std::nullopt}};
    for (const auto& [host, port] : items) {
        ModuleManager manager(gateway.collaborators());
        EXPECT_FALSE(manager.startGatewayCheckModule(host, port));
        EXPECT_EQ(manager.moduleErrorCode(), "601");
        EXPECT_FALSE(manager.moduleRunningTimeUnitOfMillisecond());
    }
    EXPECT_EQ(gateway.pd45.calls(), "");
    EXPECT_TRUE(contains(log.take(), "I|0|[ModuleManager] Gateway Server Info Not Exist"));
}

TEST(GatewayCheck, RefusedLoginIsLoggedWithItsCodeAnd602)
{
    webtest::LogLines log;
    StubbedGateway gateway;
    gateway.pd45.makeSession(-2001);
    {
        ModuleManager manager(gateway.collaborators());
        EXPECT_FALSE(manager.startGatewayCheckModule("127.0.0.1", "9000"));
        EXPECT_EQ(manager.moduleErrorCode(), "602");
    }  // the manager waits for its tear-down
    const auto lines = log.take();
    EXPECT_TRUE(contains(lines, "I|0|[ModuleManager] PD45Instance start"));
    EXPECT_TRUE(contains(lines, "I|0|proxy not use"));
    EXPECT_TRUE(contains(lines, "I|0|[ModuleManager] PD45Instance Module dis connect error code : -2001"));
    EXPECT_TRUE(contains(lines, "I|0|[ModuleManager] ZKnetInstance start"));
    EXPECT_TRUE(contains(lines, "I|0|[ZKNet] library load Fail"));
    EXPECT_TRUE(contains(lines, "I|[ModuleManager]|ZKnetInstance Module disconnect error code : -1"));
    // The login's session was closed and destroyed by the tear-down.
    const std::string calls = gateway.pd45.calls();
    EXPECT_NE(calls.find("MakeSessionEx\nCloseSession\nDeletePD4Net\n"), std::string::npos) << calls;
}

TEST(GatewayCheck, LibrariesThatCannotBeLoadedAreLoggedInTheLoadersWords)
{
    curalis::testing::TempDir dir("gateway-libraries");
    const std::string text = (dir / "libnot-a-library.so").string();
    curalis::testing::writeFile(text, "this is no shared object\n");
    const std::string missing = (dir / "libmissing.so").string();
    struct Case {
        const char* name;
        std::string pd45, zknet;
        std::string pd45Line, zknetLine;  // what the log must hold
    };
    const std::vector<Case> cases = {
        {"missing", missing, missing,
         "E|0|[ModuleManager] PD45Instance library load failed.(-11) : " + missing +
             ": cannot open shared object file: No such file or directory",
         "E|0|[ZKNet] library load error : " + missing + ": cannot open shared object file: No such file or directory"},
        {"not a library", text, text, "E|0|[ModuleManager] PD45Instance library load failed.(-11) : " + text + ": ",
         "E|0|[ZKNet] library load error : " + text + ": "},
        {"a name missing", stubLibrary("curalis_stub_pd45_no_socketfd"), stubLibrary("curalis_stub_zknet_no_log"),
         "E|0|[ModuleManager] PD45Instance library load failed.(-2) : " + stubLibrary("curalis_stub_pd45_no_socketfd") +
             ": undefined symbol: GetSocketFD",
         "E|0|[ZKNet] library load error : " + stubLibrary("curalis_stub_zknet_no_log") +
             ": undefined symbol: RegisterLogCallback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        webtest::LogLines log;
        ZKNetLibrary zknet;
        GatewayCheckModule::Environment environment;
        environment.proxy = noProxy();
        environment.pd45Library = c.pd45;
        environment.zknet = &zknet;
        environment.zknetLibrary = c.zknet;
        ModuleCollaborators collaborators;
        collaborators.gatewayCheck = [environment] { return std::make_unique<GatewayCheckModule>(environment); };
        {
            ModuleManager manager(collaborators);
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(manager.startGatewayCheckModule("127.0.0.1", "9000"));
            ::testing::internal::GetCapturedStderr();
            ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(manager.moduleErrorCode(), "602");
        }
        const auto lines = log.take();
        auto startsAnyLine = [&](const std::string& prefix) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        };
        EXPECT_TRUE(startsAnyLine(c.pd45Line)) << ::testing::PrintToString(lines);
        EXPECT_TRUE(startsAnyLine(c.zknetLine)) << ::testing::PrintToString(lines);
        // The login and the join still fail as a failed connect does.
        EXPECT_TRUE(contains(lines, "I|0|[ModuleManager] PD45Instance Module dis connect error code : -1"));
        EXPECT_TRUE(contains(lines, "I|[ModuleManager]|ZKnetInstance Module disconnect error code : -1"));
    }
}

TEST(GatewayCheck, FailedProxyTestSkipsTheJoinAndLeavesTheLoginWithoutProxy)
{
    webtest::LogLines log;
    StubbedGateway gateway(deadProxy(std::chrono::milliseconds(10)));
    {
        ModuleManager manager(gateway.collaborators());
        EXPECT_FALSE(manager.startGatewayCheckModule("127.0.0.1", "9000"));
        EXPECT_EQ(manager.moduleErrorCode(), "602");  // 603 from the second test, then the join's 602
    }
    const auto lines = log.take();
    EXPECT_TRUE(contains(lines, "W|0|proxy connect fail"));
    EXPECT_TRUE(contains(lines, "I|[ModuleManager]|Proxy Socket Module disconnect error code : 6"));
    EXPECT_TRUE(contains(lines, "I|[ModuleManager]|ZKnetInstance Module disconnect error code : -1"));
    EXPECT_EQ(gateway.pd45.network(), std::vector<unsigned char>(528, 0));  // no proxy fields
}

TEST(GatewayCheck, DurationCountsTheLoginButNotTheProxyTests)
{
    // Each proxy test takes three attempts and three pauses of 150 ms; the
    // login takes 200 ms; the join is not run.
    StubbedGateway gateway(deadProxy(std::chrono::milliseconds(150)));
    gateway.pd45.makeSession(0, 200);
    ModuleManager manager(gateway.collaborators());
    EXPECT_FALSE(manager.startGatewayCheckModule("127.0.0.1", "9000"));
    ASSERT_TRUE(manager.moduleRunningTimeUnitOfMillisecond());
    const long ms = std::stol(*manager.moduleRunningTimeUnitOfMillisecond());
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 900);  // less than the proxy tests alone took
}

TEST(GatewayCheck, EveryProxyTunnelIsClosedEvenWithoutAClientToTakeIt)
{
    curalis::testing::TinyproxyPeer proxy({});
    ASSERT_TRUE(proxy.started()) << proxy.startError();
    // Where the tunnels lead (any port but 443 tunnels to the web site):
    // a server that counts the connections that reached their end.
    std::atomic<int> ended{0};
    curalis::testing::LoopbackServer server([&](int fd, const std::atomic<bool>&) {
        char buffer[256];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ++ended;
    });
    curalis::proxy::productWebSite() = {"127.0.0.1", server.port(), server.port()};
    StubbedGateway gateway(gatewaytest::httpProxyAt(proxy.port()));
    constexpr int kItems = 3;
    {
        ModuleManager manager(gateway.collaborators());
        for (int i = 0; i < kItems; ++i)
            EXPECT_FALSE(manager.startGatewayCheckModule("127.0.0.1", "9000"));  // no join without a client
    }
    curalis::proxy::productWebSite() = {};
    // Two tunnels per item: the login's proxy test and the join's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ended.load() < 2 * kItems && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server.accepted(), 2 * kItems);
    EXPECT_EQ(ended.load(), 2 * kItems);
    // The login got the proxy's address to open a tunnel of its own.
    const auto network = gateway.pd45.network();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&network[264])), "127.0.0.1");
}

TEST(GatewayCheck, FourLibrariesInOneProcessEachBindToTheirOwnCode)
{
    // The program with all four libraries in it (libpd45 opened by name by
    // the check), every reference bound at load, and the dynamic linker's
    // account of each binding.
    const char* cli = std::getenv("CURALIS_ENGINE_CLI");
    ASSERT_NE(cli, nullptr);
    curalis::testing::TempDir dir("curalis-bindings");
    curalis::testing::ChildProcess::Options options;
    options.env = {{"LD_BIND_NOW", "1"}, {"LD_DEBUG", "bindings"}, {"LD_DEBUG_OUTPUT", (dir / "ld").string()}};
    options.stdoutFile = dir / "out";
    options.stderrFile = dir / "err";
    curalis::testing::ChildProcess run(
        {cli, "--check", "gateway", "--host", "127.0.0.1", "--port", std::to_string(curalis::testing::freeTcpPort())},
        options);
    ASSERT_TRUE(run.wait(std::chrono::seconds(60)));

    const std::set<std::string> ours = {"libpd45.so", "libzkbasenet.so", "libzknet.so", "libzkhp.so"};
    const std::regex binding(R"(binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol `([^']+)')");
    std::set<std::string> seen;
    std::vector<std::string> crossed;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("ld", 0) != 0) continue;
        std::istringstream lines(curalis::testing::readFile(entry.path()).value_or(""));
        std::string line;
        std::smatch m;
        while (std::getline(lines, line)) {
            // Tens of thousands of lines, most of them the C library's: the
            // expression (slow in a sanitizer build) reads only ours.
            if (line.find("binding file ") == std::string::npos || line.find("/lib") == std::string::npos ||
                (line.find("libpd45.so") == std::string::npos && line.find("libzk") == std::string::npos))
                continue;
            if (!std::regex_search(line, m, binding)) continue;
            const std::string from = std::filesystem::path(m[1].str()).filename();
            const std::string to = std::filesystem::path(m[2].str()).filename();
            if (ours.count(from)) seen.insert(from);
            // libzknet drives libzkhp through its interface; no other library
            // of ours may reach into another.
            if (ours.count(from) && ours.count(to) && from != to && !(from == "libzknet.so" && to == "libzkhp.so"))
                crossed.push_back(from + " -> " + to + ": " + m[3].str());
        }
    }
    EXPECT_EQ(seen, ours);
    EXPECT_TRUE(crossed.empty()) << crossed.size() << " crossed bindings, first: " << crossed.front();
}
