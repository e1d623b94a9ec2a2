/*
 * Starts a coturn turnserver as a child process in a scratch directory, in STUN-only mode with TLS
 * and the console off, optionally behind a launcher command. The constructor waits until three of
 * its TCP addresses listen and sets error_ when the program is missing or a wait fails. log()
 * rereads the captured output whenever it is called.
 */
#include "CoturnServer.h"

#include <chrono>

namespace curalis::testing {

CoturnServer::CoturnServer(const std::string& ip1, const std::string& ip2, int port, int alternatePort,
                           const std::vector<std::string>& launcher)
{
    const std::string program = findProgram("turnserver");
    // No directory and no child are made in this case, so log() returns an empty string.
    if (program.empty()) {
        error_ = "turnserver (coturn) is not installed";
        return;
    }
    dir_ = std::make_unique<TempDir>("zkhp-coturn");
    ChildProcess::Options options;
    options.stdoutFile = *dir_ / "turnserver.log";
    options.stderrFile = *dir_ / "turnserver.err";
    options.workingDirectory = dir_->path();
    // STUN only, plain TCP (and UDP), no authentication database of the
    // system, no command console, no daemon: everything under the scratch folder.
    std::vector<std::string> argv = launcher;
    if (!argv.empty())
        argv[0] = findProgram(argv[0]);
    for (const std::string& word : std::vector<std::string>{program, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                           "--listening-ip=" + ip1, "--listening-ip=" + ip2,
                           "--listening-port=" + std::to_string(port),
                           "--alt-listening-port=" + std::to_string(alternatePort), "--log-file=stdout",
                           "--simple-log", "--userdb=" + (*dir_ / "turndb").string(),
                           "--pidfile=" + (*dir_ / "turnserver.pid").string()})
        argv.push_back(word);
    child_ = ChildProcess(argv, options);
    // Only ip1:port, ip2:port and ip2:alternatePort are waited for, each for up to 10 s. The first
    // failure stops the wait and stores the log in the error.
    for (const auto& [ip, p] : {std::pair{ip1, port}, std::pair{ip2, port}, std::pair{ip2, alternatePort}}) {
        if (!waitForTcpPort(p, std::chrono::seconds(10), ip)) {
            error_ = "turnserver did not listen on " + ip + ":" + std::to_string(p) + ": " + log();
            return;
        }
    }
}

const std::string& CoturnServer::log() const
{
    // Rereads stdout then stderr on each call and keeps the text in log_ so a reference can be
    // returned.
    if (dir_)
        log_ = readFile(*dir_ / "turnserver.log").value_or("") + readFile(*dir_ / "turnserver.err").value_or("");
    return log_;
}

}  // namespace curalis::testing
