/*
 * Sets up a private network for tests by running the ip tool as child processes. runIp runs one ip
 * command and turns any failure into a message naming the full command line. enterPrivateNetwork
 * first moves the calling thread into a new network namespace, then issues a fixed series of runIp
 * calls and stops at the first error it meets.
 */
#include "NetNamespace.h"

#include "TestHarness.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>

namespace curalis::testing {

std::string runIp(const std::vector<std::string>& args)
{
    const std::string ip = findProgram("ip");
    if (ip.empty())
        return "the ip tool (iproute2) is not installed";
    std::vector<std::string> argv{ip};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    // A timeout (no status), death by a signal and a nonzero exit all count as failure, so a hung
    // ip command costs at most ten seconds.
    auto status = child.wait(std::chrono::seconds(10));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        std::string line;
        for (const auto& a : argv)
            line += a + " ";
        return "failed: " + line;
    }
    return std::string();
}

std::string enterPrivateNetwork(const std::vector<std::string>& addresses)
{
    // unshare changes only the calling thread, so it must come before any runIp call for the ip
    // children to inherit the new namespace and configure it rather than the host's.
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("network namespaces are not permitted here (unshare(CLONE_NEWNET): ") +
               std::strerror(errno) + "); these tests need root or CAP_SYS_ADMIN";
    std::string error = runIp({"link", "set", "lo", "up"});
    if (!error.empty())
        return error;
    // A dummy interface where the kernel has the driver, else one end of a
    // veth pair whose other end stays in the same namespace.
    if (!runIp({"link", "add", "zk0", "type", "dummy"}).empty()) {
        error = runIp({"link", "add", "zk0", "type", "veth", "peer", "name", "zk1"});
        if (!error.empty())
            return error;
        error = runIp({"link", "set", "zk1", "up"});
        if (!error.empty())
            return error;
    }
    error = runIp({"link", "set", "zk0", "up"});
    if (!error.empty())
        return error;
    // Addresses are added in the given order; the first one that fails stops the loop, and the
    // ones added before it stay on zk0.
    for (const auto& address : addresses) {
        error = runIp({"addr", "add", address, "dev", "zk0"});
        if (!error.empty())
            return error;
    }
    return std::string();
}

}  // namespace curalis::testing
