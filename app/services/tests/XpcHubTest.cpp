// The hub: join and leave notices, the newcomer's list, routing of data,
// replies and listener endpoints between clients, each with its real sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "TestHarness.h"
#include "xpc/XPCHub.h"

using namespace std::chrono_literals;

namespace {

class Member : public XPCClientManagerDelegate {
public:
    explicit Member(const std::string& name)
        : id(name + "_" + std::to_string(::getpid())), manager(XPCClientManager::initWithIdentifier(id))
    {
        manager->setDelegate(this);
    }
    ~Member() override { manager->setDelegate(nullptr); }

    void connected(const std::vector<std::string>& others) override
    {
        auto sorted = others;
        std::sort(sorted.begin(), sorted.end());
        std::string joined;
        for (const auto& o : sorted) {
            joined += o + ",";
        }
        add("list:" + joined);
    }
    void disconnectedInterrupt() override { add("interrupt"); }
    void disconnectedInvalidation() override { add("invalidation"); }
    void recvDataFromService(const XPCBlob& data) override { add("service:" + std::string(data.begin(), data.end())); }
    void recvData(const XPCBlob& data, const std::string& from) override
    {
        add("data:" + std::string(data.begin(), data.end()) + ":" + from);
    }
    void recvData(const XPCBlob& data, const std::string& from, const XPCHubReply& reply) override
    {
        add("ask:" + std::string(data.begin(), data.end()) + ":" + from);
        reply(true, {"answer-from-" + id});
    }
    void recvEPointer(const XPCListenerEndpoint& endpoint, const std::string& from) override
    {
        std::lock_guard lock(mutex_);
        received = endpoint;
        events_.push_back("endpoint:" + from);
        cv_.notify_all();
    }
    void connectedClientId(const std::string& other) override { add("joined:" + other); }
    void disconnectedClientId(const std::string& other) override { add("left:" + other); }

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

    std::string id;
    std::shared_ptr<XPCClientManager> manager;
    XPCListenerEndpoint received;

private:
    void add(std::string e)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

struct HubEvents : XPCServiceManagerDelegate {
    std::mutex m;
    std::vector<std::string> events;
    void connectedClientInfo(const XPCClientInfo& info) override { add("connected:" + info.clientId); }
    void disconnectedInterruptClientInfo(const std::optional<XPCClientInfo>& i) override
    {
        add("lost:" + (i ? i->clientId : std::string()));
    }
    void disconnectedInvalidationClientInfo(const std::optional<XPCClientInfo>& i) override
    {
        add("dropped:" + (i ? i->clientId : std::string()));
    }
    void recvData(const XPCBlob& data, const std::string& from) override
    {
        add("data:" + std::string(data.begin(), data.end()) + ":" + from);
    }
    void add(std::string e)
    {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    }
};

class XpcHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("CURALIS_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1);
        hub_->setDelegate(&hubEvents_);
        ASSERT_TRUE(hub_->startServiceWithId(kName));
    }
    void TearDown() override
    {
        hub_->setDelegate(nullptr);
        hub_->stopService();
        ::unsetenv("CURALIS_RUNTIME_DIR");
    }
    void join(Member& m, const std::string& expectedList)
    {
        m.manager->connectServiceId(kName);
        ASSERT_TRUE(m.waitFor("list:" + expectedList)) << m.id;
    }
    static constexpr const char* kName = "com.talmoro.test.hub";
    curalis::testing::TempDir dir_{"curalis-hub"};
    HubEvents hubEvents_;
    std::shared_ptr<XPCServiceManager> hub_ = XPCServiceManager::create();
};

}  // namespace

TEST_F(XpcHub, JoinsAndLeavesAreAnnouncedToTheOthers)
{
    Member a("A"), b("B"), c("C");
    join(a, "");
    join(b, a.id + ",");
    EXPECT_TRUE(a.waitFor("joined:" + b.id));
    join(c, a.id + "," + b.id + ",");
    EXPECT_TRUE(a.waitFor("joined:" + c.id));
    EXPECT_TRUE(b.waitFor("joined:" + c.id));

    // A broadcast reaches everyone, the sender included, with the sender's id.
    EXPECT_TRUE(a.manager->sendDataToAll(XPCBlob{'h', 'i'}));
    for (Member* m : {&a, &b, &c}) {
        EXPECT_TRUE(m->waitFor("data:hi:" + a.id)) << m->id;
    }

    const auto before = a.manager->otherClientList();
    b.manager->disconnect();
    EXPECT_TRUE(a.waitFor("left:" + b.id));
    EXPECT_TRUE(c.waitFor("left:" + b.id));
    EXPECT_EQ(a.manager->otherClientList(), before) << "leave notices do not edit the list";
    EXPECT_EQ(hub_->getClientList().size(), 2u);

    // Asking again refreshes it.
    a.manager->asyncConnect();
    EXPECT_TRUE(a.waitFor("list:" + c.id + ","));
}

TEST_F(XpcHub, RoutedDataRepliesAndEndpointsCarryTheRealSender)
{
    Member a("A"), b("B");
    join(a, "");
    join(b, a.id + ",");

    EXPECT_TRUE(a.manager->sendData(XPCBlob{'x'}, b.id));
    EXPECT_TRUE(b.waitFor("data:x:" + a.id));
    EXPECT_TRUE(a.manager->sendDataToService(XPCBlob{'s'}));

    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::vector<std::string>>> answer, missing;
    a.manager->sendData(XPCBlob{'q'}, b.id, [&](bool ok, const std::vector<std::string>& list) {
        std::lock_guard lock(m);
        answer.emplace(ok, list);
        cv.notify_all();
    });
    a.manager->sendData(XPCBlob{'q'}, "nobody_1", [&](bool ok, const std::vector<std::string>& list) {
        std::lock_guard lock(m);
        missing.emplace(ok, list);
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return answer && missing; }));
    }
    EXPECT_TRUE(b.has("ask:q:" + a.id));
    EXPECT_TRUE(answer->first);
    EXPECT_EQ(answer->second, std::vector<std::string>{"answer-from-" + b.id});
    EXPECT_FALSE(missing->first);

    // A hands B the endpoint of a room it serves; B connects through it.
    auto room = XPCServiceManager::create();
    HubEvents roomEvents;
    room->setDelegate(&roomEvents);
    ASSERT_TRUE(room->startServiceAnonymous());
    EXPECT_TRUE(a.manager->sendEPointer(room->getListenerEndpoint(), b.id));
    ASSERT_TRUE(b.waitFor("endpoint:" + a.id));
    ASSERT_TRUE(b.received);
    Member guest("G");
    guest.manager->connectWithListenerEndpoint(b.received);
    EXPECT_TRUE(guest.waitFor("list:"));
    EXPECT_EQ(room->getClientList(), std::vector<std::string>{guest.id});
    room->setDelegate(nullptr);
    room->stopService();

    std::lock_guard lock(hubEvents_.m);
    EXPECT_EQ(std::count(hubEvents_.events.begin(), hubEvents_.events.end(), "data:s:" + a.id), 1);
}
