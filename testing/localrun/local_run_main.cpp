// curalis-local-run: a whole diagnosis on one machine. Starts every server
// the checks talk to on loopback, in a network namespace of its own (the
// update service must stand on port 443), writes the server list and
// settings into a private folder, runs the program pointed at them and,
// when the program ends or on Ctrl-C, stops every server it started and
// removes the folder.
//   curalis-local-run [--bundle DIR] [--proxy basic|digest|ntlm]
//                     [--refuse-gateway-logins | --gateway-login-fault garbage|cut|reset-hello|reset|silent|endless]
//                     [--runs N] [-- program arguments]
// With --runs N the window is not shown to a user: curalis-window-runs
// (beside this launcher) presses Start N times in one window, off screen,
// and prints what the process holds after each run.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "LocalServers.h"
#include "TestHarness.h"

namespace {

const char kUsage[] =
    "usage: curalis-local-run [--bundle DIR] [--proxy basic|digest|ntlm]\n"
    "                         [--refuse-gateway-logins\n"
    "                          | --gateway-login-fault garbage|cut|reset-hello|reset|silent|endless]\n"
    "                         [--runs N] [-- ARGS]\n";

// The folder this launcher's program file is in.
std::filesystem::path ownFolder()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

}  // namespace

int main(int argc, char** argv)
{
    using curalis::testing::LocalServers;
    LocalServers::Options options;
    options.bundle = CURALIS_LOCAL_RUN_BUNDLE;
    std::vector<std::string> programArgs;
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bundle" && i + 1 < argc) {
            options.bundle = argv[++i];
        } else if (arg == "--proxy" && i + 1 < argc) {
            const std::string scheme = argv[++i];
            if (scheme == "basic") options.proxy = LocalServers::Proxy::Basic;
            else if (scheme == "digest") options.proxy = LocalServers::Proxy::Digest;
            else if (scheme == "ntlm") options.proxy = LocalServers::Proxy::Ntlm;
            else {
                std::fprintf(stderr, "unknown proxy scheme %s\n%s", scheme.c_str(), kUsage);
                return 2;
            }
        } else if (arg == "--refuse-gateway-logins") {
            options.refuseGatewayLogins = true;
        } else if (arg == "--gateway-login-fault" && i + 1 < argc) {
            const std::string fault = argv[++i];
            using Fault = LocalServers::Options::LoginFault;
            const std::map<std::string, Fault> faults = {{"garbage", Fault::Garbage}, {"cut", Fault::Cut},
                                                         {"reset-hello", Fault::ResetHello}, {"reset", Fault::Reset},
                                                         {"silent", Fault::Silent}, {"endless", Fault::Endless}};
            if (faults.count(fault)) options.gatewayLoginFault = faults.at(fault);
            else {
                std::fprintf(stderr, "unknown gateway login fault %s\n%s", fault.c_str(), kUsage);
                return 2;
            }
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
            if (runs < 1) {
                std::fprintf(stderr, "--runs wants a number above 0\n%s", kUsage);
                return 2;
            }
        } else if (arg == "--") {
            programArgs.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    if (const std::string why = curalis::testing::enterOwnNetwork(); !why.empty()) {
        std::fprintf(stderr, "curalis-local-run: %s\n", why.c_str());
        return 1;
    }
    // Ctrl-C and SIGTERM are taken here (every server thread inherits the
    // mask); the program runs in a process group of its own.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int exitCode = 0;
    try {
        LocalServers servers(options);
        std::printf("curalis-local-run: servers on loopback in a network namespace of this run:\n");
        for (const auto& line : servers.servers())
            std::printf("  %s\n", line.c_str());
        std::printf("  server list and settings in %s\n", servers.folder().c_str());
        std::fflush(stdout);

        std::vector<std::string> argvProgram{servers.program().string()};
        curalis::testing::ChildProcess::Options child;
        child.env = servers.environment();
        if (runs > 0) {
            argvProgram = {(ownFolder() / "curalis-window-runs").string(), "--runs", std::to_string(runs)};
            const char* platform = std::getenv("QT_QPA_PLATFORM");
            child.env["QT_QPA_PLATFORM"] = platform && *platform ? platform : "offscreen";
        }
        argvProgram.insert(argvProgram.end(), programArgs.begin(), programArgs.end());
        curalis::testing::ChildProcess program(argvProgram, child);
        for (;;) {
            const timespec tick{0, 200 * 1000 * 1000};
            const int sig = sigtimedwait(&signals, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM) {
                std::printf("curalis-local-run: stopping\n");
                break;
            }
            if (const auto status = program.wait(std::chrono::milliseconds(0))) {
                exitCode = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
                break;
            }
        }
        program.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "curalis-local-run: %s\n", e.what());
        return 1;
    }
    std::printf("curalis-local-run: every server stopped\n");
    return exitCode;
}
