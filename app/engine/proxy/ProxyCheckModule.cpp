/*
 * Runs the proxy step of a diagnosis against the system proxy setting. A ProxyManager is built on
 * first use and reused afterwards. The ModuleManager's stopwatch starts before the test and is
 * read right after it. The outcome is stored in CuralisShareData as the system proxy type. A
 * machine with no proxy in use passes at once; otherwise the tunnel test's code selects working,
 * none or failed.
 */
#include "proxy/ProxyCheckModule.h"

#include "localizable.h"
#include "manager/ModuleManager.h"
#include "model/CuralisShareData.h"
#include "model/ModuleLog.h"

ProxyManager& ProxyCheckModule::initializeProxyManager()
{
    // The configuration is applied only when the manager is created; later runs reuse it as set.
    if (!manager_) {
        manager_ = std::make_unique<ProxyManager>(environment_);
        manager_->setConfigure(curalis::proxy::webSiteConfigure());
    }
    return *manager_;
}

bool ProxyCheckModule::runCheck(ModuleManager& manager, const std::optional<std::string>&,
                                const std::optional<std::string>&)
{
    ProxyManager& proxy = initializeProxyManager();
    manager.startStopwatch();
    if (!proxy.checkUseProxy()) {
        moduleLog(1, "0", "proxy not use");
        manager.recordElapsedTime();
        return true;
    }
    const std::int64_t result = proxy.runSystemSettingProxyTest();
    manager.recordElapsedTime();
    // This check only proves the tunnel opens; nobody takes it.
    proxy.module().proxyClose();

    auto& shared = CuralisShareData::sharedInstance();
    if (result == ProxyModule::kTunnelOpen) {
        shared.setSystemProxyType(CuralisShareData::ProxyWorks);
        moduleLog(1, "0", "[ModuleManager] Proxy connection successful");
        return true;
    }
    if (result == ProxyModule::kNoProxy) {
        shared.setSystemProxyType(CuralisShareData::ProxyNone);
        moduleLog(1, "0", "[ModuleManager] ProxyServerCheckModule Proxy Type None");
        return false;
    }
    // Without a delegate no popup is shown, but error code 201 and the failed type are still
    // recorded.
    if (ModuleManagerDelegate* delegate = manager.delegate())
        delegate->showErrorPopupModal(localizable("COMMON_MSG_PROXY_CHECK_FAIL"), 6);
    manager.setModuleErrorCode("201");
    shared.setSystemProxyType(CuralisShareData::ProxyFailed);
    moduleLog(1, "201", "[ModuleManager] Proxy Connection Failed");
    return false;
}
