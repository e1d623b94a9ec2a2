// Where the remote-access agent is installed. The agent keeps its folder
// names below one root ("/" on a normal installation), so a test or an
// unusual installation can point the checks at another tree.
#pragma once

#include <array>
#include <filesystem>
#include <string>

class AgentInstallation {
public:
    // The four agent applications whose versions the system check reads.
    static constexpr std::array<const char*, 4> hostApplications = {
        "FVPermissionAgent.app", "FVmacWXHost.app", "FVmacXHost.app", "PdEngMgr.app"};

    explicit AgentInstallation(std::filesystem::path root = "/");

    // The installation the settings name (key "agentInstallRoot"), else "/".
    static AgentInstallation configured();

    const std::filesystem::path& root() const { return root_; }
    // The agent's support folder, which a working installation fills.
    std::filesystem::path supportFolder() const;
    // Info.plist of one of the agent's applications in the support folder.
    std::filesystem::path infoPlistOf(const std::string& application) const;
    // The two agent tools whose access rights the system check lists.
    std::array<std::filesystem::path, 2> toolPaths() const;

private:
    std::filesystem::path root_;
};
