/*
 * Reports whether the agent's support folder has any entry and which service-manager units mention
 * the agent. checkAgent uses the folder path from AgentInstallation. checkRunningApp runs the
 * service manager's unit listing, first for the system scope and then for the user scope, under
 * one shared deadline and keeps the matching lines.
 */
#include "checks/AgentInfo.h"

#include <chrono>
#include <sstream>
#include <system_error>
#include <vector>

#include "ProcessRunner.h"

namespace {

// The mark is matched as a plain substring anywhere in a listing line.
constexpr const char* kAgentUnitMark = "com.talmoro";

// The unit listing of one service manager scope ("--system" or "--user"),
// spawned without a shell and cut off at the time limit.
std::string listUnits(const std::filesystem::path& serviceManager, const char* scope,
                      std::chrono::milliseconds timeLimit) {
    // --plain, --no-legend and --no-pager keep the output to bare unit lines with no tree glyphs,
    // header or pager. Only stdout is used, so a failing listing contributes nothing.
    const std::vector<std::string> argv = {serviceManager.string(), scope,  "list-units", "--all",
                                           "--plain",               "--no-legend", "--no-pager"};
    return curalis::platform::ProcessRunner::run(argv, timeLimit).out;
}

}  // namespace

AgentInfo::AgentInfo(AgentInstallation installation, std::filesystem::path serviceManager,
                     std::chrono::milliseconds listingTimeLimit)
    : installation_(std::move(installation)),
      serviceManager_(std::move(serviceManager)),
      listingTimeLimit_(listingTimeLimit) {}

bool AgentInfo::checkAgent() {
    std::error_code error;
    // With the error_code overload, a missing or unreadable folder sets error instead of throwing.
    // An iterator equal to the default (end) iterator means the folder is empty.
    std::filesystem::directory_iterator entries(installation_.supportFolder(), error);
    if (error || entries == std::filesystem::directory_iterator()) {
        _error_code = NotInstalled;
        return false;
    }
    return true;
}

std::string AgentInfo::checkRunningApp() {
    using namespace std::chrono;
    // Both scopes share one deadline. With a 5 s limit, if the system listing takes 4.2 s, the
    // user listing gets 800 ms; if it takes 5 s or more, the user scope is skipped.
    const auto deadline = steady_clock::now() + listingTimeLimit_;
    std::string agentUnits;
    for (const char* scope : {"--system", "--user"}) {
        // duration_cast truncates, so a remainder under 1 ms becomes zero and ends the loop.
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds::zero()) break;
        std::istringstream lines(listUnits(serviceManager_, scope, left));
        for (std::string line; std::getline(lines, line);)
            if (line.find(kAgentUnitMark) != std::string::npos) agentUnits += line + "\n";
    }
    return agentUnits;
}

std::string AgentInfo::getErrorCode() const { return std::to_string(_error_code.load()); }
