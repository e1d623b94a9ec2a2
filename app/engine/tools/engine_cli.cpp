// engine-cli: runs one diagnosis check without the window and prints its
// outcome as "result=<true|false> code=<code> ms=<duration>" (plus
// "adminType=<n>" for the admin check). Exit status 0 when the check passed,
// 1 when it failed, 2 for a usage error.
//
//   engine-cli --check admin|agent|system|proxy|auth|session|gateway|update|upload
//              [--host H] [--port P] [--agent-root DIR] [--admin-groups a,b,...]
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "checks/AdminInfo.h"
#include "checks/AgentInfo.h"
#include "checks/SystemInfo.h"
#include "manager/ModuleManager.h"
#include "model/CuralisShareData.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: engine-cli --check admin|agent|system|proxy|auth|session|gateway|update|upload\n"
                 "                  [--host H] [--port P] [--agent-root DIR] [--admin-groups a,b,...]\n");
    return 2;
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    for (std::string piece; std::getline(in, piece, ',');)
        if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

}  // namespace

int main(int argc, char** argv) {
    std::string check;
    std::optional<std::string> host, port, agentRoot, adminGroups;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (option == "--check") check = value;
        else if (option == "--host") host = value;
        else if (option == "--port") port = value;
        else if (option == "--agent-root") agentRoot = value;
        else if (option == "--admin-groups") adminGroups = value;
        else return usage();
    }

    CuralisShareData::sharedInstance();  // points the modules' logger at the singleton

    ModuleCollaborators collaborators;
    const AgentInstallation installation = agentRoot ? AgentInstallation(*agentRoot) : AgentInstallation::configured();
    collaborators.agentInfo = [installation] { return std::make_unique<AgentInfo>(installation); };
    collaborators.systemInfo = [installation] { return std::make_unique<SystemInfo>(installation); };
    if (adminGroups) AdminInfo::sharedInstance().setAdministratorGroups(splitCommas(*adminGroups));
    ModuleManager manager(std::move(collaborators));

    bool passed = false;
    if (check == "admin") passed = manager.startAdminCheckModule();
    else if (check == "agent") passed = manager.startAgentCheckModule();
    else if (check == "system") passed = manager.startSystemCheckModule();
    else if (check == "proxy") passed = manager.startProxyCheckModule(host, port);
    else if (check == "auth") passed = manager.startAuthCheckModule(host, port);
    else if (check == "session") passed = manager.startSessionCheckModule(host, port);
    else if (check == "gateway") passed = manager.startGatewayCheckModule(host, port);
    else if (check == "update") passed = manager.startUpdateCheckModule(host, port);
    else if (check == "upload") passed = manager.startUploadCheckModule(host, port);
    else return usage();

    std::printf("result=%s code=%s ms=%s", passed ? "true" : "false",
                manager.moduleErrorCode().value_or("none").c_str(),
                manager.moduleRunningTimeUnitOfMillisecond().value_or("none").c_str());
    if (check == "admin") std::printf(" adminType=%lld", static_cast<long long>(AdminInfo::sharedInstance().adminType()));
    std::printf("\n");
    return passed ? 0 : 1;
}
