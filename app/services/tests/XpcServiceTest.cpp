// Client and service over real sockets in one process: the handshake and
// registration, the client table, sends to one or all, losses, refusals and
// late events of old links.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "TestHarness.h"
#include "xpc/QXXPCClientManager.h"
#include "xpc/XPCClientLogger.h"
#include "xpc/XPCServiceExtend.h"

using namespace std::chrono_literals;
using curalis::platform::IpcConnection;
using curalis::platform::IpcListener;
using curalis::platform::IpcRequest;
using nlohmann::json;

namespace {

// A log of events, each one text, with a wait for a given entry.
class Events {
public:
    // Appends under the lock and wakes all waiters, so any waitFor blocked on this entry returns.
    void add(std::string e)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // True as soon as the entry is present, including one added before the call; false once the
    // timeout, five seconds by default, runs out.
    bool waitFor(const std::string& e, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return std::count(events_.begin(), events_.end(), e) > 0; });
    }
    bool has(const std::string& e)
    {
        std::lock_guard lock(mutex_);
        return std::count(events_.begin(), events_.end(), e) > 0;
    }
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

std::string text(const XPCBlob& b)
{
    return std::string(b.begin(), b.end());
}
XPCBlob blob(const std::string& s)
{
    return XPCBlob(s.begin(), s.end());
}

// Turns each client callback into a text event, with connected(false) recorded as refused. The
// destructor clears the delegate before its members go away.
struct Client : QXXPCClientManagerDelegate {
    explicit Client(const std::string& id) : manager(QXXPCClientManager::initWithIdentifier(id))
    {
        manager->setDelegate(this);
    }
    ~Client() override { manager->setDelegate(nullptr); }
    void connected(bool ok) override { events.add(ok ? "connected" : "refused"); }
    void disconnectedInterrupt() override { events.add("interrupt"); }
    void disconnectedInvalidation() override { events.add("invalidation"); }
    void recvData(const XPCBlob& data) override { events.add("data:" + text(data)); }
    std::shared_ptr<QXXPCClientManager> manager;
    Events events;
};

// Records the service's callbacks as events keyed by client id; received data is recorded as
// id:text.
struct Service : FVXPCServiceDelegate {
    Service() { service.setDelegate(this); }
    ~Service() override { service.setDelegate(nullptr); }
    void connectedXPCClient(const std::string& id) override { events.add("connected:" + id); }
    void disconnectedInterruptXPCClientId(const std::string& id) override { events.add("interrupt:" + id); }
    void disconnectedInvalidateXPCClientId(const std::string& id) override { events.add("invalidation:" + id); }
    void recvData(const XPCBlob& data, const std::string& id) override { events.add(id + ":" + text(data)); }
    void recvRequestRoomEndpoint(const std::string& key,
                                 const std::function<void(XPCListenerEndpoint)>& reply) override
    {
        // Only room-1 is answered with roomEndpoint; any other key gets a null endpoint.
        reply(key == "room-1" ? roomEndpoint : nullptr);
    }
    XPCServiceExtend service;
    Events events;
    XPCListenerEndpoint roomEndpoint;
};

// Test ids end with this process's id, because the service refuses ids that do not name the peer's
// process.
std::string idFor(const std::string& name)
{
    return name + "_" + std::to_string(::getpid());
}

class XpcService : public ::testing::Test {
protected:
    // The runtime folder is set through the environment before any service or client exists and is
    // cleared afterwards.
    void SetUp() override { ::setenv("CURALIS_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1); }
    void TearDown() override { ::unsetenv("CURALIS_RUNTIME_DIR"); }
    // Connects a client and waits until both ends know it.
    void join(Client& client, Service& service, const std::string& id)
    {
        // Both sides are awaited, because the client's connected and the service's connected:id
        // arrive separately.
        client.manager->connectServiceId(kName);
        ASSERT_TRUE(client.events.waitFor("connected"));
        ASSERT_TRUE(service.events.waitFor("connected:" + id));
    }
    static constexpr const char* kName = "com.talmoro.test.xpc";
    curalis::testing::TempDir dir_{"curalis-xpc"};
};

}  // namespace

TEST_F(XpcService, HandshakeRegistersTheClientAndDataFlowsBothWays)
{
    Service service;
    ASSERT_TRUE(service.service.serviceStartWithName(kName));
    Client a(idFor("A"));
    join(a, service, idFor("A"));
    EXPECT_EQ(a.manager->serviceInternalId(), "QX_XPC_SERVICE_" + std::to_string(::getpid()));

    // Client and service share this process, so the recorded process id and effective uid must be
    // its own.
    const auto infos = service.service.manager().clientInfoList();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].xpcClientId, idFor("A"));
    EXPECT_EQ(infos[0].ProcessID, ::getpid());
    EXPECT_EQ(infos[0].processUID, static_cast<std::int32_t>(::geteuid()));
    EXPECT_FALSE(infos[0].processUser.empty());

    EXPECT_TRUE(a.manager->sendData(blob("up")));
    EXPECT_TRUE(service.events.waitFor(idFor("A") + ":up"));
    EXPECT_TRUE(service.service.sendData(blob("down"), idFor("A")));
    EXPECT_TRUE(a.events.waitFor("data:down"));
}

