// The logger against real files in a private temporary folder, with a fake
// wall clock (the test program runs with TZ=UTC).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ctime>
#include <optional>
#include <vector>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "IntegrationLogger.h"
#include "TestHarness.h"

namespace fs = std::filesystem;
using curalis::testing::TempDir;
using curalis::testing::readFile;
using curalis::testing::writeFile;

namespace {

// Milliseconds since the epoch of a UTC date and time.
std::int64_t utcMillis(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    // timegm reads the fields as UTC, unlike mktime, so the result does not depend on the local
    // zone. Milliseconds are added after the seconds are scaled.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// The number of milliseconds in one day.
constexpr std::int64_t kDay = 86400000;

// The time is held in an atomic, so logger threads can read it while the test moves it with set.
class FakeClock {
public:
    explicit FakeClock(std::int64_t millis) : millis_(millis) {}
    void set(std::int64_t millis) { millis_ = millis; }
    IntegrationLogger::WallClock function()
    {
        // The lambda captures this, so the FakeClock must outlive any logger holding the function.
        // The fixture declares clock before logger, so the logger is destroyed first.
        return [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis_.load())); };
    }

private:
    std::atomic<std::int64_t> millis_;
};

// Baseline setup: levels 1 and up are written and files are kept thirty days. With runType 1, the
// tests find daily files named App_<date>.log under logPath/App.
IntegrationLoggerConfigure appConfigure(const fs::path& logPath)
{
    IntegrationLoggerConfigure c;
    c.logVersion = "v3";
    c.productCode = "FV";
    c.appName = "App";
    c.appVersion = "1.0";
    c.limitLevel = 1;
    c.logPath = logPath.string();
    c.logFileName = "App";
    c.extension = "log";
    c.storeDay = 30;
    c.runType = 1;
    c.appCode = "App";
    return c;
}

class LoggerTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the folder outlives the logger that writes into
    // it.
    TempDir dir{"logger"};
    FakeClock clock{utcMillis(2025, 1, 31, 8, 5, 9, 42)};
    IntegrationLogger logger;

    // The clock is set before setConfigure because configuring already uses the date, both for
    // today's file and for the retention sweep.
    void configure(const IntegrationLoggerConfigure& c)
    {
        logger.setClock(clock.function());
        logger.setConfigure(c);
    }
    fs::path logFolder() const { return dir.path() / "App"; }
    // A missing file reads as "<missing>", which differs from empty content, so tests can tell the
    // two apart.
    std::string fileContent(const std::string& date) const
    {
        return readFile(logFolder() / ("App_" + date + ".log")).value_or("<missing>");
    }
};

// A record is "[S|", then logVersion, productCode, appName, appVersion, a level letter, the clock
// time with milliseconds, the code, the message, and "|E]". Levels 0 to 4 give D, I, W, E and F;
// the listed others give U. swiftLogLevel writes messages verbatim, including pipes, percent signs
// and line feeds.
TEST_F(LoggerTest, RecordsAreByteExactForEveryLevelAndVerbatimMessages)
{
    auto c = appConfigure(dir.path());
    // A limit of -5 lets every case through, including level -5 itself.
    c.limitLevel = -5;
    configure(c);
    struct Case {
        std::int64_t level;
        std::string message;
        std::string letter;
    };
    const std::vector<Case> cases = {
        {-1, "minus one", "U"},        {0, "debug", "D"},
        {1, "hello", "I"},             {2, "warn 100%", "W"},
        {3, "a|b|E]", "E"},            {4, "%@ and %d stay", "F"},
        {7, "seven\nsecond line", "U"}, {-5, "", "U"},
    };
    std::string expected;
    for (const auto& c : cases) {
        logger.swiftLogLevel(c.level, "0", c.message);
        expected += "[S|v3|FV|App|1.0|" + c.letter + "|2025-01-31 08:05:09.042|0|" + c.message + "|E]\n";
    }
    // The formatted entry point formats its arguments, once.
    logger.logLevel(1, "991", "code %d, text %s, percent %%", 42, "x|y");
    // "%%" becomes one percent sign, and the pipe inside the argument is written as is.
    expected += "[S|v3|FV|App|1.0|I|2025-01-31 08:05:09.042|991|code 42, text x|y, percent %|E]\n";
    EXPECT_EQ(fileContent("20250131"), expected);
}

