// The logger's link to a real log viewer in a child process: the alive
// notice connects, accepted lines arrive in order, lines from before the
// connect never do, and a killed viewer is an interruption after which the
// retry timer reconnects to the next one.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "IntegrationLogger.h"
#include "TestHarness.h"
#include "platform/LocalIpc.h"
#include "platform/NotifyCenter.h"
#include "xpc/LoggerViewerLink.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string fixtureProgram()
{
    return (fs::read_symlink("/proc/self/exe").parent_path() / "curalis-log-viewer-fixture").string();
}

template <typename P>
bool eventually(P predicate, std::chrono::milliseconds timeout = 10s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

std::vector<std::string> linesOf(const fs::path& file)
{
    std::vector<std::string> lines;
    std::istringstream in(curalis::testing::readFile(file).value_or(""));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class LogForwarding : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_ = dir_.path() / "run";
        ::setenv("CURALIS_RUNTIME_DIR", runtime_.c_str(), 1);
        IntegrationLoggerConfigure c;
        c.logVersion = "v3";
        c.productCode = "FV";
        c.appName = "App";
        c.appVersion = "1.0";
        c.logPath = (dir_.path() / "logs").string();
        c.logFileName = "App";
        c.extension = "log";
        c.storeDay = -1;
        c.runType = 1;
        c.appCode = "App";
        c.appKey = "viewer-key";
        configure_ = c;
    }
    void TearDown() override { ::unsetenv("CURALIS_RUNTIME_DIR"); }

    // Returns once the viewer serves its name. Its start (slow in a
    // sanitizer build on a busy machine) is not the link's business: the
    // link's own limits count from there.
    curalis::testing::ChildProcess startViewer(const fs::path& out, bool notify)
    {
        std::vector<std::string> argv{fixtureProgram(), "viewer", out.string()};
        if (notify) {
            argv.push_back("--notify");
        }
        curalis::testing::ChildProcess::Options options;
        options.env["CURALIS_RUNTIME_DIR"] = runtime_.string();
        options.stdoutFile = out.string() + ".out";
        options.stderrFile = dir_.path() / "viewer.err";
        curalis::testing::ChildProcess viewer(argv, options);
        const auto serving = [&] {
            return curalis::testing::readFile(options.stdoutFile).value_or("").find("serving") != std::string::npos;
        };
        EXPECT_TRUE(eventually([&] { return serving() || !viewer.running(); }, 60s) && serving())
            << "the viewer did not start";
        return viewer;
    }

    curalis::testing::TempDir dir_{"curalis-fwd"};
    fs::path runtime_;
    IntegrationLoggerConfigure configure_;
};

}  // namespace

TEST_F(LogForwarding, AViewerGetsTheLinesLoggedAfterItsAliveNoticeInOrder)
{
    LoggerViewerLink::Options options;
    options.retryInterval = 150ms;
    options.connectWait = 10s;
    auto link = std::make_shared<LoggerViewerLink>(options);
    IntegrationLogger logger;
    logger.setForwardingSink(link);
    const auto start = std::chrono::steady_clock::now();
    logger.setConfigure(configure_);  // one connect attempt, not waited for here
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // well below the connect wait
    link->drain();
    EXPECT_FALSE(link->isConnected());
    logger.swiftLogLevel(1, "0", "before the viewer");
    logger.drainForwarding();

    const auto out = dir_.path() / "viewer1.txt";
    auto viewer = startViewer(out, true);
    // The retry timer left by the first attempt may connect before the
    // viewer's alive notice is handled; either way both arrive.
    ASSERT_TRUE(eventually([&] { return link->isConnected(); })) << "the viewer was not connected";
    EXPECT_TRUE(eventually([&] { return link->viewerAlive(); }));
    // Another alive notice while connected keeps the link it has.
    link->drain();
    const unsigned attemptsConnected = link->connectAttempts();
    curalis::platform::NotifyCenter::shared().post(LoggerViewerLink::kAliveNotification, {{"isAlive", true}});
    std::this_thread::sleep_for(200ms);
    link->drain();
    EXPECT_EQ(link->connectAttempts(), attemptsConnected);
    EXPECT_TRUE(link->isConnected());

    constexpr int kLines = 50;
    for (int i = 0; i < kLines; ++i) {
        logger.logLevel(1, "0", "line %d", i);
    }
    logger.drainForwarding();
    ASSERT_TRUE(eventually([&] { return linesOf(out).size() >= kLines; }));
    const auto lines = linesOf(out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(lines[i].starts_with("viewer-key\t[S|v3|FV|App|1.0|I|")) << lines[i];
        EXPECT_TRUE(lines[i].ends_with("|0|line " + std::to_string(i) + "|E]")) << lines[i];
    }

    // SIGKILL: the link sees an interruption and the retry timer takes over.
    const unsigned attemptsBefore = link->connectAttempts();
    viewer.signal(SIGKILL);
    viewer.wait(5s);
    ASSERT_TRUE(eventually([&] { return !link->isConnected(); }));
    ASSERT_TRUE(eventually([&] { return link->connectAttempts() >= attemptsBefore + 2; }))
        << "the retry timer did not run";
    // Each failed attempt restarts the timer: look again if caught in between.
    EXPECT_TRUE(eventually([&] { return link->retryTimerRunning(); }));
    logger.swiftLogLevel(1, "0", "while nobody listens");
    logger.drainForwarding();

    // A new viewer that announces nothing is found by the timer.
    const auto out2 = dir_.path() / "viewer2.txt";
    auto viewer2 = startViewer(out2, false);
    ASSERT_TRUE(eventually([&] { return link->isConnected(); })) << "the retry timer did not reconnect";
    link->drain();
    EXPECT_TRUE(eventually([&] { return !link->retryTimerRunning(); }));
    logger.swiftLogLevel(2, "0", "after the reconnect");
    logger.drainForwarding();
    ASSERT_TRUE(eventually([&] { return !linesOf(out2).empty(); }));
    const auto lines2 = linesOf(out2);
    ASSERT_EQ(lines2.size(), 1u);
    EXPECT_TRUE(lines2[0].starts_with("viewer-key\t[S|v3|FV|App|1.0|W|")) << lines2[0];
    EXPECT_TRUE(lines2[0].ends_with("|0|after the reconnect|E]")) << lines2[0];
    logger.setForwardingSink(nullptr);
}

