// The connection manager on its own, over paths with real peers: a relay
// path to the relay double and a direct path over a TLS pair whose other end
// the test holds. One slot per type, the direct path first, pruning of dead
// paths, removal and stopping, and the connection-state events of each.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "RelayServer.h"
#include "client_link.h"
#include "connection.h"
#include "connection_config.h"
#include "connection_manager.h"
#include "event_handler.h"
#include "p2p_network.h"
#include "relay_network.h"
#include "relay_wire.h"

using curalis::testing::relay::RelayServer;
namespace wire = curalis::testing::relay;
using namespace std::chrono_literals;

namespace {

std::mutex g_states_mutex;
std::vector<int> g_states;

void OnState(ZKNet::CONNECTION::STATE state, void*)
{
    std::lock_guard<std::mutex> lock(g_states_mutex);
    g_states.push_back(state);
}

std::vector<int> States()
{
    std::lock_guard<std::mutex> lock(g_states_mutex);
    return g_states;
}

// Polls until pred holds or 10 s have passed.
bool Eventually(const std::function<bool()>& pred)
{
    for (int i = 0; i < 1000 && !pred(); ++i)
        std::this_thread::sleep_for(10ms);
    return pred();
}

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_states_mutex);
            g_states.clear();
        }
        events->RegisterConnectionStateCallback(OnState);
        link->join_state = ClientLink::kJoined;
        port = relay.Start();
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        manager.StopAll(ZKNet::DISJOIN::IMMEDIATE, 0, true);
        manager.JoinAll();
        if (peer)
            peer->Disconnect();
    }

    std::shared_ptr<Connection> Path(std::shared_ptr<Network> network, bool start)
    {
        auto path = std::make_shared<Connection>(config, events, std::move(network), 1, link);
        if (start)
            path->Start();
        return path;
    }
    // A relay path with its threads running (unstarted: a second object of
    // the type, never alive).
    std::shared_ptr<Connection> RelayPath(bool start = true)
    {
        auto network = std::make_shared<RelayNetwork>(1);
        if (start)
            EXPECT_EQ(network->Connect("127.0.0.1", std::to_string(port).c_str(), 5000), 0);
        return Path(network, start);
    }
    // A direct path after the TLS handshake; the test holds the other end.
    std::shared_ptr<Connection> DirectPath()
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        peer = std::make_shared<P2PNetwork>(2);
        auto network = std::make_shared<P2PNetwork>(1);
        peer->SetSocket(pair[0]);
        network->SetSocket(pair[1]);
        auto served = std::async(std::launch::async, [&] { return peer->SSLHandshakeServer(); });
        EXPECT_EQ(network->SSLHandshakeClient(), 0);
        EXPECT_EQ(served.get(), 0);
        return Path(network, true);
    }

    RelayServer relay;
    int port = 0;
    std::shared_ptr<ConnectionConfig> config = std::make_shared<ConnectionConfig>();
    std::shared_ptr<EventHandler> events = std::make_shared<EventHandler>(1);
    std::shared_ptr<ClientLink> link = std::make_shared<ClientLink>(nullptr);
    ConnectionManager manager{config, events, 1};
    std::shared_ptr<P2PNetwork> peer;
};

TEST_F(ConnectionManagerTest, OneSlotPerTypeAndTheDirectPathFirst)
{
    std::shared_ptr<Connection> direct = DirectPath();
    ASSERT_TRUE(manager.AddConnection(direct));
    EXPECT_EQ(States(), std::vector<int>{ZKNet::CONNECTION::CONNECTED_P2P});
    // Only a direct path: a relay lookup finds nothing and prunes nothing.
    EXPECT_EQ(manager.GetConnection(RELAY), nullptr);
    EXPECT_EQ(manager.Count(), 1);

    std::shared_ptr<Connection> relayed = RelayPath();
    ASSERT_TRUE(manager.AddConnection(relayed));
    // A second path of a type that is there: refused, the first kept, no event.
    EXPECT_FALSE(manager.AddConnection(RelayPath(false)));
    EXPECT_EQ(manager.GetConnection(RELAY), relayed);
    EXPECT_EQ(States(), (std::vector<int>{ZKNet::CONNECTION::CONNECTED_P2P, ZKNet::CONNECTION::CONNECTED_RELAY}));
    // Both alive: the direct path carries the writes.
    EXPECT_EQ(manager.GetConnection(0), direct);

    // The peer of the direct path goes away: the next lookup stops, joins
    // and removes the dead path and hands out the relay path.
    peer->Disconnect();
    ASSERT_TRUE(Eventually([&] { return !direct->IsAlive(); }));
    EXPECT_EQ(manager.GetConnection(0), relayed);
    EXPECT_EQ(manager.Count(), 1);
    EXPECT_EQ(States().back(), ZKNet::CONNECTION::DISCONNECTED_P2P);
}

