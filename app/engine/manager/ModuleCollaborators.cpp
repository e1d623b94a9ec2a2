#include "manager/ModuleCollaborators.h"

#include "checks/AdminInfo.h"
#include "checks/AgentInfo.h"
#include "checks/SystemInfo.h"
#include "manager/UnavailableCheckModule.h"
#include "proxy/ProxyCheckModule.h"
#include "session/SessionCheckModule.h"

namespace {

ModuleCollaborators::CheckFactory unavailable(const char* checkName, const char* failureCode, bool timed = true) {
    return [=] { return std::make_unique<UnavailableCheckModule>(checkName, failureCode, timed); };
}

}  // namespace

ModuleCollaborators ModuleCollaborators::defaults() {
    ModuleCollaborators c;
    c.proxyCheck = [] { return std::make_unique<ProxyCheckModule>(); };
    c.authCheck = unavailable("AuthCheckModule", "402");
    c.sessionCheck = [] { return std::make_unique<SessionCheckModule>(); };
    c.gatewayCheck = unavailable("GatewayCheckModule", "602");
    c.updateCheck = unavailable("UpdateCheckModule", "702");
    c.uploadCheck = unavailable("UploadCheckModule", "802");
    c.pushCheck = unavailable("ZKMqttManager", "212", false);
    c.adminInfo = [] () -> AdminInfo& { return AdminInfo::sharedInstance(); };
    c.agentInfo = [] { return std::make_unique<AgentInfo>(); };
    c.systemInfo = [] { return std::make_unique<SystemInfo>(); };
    return c;
}
