// Behind a NAT made of namespaces: a router namespace (the test's own) that
// masquerades host A's private network onto a public one, where coturn and a
// public peer B (a second process) live. A must find endpoint-independent
// mapping with address- and port-dependent filtering, and A and B must end
// on one connection.
#include "CoturnServer.h"
#include "NetNamespace.h"
#include "TestHarness.h"
#include "libzkhp.h"
#include "stunclient/stuntcpclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace libzkhp;
namespace th = curalis::testing;

namespace {
// The router's address on the public network; masquerading makes it the address B sees for A.
const char* const kRouterPublic = "203.0.113.1";
const char* const kStun1 = "203.0.113.2";
const char* const kStun2 = "203.0.113.3";
const char* const kPeerB = "203.0.113.4";
// A's private address; A's own socket shows it as its local end, and the STUN probe reports it as
// the source.
const char* const kHostA = "10.1.0.2";
// Set only by the test for its child: it switches this same binary into the peer role and names
// the folder the two sides exchange files through.
const char* const kPeerEnv = "ZKHP_NAT_PEER_DIR";

// Formats the local or the remote end of an IPv4 socket as "address:port", or returns an empty
// string when the lookup fails; b.result is two of these joined by one space.
std::string endpointText(int fd, bool peer)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
              : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)) != 0)
        return "";
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Joins the named namespace through its file under /run/netns. setns moves only the calling
// thread, which is why the test runs host A on its own thread. The descriptor is closed whether or
// not the call succeeds.
bool enterNamespace(const std::string& name)
{
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

class NatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps namespace names apart when several runs share a machine.
        const std::string suffix = std::to_string(getpid());
        pub_ = "zkhp" + suffix + "pub";
        hostA_ = "zkhp" + suffix + "a";
        // From here on this process's own namespace is the router; where that is not permitted the
        // test is skipped rather than failed.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "SKIPPED: network namespaces are not permitted here (unshare(CLONE_NEWNET): "
                         << std::strerror(errno) << ")";
        if (th::findProgram("nft").empty())
            GTEST_SKIP() << "SKIPPED: nft (nftables) is not installed";
        // The order matters: the namespaces exist before the veth ends are moved into them,
        // addresses come before the links go up, and A's default route comes last because its
        // gateway must already be reachable on zka0.
        const std::vector<std::vector<std::string>> steps = {
            {"link", "set", "lo", "up"},
            {"netns", "add", pub_},
            {"netns", "add", hostA_},
            {"-n", pub_, "link", "set", "lo", "up"},
            {"-n", hostA_, "link", "set", "lo", "up"},
            {"link", "add", "zkr0", "type", "veth", "peer", "name", "zkp0", "netns", pub_},
            {"link", "add", "zkr1", "type", "veth", "peer", "name", "zka0", "netns", hostA_},
            {"addr", "add", std::string(kRouterPublic) + "/24", "dev", "zkr0"},
            {"addr", "add", "10.1.0.1/24", "dev", "zkr1"},
            {"link", "set", "zkr0", "up"},
            {"link", "set", "zkr1", "up"},
            {"-n", pub_, "addr", "add", std::string(kStun1) + "/24", "dev", "zkp0"},
            {"-n", pub_, "addr", "add", std::string(kStun2) + "/24", "dev", "zkp0"},
            {"-n", pub_, "addr", "add", std::string(kPeerB) + "/24", "dev", "zkp0"},
            {"-n", pub_, "link", "set", "zkp0", "up"},
            {"-n", hostA_, "addr", "add", std::string(kHostA) + "/24", "dev", "zka0"},
            {"-n", hostA_, "link", "set", "zka0", "up"},
            {"-n", hostA_, "route", "add", "default", "via", "10.1.0.1"},
        };
        for (const auto& step : steps) {
            const std::string error = th::runIp(step);
            ASSERT_TRUE(error.empty()) << error;
        }
        // TearDown deletes the namespaces only when this is set.
        made_ = true;
        // Lets the router forward between zkr1 (A's side) and zkr0 (the public side).
        th::writeFile("/proc/sys/net/ipv4/ip_forward", "1\n");
        th::TempDir rules("zkhp-nft");
        // Masquerades what leaves zkr0, so A's packets reach the public side with the router's
        // address as their source; this is the NAT the test measures.
        th::writeFile(rules / "nat.nft",
                      "table ip zkhpnat {\n"
                      "  chain post { type nat hook postrouting priority 100; oifname \"zkr0\" masquerade; }\n"
                      "}\n");
        th::ChildProcess nft({th::findProgram("nft"), "-f", (rules / "nat.nft").string()});
        auto status = nft.wait(std::chrono::seconds(10));
        // The status is empty if nft did not exit within 10 s; anything other than a normal exit
        // with code 0 fails the setup.
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "nft rules failed";
        // The server needs two addresses and two ports for the change requests, and it is started
        // inside the public namespace through the command prefix.
        coturn_ = std::make_unique<th::CoturnServer>(kStun1, kStun2, 3478, 3479,
                                                     std::vector<std::string>{"ip", "netns", "exec", pub_});
        ASSERT_TRUE(coturn_->error().empty()) << coturn_->error();
    }

    void TearDown() override
    {
        // The server and the peer are stopped before the namespaces they run in are deleted.
        coturn_.reset();
        peer_.reset();
        if (made_) {
            th::runIp({"netns", "del", pub_});
            th::runIp({"netns", "del", hostA_});
        }
    }

    std::string pub_, hostA_;
    bool made_ = false;
    std::unique_ptr<th::CoturnServer> coturn_;
    std::unique_ptr<th::ChildProcess> peer_;
};
}  // namespace

