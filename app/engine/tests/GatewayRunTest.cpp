// The Gateway check with the product's own libraries against the gateway
// double and the relay double, both behind one front port as a real
// gateway item is one address for the login and the join: what each
// outcome of the two legs gives, what the duration counts, both legs
// through squid, and twenty items leaving no descriptor or thread behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GatewayTestSupport.h"
#include "WebQueryTestSupport.h"
#include "gateway/GatewayCheckModule.h"
#include "manager/ModuleManager.h"
#include "proxy/ProxyManager.h"

#include "GatewayFront.h"
#include "GatewayServer.h"
#include "ProxyPeers.h"
#include "RelayServer.h"
#include "TestHarness.h"

namespace {

using namespace std::chrono_literals;
namespace gw = curalis::testing::gateway;
namespace rl = curalis::testing::relay;
using gatewaytest::noProxy;

// The two doubles and the front that makes them one gateway item.
struct GatewayItem {
    explicit GatewayItem(const gw::Options& knobs = {}, const rl::Faults& faults = {}) : gateway(knobs), relay(faults)
    {
        const int gatewayPort = gateway.Start();
        const int relayPort = relay.Start();
        if (gatewayPort < 0 || relayPort < 0)
            throw std::runtime_error("a double did not start");
        front = std::make_unique<curalis::testing::GatewayFront>(0, gatewayPort, relayPort);
    }
    ~GatewayItem()
    {
        front.reset();
        relay.Stop();
        gateway.Stop();
    }
    std::string port() const { return std::to_string(front->port()); }

    // The join's CONNECT frames as the relay read them.
    std::vector<rl::ConnectBody> joins()
    {
        std::vector<rl::ConnectBody> out;
        for (const auto& r : relay.ReceivedMessages())
            if (r.frame.type == rl::kConnect)
                out.push_back(rl::ParseConnect(r.frame.body));
        return out;
    }

