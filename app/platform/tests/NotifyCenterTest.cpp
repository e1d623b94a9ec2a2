// Notices between observers: every observer of a name gets each post, a
// removed one does not, and only well-formed notices of our own user count.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

namespace {

// The pid of a process that has ended.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A socket file that refuses every connect: what bind() has made visible
// before it finishes, and what an observer that is gone leaves.
void plantRefusingSocket(const std::filesystem::path& path)
{
    ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0) << path;
}

}  // namespace

// What a new observer's sweep and a post remove from the name's folder:
// sockets of observers that are gone, never a name an observer may still be
// making (a temporary name of a process that runs), never a link (nor what
// it leads to), a name not of an observer, or another user's socket.
TEST_F(Notify, OnlySocketsOfObserversThatAreGoneAreRemoved)
{
    namespace fs = std::filesystem;
    Inbox inFirst;
    NotifyCenter first;
    ASSERT_NE(first.addObserver("NOTI_SWEEP", inFirst.handler()), 0u);
    const fs::path folder = dir_.path() / "run" / "notify" / "NOTI_SWEEP";
    const std::string live = std::to_string(::getpid());
    const std::string ended = std::to_string(endedProcess());
    const fs::path elsewhere = dir_.path() / "elsewhere.sock";
    plantRefusingSocket(elsewhere);
    struct Planted {
        std::string name;
        bool removedBySweep;  // of a new observer
        bool removedByPost;   // posts send only to names bound whole
    };
    std::vector<Planted> planted = {
        {"." + live + ".900", false, false},  // being bound by a process that runs
        {"." + ended + ".1", true, false},    // its process ended between bind and rename
        {ended + ".2", true, true},           // its observer ended at once
        {live + ".901", true, true},          // bound whole once, nobody reads it now
        {"viewer.sock", false, false},        // not an observer's name
        {ended + ".3", false, false},         // a link to a refusing socket elsewhere
    };
    if (::geteuid() == 0) {
        planted.push_back({ended + ".4", false, false});  // another user's
    }
    const auto plant = [&](const Planted& p) {
        if (p.name == ended + ".3") {
            fs::create_symlink(elsewhere, folder / p.name);
            return;
        }
        plantRefusingSocket(folder / p.name);
        if (p.name == ended + ".4") {
            ASSERT_EQ(::chown((folder / p.name).c_str(), 65534, 65534), 0);
        }
    };
    for (const bool byPost : {false, true}) {
        SCOPED_TRACE(byPost ? "a post" : "a new observer");
        for (const auto& p : planted) {
            if (!fs::exists(fs::symlink_status(folder / p.name))) {
                plant(p);
            }
        }
        Inbox inNext;  // outlives the observer's thread
        NotifyCenter next;
        if (byPost) {
            EXPECT_EQ(next.post("NOTI_SWEEP", json::object()), 1u);
        } else {
            ASSERT_NE(next.addObserver("NOTI_SWEEP", inNext.handler()), 0u);
            EXPECT_EQ(next.post("NOTI_SWEEP", json::object()), 2u);
        }
        for (const auto& p : planted) {
            EXPECT_EQ(!fs::exists(fs::symlink_status(folder / p.name)), byPost ? p.removedByPost : p.removedBySweep)
                << p.name;
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status(elsewhere)));
    }
    EXPECT_TRUE(inFirst.waitCount(2));
}

// An observer held after its socket is bound, before it has its own name:
// meanwhile another observer comes (and sweeps) and posts are made. The
// name being made stays, a post does not count it, and once the first
// observer is made it gets the next post.
TEST_F(Notify, AnObserverHeldWhileItsNameIsMadeGetsTheNextNotice)
{
    namespace fs = std::filesystem;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<fs::path> held;
    bool release = false;
    NotifyCenter::setBoundHookForTests([&](const fs::path& temporary) {
        std::unique_lock lock(mutex);
        held = temporary;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    Inbox inSlow, inQuick;  // outlive the observers' threads
    NotifyCenter slow, quick;
    NotifyCenter::ObserverId slowId = 0;
    std::thread making([&] { slowId = slow.addObserver("NOTI_HELD", inSlow.handler()); });
    const auto letGo = [&] {
        {
            std::lock_guard lock(mutex);
            release = true;
            cv.notify_all();
        }
        if (making.joinable()) {
            making.join();
        }
        NotifyCenter::setBoundHookForTests({});
    };
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    } finally{letGo};
    fs::path temporary;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return held.has_value(); }));
        temporary = *held;
    }
    NotifyCenter::setBoundHookForTests({});  // the quick one is not held
    ASSERT_NE(quick.addObserver("NOTI_HELD", inQuick.handler()), 0u);
    EXPECT_EQ(quick.post("NOTI_HELD", {{"n", 1}}), 1u);
    EXPECT_TRUE(fs::exists(fs::symlink_status(temporary)));
    letGo();
    ASSERT_NE(slowId, 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(quick.post("NOTI_HELD", {{"n", 2}}), 2u);
    ASSERT_TRUE(inSlow.waitCount(1));
    EXPECT_EQ(inSlow.notices[0], (json{{"n", 2}}));
    EXPECT_TRUE(inQuick.waitCount(2));
}
