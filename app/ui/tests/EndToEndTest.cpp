// The real program under Xvfb, driven with the keyboard: Start runs the
// checks against a server list on 127.0.0.1 until the System step, and the
// close-window key ends a run that is still going within a second.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Base64.h"
#include "SequencerFixture.h"
#include "TestHarness.h"

namespace {

using namespace std::chrono_literals;
namespace th = curalis::testing;

// A loopback server that accepts and then, by mode, drops the connection at
// once or holds it without answering (a check waiting on it stays busy).
class SilentServer {
public:
    // Opens a listening loopback socket and starts a thread that accepts connections until the
    // socket is shut down.
    explicit SilentServer(bool hold) : hold_(hold)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The value-initialised address has port 0, so bind takes a free port from the system.
        // getsockname then reads back the port chosen.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor shuts the socket down, which ends the thread.
                if (c < 0)
                    return;
                // Counted before the drop-or-hold choice, so a connection counts in either mode.
                ++accepted_;
                if (hold_)
                    held_.push_back(c);
                else
                    ::close(c);
            }
        });
    }
    // The shutdown unblocks accept and the join waits for the thread. Only then are the listening
    // socket and the held connections closed. held_ is read only after the join, once the thread
    // is finished with it.
    ~SilentServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int c : held_)
            ::close(c);
    }
    int port() const { return port_; }
    // The count is atomic because the test thread reads it while the accept thread increments it.
    int accepted() const { return accepted_.load(); }

private:
    bool hold_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};

// Polls every 50 ms until the limit. One last check after the deadline still counts a condition
// that became true at the very end.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::string fileText(const std::filesystem::path& p) { return th::readFile(p).value_or(""); }

class EndToEnd : public ::testing::Test {
protected:
    th::TempDir dir{"curalis-e2e"};
    std::string display;
    th::ChildProcess xvfb;

    // Skips the test when a needed tool is missing. Otherwise it starts Xvfb on a display number
    // not yet in use.
    void SetUp() override
    {
        for (const char* tool : {"Xvfb", "xdotool", "import"})
            if (th::findProgram(tool).empty())
                GTEST_SKIP() << tool << " is not installed";
        // The search starts at an offset from the process id to spread parallel runs apart: pid
        // 1234 starts at 134. It takes the first number with neither an X socket nor a lock file.
        for (int n = 100 + ::getpid() % 400; n < 1000; ++n) {
            if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
                !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
                display = ":" + std::to_string(n);
                break;
            }
        }
        xvfb = th::ChildProcess({th::findProgram("Xvfb"), display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                                {{}, dir / "xvfb.out", dir / "xvfb.err", {}});
        ASSERT_FALSE(display.empty()) << "no free display number";
        // The display counts as ready once its socket file exists; substr drops the leading colon.
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1)); }, 10s));
        ::setenv("DISPLAY", display.c_str(), 1);  // every tool started below inherits it
    }

    // A bundle whose server list names loopback servers: the Session item
    // goes to `session`, the Auth item to a closed port.
    std::filesystem::path makeBundle(int sessionPort, const std::string& name)
    {
        // Each run gets a bundle of its own name, so the two runs of the test never share a server
        // list.
        const auto bundle = dir / name;
        std::filesystem::create_directories(bundle / "Resources");
        std::filesystem::copy(th::bundleDir() / "Resources", bundle / "Resources",
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        const std::string local = "127.0.0.1:" + std::to_string(th::freeTcpPort());
        seqtest::Lists lists = {
            {"Admin", {"localhost:0"}},  {"Proxy", {local}},   {"Agent", {"localhost:0"}},
            {"Auth", {local}},           {"Session", {"127.0.0.1:" + std::to_string(sessionPort)}},
            {"Gateway", {local}},        {"Update", {local}},  {"Upload", {local}},
            {"System", {"localhost:0"}},
        };
        seqtest::writeServerList(bundle / "Resources" / "kldsvrex.plist", {{"en", lists}});
        return bundle;
    }

    th::ChildProcess startProgram(const std::filesystem::path& bundle, const std::string& tag)
    {
        // Each run gets its own home, configuration and runtime folders, so stored settings cannot
        // pass between runs. The runtime folder is restricted to its owner.
        const auto home = dir / ("home-" + tag);
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        std::filesystem::permissions(home, std::filesystem::perms::owner_all);
        th::ChildProcess::Options o;
        o.env = {{"DISPLAY", display},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"QT_FATAL_WARNINGS", ""},
                 {"HOME", home.string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                 {"TMPDIR", home.string()},
                 {"LANGUAGE", "en"},
                 {"http_proxy", ""}, {"https_proxy", ""}, {"HTTP_PROXY", ""}, {"HTTPS_PROXY", ""},
                 {"CURALIS_BUNDLE_DIR", bundle.string()}};
        // The test searches these per-run files for the module line and for crash messages.
        o.stdoutFile = dir / (tag + ".out");
        o.stderrFile = dir / (tag + ".err");
        return th::ChildProcess({(th::bundleDir() / "bin" / "CuralisFVMac").string()}, o);
    }

    // Runs xdotool with `args` and returns its output.
    std::string xdotool(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {th::findProgram("xdotool")};
        argv.insert(argv.end(), args.begin(), args.end());
        th::ChildProcess::Options o;
        o.env = {{"DISPLAY", display}};
        o.stdoutFile = dir / "xdotool.out";
        // Every call writes to the same output file and reads it back once the tool has ended.
        th::ChildProcess tool(argv, o);
        EXPECT_TRUE(tool.wait(20s).has_value()) << "xdotool " << args.front();
        return fileText(dir / "xdotool.out");
    }

    // Finds the main window and gives it the keyboard focus.
    void focusMainWindow()
    {
        std::string id;
        // The window may take a while to map on a loaded machine.
        waitUntil([&] {
            // The search may print several window ids, one per line; the first is taken. Empty
            // output leaves id empty, so the wait tries again.
            const std::string ids = xdotool({"search", "--onlyvisible", "--name", "Curalis for Farvela"});
            id = ids.substr(0, ids.find('\n'));
            return !id.empty();
        }, 30s);
        ASSERT_FALSE(id.empty());
        // With --sync, xdotool waits until the focus has moved before the keys are sent.
        xdotool({"windowfocus", "--sync", id});
    }
};