TEST_F(ConnectionManagerTest, RemovalReportsTwiceAndStopAllLeavesTheTable)
{
    std::shared_ptr<Connection> relayed = RelayPath();
    ASSERT_TRUE(manager.AddConnection(relayed));
    // Another object of the same type is not the one stored: nothing happens.
    EXPECT_FALSE(manager.RemoveConnection(RelayPath(false)));
    EXPECT_EQ(manager.Count(), 1);
    EXPECT_EQ(States().size(), 1u);
    // The stored one: stopped (which reports it) and reported once more.
    EXPECT_TRUE(manager.RemoveConnection(relayed));
    EXPECT_EQ(manager.Count(), 0);
    EXPECT_EQ(States(), (std::vector<int>{ZKNet::CONNECTION::CONNECTED_RELAY, ZKNet::CONNECTION::DISCONNECTED_RELAY,
                                          ZKNet::CONNECTION::DISCONNECTED_RELAY}));
    relayed->JoinWorkThread();

    // StopAll stops every path (the direct one first) and leaves them counted
    // until a lookup prunes them.
    ASSERT_TRUE(manager.AddConnection(RelayPath()));
    ASSERT_TRUE(manager.AddConnection(DirectPath()));
    const size_t before = States().size();
    manager.StopAll(ZKNet::DISJOIN::IMMEDIATE, 0, false);
    EXPECT_EQ(manager.Count(), 2);
    const std::vector<int> all = States();
    std::vector<int> stopped(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(stopped, (std::vector<int>{ZKNet::CONNECTION::DISCONNECTED_P2P, ZKNet::CONNECTION::DISCONNECTED_RELAY}));
    EXPECT_EQ(manager.GetConnection(0), nullptr);
    EXPECT_EQ(manager.Count(), 0);
    EXPECT_EQ(States().size(), before + 2) << "a stopped path is not reported again when it is pruned";
}

// A callback that holds the path thread it runs on until the test lets it go.
struct Held {
    std::promise<void> entered;
    std::promise<void> let_go;
    std::shared_future<void> go = let_go.get_future().share();
    void Enter()
    {
        entered.set_value();
        go.wait_for(10s);
    }
    bool Entered() { return entered.get_future().wait_for(10s) == std::future_status::ready; }
};

void HoldReadThread(ZKNet::COMMAND::TYPE, ZKNet::STEP::TYPE, int, void*, int, void* user)
{
    static_cast<Held*>(user)->Enter();
}
void HoldWriteThread(void* user)
{
    if (user != nullptr)
        static_cast<Held*>(user)->Enter();
}

bool Returned(std::future<void>& call, std::chrono::milliseconds within)
{
    return call.wait_for(within) == std::future_status::ready;
}

// Joining takes a path's threads out under the path's thread lock and joins
// them after it (a thread being joined may be in a callback that flushes,
// which takes that lock). A second caller then finds a thread taken: it
// still returns only once that thread has ended, whichever caller took it.
// The read thread is held in its READ exception callback; in the second
// case the write thread too, in the disconnect callback, while a flush
// joins it.
TEST_F(ConnectionManagerTest, ASecondJoinerReturnsOnlyOnceTheThreadsHaveEnded)
{
    {
        Held read;
        events->RegisterExceptionCallback(HoldReadThread, &read);
        std::shared_ptr<Connection> path = RelayPath();
        path->network()->Disconnect();
        ASSERT_TRUE(read.Entered());
        std::future<void> first = std::async(std::launch::async, [&] { path->JoinWorkThread(); });
        std::future<void> second = std::async(std::launch::async, [&] { path->JoinWorkThread(); });
        EXPECT_FALSE(Returned(first, 300ms)) << "a join returned while the read thread runs";
        EXPECT_FALSE(Returned(second, 0ms)) << "a join returned while the read thread runs";
        read.let_go.set_value();
        EXPECT_TRUE(Returned(first, 10s));
        EXPECT_TRUE(Returned(second, 10s));
    }
    {
        Held read, write;
        events->RegisterExceptionCallback(HoldReadThread, &read);
        events->RegisterDisconnectCallback(HoldWriteThread);
        events->RegisterCustomValue(&write);
        std::shared_ptr<Connection> path = RelayPath();
        path->network()->Disconnect();
        ASSERT_TRUE(read.Entered());
        std::future<void> flush =
            std::async(std::launch::async, [&] { path->Stop(ZKNet::DISJOIN::FLUSH, 0, false); });
        // The write loop ends and its thread calls the host back (the read
        // thread, held before its end, is not the first to end).
        ASSERT_TRUE(write.Entered());
        std::future<void> join = std::async(std::launch::async, [&] { path->JoinWorkThread(); });
        EXPECT_FALSE(Returned(join, 300ms)) << "the join returned while both threads run";
        read.let_go.set_value();
        EXPECT_FALSE(Returned(join, 300ms)) << "the join returned while the write thread runs";
        EXPECT_FALSE(Returned(flush, 0ms)) << "the flush returned while the write thread runs";
        write.let_go.set_value();
        EXPECT_TRUE(Returned(flush, 10s));
        EXPECT_TRUE(Returned(join, 10s));
        events->RegisterDisconnectCallback(nullptr);
    }
    events->RegisterExceptionCallback(nullptr, nullptr);
}

// Callbacks on both paths while the host joins them (the deletion's
// JoinAll): the relay path's read thread flushes in its disconnect callback
// (Disjoin(FLUSH): StopAll, the direct path first), and the direct path's
// read thread, in its read callback, looks a path up (a write), which
// prunes both dead paths and so joins the relay path's read thread. The
// host, joining the direct path, joins its write thread and then its read
// thread; the flush waits for the write thread only, so it goes on once
// that is joined. Waiting for the read thread too, the three waited for
// each other for good.
struct Crossed {
    ConnectionManager* manager = nullptr;
    std::promise<void> read_entered, flush_entered, look_up, read_done, flush_done;
    std::shared_future<void> go = look_up.get_future().share();
    std::atomic<bool> read_fired{false}, flush_fired{false};
};
Crossed* g_crossed = nullptr;

void LookUpInTheReadCallback(ZKNet::ORDER::TYPE, ZKNet::MESSAGE::TYPE, unsigned, char, int, char*, int, void*)
{
    if (g_crossed->read_fired.exchange(true))
        return;
    g_crossed->read_entered.set_value();
    g_crossed->go.wait_for(20s);
    g_crossed->manager->GetConnection(0);
    g_crossed->read_done.set_value();
}
void FlushInTheDisconnectCallback(void*)
{
    if (g_crossed->flush_fired.exchange(true))
        return;
    g_crossed->flush_entered.set_value();
    g_crossed->manager->StopAll(ZKNet::DISJOIN::FLUSH, 0, false);
    g_crossed->flush_done.set_value();
}

TEST_F(ConnectionManagerTest, CallbacksOnBothPathsWhileTheHostJoinsThem)
{
    Crossed crossed;
    crossed.manager = &manager;
    g_crossed = &crossed;
    events->RegisterReadCallback(LookUpInTheReadCallback, nullptr);
    events->RegisterDisconnectCallback(FlushInTheDisconnectCallback);
    std::shared_ptr<Connection> direct = DirectPath();
    std::shared_ptr<Connection> relayed = RelayPath();
    ASSERT_TRUE(manager.AddConnection(direct));
    ASSERT_TRUE(manager.AddConnection(relayed));

    std::string body;
    wire::PutU8(body, 0);
    wire::PutString(body, "");
    wire::PutU32(body, 5);
    body += "bytes";
    const std::string frame = wire::EncodeFrame(wire::kBinary, 2, 7, 1, body);
    ASSERT_EQ(peer->Write(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), 1000),
              static_cast<int>(frame.size()));
    ASSERT_EQ(crossed.read_entered.get_future().wait_for(10s), std::future_status::ready);
    relayed->network()->Disconnect();
    ASSERT_EQ(crossed.flush_entered.get_future().wait_for(10s), std::future_status::ready);
    std::future<void> joined = std::async(std::launch::async, [&] { manager.JoinAll(); });
    std::this_thread::sleep_for(50ms);
    crossed.look_up.set_value();
    const bool returned = Returned(joined, 15s);
    if (!returned) {
        // The threads wait for each other: the test cannot unwind them.
        ADD_FAILURE() << "the host's join did not return (a cycle of joins)";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(crossed.read_done.get_future().wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(crossed.flush_done.get_future().wait_for(0ms), std::future_status::ready);
    events->RegisterReadCallback(nullptr, nullptr);
    events->RegisterDisconnectCallback(nullptr);
    g_crossed = nullptr;
}

// A join stops and joins the old paths (StopAll, JoinAll) and then clears
// the table. A path added in between (the direct path that an upgrade's
// event thread adds while a join runs) is stopped and joined by Clear:
// outside the table no later join, lookup or deletion of the client would
// find it, and its threads would run on, calling the host back.
TEST_F(ConnectionManagerTest, ClearStopsAndJoinsThePathsItDrops)
{
    std::shared_ptr<Connection> relayed = RelayPath();
    ASSERT_TRUE(manager.AddConnection(relayed));
    manager.StopAll(ZKNet::DISJOIN::IMMEDIATE, 0, true);
    manager.JoinAll();
    std::weak_ptr<Connection> old_path = relayed;
    relayed.reset();
    std::weak_ptr<Connection> added;
    {
        std::shared_ptr<Connection> direct = DirectPath();
        ASSERT_TRUE(manager.AddConnection(direct));
        added = direct;
    }
    const size_t before = States().size();
    EXPECT_TRUE(manager.Clear());
    EXPECT_EQ(manager.Count(), 0);
    EXPECT_TRUE(old_path.expired());
    EXPECT_TRUE(added.expired()) << "the path added after JoinAll runs on outside the table";
    const std::vector<int> all = States();
    EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(before), all.end()),
              std::vector<int>{ZKNet::CONNECTION::DISCONNECTED_P2P});
}

}  // namespace