TEST_F(XpcService, ASecondClientWithATakenIdIsRefusedAndTheFirstKeepsIt)
{
    Service service;
    ASSERT_TRUE(service.service.serviceStartWithName(kName));
    Client first(idFor("A"));
    join(first, service, idFor("A"));
    // A second client with a taken id is ended with invalidation, while data sent to that id still
    // reaches the first.
    Client second(idFor("A"));
    second.manager->connectServiceId(kName);
    EXPECT_TRUE(second.events.waitFor("invalidation"));
    EXPECT_FALSE(second.events.has("connected") && second.events.has("data:still"));

    EXPECT_TRUE(service.service.sendData(blob("still"), idFor("A")));
    EXPECT_TRUE(first.events.waitFor("data:still"));
    EXPECT_EQ(service.service.manager().clientInfoList().size(), 1u);
}

TEST_F(XpcService, AnIdThatDoesNotNameThePeersProcessIsRefused)
{
    Service service;
    ASSERT_TRUE(service.service.serviceStartWithName(kName));
    // Three refused ids: a well-formed one with another number, an empty one, and the bare process
    // id with no name part.
    for (const std::string& id : std::vector<std::string>{"XPC_CLIENT_x_y_1", "", std::to_string(::getpid())}) {
        SCOPED_TRACE(id);
        Client impostor(id);
        impostor.manager->connectServiceId(kName);
        EXPECT_TRUE(impostor.events.waitFor("invalidation"));
    }
    EXPECT_TRUE(service.service.clientList().empty());
}

TEST_F(XpcService, SendingToAllButOneSkipsOnlyThatOne)
{
    Service service;
    ASSERT_TRUE(service.service.serviceStartWithName(kName));
    Client a(idFor("A")), b(idFor("B")), c(idFor("C"));
    join(a, service, idFor("A"));
    join(b, service, idFor("B"));
    join(c, service, idFor("C"));
    // With a second argument, sendDataAllClients skips that client; without it, every client gets
    // the data.
    service.service.sendDataAllClients(blob("x"), idFor("B"));
    service.service.sendDataAllClients(blob("all"));
    EXPECT_TRUE(a.events.waitFor("data:x"));
    EXPECT_TRUE(c.events.waitFor("data:x"));
    ASSERT_TRUE(b.events.waitFor("data:all"));
    // Data on one link arrives in order: "all" came after the skipped "x".
    EXPECT_FALSE(b.events.has("data:x"));
}

TEST_F(XpcService, ALostClientStaysListedButSendsToItFail)
{
    Service service;
    ASSERT_TRUE(service.service.serviceStartWithName(kName));
    {
        // The block lets the client's destructor run before the table is checked.
        Client a(idFor("A"));
        join(a, service, idFor("A"));
        a.manager->disconnect();
        EXPECT_TRUE(service.events.waitFor("interrupt:" + idFor("A")));
    }
    // A lost client stays in clientList, yet sending to it fails just like sending to an unknown
    // id.
    EXPECT_EQ(service.service.clientList().count(idFor("A")), 1u);
    EXPECT_FALSE(service.service.sendData(blob("late"), idFor("A")));
    EXPECT_FALSE(service.service.sendData(blob("late"), idFor("nobody")));
}

TEST_F(XpcService, StopDropsEveryClientAndARestartTakesTheSameIdsAgain)
{
    Service service;
    ASSERT_TRUE(service.service.serviceStartWithName(kName));
    Client a(idFor("A"));
    join(a, service, idFor("A"));
    // Stopping invalidates every client and empties both client tables; after a restart the same
    // name and id work again.
    service.service.serviceStop();
    EXPECT_TRUE(a.events.waitFor("invalidation"));
    EXPECT_TRUE(service.service.manager().clientInfoList().empty());
    EXPECT_TRUE(service.service.manager().getAllClientsIgnoreClientId("").empty());

    ASSERT_TRUE(service.service.serviceStartWithName(kName));
    Client again(idFor("A"));
    again.manager->connectServiceId(kName);
    EXPECT_TRUE(again.events.waitFor("connected"));
}

