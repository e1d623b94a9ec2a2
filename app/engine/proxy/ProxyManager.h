// Runs proxy tests for a target on a worker of its own and hands out what
// they found. One test runs at a time: its only caller waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proxy/ProxyModule.h"
#include "proxy/ZKProxyInfo.h"

class ProxyManager {
public:
    ProxyManager() : _proxy_module(std::make_unique<ProxyModule>()) {}
    explicit ProxyManager(ProxyModule::Environment environment)
        : _proxy_module(std::make_unique<ProxyModule>(std::move(environment))) {}

    const std::shared_ptr<ProxyModuleConfigure>& configure() const { return configure_; }
    void setConfigure(std::shared_ptr<ProxyModuleConfigure> configure) { configure_ = std::move(configure); }

    // Whether a proxy applies to the target (a script that cannot be
    // fetched counts as a proxy in use). Skips the credential store.
    bool checkUseProxy();
    // 0 tunnel open, 1 no proxy, 3 script not fetched, 6 tunnel attempts
    // used up, 7 credentials declined.
    std::int64_t runSystemSettingProxyTest();
    std::int64_t runAutoProxyTest(const std::optional<std::string>& pacUrl, const std::optional<std::string>& proxyId,
                                  const std::optional<std::string>& proxyPw);
    std::int64_t runWebProxyTest(const std::optional<std::string>& server, const std::optional<std::string>& serverPort,
                                 const std::optional<std::string>& proxyId, const std::optional<std::string>& proxyPw);

    ZKProxyInfo getProxyInfo() const;
    // Hands over the open tunnel (see ProxyModule::getProxySocket).
    int getProxySocket() { return _proxy_module->getProxySocket(); }
    bool setQXProxyInfo(const ZKProxyInfo& info);

    std::shared_ptr<ProxyModuleConfigure> getSystemProxyPacUrl() { return _proxy_module->getSystemProxyPacUrl(); }
    std::shared_ptr<ProxyModuleConfigure> getSystemHTTPProxyInfo() { return _proxy_module->getSystemHTTPProxyInfo(); }
    std::shared_ptr<ProxyModuleConfigure> getSystemHTTPSProxyInfo() { return _proxy_module->getSystemHTTPSProxyInfo(); }

    ProxyModule& module() { return *_proxy_module; }

private:
    std::int64_t runTest();
    std::unique_ptr<ProxyModule> _proxy_module;
    std::shared_ptr<ProxyModuleConfigure> configure_;
};

// The configure the checks use: the product's web site over https on 443
// (initial), or per server item: the item's host on 443, any other port
// the web site over http on 80.
namespace curalis::proxy {
struct WebSite {
    std::string host = "www.talmoro.com";
    int httpsPort = 443;
    int httpPort = 80;
};
// The host the setting productWebSiteHost names, else the default above;
// tests may change the whole record.
WebSite& productWebSite();
std::shared_ptr<ProxyModuleConfigure> webSiteConfigure();
std::shared_ptr<ProxyModuleConfigure> serverConfigure(const std::optional<std::string>& host,
                                                      const std::optional<std::string>& port);
}  // namespace curalis::proxy
