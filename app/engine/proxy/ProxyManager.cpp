/*
 * Drives ProxyModule for one target. Each run method writes its inputs into the shared configure_,
 * creating it on first use. runTest then has the module decide the proxy and, only when one is
 * known, open the tunnel. The free functions at the end build the configures the checks aim at,
 * from a web site record that is read from the settings once.
 */
#include "proxy/ProxyManager.h"

#include "Settings.h"
#include "model/ModuleLog.h"

#include <cstdlib>
#include <future>

bool ProxyManager::checkUseProxy()
{
    moduleLog(1, "0", "[ProxyManager] checkUseProxy");
    // Mode 1 skips the credential store, and kScriptNotFetched counts as a proxy in use.
    return _proxy_module->checkProxy(1, configure_) != ProxyModule::kNoProxy;
}

std::int64_t ProxyManager::runTest()
{
    if (!configure_)
        configure_ = std::make_shared<ProxyModuleConfigure>();
    // The test runs on a worker of its own; every wait inside it is bounded
    // (script fetch and run, tunnel connect and answer, delegate).
    return std::async(std::launch::async, [this] {
               std::int64_t r = _proxy_module->checkProxy(0, configure_);
               // kNoProxy (1) or kScriptNotFetched (3) is the test's result as it stands; only
               // kProxyKnown goes on to connect, which gives 0, 6 or 7.
               if (r != ProxyModule::kProxyKnown) {
                   moduleLog(2, "0", "[ProxyManager] check proxy warn");
                   return r;
               }
               return _proxy_module->connect();
           })
        .get();
}

std::int64_t ProxyManager::runSystemSettingProxyTest()
{
    moduleLog(1, "0", "[ProxyManager] startSystemSettingProxyTest");
    if (!configure_)
        configure_ = std::make_shared<ProxyModuleConfigure>();
    // Not manual: checkProxy reads the machine's proxy settings instead of the address, script and
    // credential fields.
    configure_->isManualSetting = false;
    return runTest();
}

std::int64_t ProxyManager::runAutoProxyTest(const std::optional<std::string>& pacUrl,
                                            const std::optional<std::string>& proxyId,
                                            const std::optional<std::string>& proxyPw)
{
    moduleLog(1, "0", "[ProxyManager] startAutoProxyTest");
    if (!configure_)
        configure_ = std::make_shared<ProxyModuleConfigure>();
    configure_->isManualSetting = true;
    configure_->proxyPacUrl = pacUrl;
    configure_->proxyUser = proxyId;
    configure_->proxyPwd = proxyPw;
    return runTest();
}

std::int64_t ProxyManager::runWebProxyTest(const std::optional<std::string>& server,
                                           const std::optional<std::string>& serverPort,
                                           const std::optional<std::string>& proxyId,
                                           const std::optional<std::string>& proxyPw)
{
    moduleLog(2, "0", "[ProxyManager] startWebProxyTest");
    if (!configure_)
        configure_ = std::make_shared<ProxyModuleConfigure>();
    configure_->isManualSetting = true;
    configure_->proxyAddress = server;
    // atol gives 0 for a missing or non-numeric port. Without a script URL, checkProxy treats a
    // port below 1 as no proxy.
    configure_->proxyPort = static_cast<std::int32_t>(std::atol(serverPort.value_or("").c_str()));
    configure_->proxyUser = proxyId;
    configure_->proxyPwd = proxyPw;
    return runTest();
}

ZKProxyInfo ProxyManager::getProxyInfo() const
{
    auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
    ZKProxyInfo info;
    info.proxyServer = text(_proxy_module->getProxyServerAddress());
    auto port = _proxy_module->getProxyServerPort();
    // A port below 1 comes back as no port and is reported as empty text.
    info.proxyPort = port ? std::to_string(*port) : "";
    info.proxyUser = text(_proxy_module->getProxyAuthId());
    info.proxyPassword = text(_proxy_module->getProxyAuthPw());
    return info;
}

bool ProxyManager::setQXProxyInfo(const ZKProxyInfo& info)
{
    moduleLog(1, "0", "[ProxyManager] setQXProxyInfo");
    // Exceptions from archiving are logged at level 3 and reported as false, as is an empty
    // archive.
    try {
        auto archived = info.archive();
        return !archived.empty();
    } catch (const std::exception& e) {
        moduleLog(3, "0", "[ProxyManager] %s", e.what());
        return false;
    }
}

namespace curalis::proxy {

WebSite& productWebSite()
{
    // The settings may name another host (a stand-in installation on one
    // machine); the ports stay 443 and 80.
    static WebSite site = [] {
        WebSite w;
        if (auto host = curalis::platform::Settings::shared().string("productWebSiteHost"); host && !host->empty())
            w.host = *host;
        return w;
    }();
    return site;
}

std::shared_ptr<ProxyModuleConfigure> webSiteConfigure()
{
    auto c = std::make_shared<ProxyModuleConfigure>();
    // The scheme stays in the address; autoConfigurationLookup and targetHostOf reduce it to the
    // host when they need it.
    c->targetAddress = "https://" + productWebSite().host;
    c->targetPort = productWebSite().httpsPort;
    c->useSSL = true;
    return c;
}

std::shared_ptr<ProxyModuleConfigure> serverConfigure(const std::optional<std::string>& host,
                                                      const std::optional<std::string>& port)
{
    auto c = std::make_shared<ProxyModuleConfigure>();
    // Only port text that parses to 443 keeps the item's host. For example, port "443" with host
    // "a.example" aims at a.example:443 over TLS, while "8080", empty or no port aims at the web
    // site over http on 80.
    if (std::atol(port.value_or("").c_str()) == 443) {
        c->targetAddress = host;
        c->targetPort = 443;
        c->useSSL = true;
    } else {
        c->targetAddress = "http://" + productWebSite().host;
        c->targetPort = productWebSite().httpPort;
        c->useSSL = false;
    }
    return c;
}

}  // namespace curalis::proxy
