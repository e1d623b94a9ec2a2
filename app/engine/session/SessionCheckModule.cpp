#include "session/SessionCheckModule.h"

#include <cstdlib>

#include "Semaphore.h"
#include "Executors.h"
#include "manager/ModuleManager.h"
#include "model/ModuleLog.h"
#include "proxy/ProxyManager.h"

namespace {

// What the connect task and the waiting check share. The task may outlive
// the wait; whoever comes second closes the client, so a connection that
// stands up after the time-out is not left open.
struct Attempt {
    std::mutex mutex;
    curalis::platform::Semaphore done;
    std::unique_ptr<ZKBaseSocketClient> client;
    bool result = false;
    bool directFailed = false;
    bool finished = false;
    bool abandoned = false;
};

}  // namespace

bool SessionCheckModule::runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                                  const std::optional<std::string>& port)
{
    ProxyManager proxy(environment_);
    proxy.setConfigure(curalis::proxy::serverConfigure(host, port));
    SessionConfig config;
    manager.startStopwatch();

    if (proxy.checkUseProxy()) {
        if (proxy.runSystemSettingProxyTest() == ProxyModule::kTunnelOpen) {
            moduleLog(1, "0", "proxy connect success");
            config.isUseProxy = true;
            config.proxySocket = proxy.getProxySocket();
        } else {
            moduleLog(2, "0", "proxy connect fail");
        }
    } else {
        moduleLog(1, "0", "proxy not use");
    }

    const bool connected = sessionCheck(config, host.value_or(""), port.value_or(""));
    manager.recordElapsedTime();

    if (_isTimeout) {
        manager.setModuleErrorCode("503");
        moduleLog(1, "0", "[ModuleManager] SessionCheckModule dis connect (time out)");
    } else if (!connected) {
        const std::string code = _session_server_error == 1 ? "502" : "999";
        manager.setModuleErrorCode(code);
        moduleLog(1, code, "[ModuleManager] SessionCheckModule dis connect");
    } else {
        moduleLog(1, "0", "[ModuleManager] SessionCheckModule connect");
    }
    return connected;
}

bool SessionCheckModule::sessionCheck(const SessionConfig& config, const std::string& host, const std::string& port)
{
    _session_server_error = 0;
    auto attempt = std::make_shared<Attempt>();
    attempt->client = std::make_unique<ZKBaseSocketClient>(config.connectSSLType);
    attempt->client->setDelegate(this);
    // The client may outlive this module on the time-out path; it reports to nobody.
    ZKBaseSocketClient* client = attempt->client.get();

    const bool viaProxy = config.isUseProxy && config.proxySocket >= 1;
    const int tunnel = config.proxySocket;
    curalis::platform::globalExecutor().post([attempt, client, viaProxy, tunnel, host, port] {
        bool ok = false;
        bool directFailed = false;
        if (viaProxy) {
            ok = client->connectServerWithAlreadySocket(tunnel);
        } else {
            ok = client->connectWithHost(host, std::atoi(port.c_str()));
            directFailed = !ok;
        }
        std::lock_guard lock(attempt->mutex);
        attempt->result = ok;
        attempt->directFailed = directFailed;
        attempt->finished = true;
        if (attempt->abandoned) {
            attempt->client.reset();  // nobody waits: close what was opened
            return;
        }
        attempt->done.signal();
    });

    // The outcome is what the wait itself says, never a flag the late task
    // may still write.
    const bool inTime = attempt->done.waitFor(waitLimit_);
    std::unique_ptr<ZKBaseSocketClient> owned;
    bool result = false;
    {
        std::lock_guard lock(attempt->mutex);
        if (inTime) {
            result = attempt->result;
            _session_server_error = attempt->directFailed ? 1 : 0;
            owned = std::move(attempt->client);
        } else {
            attempt->abandoned = true;
            owned = attempt->finished ? std::move(attempt->client) : nullptr;
            if (owned) owned->setDelegate(nullptr);
        }
        if (attempt->client) attempt->client->setDelegate(nullptr);
    }
    _isTimeout = !inTime;
    // The connection (own or the adopted tunnel) is closed before returning.
    if (owned) owned->closeSocket();
    return inTime && result;
}