TEST_F(XpcService, DataFromAnotherServiceInstanceIsDroppedAndAnEmptyIdRefused)
{
    // A service of our own making, speaking the wire directly.
    struct FakeService {
        std::string siid;
        std::shared_ptr<IpcConnection> link;
        std::mutex m;
        std::condition_variable cv;
    } fake;
    fake.siid = "QX_XPC_SERVICE_4242";
    auto listener = IpcListener::listenNamed(
        kName,
        [&](std::shared_ptr<IpcConnection> l) {
            l->start({});
            std::lock_guard lock(fake.m);
            // The handshake carries whatever siid holds when the client connects; the reply is
            // ignored.
            l->call("handshake", json{{"serviceInternalId", fake.siid}}, [](auto) {});
            fake.link = l;
            fake.cv.notify_all();
        },
        {});
    ASSERT_TRUE(listener);
    Client client(idFor("A"));
    client.manager->connectServiceId(kName);
    ASSERT_TRUE(client.events.waitFor("connected"));
    EXPECT_EQ(client.manager->serviceInternalId(), "QX_XPC_SERVICE_4242");
    std::shared_ptr<IpcConnection> link;
    {
        std::lock_guard lock(fake.m);
        link = fake.link;
        // An empty siid makes the next client's handshake carry an empty instance id, which the
        // refused client below meets.
        fake.siid = "";
    }
    // Only the third send may be delivered: the first names another instance id, the second
    // carries text instead of bytes. The exact event list proves both were dropped silently.
    link->send("serviceSendData", json{{"data", json::binary(blob("other"))}, {"serviceInternalId", "QX_XPC_SERVICE_4243"}});
    link->send("serviceSendData", json{{"data", "not bytes"}, {"serviceInternalId", "QX_XPC_SERVICE_4242"}});
    link->send("serviceSendData", json{{"data", json::binary(blob("ours"))}, {"serviceInternalId", "QX_XPC_SERVICE_4242"}});
    ASSERT_TRUE(client.events.waitFor("data:ours"));
    EXPECT_EQ(client.events.all(), (std::vector<std::string>{"connected", "data:ours"}));

    Client refused(idFor("B"));
    refused.manager->connectServiceId(kName);
    EXPECT_TRUE(refused.events.waitFor("refused"));
    // A refused client keeps no link.
    EXPECT_FALSE(refused.manager->hasLink());
    // The id is kept: a later connect still answers with it.
    EXPECT_EQ(refused.manager->clientIdentifier(), idFor("B"));
}