// The first run must reach the System step. In the second, the Session check hangs on a silent
// server and the close key must still end the program cleanly within a second.
TEST_F(EndToEnd, StartReachesTheSystemStepAndClosingMidRunEndsAtOnce)
{
    {
        // The server is declared before the program, so it is destroyed after the program at the
        // end of the block.
        SilentServer dropping(false);
        th::ChildProcess program = startProgram(makeBundle(dropping.port(), "bundle-a"), "a");
        focusMainWindow();
        xdotool({"key", "space"});  // Start has the focus when the window opens
        // The System module line is accepted on either output stream.
        ASSERT_TRUE(waitUntil([&] { return fileText(dir / "a.out").find("module name : System") != std::string::npos ||
                                           fileText(dir / "a.err").find("module name : System") != std::string::npos; },
                              60s))
            << fileText(dir / "a.out") << fileText(dir / "a.err");
        // Kept in the build tree for a look after the run.
        const char* binary = std::getenv("CURALIS_BINARY_DIR");
        // Without CURALIS_BINARY_DIR, the screenshot goes to the test's temporary folder.
        const auto shot = (binary ? std::filesystem::path(binary) : dir.path()) / "ui-end-to-end.png";
        th::ChildProcess::Options o;
        o.env = {{"DISPLAY", display}};
        th::ChildProcess import({th::findProgram("import"), "-window", "root", shot.string()}, o);
        ASSERT_TRUE(import.wait(20s).has_value());
        // A file over 1000 bytes shows that a real image was written.
        EXPECT_GT(std::filesystem::file_size(shot), 1000u);
        EXPECT_GE(dropping.accepted(), 1);
    }
    {
        // The Session check now waits on a server that never answers.
        SilentServer holding(true);
        th::ChildProcess program = startProgram(makeBundle(holding.port(), "bundle-b"), "b");
        focusMainWindow();
        xdotool({"key", "space"});
        // One accepted connection means the Session check is now waiting on the holding server, so
        // the run is still going when the key is sent.
        ASSERT_TRUE(waitUntil([&] { return holding.accepted() >= 1; }, 30s)) << fileText(dir / "b.err");
        ASSERT_TRUE(program.running());
        xdotool({"key", "ctrl+w"});
        // An empty result means the program was still running when the second ran out.
        const auto status = program.wait(1s);
        ASSERT_TRUE(status.has_value()) << "still running 1 s after the close key";
        // The program must exit normally, not by a signal, with status 0. Its error output must
        // hold none of the abort or crash texts.
        EXPECT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        const std::string err = fileText(dir / "b.err");
        for (const char* bad : {"Abort", "abort", "terminate called", "QThread: Destroyed", "Segmentation"})
            EXPECT_EQ(err.find(bad), std::string::npos) << err;
    }
}

}  // namespace
