// engine-cli: runs one diagnosis check without the window and prints its
// outcome as "result=<true|false> code=<code> ms=<duration>" (plus
// "adminType=<n>" for the admin check). Exit status 0 when the check passed,
// 1 when it failed, 2 for a usage error.
//
//   engine-cli --check admin|agent|system|proxy|auth|session|gateway|update|upload
//              [--host H] [--port P] [--agent-root DIR] [--admin-groups a,b,...]
//
// Ctrl-C or SIGTERM stops it: the check's own folders in the private
// temporary folder are removed, then the program ends by that signal. The
// check runs on a thread of its own while the main thread waits for the
// check or a signal (both signals are blocked in every thread, so neither
// ever interrupts the check's code half way).
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateDirectory.h"
#include "checks/AdminInfo.h"
#include "checks/AgentInfo.h"
#include "checks/SystemInfo.h"
#include "manager/ModuleManager.h"
#include "model/CuralisShareData.h"
#include "web/UpdateCheckModule.h"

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

// Removes the folder the checks of this run worked in. A check still
// running may be making a file in it meanwhile, so it is tried again until
// the folder is gone (nothing can be made in a folder that no longer exists).
void removeWorkFolder(const std::filesystem::path& folder) {
    for (int attempt = 0; attempt < 100 && !folder.empty(); ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);  // never follows links
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: every thread inherits the mask, and the
    // signals wait for the main thread's sigtimedwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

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
    const std::vector<std::string> checks = {"admin", "agent", "system", "proxy", "auth", "session", "gateway", "update",
                                             "upload"};
    if (std::find(checks.begin(), checks.end(), check) == checks.end()) return usage();

    // The update check's run folder is made inside a folder of this run, so
    // a stop can remove it whatever the check is doing.
    std::filesystem::path workFolder;
    if (check == "update") {
        if (const auto base = curalis::platform::privateTemporaryDirectory()) {
            std::string pattern = (*base / "engine-cli-XXXXXX").string();
            if (::mkdtemp(pattern.data())) workFolder = pattern;
        }
        if (!workFolder.empty())
            collaborators.updateCheck = [workFolder] { return std::make_unique<UpdateServerCheck>(workFolder); };
    }
    ModuleManager manager(std::move(collaborators));

    bool passed = false;
    std::atomic<bool> finished{false};
    std::thread runner([&] {
        if (check == "admin") passed = manager.startAdminCheckModule();
        else if (check == "agent") passed = manager.startAgentCheckModule();
        else if (check == "system") passed = manager.startSystemCheckModule();
        else if (check == "proxy") passed = manager.startProxyCheckModule(host, port);
        else if (check == "auth") passed = manager.startAuthCheckModule(host, port);
        else if (check == "session") passed = manager.startSessionCheckModule(host, port);
        else if (check == "gateway") passed = manager.startGatewayCheckModule(host, port);
        else if (check == "update") passed = manager.startUpdateCheckModule(host, port);
        else if (check == "upload") passed = manager.startUploadCheckModule(host, port);
        finished = true;
    });
    while (!finished) {
        const timespec tick{0, 50 * 1000 * 1000};
        const int stop = sigtimedwait(&stopSignals, nullptr, &tick);
        if (stop != SIGINT && stop != SIGTERM) continue;
        // A stop: the check is not waited for (it may be blocked on the
        // network), its folders go and the program ends by the signal, as
        // it would have without this handling.
        removeWorkFolder(workFolder);
        std::fprintf(stderr, "engine-cli: stopped (%s)\n", stop == SIGINT ? "SIGINT" : "SIGTERM");
        std::fflush(nullptr);
        ::signal(stop, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        ::raise(stop);
        ::_exit(128 + stop);
    }
    runner.join();
    removeWorkFolder(workFolder);

    std::printf("result=%s code=%s ms=%s", passed ? "true" : "false",
                manager.moduleErrorCode().value_or("none").c_str(),
                manager.moduleRunningTimeUnitOfMillisecond().value_or("none").c_str());
    if (check == "admin") std::printf(" adminType=%lld", static_cast<long long>(AdminInfo::sharedInstance().adminType()));
    std::printf("\n");
    return passed ? 0 : 1;
}
