// Notices between observers: every observer of a name gets each post, a
// removed one does not, and only well-formed notices of our own user count.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>

#include "LocalIpc.h"
#include "NotifyCenter.h"
#include "TestHarness.h"

using namespace curalis::platform;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<json> notices;
    NotifyCenter::Handler handler()
    {
        return [this](const std::string&, const json& info) {
            std::lock_guard lock(mutex);
            notices.push_back(info);
            cv.notify_all();
        };
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return notices.size() >= n; });
    }
};

class Notify : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("CURALIS_RUNTIME_DIR", (dir_.path() / "run").c_str(), 1); }
    void TearDown() override { ::unsetenv("CURALIS_RUNTIME_DIR"); }
    curalis::testing::TempDir dir_{"curalis-notify"};
};

}  // namespace

TEST_F(Notify, APostReachesEveryObserverOfItsName)
{
    NotifyCenter a, b, c;
    Inbox inA, inB, inOther;
    ASSERT_NE(a.addObserver("NOTI_LOGGER_VIEWER_ALIVE", inA.handler()), 0u);
    ASSERT_NE(b.addObserver("NOTI_LOGGER_VIEWER_ALIVE", inB.handler()), 0u);
    ASSERT_NE(c.addObserver("NOTI_OTHER", inOther.handler()), 0u);

    EXPECT_EQ(NotifyCenter::shared().post("NOTI_LOGGER_VIEWER_ALIVE", {{"isAlive", true}}), 2u);
    ASSERT_TRUE(inA.waitCount(1));
    ASSERT_TRUE(inB.waitCount(1));
    EXPECT_EQ(inA.notices[0], (json{{"isAlive", true}}));
    EXPECT_EQ(inB.notices[0], (json{{"isAlive", true}}));
    EXPECT_FALSE(inOther.waitCount(1, 200ms));
}

TEST_F(Notify, ARemovedObserverHearsNothingAndItsSocketGoes)
{
    NotifyCenter center;
    Inbox inbox;
    const auto id = center.addObserver("NOTI_GONE", inbox.handler());
    ASSERT_NE(id, 0u);
    center.removeObserver(id);
    EXPECT_EQ(center.post("NOTI_GONE", json::object()), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "run" / "notify" / "NOTI_GONE"));
    EXPECT_FALSE(inbox.waitCount(1, 200ms));
}

TEST_F(Notify, SocketsLeftByObserversThatEndedAtOnceGoWhenTheNextObserverComes)
{
    // A process that ends at once (closing the window, a signal) leaves its
    // observer socket behind; the next observer of the name removes it and
    // leaves the live ones alone.
    NotifyCenter live;
    Inbox inLive;
    ASSERT_NE(live.addObserver("NOTI_LEFT", inLive.handler()), 0u);
    const auto folder = dir_.path() / "run" / "notify" / "NOTI_LEFT";
    for (const char* name : {"99999.1", "99999.2"}) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (folder / name).c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(folder / "99999.1"));

    NotifyCenter next;
    Inbox inNext;
    ASSERT_NE(next.addObserver("NOTI_LEFT", inNext.handler()), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / "99999.1"));
    EXPECT_FALSE(std::filesystem::exists(folder / "99999.2"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
    EXPECT_EQ(next.post("NOTI_LEFT", json::object()), 2u);
    EXPECT_TRUE(inLive.waitCount(1));
    EXPECT_TRUE(inNext.waitCount(1));
}

TEST_F(Notify, MalformedNoticesAndBadNamesAreIgnored)
{
    NotifyCenter center;
    Inbox inbox;
    const auto id = center.addObserver("NOTI_STRICT", inbox.handler(), nullptr);
    ASSERT_NE(id, 0u);
    for (const char* bad : {"", "a/b", "..", "with space"}) {
        EXPECT_EQ(center.addObserver(bad, inbox.handler()), 0u) << bad;
        EXPECT_EQ(center.post(bad, json::object()), 0u) << bad;
    }
    // Raw datagrams straight at the observer socket: not CBOR, another name,
    // userInfo not a map. None reaches the handler; a good post afterwards does.
    const auto folder = dir_.path() / "run" / "notify" / "NOTI_STRICT";
    const auto socketPath = std::filesystem::directory_iterator(folder)->path();
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    const std::vector<std::vector<std::uint8_t>> datagrams = {
        {0xff, 0x00},
        json::to_cbor(json{{"name", "NOTI_OTHER"}, {"userInfo", json::object()}}),
        json::to_cbor(json{{"name", "NOTI_STRICT"}, {"userInfo", 5}}),
        {0x9b, 0x40, 0, 0, 0, 0, 0, 0, 0},  // an array announcing 2^62 items
    };
    for (const auto& d : datagrams) {
        ASSERT_EQ(::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(d.size()));
    }
    EXPECT_EQ(center.post("NOTI_STRICT", {{"k", 1}}), 1u);
    ASSERT_TRUE(inbox.waitCount(1));
    EXPECT_FALSE(inbox.waitCount(2, 200ms));
    EXPECT_EQ(inbox.notices[0], (json{{"k", 1}}));
}