TEST_F(LoggerTest, LinesBelowTheLimitAreDropped)
{
    struct Case {
        std::int64_t limit;
        std::int64_t level;
        bool written;
    };
    // A line is written when its level is at least the limit: 1/0 is dropped and 1/1 written, 0/-1
    // is dropped and -1/-1 written, 5/4 is dropped and 5/7 written.
    const Case cases[] = {{1, 0, false}, {1, 1, true}, {0, -1, false}, {-1, -1, true}, {5, 4, false}, {5, 7, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.limit) + "/" + std::to_string(k.level));
        // The folder is removed each round so the previous case's file cannot count in the next.
        fs::remove_all(logFolder());
        auto c = appConfigure(dir.path());
        c.limitLevel = k.limit;
        configure(c);
        logger.logLevel(k.level, "0", "line");
        EXPECT_EQ(fileContent("20250131").empty(), !k.written);
    }
}

TEST_F(LoggerTest, FoldersArePrivateAndFilesOwnerOnly)
{
    configure(appConfigure(dir.path()));
    logger.swiftLogLevel(1, "0", "x");
    struct stat st {};
    ASSERT_EQ(::lstat(logFolder().c_str(), &st), 0);
    // Only the permission bits are compared: 0700 for the folder and 0600 for the file.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((logFolder() / "App_20250131.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Today's log file name is a symlink to a file outside the folder, and after a write that target
// must be unchanged.
TEST_F(LoggerTest, APlantedLinkAsTheLogFileIsNotFollowed)
{
    fs::create_directories(logFolder());
    // The folder is made owner-only first so the logger accepts it, leaving the link as the only
    // thing under test.
    fs::permissions(logFolder(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path victim = dir.path() / "victim";
    writeFile(victim, "precious\n");
    fs::create_symlink(victim, logFolder() / "App_20250131.log");
    configure(appConfigure(dir.path()));
    logger.swiftLogLevel(1, "0", "must not land in the victim");
    EXPECT_EQ(readFile(victim).value_or(""), "precious\n");
}

TEST_F(LoggerTest, ALogFolderOpenToOthersIsRefused)
{
    // A folder open to everyone could hold planted files: nothing is written there.
    fs::create_directories(logFolder());
    // fs::perms::all with replace sets mode 0777.
    fs::permissions(logFolder(), fs::perms::all, fs::perm_options::replace);
    configure(appConfigure(dir.path()));
    logger.swiftLogLevel(1, "0", "x");
    EXPECT_FALSE(fs::exists(logFolder() / "App_20250131.log"));
}

// Without a log path (the application found no private temporary folder:
// another user holds it) the lines go to the console only. No folder
// appears below the working folder, the logger names no file and no
// package, and a file of that name in the working folder is left alone.
TEST_F(LoggerTest, WithoutALogPathOnlyTheConsoleGetsTheLines)
{
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    writeFile(work / "log_package.zip", "the user's own file");
    // An empty logPath is the case under test. isShowNSLog sends lines to stderr, which is
    // captured below.
    auto c = appConfigure("");
    c.isShowNSLog = true;
    const fs::path before = fs::current_path();
    // The working folder becomes work, so any file made relative to it would show up in the
    // listing.
    fs::current_path(work);
    ::testing::internal::CaptureStderr();
    configure(c);
    logger.swiftLogLevel(1, "0", "to the console");
    const std::optional<std::string> package = logger.generateCompressLogFile();
    const bool removed = logger.removeCompressLogFile();
    const std::string console = ::testing::internal::GetCapturedStderr();
    // The old working folder is restored before the expectations, so a failing check does not
    // leave the process inside the temporary folder.
    fs::current_path(before);

    EXPECT_NE(console.find("to the console\n"), std::string::npos) << console;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work)) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"log_package.zip"});
    EXPECT_EQ(logger.logFilePath(), "");
    EXPECT_EQ(logger.getCompressPath(), "");
    EXPECT_FALSE(package.has_value());
    EXPECT_FALSE(removed);
}

TEST_F(LoggerTest, MidnightRollsToANewFileAndKeepsTheOldOne)
{
    // One millisecond before midnight and then midnight exactly: the two records land in different
    // dated files, and logFilePath moves to the newer one.
    clock.set(utcMillis(2025, 1, 31, 23, 59, 59, 999));
    configure(appConfigure(dir.path()));
    logger.swiftLogLevel(1, "0", "before");
    clock.set(utcMillis(2025, 2, 1, 0, 0, 0, 0));
    logger.swiftLogLevel(1, "0", "after");
    EXPECT_EQ(fileContent("20250131"), "[S|v3|FV|App|1.0|I|2025-01-31 23:59:59.999|0|before|E]\n");
    EXPECT_EQ(fileContent("20250201"), "[S|v3|FV|App|1.0|I|2025-02-01 00:00:00.000|0|after|E]\n");
    EXPECT_EQ(logger.logFilePath(), (logFolder() / "App_20250201.log").string());
}

