// The Session sector's check through the module manager: a listening
// server, a refusing port, a server whose accept queue is full, missing or
// empty server data, the proxy tunnel through tinyproxy, and no descriptor
// left behind.
#include "manager/ModuleManager.h"
#include "proxy/ProxyManager.h"
#include "session/SessionCheckModule.h"

#include "LoopbackServer.h"
#include "ProxyPeers.h"
#include "TestHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace curalis::testing;
using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 that nobody accepts from until asked.
class Listener {
public:
    explicit Listener(int backlog = 8)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd_, backlog);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener()
    {
        for (int f : fillers_) ::close(f);
        ::close(fd_);
    }
    int port() const { return port_; }

    // Accepts one pending connection (waiting up to 2 s); -1 when none.
    int acceptOne()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Connects sockets that are never accepted until one no longer gets
    // through: the accept queue is full and later handshakes stay pending.
    void fillAcceptQueue()
    {
        for (int i = 0; i < 16; ++i) {
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(std::uint16_t(port_));
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(f);
            pollfd p{f, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) return;
        }
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// True when the peer has closed: the next read gives end of file.
bool seesEndOfFile(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;  // must already be there
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// No system proxy and no stored credentials, whatever the machine has.
ProxyModule::Environment noProxy()
{
    ProxyModule::Environment env;
    env.readSettings = [] { return curalis::proxy::SystemProxySettings{}; };
    env.findCredentials = [](const std::string&, int, bool) { return curalis::proxy::StoredCredentials{}; };
    return env;
}

ModuleCollaborators withSessionCheck(ProxyModule::Environment env = noProxy())
{
    ModuleCollaborators c;
    c.sessionCheck = [env] { return std::make_unique<SessionCheckModule>(env); };
    return c;
}

}  // namespace

TEST(SessionCheck, ListeningServerPassesAndIsClosedBeforeTheCheckReturns)
{
    Listener server;
    ModuleManager manager(withSessionCheck());
    EXPECT_TRUE(manager.startSessionCheckModule("127.0.0.1", std::to_string(server.port())));
    EXPECT_FALSE(manager.moduleErrorCode());
    EXPECT_TRUE(manager.moduleRunningTimeUnitOfMillisecond());

    const int accepted = server.acceptOne();
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(seesEndOfFile(accepted));
    ::close(accepted);
}

TEST(SessionCheck, FailuresAndTheirCodes)
{
    struct Case {
        const char* name;
        std::optional<std::string> host;
        std::optional<std::string> port;
        std::optional<std::string> code;
    };
    const std::string closedPort = std::to_string(freeTcpPort());
    const std::vector<Case> cases = {
        {"refused", "127.0.0.1", closedPort, "502"},
        {"empty host goes to the connect", "", closedPort, "502"},
        {"name that does not resolve", "no-such-host.invalid", closedPort, "502"},
        {"host missing", std::nullopt, closedPort, "501"},
        {"port missing", "127.0.0.1", std::nullopt, "501"},
    };
    for (const auto& c : cases) {
        ModuleManager manager(withSessionCheck());
        EXPECT_FALSE(manager.startSessionCheckModule(c.host, c.port)) << c.name;
        EXPECT_EQ(manager.moduleErrorCode(), c.code) << c.name;
    }
}

TEST(SessionCheck, FullAcceptQueueTimesOutWith503)
{
    Listener server(0);
    server.fillAcceptQueue();
    ModuleManager manager(withSessionCheck());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager.startSessionCheckModule("127.0.0.1", std::to_string(server.port())));
    EXPECT_EQ(manager.moduleErrorCode(), "503");
    // The check's own limit ends it, not the connect's longer one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 14s);
}

TEST(SessionCheck, TunnelThroughTinyproxyIsHandedOver)
{
    TinyproxyPeer proxy({});
    ASSERT_TRUE(proxy.started()) << proxy.startError();
    Listener server;
    // Any port but 443 tunnels to the web site over http.
    curalis::proxy::productWebSite() = {"127.0.0.1", server.port(), server.port()};

    ProxyModule::Environment env = noProxy();
    env.readSettings = [port = proxy.port()] {
        curalis::proxy::SystemProxySettings s;
        s.HTTPEnable = true;
        s.HTTPProxy = "127.0.0.1";
        s.HTTPPort = port;
        return s;
    };
    ModuleManager manager(withSessionCheck(env));
    const bool passed = manager.startSessionCheckModule("127.0.0.1", "9");  // nothing listens on 9
    curalis::proxy::productWebSite() = {};
    EXPECT_TRUE(passed);

    // The tunnel reached the server and was closed by the check.
    const int accepted = server.acceptOne();
    ASSERT_GE(accepted, 0);
    char c;
    pollfd p{accepted, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(accepted, &c, 1, 0), 0);
    ::close(accepted);
}

TEST(SessionCheck, NoDescriptorLeftAfterManyRuns)
{
    LoopbackServer server([](int fd, const std::atomic<bool>&) {
        char buffer[64];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    const std::string refused = std::to_string(freeTcpPort());
    ModuleManager manager(withSessionCheck());
    // One run first, so lazily made queues and threads are in the count.
    manager.startSessionCheckModule("127.0.0.1", std::to_string(server.port()));
    const int before = openDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(manager.startSessionCheckModule("127.0.0.1", std::to_string(server.port())));
        EXPECT_FALSE(manager.startSessionCheckModule("127.0.0.1", refused));
    }
    // The server's side of each connection (in this process too) closes
    // once its thread has seen the end of file. A connect abandoned by an
    // earlier test may close its descriptor meanwhile, so fewer is fine.
    // The count that ended the wait is the one checked: read again, it may
    // meet the server's side of a connection its thread accepted only now,
    // on a loaded machine, and holds until it reads the end.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int now = openDescriptorCount();
    while (now > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        now = openDescriptorCount();
    }
    EXPECT_LE(now, before);
}
