// The direct peer session beside a close on another thread.
#include "SessionTestSupport.h"

#include "GatewayServer.h"

using namespace curalis::testing;
using namespace curalis::testing::gateway;
using namespace pd45test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ close race

// Raised by the log function the moment the login starts making the
// direct peer session's transports.
struct DirectPeersMade {
    std::atomic<bool> go{false};
    static bool log(void* user, int, const char* format, ...)
    {
        char line[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (std::strstr(line, "3-Way(P2P) Connection Start"))
            static_cast<DirectPeersMade*>(user)->go.store(true);
        return true;
    }
};

// A viewer closed from another thread (as a host program's other thread
// would) while its login makes the direct peer session's transports, the
// tunnel over real TLS: the close and the making must not touch the same
// transports unordered (ThreadSanitizer), and every round ends with no
// thread or descriptor of the session left.
TEST(Pd45DirectPeerClose, CloseWhileTheLoginMakesTheTransports)
{
    CNonBufferingNet::SetEchoIntervalMs(200);
    GatewayServer gateway;
    const int port = gateway.Start();
    ASSERT_GT(port, 0);
    std::thread([] {}).join();
    const int tasks = taskCount();
    const int fds = openDescriptorCount();
    constexpr int kRounds = 24;
    int made = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        DirectPeersMade trigger;
        std::atomic<bool> quit{false};
        {
            CZKNet4 viewer;
            viewer.SetLogFunction(DirectPeersMade::log, &trigger);
            std::thread closer([&] {
                const auto end = Clock::now() + 60s;
                while (!trigger.go.load() && !quit.load() && Clock::now() < end)
                    std::this_thread::yield();
                if (trigger.go.load())
                    viewer.CloseSession();
            });
            _tagNETWORKINFO_IN network{};
            put(network.viewerAddr, "127.0.0.1");
            const int rc =
                viewer.MakeSessionEx(loginFor(1001, "{close-race-" + std::to_string(round) + "}", port, 6), network);
            quit.store(true);
            closer.join();
            EXPECT_TRUE(rc == 0 || rc == -1) << rc;
            made += rc == 0;
            EXPECT_TRUE(trigger.go.load());
            viewer.CloseSession();
            EXPECT_EQ(viewer.GetTunnelStatus(), 40403);
        }
    }
    RecordProperty("made", made);
    EXPECT_EQ(settle(taskCount, tasks), tasks);
    EXPECT_EQ(settle(openDescriptorCount, fds), fds);
}

} // namespace