TEST_F(LoggerTest, ADeletedFileIsRecreatedWithOnlyTheNewRecord)
{
    configure(appConfigure(dir.path()));
    logger.swiftLogLevel(1, "0", "first");
    fs::remove(logFolder() / "App_20250131.log");
    // drainFolderWatch lets the logger notice the removal before the next write, which then starts
    // a fresh file holding only the new record.
    logger.drainFolderWatch();
    logger.swiftLogLevel(1, "0", "second");
    EXPECT_EQ(fileContent("20250131"), "[S|v3|FV|App|1.0|I|2025-01-31 08:05:09.042|0|second|E]\n");
    // A file moved away is replaced the same way; the moved one keeps its lines.
    fs::rename(logFolder() / "App_20250131.log", logFolder() / "App_20250131.log.old");
    logger.drainFolderWatch();
    logger.swiftLogLevel(1, "0", "third");
    EXPECT_EQ(fileContent("20250131"), "[S|v3|FV|App|1.0|I|2025-01-31 08:05:09.042|0|third|E]\n");
    // So is the whole folder.
    fs::remove_all(logFolder());
    logger.drainFolderWatch();
    logger.swiftLogLevel(1, "0", "fourth");
    EXPECT_EQ(fileContent("20250131"), "[S|v3|FV|App|1.0|I|2025-01-31 08:05:09.042|0|fourth|E]\n");
}

// With runType 0, the file sits in a folder named after the first day's date plus "_" and logKey.
// It keeps that name across midnight and is not recreated once deleted.
TEST_F(LoggerTest, OtherRunTypesUseADatedFolderAndNeverRoll)
{
    auto c = appConfigure(dir.path());
    c.runType = 0;
    c.logKey = "key";
    configure(c);
    logger.swiftLogLevel(1, "0", "one");
    clock.set(utcMillis(2025, 2, 1, 0, 0, 1));
    logger.swiftLogLevel(1, "0", "two");
    const fs::path file = dir.path() / "App" / "20250131_key" / "App_20250131.log";
    EXPECT_EQ(readFile(file).value_or(""),
              "[S|v3|FV|App|1.0|I|2025-01-31 08:05:09.042|0|one|E]\n"
              "[S|v3|FV|App|1.0|I|2025-02-01 00:00:01.000|0|two|E]\n");
    fs::remove(file);
    logger.swiftLogLevel(1, "0", "three");
    EXPECT_FALSE(fs::exists(file));
}

// Logging before setConfigure creates nothing, not even the folder.
TEST_F(LoggerTest, UnconfiguredLinesGoNowhere)
{
    logger.setClock(clock.function());
    logger.swiftLogLevel(1, "0", "early");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Only names made of the stem, "_", eight digits forming a real past date, and ".log" are judged.
// The stem is matched as a plain prefix, and age is counted in calendar days from the clock's day:
// at storeDay 30, 31 days is removed and 30 kept; 0 removes anything before today, and -1 keeps
// all.
TEST_F(LoggerTest, RetentionRemovesByCalendarDays)
{
    struct Case {
        std::string name;
        std::int64_t storeDay;
        bool kept;
    };
    // Today is 2025-01-31.
    const std::vector<Case> cases = {
        {"App_20241231.log", 30, false},  // 31 days
        {"App_20250101.log", 30, true},   // 30 days
        {"Other_20200101.log", 30, true}, // another stem
        {"App_20200101.txt", 30, true},   // not a .log
        {"App_20260101.log", 30, true},   // a future date
        {"App_2024013x.log", 30, true},   // not a date
        {"App_20240230.log", 30, true},   // no such day
        {"App_2024010.log", 30, true},    // seven digits
        {"App_20200101.log", -1, true},   // storeDay -1 keeps all
        {"App_20250130.log", 0, false},   // 0 removes all before today
        {"App_20250131.log", 0, true},
        {"Application_20200101.log", 30, false},  // a plain prefix match
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name + " storeDay " + std::to_string(k.storeDay));
        fs::remove_all(logFolder());
        fs::create_directories(logFolder());
        // The folder is recreated owner-only each round, since the logger refuses a folder open to
        // others.
        fs::permissions(logFolder(), fs::perms::owner_all, fs::perm_options::replace);
        writeFile(logFolder() / k.name, "old\n");
        auto c = appConfigure(dir.path());
        c.storeDay = k.storeDay;
        // configure alone runs the sweep; no line is logged.
        configure(c);
        EXPECT_EQ(fs::exists(logFolder() / k.name), k.kept);
    }
}

