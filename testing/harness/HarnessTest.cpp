// The harness itself: children are reaped and killed, temp folders vanish.
#include "TestHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace curalis::testing;

// The sub folder gets no permissions at all, which checks that the destructor can still list and
// delete what it holds.
TEST(Harness, TempDirIsRemovedWithItsContent)
{
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        writeFile(dir / "a.txt", "x");
        std::filesystem::create_directories(dir / "sub");
        std::filesystem::permissions(dir / "sub", std::filesystem::perms::none);
        EXPECT_TRUE(std::filesystem::exists(dir / "a.txt"));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// The file has mode 0. A thread holding a file-permission override capability can still open it,
// and one without cannot.
TEST(Harness, FileModesApplyToThisThreadOnly)
{
    TempDir dir;
    writeFile(dir / "locked", "x");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    auto readable = [&] {
        const int fd = ::open((dir / "locked").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    // before records this thread's normal access, whatever the test user's capabilities are.
    const bool before = readable();
    std::promise<void> go;
    // The worker blocks on the promise, so its check runs only while this thread has dropped its
    // override. Getting the unchanged result proves the change stayed on one thread.
    auto elsewhere = std::async(std::launch::async, [&, started = go.get_future()]() mutable {
        started.wait();
        return readable();
    });
    {
        FileModesApply modes;
        ASSERT_TRUE(modes.applied());
        EXPECT_FALSE(readable());
        go.set_value();
        EXPECT_EQ(elsewhere.get(), before) << "another thread lost its override";
    }
    EXPECT_EQ(readable(), before);
}

TEST(Harness, ChildProcessIsStoppedAndReaped)
{
    const int before = childProcessCount();
    ChildProcess child({"sleep", "30"});
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(child.running());
    // childProcessCount counts only direct children, so the unreaped sleeper adds exactly one.
    EXPECT_EQ(childProcessCount(), before + 1);
    child.stop();
    EXPECT_FALSE(child.running());
    EXPECT_EQ(childProcessCount(), before);
}

TEST(Harness, ChildExitStatusIsReported)
{
    ChildProcess child({"sh", "-c", "exit 3"});
    auto status = child.wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(Harness, ListenerIsTheChildsOwnNotAnotherProgramsOnTheSamePort)
{
    // A port this process listens on: a child that never listens must not
    // be taken for its owner.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int taken = ntohs(addr.sin_port);
    // The listening socket was made with SOCK_CLOEXEC, so the sleeper does not inherit it and must
    // not be found listening.
    ChildProcess sleeper({"sleep", "30"});
    EXPECT_TRUE(waitForTcpPort(taken, std::chrono::seconds(5)));
    EXPECT_FALSE(sleeper.waitForListener(taken, std::chrono::milliseconds(300)));
    // This process's own group holds the listening descriptor until it is closed.
    EXPECT_TRUE(processGroupListensOn(::getpgrp(), taken));
    ::close(fd);
    EXPECT_FALSE(processGroupListensOn(::getpgrp(), taken));

    // A child that listens is found, also when a shell started it.
    const std::string openssl = findProgram("openssl");
    if (openssl.empty())
        GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    bool found = false;
    // Three attempts allow for the free port being taken between the probe and openssl's bind.
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
        const int port = freeTcpPort();
        // "$0" is the openssl path, passed as the argument after the script. The trailing ": "
        // gives the shell a second command, so openssl runs as the shell's child in the same
        // group.
        ChildProcess server({"sh", "-c", "\"$0\" s_server -nocert -quiet -accept 127.0.0.1:" + std::to_string(port) + "; :",
                             openssl},
                            {{}, dir / "out", dir / "err", {}});
        found = server.waitForListener(port, std::chrono::seconds(30));
    }
    EXPECT_TRUE(found);
    // One that ends without listening is given up on at once.
    ChildProcess quitter({"true"});
    // true exits at once, and waitForListener stops as soon as its child is no longer running,
    // long before 30 seconds.
    EXPECT_FALSE(quitter.waitForListener(freeTcpPort(), std::chrono::seconds(30)));
}
