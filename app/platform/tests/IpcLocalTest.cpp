// Local links over real sockets: request/reply, descriptors, endpoints,
// hostile frames, service names and the uid check of both ends.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "LocalIpc.h"
#include "PrivateDirectory.h"
#include "TestHarness.h"

using namespace curalis::platform;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Collects what a server-side link sees.
struct ServerSide {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<IpcConnection>> links;
    std::vector<std::string> methods;
    std::optional<IpcCloseReason> closed;
    std::string closeDetail;
    int refused = 0;

    // Links end before what their handlers write to goes away.
    ~ServerSide()
    {
        std::vector<std::shared_ptr<IpcConnection>> all;
        {
            std::lock_guard lock(mutex);
            all = links;
        }
        for (auto& l : all) {
            l->close();
        }
    }
    std::shared_ptr<IpcConnection> link(std::size_t i)
    {
        std::lock_guard lock(mutex);
        return i < links.size() ? links[i] : nullptr;
    }

    IpcListener::AcceptHandler acceptor()
    {
        return [this](std::shared_ptr<IpcConnection> link) {
            std::weak_ptr<IpcConnection> weak = link;
            // Kept before it starts: its first reply may reach the peer,
            // and the test looks for the link, before start returns.
            {
                std::lock_guard lock(mutex);
                links.push_back(link);
                cv.notify_all();
            }
            link->start({[this, weak](IpcRequest& r) {
                             if (r.method == "echo" && r.callId) {
                                 if (auto l = weak.lock()) {
                                     std::vector<int> fds;
                                     for (auto& fd : r.fds) {
                                         fds.push_back(fd.get());
                                     }
                                     l->reply(r.callId, r.args, fds);
                                 }
                             }
                             std::lock_guard lock(mutex);
                             methods.push_back(r.method);
                             cv.notify_all();
                         },
                         [this](IpcCloseReason reason, const std::string& detail) {
                             std::lock_guard lock(mutex);
                             closed = reason;
                             closeDetail = detail;
                             cv.notify_all();
                         }});
        };
    }
    IpcListener::RefusedHandler refuser()
    {
        return [this](const PeerCredentials&) {
            std::lock_guard lock(mutex);
            ++refused;
            cv.notify_all();
        };
    }
    template <typename P>
    bool waitFor(P predicate, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, predicate);
    }
};

class IpcLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_ = dir_.path() / "run";
        ::setenv("CURALIS_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("CURALIS_RUNTIME_DIR"); }

    // A raw stream connected to `path`, with no framing of ours.
    static UniqueFd rawConnect(const std::filesystem::path& path)
    {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            return UniqueFd();
        }
        return fd;
    }

    curalis::testing::TempDir dir_{"curalis-ipc"};
    std::filesystem::path runtime_;
};

}  // namespace

