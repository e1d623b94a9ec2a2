// The agent session client against the session-server double: the connect
// loop over the server list in both TLS modes, login contents, keep-alive,
// agent commands reaching the parser's delegate, and the loss path.
#include "session/ComToAgentParser.h"
#include "session/SessionClientModule.h"

#include "Base64.h"
#include "SessionServer.h"
#include "TestHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace curalis::testing;
using namespace std::chrono_literals;
using Server = SessionServer;

namespace {

std::shared_ptr<SessionClientConfigure> settings(const std::vector<int>& ports, const std::string& sslType = "2")
{
    auto c = std::make_shared<SessionClientConfigure>();
    c->GUID = "5C2E8A0F71D94B36E0A7C5182F9D4E6B";
    c->authWebServer = "https://auth.example.test";
    c->logoutPage = "/services/api/agent/logout";
    c->connectSSLType = sslType;
    for (int port : ports) {
        c->sessionIPArr.push_back("127.0.0.1");
        c->sessionPortArr.push_back(std::to_string(port));
    }
    return c;
}

// Counts sessionDisconnected calls; the counter is atomic because the client's own thread reports
// the loss while the test thread polls it.
struct LossRecorder : SessionClientModuleDelegate {
    void sessionDisconnected() override { ++losses; }
    std::atomic<int> losses{0};
};

// Collects every ProcessKillData the parser hands over; the mutex is needed because
// recvProcessKill runs on the client's receiving thread while the test thread calls count().
struct KillRecorder : ComToAgentParserDelegate {
    void recvProcessKill(std::shared_ptr<ProcessKillData> record) override
    {
        std::lock_guard lock(mutex);
        kills.push_back(record);
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return kills.size();
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<ProcessKillData>> kills;
};

}  // namespace

TEST(SessionClient, RefusedConnectionThenLoginAtTheSecondServer)
{
    // The first port comes from freeTcpPort, so nothing listens there and the connect is refused;
    // the loop then reaches this server as the second entry.
    Server server({.transport = Server::Transport::Lookalike});
    ASSERT_TRUE(server.started());
    auto config = settings({freeTcpPort(), server.port()});
    SessionClientModule client(config);
    // A 50 ms interval lets at least two keep-alives reach the server well inside the 5 s wait
    // below.
    client.setKeepAliveInterval(50ms);

    ASSERT_TRUE(client.connectSession());
    EXPECT_EQ(client.sslType(), 2);
    EXPECT_TRUE(client.isConnectedSession());
    EXPECT_EQ(client.connectedSessionPort(), std::to_string(server.port()));
    EXPECT_EQ(client.connectedSessionIP(), "127.0.0.1");

    const auto logins = server.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].product, "Talmoro SessionServer For Agnet 3.0");
    EXPECT_EQ(logins[0].version, 0);
    EXPECT_EQ(logins[0].guid, config->GUID);
    EXPECT_EQ(logins[0].logoutAddress, "https://auth.example.test/services/api/agent/logout?GUID=" + config->GUID +
                                           "&SESSIONIP=127.0.0.1");
    EXPECT_TRUE(server.waitUntil([&] { return server.keepAlives() >= 2; }, 5s));

    client.disconnectSession(false);
    client.disconnectSession(false);  // a second call finds nothing to do
    EXPECT_FALSE(client.isConnectedSession());
    EXPECT_FALSE(client.connectedSessionIP());
    EXPECT_TRUE(server.waitUntil([&] { return server.allClosed(); }, 5s));
}

TEST(SessionClient, RefusedLoginMovesToTheNextServer)
{
    Server refusing({.transport = Server::Transport::Lookalike, .login = Server::LoginAnswer::Refuse});
    Server accepting({.transport = Server::Transport::Lookalike});
    SessionClientModule client(settings({refusing.port(), accepting.port()}));
    // With 20 s to wait, finishing in under 15 s shows the refusal ended the wait rather than the
    // time running out.
    client.setLoginWait(20s);  // a refusal ends the wait at once

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.connectSession());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(client.connectedSessionPort(), std::to_string(accepting.port()));
    EXPECT_EQ(refusing.logins().size(), 1u);
    // The refusing server's connection was closed before moving on.
    EXPECT_TRUE(refusing.waitUntil([&] { return refusing.allClosed(); }, 5s));
}

