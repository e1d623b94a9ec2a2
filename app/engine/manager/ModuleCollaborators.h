// What a ModuleManager makes on first use: one check module per server
// sector and the local-check objects. defaults() wires the program's
// modules; tests hand in their own.
#pragma once

#include <functional>
#include <memory>

#include "manager/ServerCheckModule.h"

class AdminInfo;
class AgentInfo;
class SystemInfo;

struct ModuleCollaborators {
    using CheckFactory = std::function<std::unique_ptr<ServerCheckModule>()>;

    CheckFactory proxyCheck;
    CheckFactory authCheck;
    CheckFactory sessionCheck;
    CheckFactory gatewayCheck;
    CheckFactory updateCheck;
    CheckFactory uploadCheck;
    CheckFactory pushCheck;

    std::function<AdminInfo&()> adminInfo;                     // the process-wide instance
    std::function<std::unique_ptr<AgentInfo>()> agentInfo;     // one per manager
    std::function<std::unique_ptr<SystemInfo>()> systemInfo;   // one per manager

    // The production wiring.
    static ModuleCollaborators defaults();
};