TEST_F(IpcLocal, RequestsRepliesAndDescriptorsTravelBothWays)
{
    ServerSide server;
    IpcError error{};
    auto listener = IpcListener::listenNamed("com.talmoro.test.echo", server.acceptor(), server.refuser(), &error);
    ASSERT_TRUE(listener) << describe(error);
    struct stat st {};
    ASSERT_EQ(::lstat(runtime_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto link = ipcConnectNamed("com.talmoro.test.echo", &error);
    ASSERT_TRUE(link) << describe(error);
    EXPECT_EQ(link->peer().pid, ::getpid());
    link->start({});

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    IpcSendResult sent{};
    auto reply = link->callAndWait("echo", json{{"text", "hi"}, {"n", 7}}, 5s, &sent, {writeEnd.get()});
    ASSERT_EQ(sent, IpcSendResult::Ok);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->args, (json{{"text", "hi"}, {"n", 7}}));
    ASSERT_EQ(reply->fds.size(), 1u);
    // The descriptor went there and back: writing through it reaches our pipe.
    ASSERT_EQ(::write(reply->fds[0].get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(readEnd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');

    // The peer goes away: the server side sees an interruption; our pending
    // calls end with no reply instead of hanging.
    link->close();
    EXPECT_TRUE(server.waitFor([&] { return server.closed.has_value(); }));
    EXPECT_EQ(*server.closed, IpcCloseReason::Interrupted);
    EXPECT_EQ(link->send("echo", json::object()), IpcSendResult::Closed);
}

TEST_F(IpcLocal, NoServiceFailsAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    IpcError error{};
    EXPECT_FALSE(ipcConnectNamed("com.talmoro.nobody", &error));
    EXPECT_EQ(error, IpcError::NoService);
    // No waiting for a service that is not there (a loaded CI machine may
    // still take a while for one failed connect()).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(ipcConnectNamed("../escape", &error));
    EXPECT_EQ(error, IpcError::BadName);
    EXPECT_FALSE(ipcConnectNamed(std::string(200, 'n'), &error));
    EXPECT_NE(error, IpcError::None);
}

TEST_F(IpcLocal, ANameIsHeldByOneLiveServiceAndAStaleSocketIsReplaced)
{
    ServerSide server;
    IpcError error{};
    auto first = IpcListener::listenNamed("com.talmoro.test.once", server.acceptor(), server.refuser(), &error);
    ASSERT_TRUE(first);
    EXPECT_FALSE(IpcListener::listenNamed("com.talmoro.test.once", server.acceptor(), server.refuser(), &error));
    EXPECT_EQ(error, IpcError::InUse);

    // A socket left by a dead process is taken over.
    const auto stale = runtime_ / "com.talmoro.test.stale";
    {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_TRUE(IpcListener::listenNamed("com.talmoro.test.stale", server.acceptor(), server.refuser(), &error));

    // A plain file under the name is not ours to remove.
    curalis::testing::writeFile(runtime_ / "com.talmoro.test.file", "x");
    EXPECT_FALSE(IpcListener::listenNamed("com.talmoro.test.file", server.acceptor(), server.refuser(), &error));
    EXPECT_TRUE(std::filesystem::exists(runtime_ / "com.talmoro.test.file"));

    first->stop();
    EXPECT_FALSE(std::filesystem::exists(runtime_ / "com.talmoro.test.once"));
}

TEST_F(IpcLocal, HostileFramesEndTheLinkWithADecodeError)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t maxFrame = 1024;
    };
    auto frameOf = [](const std::vector<std::uint8_t>& body) {
        std::string f(4, '\0');
        const auto n = static_cast<std::uint32_t>(body.size());
        f[0] = static_cast<char>(n >> 24);
        f[1] = static_cast<char>(n >> 16);
        f[2] = static_cast<char>(n >> 8);
        f[3] = static_cast<char>(n);
        return f + std::string(body.begin(), body.end());
    };
    const std::vector<Case> cases = {
        {"length over the cap", std::string("\x7f\xff\xff\xff", 4)},
        {"zero length", std::string(4, '\0')},
        {"not CBOR", frameOf({0xff, 0xfe, 0x00, 0x13})},
        {"truncated CBOR", frameOf({0xbf, 0x61, 0x6d})},
        {"method not a string", frameOf(json::to_cbor(json{{"m", 5}, {"a", json::object()}, {"i", 0}, {"r", 0}}))},
        {"arguments not a map", frameOf(json::to_cbor(json{{"m", "x"}, {"a", "text"}, {"i", 0}, {"r", 0}}))},
        {"negative call id", frameOf(json::to_cbor(json{{"m", "x"}, {"a", json::object()}, {"i", -1}, {"r", 0}}))},
        {"array, not a map", frameOf(json::to_cbor(json::array({1, 2})))},
        {"array announcing 2^62 items", frameOf({0xa1, 0x61, 'm', 0x9b, 0x40, 0, 0, 0, 0, 0, 0, 0})},
        {"arrays nested 4000000 deep", frameOf([] {
             std::vector<std::uint8_t> body(4'000'000, 0x81);
             body.push_back(0x80);
             return body;
         }()),
         4u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerSide server;
        auto listener = IpcListener::listenNamed("com.talmoro.test.hostile", server.acceptor(), server.refuser());
        ASSERT_TRUE(listener);
        UniqueFd raw = rawConnect(runtime_ / "com.talmoro.test.hostile");
        ASSERT_TRUE(raw.valid());
        ASSERT_TRUE(server.waitFor([&] { return !server.links.empty(); }));
        server.link(0)->setMaxFrame(c.maxFrame);
        ASSERT_EQ(::send(raw.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        ASSERT_TRUE(server.waitFor([&] { return server.closed.has_value(); }));
        EXPECT_EQ(*server.closed, IpcCloseReason::ProtocolError) << server.closeDetail;
        EXPECT_TRUE(server.methods.empty());
        // The server dropped the link: our raw end reads the end of stream.
        char byte;
        EXPECT_EQ(::recv(raw.get(), &byte, 1, 0), 0);
    }
}

TEST_F(IpcLocal, AnEndpointConnectsUntilItsListenerStops)
{
    ServerSide server;
    auto listener = IpcListener::listenAnonymous(server.acceptor(), server.refuser());
    ASSERT_TRUE(listener);
    UniqueFd endpoint = listener->endpoint();
    ASSERT_TRUE(endpoint.valid());

    IpcError error{};
    auto link = ipcConnectEndpoint(endpoint.get(), &error);
    ASSERT_TRUE(link) << describe(error);
    link->start({});
    auto reply = link->callAndWait("echo", json{{"via", "endpoint"}}, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->args["via"], "endpoint");
    ASSERT_TRUE(server.link(0));
    EXPECT_EQ(server.link(0)->peer().pid, ::getpid());

    listener->stop();
    EXPECT_FALSE(ipcConnectEndpoint(endpoint.get(), &error));
    EXPECT_EQ(error, IpcError::NoService);
    // Any other descriptor is no endpoint.
    EXPECT_FALSE(ipcConnectEndpoint(STDIN_FILENO, &error));
}

TEST_F(IpcLocal, ALinkEndedByThePeerOnPurposeIsAnInvalidation)
{
    std::mutex m;
    std::condition_variable cv;
    std::optional<IpcCloseReason> reason;
    std::shared_ptr<IpcConnection> serverLink;
    auto listener = IpcListener::listenNamed(
        "com.talmoro.test.drop",
        [&](std::shared_ptr<IpcConnection> l) {
            l->start({});
            std::lock_guard lock(m);
            serverLink = l;
            cv.notify_all();
        },
        {});
    ASSERT_TRUE(listener);
    auto link = ipcConnectNamed("com.talmoro.test.drop");
    ASSERT_TRUE(link);
    link->start({{}, [&](IpcCloseReason r, const std::string&) {
                     std::lock_guard lock(m);
                     reason = r;
                     cv.notify_all();
                 }});
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return serverLink != nullptr; }));
    auto l = serverLink;
    lock.unlock();
    l->invalidate();
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return reason.has_value(); }));
    EXPECT_EQ(*reason, IpcCloseReason::Invalidated);
}

