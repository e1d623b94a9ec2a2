// The harness itself: children are reaped and killed, temp folders vanish.
#include "TestHarness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace curalis::testing;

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

TEST(Harness, ChildProcessIsStoppedAndReaped)
{
    ChildProcess child({"sleep", "30"});
    ASSERT_GT(child.pid(), 0);
    EXPECT_TRUE(child.running());
    child.stop();
    EXPECT_FALSE(child.running());
}

TEST(Harness, ChildExitStatusIsReported)
{
    ChildProcess child({"sh", "-c", "exit 3"});
    auto status = child.wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
}