TEST_F(LogForwarding, OnlyAWellFormedAliveNoticeStartsTheRetries)
{
    LoggerViewerLink::Options options;
    options.retryInterval = 100ms;
    options.connectWait = 1s;
    LoggerViewerLink link(options);
    for (const auto& info : {nlohmann::json{{"isAlive", "yes"}}, nlohmann::json{{"alive", true}},
                             nlohmann::json{{"isAlive", false}}}) {
        curalis::platform::NotifyCenter::shared().post(LoggerViewerLink::kAliveNotification, info);
    }
    std::this_thread::sleep_for(300ms);
    link.drain();
    EXPECT_EQ(link.connectAttempts(), 0u);
    EXPECT_FALSE(link.retryTimerRunning());

    curalis::platform::NotifyCenter::shared().post(LoggerViewerLink::kAliveNotification, {{"isAlive", true}});
    ASSERT_TRUE(eventually([&] { return link.connectAttempts() >= 3; })) << "no retries after the notice";
    EXPECT_TRUE(link.viewerAlive());
    EXPECT_TRUE(eventually([&] { return link.retryTimerRunning(); }));
    EXPECT_FALSE(link.isConnected());
}

// A service that takes the connection and never starts the handshake (a hung
// viewer): the connect waits out its time and fails without any event. The
// retry timer tries again all the same, and finds the real viewer once it
// serves the name.
TEST_F(LogForwarding, AServiceThatNeverAnswersTheHandshakeIsTriedAgain)
{
    std::mutex heldMutex;
    std::vector<std::shared_ptr<curalis::platform::IpcConnection>> held;
    auto silent = curalis::platform::IpcListener::listenNamed(
        XPCClientLogger::kServiceName,
        [&](std::shared_ptr<curalis::platform::IpcConnection> link) {
            std::lock_guard lock(heldMutex);
            held.push_back(std::move(link));
        },
        {});
    ASSERT_TRUE(silent);

    LoggerViewerLink::Options options;
    options.retryInterval = 100ms;
    options.connectWait = 300ms;
    auto link = std::make_shared<LoggerViewerLink>(options);
    link->tryConnect();  // the one attempt a configuration makes
    ASSERT_TRUE(eventually([&] { return link->connectAttempts() >= 3; })) << "no retry after an unanswered connect";
    EXPECT_FALSE(link->isConnected());
    {
        std::lock_guard lock(heldMutex);
        EXPECT_GE(held.size(), 2u);  // every attempt reached the hung service
    }

    // The real viewer takes the name over; the hung service's links stay open.
    silent->stop();
    const auto out = dir_.path() / "viewer.txt";
    auto viewer = startViewer(out, false);
    ASSERT_TRUE(eventually([&] { return link->isConnected(); })) << "the viewer was never tried";
    link->drain();
    EXPECT_TRUE(eventually([&] { return !link->retryTimerRunning(); }));
}