// The other end of the cross-user test: this program run again as another
// user, with the role in CURALIS_IPC_CHILD ("connect:<path>" or "serve:<path>").
TEST(IpcChildRole, DISABLED_Run)
{
    const char* role = std::getenv("CURALIS_IPC_CHILD");
    ASSERT_NE(role, nullptr);
    const std::string text = role;
    const std::string path = text.substr(text.find(':') + 1);
    if (text.rfind("connect:", 0) == 0) {
        // Exit 0 when the service drops us without a word.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        char byte;
        std::_Exit(::recv(fd.get(), &byte, 1, 0) == 0 ? 0 : 1);
    }
    std::atomic<int> accepted{0};
    auto listener = IpcListener::listenPath(path, [&](std::shared_ptr<IpcConnection>) { ++accepted; }, {});
    ASSERT_TRUE(listener);
    std::this_thread::sleep_for(30s);
    std::_Exit(0);
}

// Both ends refuse a peer of another user. CI runs as root, so a child can
// drop to nobody (65534) with setpriv.
TEST_F(IpcLocal, PeersOfAnotherUserAreRefusedOnBothSides)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    const std::string setpriv = curalis::testing::findProgram("setpriv");
    if (setpriv.empty()) {
        GTEST_SKIP() << "setpriv missing";
    }
    // A folder the other user owns, reachable by both, and a copy of this
    // program it may run (the build tree may be closed to other users).
    const auto shared = dir_.path() / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const auto program = dir_.path() / "peer";
    std::filesystem::copy_file("/proc/self/exe", program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    auto asNobody = [&](const std::string& role) {
        curalis::testing::ChildProcess::Options options;
        options.env["CURALIS_IPC_CHILD"] = role;
        options.env["CURALIS_RUNTIME_DIR"] = (shared / "run").string();
        return curalis::testing::ChildProcess(
            {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", program.string(),
             "--gtest_also_run_disabled_tests", "--gtest_filter=IpcChildRole.DISABLED_Run"},
            options);
    };

    // 1. We serve; nobody connects: the listener refuses it.
    ServerSide server;
    const auto ours = shared / "ours.sock";
    auto listener = IpcListener::listenPath(ours, server.acceptor(), server.refuser());
    ASSERT_TRUE(listener);
    ASSERT_EQ(::chmod(ours.c_str(), 0666), 0);
    auto child = asNobody("connect:" + ours.string());
    const auto status = child.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the refused peer saw its link end";
    EXPECT_TRUE(server.waitFor([&] { return server.refused == 1; }));
    EXPECT_FALSE(server.link(0));

    // 2. Nobody serves; we connect: our side refuses the listener.
    const auto theirs = shared / "theirs.sock";
    auto serverChild = asNobody("serve:" + theirs.string());
    // The name appears at bind, before the child listens: retry while nothing answers.
    IpcError error = IpcError::NoService;
    std::shared_ptr<IpcConnection> link;
    for (int i = 0; i < 1000 && error == IpcError::NoService; ++i) {
        link = ipcConnectPath(theirs, &error);
        if (error == IpcError::NoService) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_FALSE(link);
    EXPECT_EQ(error, IpcError::PeerRefused);
}

TEST(IpcRuntimeFolder, AVanishedTmpdirFallsBackToTheSystemFolder)
{
    curalis::testing::SavedEnv forced("CURALIS_RUNTIME_DIR"), xdg("XDG_RUNTIME_DIR"), tmp("TMPDIR");
    std::string gone;
    {
        curalis::testing::TempDir dir("curalis-gone");
        gone = dir.path().string();
    }
    ::unsetenv("CURALIS_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", gone.c_str(), 1);

    std::optional<std::filesystem::path> dir;
    EXPECT_NO_THROW(dir = ipcRuntimeDirectory());
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->parent_path(), "/tmp");
}

