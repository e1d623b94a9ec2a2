/*
 * Builds the paths of the agent's folders and files by appending fixed relative segments to one
 * root, which comes from the settings or defaults to "/".
 */
#include "checks/AgentInstallation.h"

#include "Settings.h"

AgentInstallation::AgentInstallation(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path AgentInstallation::supportFolder() const {
    // The segment is relative, so root "/srv/t" yields "/srv/t/Library/…". An absolute right-hand
    // operand would replace the root.
    return root_ / "Library/Application Support/Talmoro/Farvela";
}

std::filesystem::path AgentInstallation::infoPlistOf(const std::string& application) const {
    return supportFolder() / application / "Contents/Info.plist";
}

std::array<std::filesystem::path, 2> AgentInstallation::toolPaths() const {
    const auto applications = root_ / "Applications/Talmoro/Farvela";
    return {applications / "ZKAutoUpdate.app/Contents/Resources/CommandTool",
            applications / "FVServiceStarter.app/Contents/MacOS/startertool"};
}

AgentInstallation AgentInstallation::configured() {
    const auto root = curalis::platform::Settings::shared().string("agentInstallRoot");
    // An unset or empty setting falls back to "/".
    return AgentInstallation(root && !root->empty() ? *root : "/");
}