TEST(SessionClient, SilentFirstServerThenTheSecondInBothModes)
{
    struct Case {
        const char* sslType;
        Server::Transport transport;
        int mode;
    };
    // Each case pairs the configured sslType text with the server's transport and the number
    // sslType() must report for it.
    for (const Case& c : {Case{"1", Server::Transport::Tls, 1}, Case{"2", Server::Transport::Lookalike, 2}}) {
        Server silent({.transport = c.transport, .login = Server::LoginAnswer::Silent});
        Server live({.transport = c.transport});
        SessionClientModule client(settings({silent.port(), live.port()}, c.sslType));
        // The silent server accepts the login but never answers, so only this 700 ms wait makes
        // the client close it and try the live server.
        client.setLoginWait(700ms);
        ASSERT_TRUE(client.connectSession()) << c.mode;
        EXPECT_EQ(client.sslType(), c.mode);
        EXPECT_EQ(client.connectedSessionPort(), std::to_string(live.port())) << c.mode;
        EXPECT_EQ(silent.logins().size(), 1u) << c.mode;
        EXPECT_EQ(live.logins().size(), 1u) << c.mode;
        EXPECT_TRUE(silent.waitUntil([&] { return silent.allClosed(); }, 5s)) << c.mode;
    }
}

TEST(SessionClient, NoServerLeftFails)
{
    // Both entries fail: the first refuses the connect, the second never answers the login, so
    // connectSession runs out of servers.
    Server silent({.transport = Server::Transport::Lookalike, .login = Server::LoginAnswer::Silent});
    SessionClientModule client(settings({freeTcpPort(), silent.port()}));
    client.setLoginWait(300ms);
    EXPECT_FALSE(client.connectSession());
    EXPECT_FALSE(client.isConnectedSession());
    EXPECT_TRUE(silent.waitUntil([&] { return silent.allClosed(); }, 5s));
}

TEST(SessionClient, AgentCommandReachesTheParsersDelegate)
{
    Server server({.transport = Server::Transport::Lookalike});
    SessionClientModule client(settings({server.port()}));
    auto parser = std::make_shared<ComToAgentParser>();
    auto recorder = std::make_shared<KillRecorder>();
    parser->setDelegate(recorder);
    client.setSessionCommunicationDelegate(parser);
    ASSERT_TRUE(client.connectSession());

    // The command body is an int32 command key followed by four strings, in the order the checks
    // below read them back: webID, remoteIP, targetProcessName, remoteMac.
    std::vector<std::uint8_t> body;
    Server::putInt32(body, 5004);
    for (const char* field : {"web-7", "10.0.0.9", "Finder", "00:11:22:33:44:55"}) Server::putString(body, field);
    // The envelope carries the body last, Base64-encoded as a string, after two strings and three
    // int32 fields.
    std::vector<std::uint8_t> envelope;
    Server::putInt32(envelope, 3);
    Server::putString(envelope, "guid-1");
    Server::putString(envelope, "web-7");
    Server::putInt32(envelope, 0);
    Server::putInt32(envelope, 0);
    Server::putString(envelope, Base64::encode(body));
    server.injectAgentCommand(envelope);

    // The command is parsed on the client's thread, so the test polls with a deadline instead of
    // checking once.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recorder->count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(recorder->count(), 1u);
    const auto& kill = recorder->kills[0];
    ASSERT_TRUE(kill);
    EXPECT_EQ(kill->commandKey(), 5004);
    EXPECT_EQ(kill->webID, "web-7");
    EXPECT_EQ(kill->remoteIP, "10.0.0.9");
    EXPECT_EQ(kill->targetProcessName, "Finder");
    EXPECT_EQ(kill->remoteMac, "00:11:22:33:44:55");
}