// With runType 0, a dated folder older than the store period goes with its content, names that do
// not begin with a full date stay, and today's folder is created.
TEST_F(LoggerTest, RetentionRemovesOldDatedFoldersWithTheirContent)
{
    const fs::path base = dir.path() / "App";
    for (const char* name : {"20240101_key", "20250115_key", "2024_x", "notadate"}) {
        fs::create_directories(base / name);
        writeFile(base / name / "App_x.log", "old\n");
    }
    auto c = appConfigure(dir.path());
    c.runType = 0;
    c.logKey = "key";
    configure(c);
    EXPECT_FALSE(fs::exists(base / "20240101_key"));
    EXPECT_TRUE(fs::exists(base / "20250115_key"));
    EXPECT_TRUE(fs::exists(base / "2024_x"));
    EXPECT_TRUE(fs::exists(base / "notadate"));
    EXPECT_TRUE(fs::exists(base / "20250131_key"));
}

TEST_F(LoggerTest, EightThreadsLoseNoLineAndInterleaveNone)
{
    auto c = appConfigure(dir.path());
    configure(c);
    // The fake clock is cleared before the threads start, so only message bodies and the fixed
    // prefix are checked, never the time.
    logger.setClock({});
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread's filler has its own letter and a length of 50 + 13·t, so a torn or
            // mixed line fails the exact body match below.
            const std::string filler(50 + t * 13, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                logger.logLevel(1, "0", "t%d n%d %s", t, i, filler.c_str());
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const std::string content = readFile(logger.logFilePath()).value_or("");
    std::set<std::pair<int, int>> seen;
    std::size_t start = 0;
    // Each line must end in a line feed and hold exactly one thread's body. The (thread, index)
    // set must reach 8 × 2000 = 16000 pairs, so no line is lost or duplicated.
    while (start < content.size()) {
        const auto end = content.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        int t = -1, i = -1;
        const auto body = line.find("|0|t");
        ASSERT_NE(body, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + body, "|0|t%d n%d ", &t, &i), 2) << line;
        const std::string filler(50 + t * 13, static_cast<char>('a' + t));
        EXPECT_EQ(line.substr(body), "|0|t" + std::to_string(t) + " n" + std::to_string(i) + " " + filler + "|E]");
        EXPECT_TRUE(line.starts_with("[S|v3|FV|App|1.0|I|")) << line;
        seen.insert({t, i});
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// A viewer fake that stores each forwarded name and record for the test to read after
// drainForwarding, and counts tryConnect calls.
class RecordingSink : public LogForwardingSink {
public:
    std::atomic<bool> connected{false};
    std::vector<std::string> records;
    std::vector<std::string> names;
    int connectAttempts = 0;
    bool isConnected() const override { return connected; }
    void sendLogRecord(const std::string& appName, const std::string& record) override
    {
        names.push_back(appName);
        records.push_back(record);
    }
    void tryConnect() override { ++connectAttempts; }
};

TEST_F(LoggerTest, RecordsReachTheViewerOnlyWhileConnectedAndInOrder)
{
    auto sink = std::make_shared<RecordingSink>();
    logger.setForwardingSink(sink);
    auto c = appConfigure(dir.path());
    c.appKey = "viewer-name";
    configure(c);
    // Configuring with a sink set calls tryConnect once.
    EXPECT_EQ(sink->connectAttempts, 1);
    logger.swiftLogLevel(1, "0", "before");
    // While the sink reports no connection, "before" is dropped rather than held, since only the
    // two later records arrive.
    logger.drainForwarding();
    sink->connected = true;
    logger.swiftLogLevel(1, "0", "after 1");
    logger.swiftLogLevel(2, "0", "after 2");
    // Level 0 is below the limit of 1, so it reaches neither the file nor the viewer.
    logger.swiftLogLevel(0, "0", "filtered");
    logger.drainForwarding();
    ASSERT_EQ(sink->records.size(), 2u);
    EXPECT_EQ(sink->records[0], "[S|v3|FV|App|1.0|I|2025-01-31 08:05:09.042|0|after 1|E]\n");
    EXPECT_EQ(sink->records[1], "[S|v3|FV|App|1.0|W|2025-01-31 08:05:09.042|0|after 2|E]\n");
    // The name passed to the viewer is appKey, not appName.
    EXPECT_EQ(sink->names, (std::vector<std::string>{"viewer-name", "viewer-name"}));
}

// At a day change the old file is swept again only when useStoreCheck is set. Without it, the only
// sweep ran at configure time, when the file was still within thirty days.
TEST_F(LoggerTest, ADayChangeSweepsAgainOnlyWithStoreCheck)
{
    for (const bool storeCheck : {false, true}) {
        SCOPED_TRACE(storeCheck ? "with store check" : "without");
        fs::remove_all(logFolder());
        clock.set(utcMillis(2025, 1, 31, 23, 0, 0));
        auto c = appConfigure(dir.path());
        c.useStoreCheck = storeCheck;
        configure(c);
        // 30 days old today, 31 days old tomorrow.
        writeFile(logFolder() / "App_20250101.log", "old\n");
        // The old file is written after configure, so only a sweep on the day change could remove
        // it; this log call crosses midnight.
        clock.set(utcMillis(2025, 2, 1, 0, 0, 1));
        logger.swiftLogLevel(1, "0", "new day");
        logger.drainRetention();
        EXPECT_EQ(fs::exists(logFolder() / "App_20250101.log"), !storeCheck);
        // Today's file, created at configure time before midnight, survives the roll in both
        // modes.
        EXPECT_TRUE(fs::exists(logFolder() / "App_20250131.log"));
    }
}

// A sink whose send blocks on gate, so the test can stall forwarding while it keeps logging.
class BlockingSink : public LogForwardingSink {
public:
    std::mutex gate;
    std::atomic<int> sent{0};
    bool isConnected() const override { return true; }
    void sendLogRecord(const std::string&, const std::string&) override
    {
        std::lock_guard lock(gate);
        ++sent;
    }
};

TEST_F(LoggerTest, AStalledViewerDoesNotQueueWithoutBound)
{
    auto sink = std::make_shared<BlockingSink>();
    logger.setForwardingSink(sink);
    configure(appConfigure(dir.path()));
    {
        // Holding gate stalls the viewer for 12000 lines. The bounds show pending records are
        // capped near 10000, with one more possibly already inside send when the gate was taken.
        std::lock_guard stall(sink->gate);
        for (int i = 0; i < 12000; ++i) {
            logger.swiftLogLevel(1, "0", "line");
        }
    }
    logger.drainForwarding();
    EXPECT_LE(sink->sent, 10001);
    EXPECT_GE(sink->sent, 10000);
    // The file got every line all the same.
    const std::string content = readFile(logger.logFilePath()).value_or("");
    // File writes do not wait on the stalled viewer, so all 12000 lines reach the disk.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 12000);
}

TEST_F(LoggerTest, SharedInstanceAndTimeTexts)
{
    // Eight threads calling sharedInstance at once must all get the same pointer as the main
    // thread.
    IntegrationLogger* shared = IntegrationLogger::sharedInstance();
    std::vector<std::thread> threads;
    std::vector<IntegrationLogger*> seen(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { seen[i] = IntegrationLogger::sharedInstance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](IntegrationLogger* p) { return p == shared; }));

    logger.setClock(clock.function());
    EXPECT_EQ(logger.getDateString(), "20250131");
    // Both date-time getters give the same millisecond form.
    EXPECT_EQ(logger.getDateTimeStringEx(), "2025-01-31 08:05:09.042");
    EXPECT_EQ(logger.getDateTimeString(), "2025-01-31 08:05:09.042");
    // Pins the FV preset's product code, its thirty-day store period and its console output; the
    // PD preset differs in product code.
    const auto presetFV = IntegrationLoggerConfigure::defaultLoggerConfigureFV();
    EXPECT_EQ(presetFV.productCode, "FV");
    EXPECT_EQ(presetFV.storeDay, 30);
    EXPECT_TRUE(presetFV.isShowNSLog);
    EXPECT_EQ(IntegrationLoggerConfigure::defaultLoggerConfigurePD().productCode, "PD");
}

}  // namespace
