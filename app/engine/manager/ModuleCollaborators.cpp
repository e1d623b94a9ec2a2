/*
 * Builds the default factories a manager uses to make its checks and info sources; each call of a
 * factory makes a new object, except adminInfo, which hands out one shared instance.
 */
#include "manager/ModuleCollaborators.h"

#include "checks/AdminInfo.h"
#include "checks/AgentInfo.h"
#include "checks/SystemInfo.h"
#include "gateway/GatewayCheckModule.h"
#include "proxy/ProxyCheckModule.h"
#include "push/PushCheckModule.h"
#include "session/SessionCheckModule.h"
#include "web/UpdateCheckModule.h"
#include "web/WebCheckModules.h"

ModuleCollaborators ModuleCollaborators::defaults() {
    ModuleCollaborators c;
    c.proxyCheck = [] { return std::make_unique<ProxyCheckModule>(); };
    // One query front per manager, shared by its Auth and Upload checks.
    auto queries = std::make_shared<WebQueryManager>();
    // Both lambdas hold a copy of the same shared pointer, so the query front outlives defaults()
    // and lives as long as either factory.
    c.authCheck = [queries] { return std::make_unique<AuthCheckModule>(queries); };
    c.sessionCheck = [] { return std::make_unique<SessionCheckModule>(); };
    c.gatewayCheck = [] { return std::make_unique<GatewayCheckModule>(); };
    c.updateCheck = [] { return std::make_unique<UpdateServerCheck>(); };
    c.uploadCheck = [queries] { return std::make_unique<UploadCheckModule>(queries); };
    c.pushCheck = [] { return std::make_unique<PushCheckModule>(); };
    // Returns a reference rather than an owned object, so every call yields the same AdminInfo.
    c.adminInfo = [] () -> AdminInfo& { return AdminInfo::sharedInstance(); };
    c.agentInfo = [] { return std::make_unique<AgentInfo>(); };
    c.systemInfo = [] { return std::make_unique<SystemInfo>(); };
    return c;
}