TEST_F(NatTest, MasqueradeGivesEndpointIndependentMappingAndAWorkingConnection)
{
    th::TempDir exchange("zkhp-nat");
    // Peer B runs in the public namespace as a second process: this same
    // program, told by the environment to play the peer.
    th::ChildProcess::Options options;
    options.env[kPeerEnv] = exchange.path().string();
    // Starts the running binary again inside the public namespace, and the filter selects only the
    // peer's test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    peer_ = std::make_unique<th::ChildProcess>(
        std::vector<std::string>{th::findProgram("ip"), "netns", "exec", pub_, self, "--gtest_filter=NatPeer.Serve"},
        options);

    discovery_info found;
    std::string local, remote, echoed;
    int fd = -1;
    // A thread of its own, because setns moves only this thread into A's namespace while the main
    // thread stays on the router. An ASSERT in here returns only from the lambda.
    std::thread hostA([&] {
        ASSERT_TRUE(enterNamespace(hostA_));
        StunTcpClient probe;
        // A separate raw STUN client gives the NAT classification that the checks after join
        // compare.
        found = probe.Discovery(kStun1, 3478);
        LibZkHp* hp = CreateZkhp();
        hp->Discovery(kStun1, 3478);
        th::publishFile(exchange / "a.txt", hp->GetMyInfo()->Array());
        // Waits up to 30 s for B's candidates, which B writes after its own discovery.
        auto peerText = th::awaitFile(exchange / "b.txt", std::chrono::seconds(30));
        ASSERT_TRUE(peerText) << "peer B published nothing";
        fd = hp->Connect(peerText->data(), peerText->size());
        if (fd >= 0) {
            local = endpointText(fd, false);
            remote = endpointText(fd, true);
            int flags = fcntl(fd, F_GETFL);
            // Clears O_NONBLOCK so the send below and the MSG_WAITALL read block normally on the
            // descriptor Connect returned.
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            send(fd, "ping", 4, MSG_NOSIGNAL);
            char buffer[4];
            pollfd p{fd, POLLIN, 0};
            // Waits up to 5 s for data, then reads exactly four bytes; echoed stays empty on a
            // timeout or a short read.
            if (poll(&p, 1, 5000) == 1 && recv(fd, buffer, 4, MSG_WAITALL) == 4)
                echoed.assign(buffer, 4);
        }
        // Closing here is what B's final poll waits for.
        hp->Disconnect();
        DeleteZkhp(hp);
    });
    hostA.join();
    EXPECT_EQ(found.mapping_type, NAT_TYPE_EIM);
    // Masquerading keeps one mapping per source but passes only the endpoints that mapping has
    // already sent to, which gives EIM mapping with APDF filtering.
    EXPECT_EQ(found.filtering_type, NAT_TYPE_APDF);
    EXPECT_EQ(found.public_ip, kRouterPublic);
    EXPECT_EQ(found.source_ip, kHostA);
    EXPECT_FALSE(found.error_set);
    ASSERT_GE(fd, 0);
    // B's "local remote" line; B writes it only after its own Connect has succeeded.
    auto peerSide = th::awaitFile(exchange / "b.result", std::chrono::seconds(10));
    ASSERT_TRUE(peerSide);
    // B sees the router's public address where A sees its own private one.
    EXPECT_EQ(peerSide->substr(0, peerSide->find(' ')), remote);
    // Only B's remote address is checked; its port is taken from the same text, since the port the
    // router picks cannot be known beforehand.
    EXPECT_EQ(peerSide->substr(peerSide->find(' ') + 1), std::string(kRouterPublic) + ":" +
                                                          peerSide->substr(peerSide->rfind(':') + 1));
    EXPECT_EQ(local.substr(0, local.find(':')), kHostA);
    EXPECT_EQ(echoed, "ping");
}

// The peer's side of the test above; does nothing unless started by it.
TEST(NatPeer, Serve)
{
    const char* dir = std::getenv(kPeerEnv);
    // Without the variable this is an ordinary run of the suite, and the test is skipped.
    if (!dir)
        GTEST_SKIP() << "runs only as the peer of NatTest";
    const std::filesystem::path exchange = dir;
    LibZkHp* hp = CreateZkhp();
    hp->Discovery(kStun1, 3478);
    th::publishFile(exchange / "b.txt", hp->GetMyInfo()->Array());
    auto peerText = th::awaitFile(exchange / "a.txt", std::chrono::seconds(30));
    ASSERT_TRUE(peerText);
    const int fd = hp->Connect(peerText->data(), peerText->size());
    ASSERT_GE(fd, 0);
    // Written before the echo, so A can find it as soon as its own read has ended.
    th::publishFile(exchange / "b.result", endpointText(fd, false) + " " + endpointText(fd, true));
    char buffer[4];
    pollfd p{fd, POLLIN, 0};
    // Echoes A's four bytes back if they arrive within 10 s.
    if (poll(&p, 1, 10000) == 1 && recv(fd, buffer, 4, MSG_WAITALL) == 4)
        send(fd, buffer, 4, MSG_NOSIGNAL);
    // Until A has read the echo and closed.
    poll(&p, 1, 10000);
    hp->Disconnect();
    DeleteZkhp(hp);
}
