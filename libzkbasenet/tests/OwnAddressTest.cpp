// The machine's own addresses, looked up inside a network namespace this
// test makes (only its own addresses; nothing leaves the machine).
#include "TestHarness.h"
#include "ZKNetBaseSocket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Runs a program directly, with no shell, and waits for it. The result is true only for a normal
// exit with status 0, so any ip command that fails makes the setup below fail.
bool run(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs in the forked child, inside a fresh network namespace: one line per
// lookup ("result text error") as the network grows.
std::string lookupsInOwnNetwork(const std::string& ip)
{
    std::string out;
    ZKNetBaseSocket s(NET_MODE_TCPIP);
    // Prints each lookup's return value and text, then the last error number after all three
    // calls. The buffers start zeroed, so a failed lookup prints as empty text.
    auto step = [&](const char* what) {
        char v4[ZKNET_IPV4_TEXT_SIZE] = {0};
        char v6[ZKNET_IPV6_TEXT_SIZE] = {0};
        char both4[ZKNET_IPV4_TEXT_SIZE] = {0};
        char both6[ZKNET_IPV6_TEXT_SIZE] = {0};
        const int r4 = s.GetLocalIP(v4, 4);
        const int r6 = s.GetLocalIPv6(v6);
        const int both = s.GetLocalIP(both4, both6);
        char line[256];
        std::snprintf(line, sizeof line, "%s v4=%d:%s v6=%d:%s both=%d error=%d\n", what, r4, v4, r6, v6, both,
                      s.GetLastErrorNo());
        out += line;
    };
    step("bare");
    // Makes a veth pair inside the namespace and gives zk0 an IPv4 address and a default route;
    // the && chain stops at the first command that fails.
    const bool ok = run({ip, "link", "add", "zk0", "type", "veth", "peer", "name", "zk1"}) &&
                    run({ip, "addr", "add", "10.77.0.2/24", "dev", "zk0"}) && run({ip, "link", "set", "zk0", "up"}) &&
                    run({ip, "link", "set", "zk1", "up"}) &&
                    run({ip, "route", "add", "default", "via", "10.77.0.1", "dev", "zk0"});
    if (!ok) {
        return out + "setup failed\n";
    }
    step("ipv4");
    // nodad makes the IPv6 address usable at once, without waiting for duplicate address
    // detection.
    if (!run({ip, "-6", "addr", "add", "fd00:77::2/64", "dev", "zk0", "nodad"})) {
        return out + "setup failed\n";
    }
    step("dual");
    return out;
}

}  // namespace

TEST(OwnAddresses, DefaultRouteInterfaceGivesTheAddressesInAnOwnNetwork)
{
    const std::string ip = curalis::testing::findProgram("ip");
    if (ip.empty()) {
        GTEST_SKIP() << "iproute2 not installed";
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The namespace is made in a forked child, so the test process keeps its own network; the
    // child reports through the pipe.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = ::unshare(CLONE_NEWNET) == 0 ? lookupsInOwnNetwork(ip) : "no namespace\n";
        // The child writes its whole report and then leaves with _exit, so the exit handlers it
        // inherited through fork do not run in it.
        [[maybe_unused]] ssize_t w = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    // Reads until end of file. That comes once the child exits, because the parent has already
    // closed its own write end.
    for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, std::size_t(r));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out == "no namespace\n") {
        GTEST_SKIP() << "cannot make a network namespace here";
    }
    // The three lines follow the three steps: no address at first, then IPv4 only, then both, with
    // the IPv6 address printed with every group written out.
    EXPECT_EQ(out,
              "bare v4=-1: v6=-1: both=-10 error=30003\n"
              "ipv4 v4=0:10.77.0.2 v6=-1: both=-6 error=30003\n"
              "dual v4=0:10.77.0.2 v6=0:fd00:77:0:0:0:0:0:2 both=0 error=30003\n");
}