TEST(SessionClient, LostConnectionTellsTheDelegateOnce)
{
    // Held by unique_ptr so reset() can destroy the server while the client is still connected.
    auto server = std::make_unique<Server>(Server::Options{.transport = Server::Transport::Lookalike});
    SessionClientModule client(settings({server->port()}));
    auto loss = std::make_shared<LossRecorder>();
    client.setDelegate(loss);
    ASSERT_TRUE(client.connectSession());
    server.reset();  // the server goes away

    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (loss->losses == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(loss->losses, 1);
    EXPECT_FALSE(client.isConnectedSession());
    // Disconnecting after the loss must not report it a second time; the 100 ms pause gives any
    // late second report time to show.
    client.disconnectSession(false);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(loss->losses, 1);
}

TEST(SessionClient, KeepAliveStampWrapsIn32Bits)
{
    const auto at = [](std::int64_t unixSeconds) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
    };
    // The stamp is milliseconds since 978307200 Unix seconds, cut to 32 bits: one second later
    // gives 1000, and 4194304 s gives 4194304000, which less 2^32 is -100663296.
    EXPECT_EQ(SessionClientModule::keepAliveStamp(at(978307200)), 0);
    EXPECT_EQ(SessionClientModule::keepAliveStamp(at(978307201)), 1000);
    // 2^22 s later: 4194304000 wraps to -100663296.
    EXPECT_EQ(SessionClientModule::keepAliveStamp(at(978307200 + 4194304)), -100663296);
}

TEST(SessionClient, SessionManagerPollsPacketsOverRealTls)
{
    // Records packets from the SessionManager's receive thread under a mutex and counts successful
    // sends atomically.
    struct Recorder : SessionManagerDelegate {
        void receiveMessage(const std::vector<std::uint8_t>& packet) override
        {
            std::lock_guard lock(mutex);
            packets.push_back(packet);
        }
        void sendMessageSuccessfully() override { ++sent; }
        std::size_t count()
        {
            std::lock_guard lock(mutex);
            return packets.size();
        }
        std::mutex mutex;
        std::vector<std::vector<std::uint8_t>> packets;
        std::atomic<int> sent{0};
    };
    Server server({.transport = Server::Transport::Tls});
    auto recorder = std::make_shared<Recorder>();
    {
        auto owned = std::make_unique<SessionManager>();
        SessionManager& manager = *owned;
        manager.setDelegate(recorder);
        ASSERT_TRUE(manager.connectWithHost("127.0.0.1", server.port()));
        EXPECT_TRUE(manager.receiveThreadStart());

        // A keep-alive packet: command key 30200 then the string "k"; the wire form puts the
        // packet's size less four in front of it.
        std::vector<std::uint8_t> keepAlive;
        Server::putInt32(keepAlive, 30200);
        Server::putString(keepAlive, "k");
        std::vector<std::uint8_t> wire;
        Server::putInt32(wire, std::int32_t(keepAlive.size()) - 4);
        wire.insert(wire.end(), keepAlive.begin(), keepAlive.end());
        manager.sendMessage(wire);
        // sendMessage is checked as having told the delegate by the time it returns, so the count
        // is read without waiting.
        EXPECT_EQ(recorder->sent, 1);

        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (recorder->count() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(recorder->count(), 1u);
        const auto& answer = recorder->packets[0];
        ASSERT_GE(answer.size(), 4u);
        // The first two bytes read as a little-endian number must give back 30200, the
        // keep-alive's command key.
        EXPECT_EQ(answer[0] | answer[1] << 8, 30200);
        EXPECT_EQ(server.keepAlives(), 1);
        // Resetting during the poller's 10 s read wait and finishing under 5 s shows destruction
        // wakes the thread instead of waiting the read out.
        std::this_thread::sleep_for(1200ms);  // the poller is now inside its 10 s read wait
        const auto start = std::chrono::steady_clock::now();
        owned.reset();  // wakes and stops its thread, then closes
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // Once the manager is destroyed, its TLS connection must have been closed on the server's side
    // too.
    EXPECT_TRUE(server.waitUntil([&] { return server.allClosed(); }, 5s));
}