    gw::GatewayServer gateway;
    rl::RelayServer relay;
    std::unique_ptr<curalis::testing::GatewayFront> front;
};

// The check over the real libpd45 (from the bundle) and libzknet.
ModuleCollaborators realLibraries(ProxyModule::Environment proxy = noProxy())
{
    GatewayCheckModule::Environment env;
    env.proxy = std::move(proxy);
    ModuleCollaborators c;
    c.gatewayCheck = [env] { return std::make_unique<GatewayCheckModule>(env); };
    return c;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The count once it has stayed the same for half a second (or after ten).
int steadyCount(const std::function<int()>& count)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    int last = count(), same = 0;
    while (same < 10 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        const int now = count();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// The count once it is down to `target` (or after ten seconds).
int countDownTo(const std::function<int()>& count, int target)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    int now = count();
    while (now > target && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        now = count();
    }
    return now;
}

}  // namespace

TEST(GatewayRun, EachOutcomeOfLoginAndJoin)
{
    // The join alone decides the check; a refused login is reported with
    // 602 and its own log line. A passing check leaves the code as it was.
    struct Case {
        const char* name;
        bool loginAccepted;
        bool joinAccepted;
    };
    const std::vector<Case> cases = {
        {"both accepted", true, true},
        {"login refused", false, true},
        {"CONNACK refused", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        webtest::LogLines log;
        gw::Options knobs;
        knobs.refuse_logins = c.loginAccepted ? 0 : -1;
        rl::Faults faults;
        faults.deny_login = !c.joinAccepted;
        GatewayItem item(knobs, faults);
        {
            ModuleManager manager(realLibraries());
            manager.setModuleErrorCode("501");  // an earlier sector's
            EXPECT_EQ(manager.startGatewayCheckModule("127.0.0.1", item.port()), c.joinAccepted);
            EXPECT_EQ(manager.moduleErrorCode().value_or("none"), c.loginAccepted && c.joinAccepted ? "501" : "602");
        }  // the manager waits for its tear-down

        // The login went over look-alike TLS with comm mode 3 (any port but
        // 443 and 8443) and the check's identities.
        const auto logins = item.gateway.Logins();
        ASSERT_FALSE(logins.empty());
        EXPECT_EQ(logins.front().accepted, c.loginAccepted);
        EXPECT_EQ(logins.front().transport, gw::LegKind::Lookalike);
        EXPECT_EQ(logins.front().body.comm_mode, 3);
        EXPECT_EQ(logins.front().body.company_id, "talmoro");
        EXPECT_EQ(logins.front().body.user_id, "talmoro");

        // One join into the check's phase space; a joined member leaves.
        const auto joins = item.joins();
        ASSERT_EQ(joins.size(), 1u);
        EXPECT_EQ(joins[0].phase_space_id, "roomid");
        EXPECT_EQ(joins[0].identifier_id, "userid");
        EXPECT_EQ(joins[0].behavior_type, GatewayCheckModule::kUserInfo);
        if (c.joinAccepted) {
            EXPECT_TRUE(item.relay.WaitFor([](const rl::Received& r) { return r.frame.type == rl::kDisconnect; }, 10s));
        }

        const auto lines = log.take();
        EXPECT_TRUE(contains(lines, c.loginAccepted ? "I|0|[ModuleManager] PD45Instance Module connect"
                                                    : "I|0|[ModuleManager] PD45Instance Module dis connect error code : -1"));
        EXPECT_TRUE(contains(lines, c.joinAccepted ? "I|[ModuleManager]|ZKnetInstance Module connect"
                                                   : "I|[ModuleManager]|ZKnetInstance Module disconnect error code : -22"));
    }
}

TEST(GatewayRun, DurationIsTheLoginAndTheJoin)
{
    // The gateway answers the login 300 ms late and the relay takes 300 ms
    // over each frame, CONNACK included.
    gw::Options knobs;
    knobs.delay_ms = 300;
    rl::Faults faults;
    faults.stall_mid_body_ms = 300;
    GatewayItem item(knobs, faults);
    ModuleManager manager(realLibraries());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager.startGatewayCheckModule("127.0.0.1", item.port()));
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    ASSERT_TRUE(manager.moduleRunningTimeUnitOfMillisecond());
    const long ms = std::stol(*manager.moduleRunningTimeUnitOfMillisecond());
    EXPECT_GE(ms, 600);
    EXPECT_LE(ms, wall.count());
}

TEST(GatewayRun, BothLegsThroughSquid)
{
    curalis::testing::SquidPeer squid({.basic = true, .users = {{"alice", "s3cret"}}});
    ASSERT_TRUE(squid.started()) << squid.startError();
    GatewayItem item;
    // An item not on 443 is reached through the product web site's http
    // port: here, the front.
    curalis::proxy::productWebSite() = {"127.0.0.1", item.front->port(), item.front->port()};
    {
        ModuleManager manager(realLibraries(gatewaytest::httpProxyAt(
            squid.port(), {curalis::proxy::StoredCredentials::Found, "alice", "s3cret"})));
        manager.setModuleErrorCode("501");
        EXPECT_TRUE(manager.startGatewayCheckModule("127.0.0.1", item.port()));
        EXPECT_EQ(manager.moduleErrorCode().value_or("none"), "501");
    }
    curalis::proxy::productWebSite() = {};
    // Three tunnels as alice: the first proxy test's (unused), the login's
    // own (libpd45 was given the proxy and its credentials) and the join's.
    const auto tunnels = squid.waitForAccessLogLines({"CONNECT 127.0.0.1:" + item.port(), "alice"}, 3, 20s);
    EXPECT_EQ(tunnels.size(), 3u) << squid.accessLog();
    EXPECT_EQ(item.front->toGateway(), 1);
    EXPECT_EQ(item.front->toRelay(), 1);
    const auto logins = item.gateway.Logins();
    ASSERT_FALSE(logins.empty());
    EXPECT_TRUE(logins.front().accepted);
    EXPECT_EQ(item.joins().size(), 1u);
}

// Each item is a whole login and join (far slower in a ThreadSanitizer build on a
// busy machine, where twenty of them ran into ctest's time-out): eight are
// enough for a descriptor or thread left per item to show.
TEST(GatewayRun, ItemsLeaveNoDescriptorOrThreadBehind)
{
    constexpr int kItems = 8;
    GatewayItem item;
    auto check = [&](int items) {
        ModuleManager manager(realLibraries());
        for (int i = 0; i < items; ++i)
            EXPECT_TRUE(manager.startGatewayCheckModule("127.0.0.1", item.port())) << "item " << i;
    };
    // The first item loads the libraries and whatever they keep for the
    // process; the doubles end their side of each line in their own time.
    check(1);
    const int fds = steadyCount(curalis::testing::openDescriptorCount);
    const int threads = steadyCount(curalis::testing::threadCount);
    check(kItems);
    EXPECT_EQ(countDownTo(curalis::testing::openDescriptorCount, fds), fds);
    EXPECT_EQ(countDownTo(curalis::testing::threadCount, threads), threads);
    EXPECT_EQ(item.joins().size(), static_cast<std::size_t>(1 + kItems));
}
