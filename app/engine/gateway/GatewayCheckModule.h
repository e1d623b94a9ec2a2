// The Gateway sector's check: one relay server item tested with the
// product's own libraries. A gateway login with libpd45 and a phase-space
// join with libzknet run one after the other against the same host and port,
// each through the system proxy's tunnel when there is one. The check passes
// exactly when the join succeeds; a failed login shows as code 602 and a log
// line. Both sessions are closed afterwards by a task on the manager's
// "gateway_close_queue".
#pragma once

#include <optional>
#include <string>

#include "gateway/FVZKNetServerConfigure.h"
#include "gateway/PD45Configure.h"
#include "gateway/ZKNetCLL.h"
#include "manager/ServerCheckModule.h"
#include "proxy/ProxyModule.h"

class GatewayCheckModule : public ServerCheckModule {
public:
    // What the check reaches outside itself; tests replace parts.
    struct Environment {
        ProxyModule::Environment proxy;
        std::string pd45Library = bundledPd45Library();
        ZKNetLibrary* zknet = &ZKNetLibrary::shared();
        std::string zknetLibrary = ZKNetLibrary::kLibraryFileName;
    };

    // libpd45 in the bundle's lib/ folder, by its full path; the bare file
    // name when the bundle has none (the loader's search then decides).
    static std::string bundledPd45Library();

    // The behavior type the join announces.
    static constexpr const char* kUserInfo = "curalis-diagnosis";

    GatewayCheckModule() = default;
    explicit GatewayCheckModule(Environment environment) : environment_(std::move(environment)) {}

    // The manager has checked that host and port are present and not empty.
    bool runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                  const std::optional<std::string>& port) override;

    // The login settings for a server item (proxy fields aside): port "80"
    // or "8080" look-alike TLS, "443" or "8443" real TLS, others look-alike.
    static PD45Configure loginSettings(const std::string& host, const std::string& port);
    static FVZKNetServerConfigure joinSettings(const std::string& host, const std::string& port);

private:
    Environment environment_;
};
