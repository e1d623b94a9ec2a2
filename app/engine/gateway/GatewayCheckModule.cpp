#include "gateway/GatewayCheckModule.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Bundle.h"
#include "Executors.h"
#include "TextUtil.h"
#include "gateway/FVZKNetChannelInstance.h"
#include "gateway/PD45Instance.h"
#include "manager/ModuleManager.h"
#include "model/ModuleLog.h"
#include "proxy/ProxyManager.h"

namespace {
constexpr const char* kIdentity = "talmoro";
}  // namespace

std::string GatewayCheckModule::bundledPd45Library()
{
    // A full path does not depend on which object calls the loader (a
    // sanitizer's own dlopen, for one, would search its runtime's paths).
    const std::filesystem::path bundled = curalis::platform::Bundle::main().path() / "lib" / CPDNet42::kLibraryFileName;
    std::error_code error;
    return std::filesystem::is_regular_file(bundled, error) ? bundled.string() : CPDNet42::kLibraryFileName;
}

PD45Configure GatewayCheckModule::loginSettings(const std::string& host, const std::string& port)
{
    PD45Configure c;
    c.url = host;
    c.port = std::atoi(port.c_str());
    c.companyID = kIdentity;
    c.sessionID = kIdentity;
    c.userID = kIdentity;
    if (port == "443" || port == "8443") c.sslType = 1;
    else c.sslType = 0;
    return c;
}

FVZKNetServerConfigure GatewayCheckModule::joinSettings(const std::string& host, const std::string& port)
{
    FVZKNetServerConfigure c;
    c.serverAddr = host;
    c.port = std::atoi(port.c_str());
    c.phaseSpaceType = 0;
    c.roomId = "roomid";
    c.userId = "userid";
    c.userInfo = kUserInfo;
    c.logKey = "logKey";
    return c;
}

bool GatewayCheckModule::runCheck(ModuleManager& manager, const std::optional<std::string>& hostText,
                                  const std::optional<std::string>& portText)
{
    const std::string host = hostText.value_or("");
    const std::string port = portText.value_or("");

    ProxyManager proxy(environment_.proxy);
    proxy.setConfigure(curalis::proxy::serverConfigure(hostText, portText));
    moduleLog(1, "0", "[ModuleManager] PD45Instance start");

    auto pd45 = std::make_shared<PD45Instance>(environment_.pd45Library);
    PD45Configure login = loginSettings(host, port);

    // First proxy test: the login gets the proxy's address and credentials
    // and opens its own tunnel; the join may run only when a tunnel worked.
    const bool proxyInUse = proxy.checkUseProxy();
    bool joinAllowed = true;
    if (proxyInUse) {
        if (proxy.runSystemSettingProxyTest() == ProxyModule::kTunnelOpen) {
            moduleLog(1, "0", "proxy connect success");
            const ZKProxyInfo info = proxy.getProxyInfo();
            login.proxyAddress = info.proxyServer;
            login.proxyPort = std::atoi(info.proxyPort.value_or("").c_str());
            login.proxyUser = info.proxyUser;
            login.proxyPwd = info.proxyPassword;
        } else {
            moduleLog(2, "0", "proxy connect fail");
            joinAllowed = false;
        }
    } else {
        moduleLog(1, "0", "proxy not use");
    }
    // This test's tunnel is not used: the proxy module closes it at the
    // next test or when it goes away.

    if (!pd45->initialize()) {
        // A broken installation reads differently from a refused login.
        moduleLog(3, "0", "[ModuleManager] PD45Instance library load failed.(%d) : %s", pd45->loadResult(),
                  curalis::text::forLogLine(pd45->loadError()).c_str());
    }
    pd45->setConfig(login);

    manager.startStopwatch();
    const int loginResult = pd45->connect();
    const std::int64_t loginMs = manager.recordElapsedTime();
    if (loginResult != 0) {
        moduleLog(1, "0", "[ModuleManager] PD45Instance Module dis connect error code : %d", loginResult);
        manager.setModuleErrorCode("602");
    } else {
        moduleLog(1, "0", "[ModuleManager] PD45Instance Module connect");
    }

    moduleLog(1, "0", "[ModuleManager] ZKnetInstance start");
    auto channel = std::make_shared<FVZKNetChannelInstance>(*environment_.zknet, environment_.zknetLibrary);
    channel->initialize();
    channel->setConfig(joinSettings(host, port));

    // Second proxy test: a tunnel of the join's own.
    if (proxyInUse) {
        const std::int64_t tested = proxy.runSystemSettingProxyTest();
        if (tested != ProxyModule::kTunnelOpen) {
            moduleLog(1, "[ModuleManager]", "Proxy Socket Module disconnect error code : %d", static_cast<int>(tested));
            manager.setModuleErrorCode("603");
        } else {
            moduleLog(1, "0", "proxy connect success");
            const int tunnel = proxy.getProxySocket();
            // A channel without a client object cannot take the tunnel; it is
            // closed here rather than left open.
            if (!channel->setSocket(tunnel) && tunnel >= 0) ::close(tunnel);
        }
    } else {
        moduleLog(1, "0", "proxy not use");
    }

    manager.startStopwatch();
    const int joinResult = joinAllowed ? channel->connect() : -1;
    const std::int64_t joinMs = manager.recordElapsedTime();
    // The two proxy tests and the library loading are not part of the time.
    manager.setModuleRunningTimeUnitOfMillisecond(std::to_string(loginMs + joinMs));
    if (joinResult != 0) {
        moduleLog(1, "[ModuleManager]", "ZKnetInstance Module disconnect error code : %d", joinResult);
        manager.setModuleErrorCode("602");
    } else {
        moduleLog(1, "[ModuleManager]", "ZKnetInstance Module connect");
    }

    // The tear-down holds the only references, so both sessions end on the
    // queue: the login's session is closed and then destroyed, the join left
    // and its client object deleted.
    manager.gatewayQueue().post([pd45 = std::move(pd45), channel = std::move(channel)]() mutable {
        pd45->disconnect();
        channel->disconnectBySelf(true);
        channel->closeChannel();
        pd45.reset();
        channel.reset();
    });
    return joinResult == 0;
}
