// The log package is checked with Info-ZIP's own tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "IntegrationLogger.h"
#include "ArchiveListing.h"
#include "TestHarness.h"
#include "platform/ProcessRunner.h"

namespace fs = std::filesystem;
using curalis::platform::ProcessRunner;
using curalis::testing::TempDir;
using curalis::testing::writeFile;

namespace {


// Each test gets a fresh temporary directory and a logger configured to write there; folder() is
// the App subfolder where the tests expect the log files and the package.
class LogPackageTest : public ::testing::Test {
protected:
    TempDir dir{"logpkg"};
    IntegrationLogger logger;
    fs::path folder() const { return dir.path() / "App"; }

    void SetUp() override
    {
        IntegrationLoggerConfigure c;
        c.logVersion = "v3";
        c.logPath = dir.path().string();
        c.logFileName = "App";
        c.extension = "log";
        c.storeDay = -1;
        c.runType = 1;
        c.appCode = "App";
        c.limitLevel = 1;
        // The configuration runs in SetUp, before each test body, so every test starts with the
        // logger already set up on this directory.
        logger.setConfigure(c);
    }
};

// The current file is stored first (an earlier day's file sorts before it
// by name): the archive's limits leave out the oldest files, never it.
TEST_F(LogPackageTest, PacksOnlyTopLevelLogFilesAndSkipsLinks)
{
    // Logging one line makes sure the current log file exists, so it can be packed and named by
    // logFilePath() below.
    logger.swiftLogLevel(1, "0", "a line");
    writeFile(folder() / "App_20240101.log", "older\n");
    writeFile(folder() / "notes.txt", "not a log\n");
    writeFile(folder() / ".hidden.log", "hidden\n");
    fs::create_directories(folder() / "sub");
    writeFile(folder() / "sub" / "deep.log", "deep\n");
    const fs::path secret = dir.path() / "secret";
    writeFile(secret, "private key\n");
    // x.log is a link to a file outside the folder; the expected listing leaves it out, just as it
    // leaves out notes.txt, .hidden.log and sub/deep.log.
    fs::create_symlink(secret, folder() / "x.log");

    const auto package = logger.generateCompressLogFile();
    ASSERT_TRUE(package);
    EXPECT_EQ(*package, (folder() / "log_package.zip").string());
    EXPECT_TRUE(archiveIsSound(*package));
    // archiveEntryOrder gives the stored order, so this check covers the selection and also the
    // current file coming first.
    const auto names = archiveEntryOrder(*package);
    EXPECT_EQ(names, (std::vector<std::string>{fs::path(logger.logFilePath()).filename().string(),
                                               "App_20240101.log"}));
    EXPECT_TRUE(logger.removeCompressLogFile());
    EXPECT_FALSE(fs::exists(*package));
    // The package was removed on the line above, so a second removal finds nothing and reports
    // false.
    EXPECT_FALSE(logger.removeCompressLogFile());
}

TEST_F(LogPackageTest, NoLogFileMeansNoPackageAndTheOldOneIsGone)
{
    // The folder is emptied of whatever SetUp's configuration wrote, leaving only a stale package
    // and a non-log file.
    fs::remove_all(folder());
    fs::create_directories(folder());
    writeFile(folder() / "log_package.zip", "stale package");
    writeFile(folder() / "readme.txt", "no logs here");
    EXPECT_FALSE(logger.generateCompressLogFile());
    // Even with no package made, the stale one from before is expected to be deleted.
    EXPECT_FALSE(fs::exists(folder() / "log_package.zip"));
}

}  // namespace