TEST_F(XpcService, TheLoggerClientFailsFastWithoutAServiceAndWaitsOutASilentOne)
{
    XPCClientLogger client;
    // The logger's id is made at construction in the XPC_CLIENT_ form ending in the process id.
    EXPECT_TRUE(client.getXPCClientID().starts_with("XPC_CLIENT_"));
    EXPECT_TRUE(client.getXPCClientID().ends_with("_" + std::to_string(::getpid())));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connectXPCService(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // well below the 5 s wait: the loss ends it

    // A listener that never starts the handshake: the wait runs out.
    auto listener = IpcListener::listenNamed(
        XPCClientLogger::kServiceName, [](std::shared_ptr<IpcConnection> l) { l->start({}); }, {});
    ASSERT_TRUE(listener);
    start = std::chrono::steady_clock::now();
    // Besides the seconds count above, connectXPCService takes a duration and a service name.
    EXPECT_FALSE(client.connectXPCService(300ms, XPCClientLogger::kServiceName));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(XpcService, ALateLossOfAnOldLinkDoesNotDisturbTheNewOne)
{
    // The client's current link is to the second service, so stopping the first must raise neither
    // interrupt nor invalidation on it.
    Service one, two;
    ASSERT_TRUE(one.service.serviceStartWithName("com.talmoro.test.one"));
    ASSERT_TRUE(two.service.serviceStartWithName("com.talmoro.test.two"));
    Client client(idFor("A"));
    client.manager->connectServiceId("com.talmoro.test.one");
    ASSERT_TRUE(one.events.waitFor("connected:" + idFor("A")));
    client.manager->connectServiceId("com.talmoro.test.two");
    ASSERT_TRUE(two.events.waitFor("connected:" + idFor("A")));
    // The first service drops everyone; that link is no longer ours to mourn.
    one.service.serviceStop();
    EXPECT_TRUE(two.service.sendData(blob("fresh"), idFor("A")));
    ASSERT_TRUE(client.events.waitFor("data:fresh"));
    EXPECT_FALSE(client.events.has("invalidation"));
    EXPECT_FALSE(client.events.has("interrupt"));
}

TEST_F(XpcService, ARoomKeyYieldsAnEndpointThatConnectsToItsService)
{
    Service hub, room;
    ASSERT_TRUE(hub.service.serviceStartWithName(kName));
    // The room has no name, so its endpoint is the only way to reach it.
    ASSERT_TRUE(room.service.serviceStartWithAnonymous());
    hub.roomEndpoint = room.service.getServiceEndpoint();
    ASSERT_TRUE(hub.roomEndpoint);

    Client asker(idFor("A"));
    join(asker, hub, idFor("A"));
    std::mutex m;
    std::condition_variable cv;
    std::optional<XPCListenerEndpoint> got, missing;
    // Both requests are outstanding at once; their results are handed over under m and awaited
    // together.
    asker.manager->sendRoomKey("room-1", [&](XPCListenerEndpoint e) {
        std::lock_guard lock(m);
        got = e;
        cv.notify_all();
    });
    asker.manager->sendRoomKey("room-2", [&](XPCListenerEndpoint e) {
        std::lock_guard lock(m);
        missing = e;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got && missing; }));
    lock.unlock();
    // An endpoint tests as bool: room-1 gives a usable one, room-2 a null one.
    ASSERT_TRUE(*got);
    EXPECT_FALSE(*missing);

    Client guest(idFor("G"));
    // The guest connects through the endpoint alone, and the room, not the hub, reports it.
    guest.manager->connectAnonymous(*got);
    EXPECT_TRUE(guest.events.waitFor("connected"));
    EXPECT_TRUE(room.events.waitFor("connected:" + idFor("G")));
}

// Another user holds the runtime folder (CI runs as root and plants one of
// nobody's; an ordinary user meets a link in its place). Every connect
// fails, and the console says once which folder was refused and why, not
// at every attempt.
TEST(XpcRuntimeFolder, ARefusedRuntimeFolderIsNamedOnceWithItsReason)
{
    curalis::testing::SavedEnv forced("CURALIS_RUNTIME_DIR"), xdg("XDG_RUNTIME_DIR"), tmp("TMPDIR");
    curalis::testing::TempDir base("curalis-shared-tmp");
    curalis::testing::TempDir elsewhere("curalis-elsewhere");
    // With both runtime variables unset and TMPDIR pointing at base, this is the folder the
    // connect looks for.
    const std::filesystem::path planted = base / ("curalis-run-" + std::to_string(::geteuid()));
    std::string reason;
    // As root the folder is made and given to another user; as anyone else a symbolic link takes
    // its place, since an ordinary user cannot give a folder away.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        reason = planted.string() + ": owned by another user (uid 65534, mode 0700)";
    } else {
        std::filesystem::create_directory_symlink(elsewhere.path(), planted);
        // The link reason stops after the target path; only its start is compared.
        reason = planted.string() + ": a symbolic link (to " + elsewhere.path().string();
    }
    ::unsetenv("CURALIS_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", base.path().c_str(), 1);

    ::testing::internal::CaptureStderr();
    {
        Client a(idFor("A"));
        // Each attempt waits until the invalidation count reaches the attempt number, so the three
        // failures are counted separately.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            a.manager->connectServiceId("com.talmoro.test.xpc");
            const auto end = std::chrono::steady_clock::now() + 5s;
            auto ended = [&] {
                const auto events = a.events.all();
                return std::count(events.begin(), events.end(), "invalidation") >= attempt;
            };
            while (!ended() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(5ms);
        }
        const auto events = a.events.all();
        EXPECT_EQ(std::count(events.begin(), events.end(), "invalidation"), 3);
    }
    // A direct named connect also fails, adding no second report.
    EXPECT_FALSE(curalis::platform::ipcConnectNamed("com.talmoro.test.xpc"));
    const std::string console = ::testing::internal::GetCapturedStderr();

    // rfind at position 0 checks that the refusal text begins with the expected reason.
    EXPECT_EQ(curalis::platform::ipcRuntimeRefusal().rfind(reason, 0), 0u) << curalis::platform::ipcRuntimeRefusal();
    std::size_t said = 0;
    // Counts each occurrence of the reason in the console; across three attempts and the direct
    // connect exactly one is allowed.
    for (std::size_t at = console.find(reason); at != std::string::npos; at = console.find(reason, at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << console;
    // No per-attempt connect failure line may appear.
    EXPECT_EQ(console.find("[XPC] connect failed"), std::string::npos) << console;
}
