// Running real programs: output capture, exit codes, time limits, no shell.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "ProcessRunner.h"
#include "TestHarness.h"

using curalis::platform::ProcessRunner;
using namespace std::chrono_literals;

TEST(ProcessRunner, CapturesOutputAndExitCode)
{
    // The exit code 3 is kept. Any nonzero exit makes succeeded() false, even though the program
    // started and did not time out.
    const auto r = ProcessRunner::run({"sh", "-c", "printf out; printf err >&2; exit 3"}, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.succeeded());
}

TEST(ProcessRunner, ArgumentsAreNeverReadByAShell)
{
    curalis::testing::TempDir dir;
    // The string holds command separators, $() and backticks. printf "%s" writes it back
    // unchanged, so matching output and no pwned file show that no shell read it.
    const std::string hostile = "x; touch " + (dir.path() / "pwned").string() + "; $(id) `id`";
    const auto r = ProcessRunner::run({"printf", "%s", hostile}, 10s);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, hostile);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

namespace {

// True once the process is gone or a zombie (killed, waiting to be reaped).
bool ended(pid_t pid)
{
    // A missing stat file means the pid is gone and already reaped.
    const auto stat = curalis::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return true;
    }
    // The state field follows ") ". The last ')' is searched because the command name can itself
    // hold one: in "123 (sleep) Z", close + 2 points at Z.
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

TEST(ProcessRunner, TimeLimitKillsTheProgramAndItsChildren)
{
    curalis::testing::TempDir dir;
    const auto pidFile = dir.path() / "grandchild.pid";
    const auto start = std::chrono::steady_clock::now();
    // A grandchild in the same process group must go with the program.
    const auto r = ProcessRunner::run(
        {"sh", "-c", "sleep 30 & echo $! > " + pidFile.string() + "; sleep 30"}, 300ms);
    // Ending well under 10s shows that the 300ms limit cut short both 30s sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r.timedOut);
    // A killed program reports exitCode -1 and the signal that ended it.
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.termSignal, SIGKILL);
    const auto text = curalis::testing::readFile(pidFile);
    ASSERT_TRUE(text && !text->empty());
    const pid_t grandchild = std::stoi(*text);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls for up to 5s, since the grandchild's end is not seen at once.
    while (!ended(grandchild) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended(grandchild));
}

TEST(ProcessRunner, MissingProgramIsReportedNotRun)
{
    const auto r = ProcessRunner::run({"/nonexistent/program"}, 1s);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.spawnError, ENOENT);
    // An empty argument list is also reported as not started.
    EXPECT_FALSE(ProcessRunner::run({}, 1s).started);
}

TEST(ProcessRunner, FeedsInputSetsEnvironmentAndFolder)
{
    curalis::testing::TempDir dir;
    ProcessRunner::Options options;
    // The input is larger than a pipe buffer, so it cannot all be written before wc starts
    // reading. wc prints 200000, then the variable is printed without a line break, then pwd.
    options.input = std::string(200000, 'z');  // more than a pipe buffer
    options.env["CURALIS_PROBE"] = "value";
    options.workingDirectory = dir.path();
    const auto r = ProcessRunner::run({"sh", "-c", "wc -c; printf '%s' \"$CURALIS_PROBE\"; pwd"}, 10s, options);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "200000\nvalue" + dir.path().string() + "\n");
}

TEST(ProcessRunner, AProgramThatIgnoresItsInputDoesNotKillUs)
{
    ProcessRunner::Options options;
    // true exits without reading, so writing into a pipe with no reader would raise SIGPIPE. The
    // run must still succeed.
    options.input = std::string(4 << 20, 'i');  // far beyond a pipe buffer
    const auto r = ProcessRunner::run({"true"}, 10s, options);
    EXPECT_TRUE(r.succeeded());
}

TEST(ProcessRunner, OutputBeyondTheCapIsDropped)
{
    ProcessRunner::Options options;
    options.maxOutput = 1000;
    // head writes 100000 bytes, but only the first 1000 are kept, and the run still counts as
    // succeeded.
    const auto r = ProcessRunner::run({"head", "-c", "100000", "/dev/zero"}, 10s, options);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out.size(), 1000u);
}