// Another user holds the runtime folder as a link and points it somewhere
// new before each call, so each refusal's text differs. The console says the
// refusal once for the folder and its kind (a folder open to others there
// later is a second kind), the last reason is kept with its latest target,
// and what is kept to say each kind once stays bounded: past
// kMostRefusalKinds kinds one line says further refusals are not said.
TEST(IpcRuntimeFolder, ARefusalIsSaidOncePerKindWhateverTheLinkSays)
{
    namespace fs = std::filesystem;
    curalis::testing::SavedEnv forced("CURALIS_RUNTIME_DIR"), xdg("XDG_RUNTIME_DIR"), tmp("TMPDIR");
    curalis::testing::TempDir base("curalis-shared-tmp");
    const fs::path planted = base / ("curalis-run-" + std::to_string(::geteuid()));
    ::unsetenv("CURALIS_RUNTIME_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", base.path().c_str(), 1);
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };

    ::testing::internal::CaptureStderr();
    for (int call = 0; call < 2000; ++call) {
        fs::remove(planted);
        fs::create_directory_symlink("/elsewhere/" + std::to_string(call), planted);
        EXPECT_FALSE(ipcRuntimeDirectory());
    }
    EXPECT_NE(ipcRuntimeRefusal().find(": a symbolic link (to /elsewhere/1999,"), std::string::npos)
        << ipcRuntimeRefusal();
    fs::remove(planted);
    fs::create_directory(planted);
    ::chmod(planted.c_str(), 0777);
    for (int call = 0; call < 3; ++call) {
        EXPECT_FALSE(ipcRuntimeDirectory());
    }
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(console, "no private runtime folder"), 2u) << console.substr(0, 2000);
    EXPECT_EQ(count(console, planted.string() + ": a symbolic link (to /elsewhere/0,"), 1u);
    EXPECT_EQ(count(console, planted.string() + ": open to other users"), 1u);

    // Refusals of ever new kinds: some are said, then one line, then nothing.
    ::testing::internal::CaptureStderr();
    for (std::size_t kind = 0; kind < 3 * kMostRefusalKinds; ++kind) {
        sayRefusalOnce("kind " + std::to_string(kind), "refusal " + std::to_string(kind));
    }
    console = ::testing::internal::GetCapturedStderr();
    const std::string rest = "further refusals are not said";
    EXPECT_EQ(count(console, rest), 1u) << console;
    EXPECT_GE(count(console, "refusal "), 1u);
    EXPECT_LE(count(console, "refusal "), kMostRefusalKinds);
    EXPECT_EQ(console.find("refusal ", console.find(rest)), std::string::npos) << console;
}
