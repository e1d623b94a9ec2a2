// The Proxy sector's check: whether the system proxy (if any) opens a
// tunnel to the product's web site. It records the outcome in the shared
// systemProxyType (1 works, 0 no proxy applies, 2 failed), which decides
// whether the server checks after it run at all.
#pragma once

#include <memory>

#include "manager/ServerCheckModule.h"
#include "proxy/ProxyManager.h"

class ProxyCheckModule : public ServerCheckModule {
public:
    ProxyCheckModule() = default;
    explicit ProxyCheckModule(ProxyModule::Environment environment) : environment_(std::move(environment)) {}

    // Host and port are not read: the test's target is the web site.
    bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                  const std::optional<std::string>& port) override;

    // Makes the proxy manager on first use, aimed at the web site over
    // https; an existing one is kept as it is.
    ProxyManager& initializeProxyManager();

private:
    ProxyModule::Environment environment_;
    std::unique_ptr<ProxyManager> manager_;
};
