// Today's log changed at each moment of a save: removed, replaced by a link
// to a system file or by a pipe, or cut short, or the logger moved on to a
// new day's file; as the save begins, between
// its two stages, once every source was looked at, once the package was
// planned and once today's log was written. The package is made and sound,
// never holds what the link leads to, holds today's log as the save began
// with it whenever it could open it then, and under its own name only, and
// names what changed in its notes and in the log's one line about the
// package.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "AppLoggerFixture.h"
#include "FileCompressor.h"
#include "IntegrationLogger.h"
#include "LogPackageLocations.h"
#include "LogPackageMaker.h"
#include "TestHarness.h"
#include "ZipArchiveWrapper.h"
#include "tests/ArchiveListing.h"

namespace fs = std::filesystem;
using curalis::testing::readFile;
using curalis::testing::TempDir;

namespace {

enum class Moment { SaveBegins, BetweenTheStages, Walked, Planned, LogWritten };
// NewDay: the logger's clock passes midnight; its next line (the save's
// own, at the latest) goes to the new day's file.
enum class Change { Removed, ReplacedByALink, ReplacedByAPipe, CutShort, NewDay };

// What the package's entry for today's log begins with: what the log held
// when the save began (after the change, when it came before the save);
// the first half of that (it was cut short meanwhile); or there is none.
enum class Packed { Held, FirstHalf, None };

struct TodaysLogRow {
    const char* name;
    Moment moment;
    Change change;
    Packed packed = Packed::Held;
    // What the notes say of today's log (and the log's line about the
    // package after "today's log: "); empty: nothing.
    const char* named = "";
};

void PrintTo(const TodaysLogRow& row, std::ostream* out)
{
    *out << row.name;
}

// What a file holds, read through a descriptor (a file whose name is gone).
std::string readAll(int fd)
{
    if (fd < 0) {
        return {};
    }
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

class TodaysLogChanged : public ::testing::TestWithParam<TodaysLogRow> {
protected:
    TempDir dir{"logpackage-todays-log"};
    LogPackageLocations locations = LogPackageLocations::under(dir / "install", dir / "home");
    IntegrationLogger logger;
    fs::path systemFile = dir / "system.conf";
    std::atomic<int> daysAhead{0};

    // Puts something in today's log's place in one step, as another
    // process would: nothing is ever missing at its name meanwhile.
    void replaceWith(const std::function<void(const fs::path&)>& make)
    {
        const fs::path log = logger.logFilePath();
        const fs::path made = log.parent_path() / ".replacement";
        make(made);
        ASSERT_EQ(::rename(made.c_str(), log.c_str()), 0) << std::strerror(errno);
    }

    void change(Change what, std::uint64_t held)
    {
        const fs::path log = logger.logFilePath();
        switch (what) {
        case Change::Removed:
            ASSERT_EQ(::unlink(log.c_str()), 0);
            // The logger's watch takes the removal in: its next line starts
            // a new file at the name.
            logger.drainFolderWatch();
            break;
        case Change::ReplacedByALink:
            replaceWith([this](const fs::path& at) { fs::create_symlink(systemFile, at); });
            break;
        case Change::ReplacedByAPipe:
            replaceWith([](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); });
            break;
        case Change::CutShort:
            ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(held / 2)), 0);
            break;
        case Change::NewDay:
            ++daysAhead;
            break;
        }
    }
};

TEST_P(TodaysLogChanged, IsPackedAsTheSaveBeganWithItOrNamed)
{
    const TodaysLogRow& row = GetParam();
    logger.setClock([this] { return std::chrono::system_clock::now() + std::chrono::hours(24) * daysAhead.load(); });
    logger.setConfigure(appLoggerConfigure(dir / "temp/CuralisFVMac"));
    for (int line = 0; fs::file_size(logger.logFilePath()) < 8 * 1024; ++line) {
        logger.swiftLogLevel(1, "0", "the user's line " + std::to_string(line) + ", the program did its work");
    }
    curalis::testing::writeFile(systemFile, "a system file's secret\n");
    fs::create_directories(locations.productLogFolders[2]);
    curalis::testing::writeFile(fs::path(locations.productLogFolders[2]) / "agent.log", "agent line\n");
    const fs::path log = logger.logFilePath();
    // The file the logger writes to, reachable when its name is not.
    const int original = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original, 0);
    const std::uint64_t atFirst = fs::file_size(log);

    if (row.moment == Moment::SaveBegins) {
        change(row.change, atFirst);
        if (HasFatalFailure()) {
            ::close(original);
            return;
        }
    }
    // What today's log held when the save began: nothing, when it was
    // removed or replaced before.
    const std::string held =
        row.moment != Moment::SaveBegins || row.change == Change::CutShort ? readAll(original) : std::string();

    LogPackageMaker maker(logger, locations, {});
    maker.setPackStageHook([&](ZipPackStage stage) {
        if ((stage == ZipPackStage::Walked && row.moment == Moment::Walked) ||
            (stage == ZipPackStage::Planned && row.moment == Moment::Planned) ||
            (stage == ZipPackStage::GrowingFileWritten && row.moment == Moment::LogWritten)) {
            change(row.change, atFirst);
        }
    });
    const bool probed = maker.probeLogger();
    if (row.moment == Moment::BetweenTheStages) {
        change(row.change, atFirst);
    }
    const LogPackageResult result = maker.writePackage(!probed);
    // What the logger wrote, to the file the save began with or to a new
    // one at its name (never through a link, never blocking on a pipe).
    const int now = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    const bool renewed = now >= 0 && ::fstat(now, &st) == 0 && S_ISREG(st.st_mode);
    const std::string written = readAll(original) + (renewed ? readAll(now) : std::string());
    ::close(original);
    if (now >= 0) {
        ::close(now);
    }
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(result.packed());
    const fs::path package = result.packagePath;
    EXPECT_TRUE(archiveIsSound(package));
    const auto sizes = archiveEntrySizes(package);
    const std::string todaysEntry = FileCompressor::visibleEntryName(log.string());
    for (const auto& [name, size] : sizes) {
        const std::string text = archiveEntryText(package, name).value_or("");
        EXPECT_EQ(text.find("secret"), std::string::npos) << name << " holds what the link leads to";
        // Under its own name only: no other entry holds what it held.
        EXPECT_TRUE(name == todaysEntry || held.empty() || !text.starts_with(held))
            << name << " holds today's log as the save began with it";
    }
    const auto today = archiveEntryText(package, todaysEntry);
    if (row.packed == Packed::None) {
        EXPECT_FALSE(today.has_value());
    } else {
        ASSERT_TRUE(today.has_value()) << "today's log is not in the package";
        const std::string begins = row.packed == Packed::Held ? held : held.substr(0, atFirst / 2);
        EXPECT_TRUE(today->starts_with(begins))
            << "packed " << today->size() << " bytes, held " << held.size() << " when the save began";
    }

    const std::string notes = archiveEntryText(package, FileCompressor::kNotesEntry).value_or("");
    const std::string summary = "[FileCompressor] the package lacks entries in whole or in part; its " +
                                std::string(FileCompressor::kNotesEntry) + " names them; today's log: ";
    if (*row.named == '\0') {
        EXPECT_EQ(notes.find(log.string()), std::string::npos) << notes;
        EXPECT_EQ(written.find(summary), std::string::npos) << written.substr(written.size() - 400);
        return;
    }
    const std::size_t line = notes.find(": " + log.string() + " (");
    ASSERT_NE(line, std::string::npos) << "the notes do not name today's log:\n" << notes;
    const std::string named = notes.substr(line, notes.find('\n', line) - line);
    EXPECT_NE(named.find(row.named), std::string::npos) << named;
    const std::size_t said = written.find(summary);
    ASSERT_NE(said, std::string::npos) << "the log's line does not name today's log";
    const std::string sayings = written.substr(said, written.find('\n', said) - said);
    EXPECT_NE(sayings.find(row.named), std::string::npos) << sayings;
}

// What changed is named; the package holds the file the save began with.
constexpr const char* kRemoved = "it was removed since its save began: the package holds the file its save began with";
constexpr const char* kRenewed = "it was replaced by another file of ";
constexpr const char* kLink = "it was replaced by a link since its save began: the package holds the file";
constexpr const char* kPipe = "it was replaced by a pipe since its save began: the package holds the file";
constexpr const char* kShrank = "it shrank from ";

const TodaysLogRow kTodaysLogRows[] = {
    // Before the save: a new file at the name is today's log; a link or a
    // pipe is not opened, and the package says today's log is not in it.
    {"SaveBeginsRemoved", Moment::SaveBegins, Change::Removed},
    {"SaveBeginsReplacedByALink", Moment::SaveBegins, Change::ReplacedByALink, Packed::None,
     "a link, or reached through one, not a regular file of this user, when its save began"},
    {"SaveBeginsReplacedByAPipe", Moment::SaveBegins, Change::ReplacedByAPipe, Packed::None,
     "a pipe, not a regular file of this user, when its save began"},
    {"SaveBeginsCutShort", Moment::SaveBegins, Change::CutShort},
    // Once it is open: the file the save began with goes in. Between the
    // stages the save's own first line starts a new file at the name.
    {"BetweenTheStagesRemoved", Moment::BetweenTheStages, Change::Removed, Packed::Held, kRenewed},
    {"BetweenTheStagesReplacedByALink", Moment::BetweenTheStages, Change::ReplacedByALink, Packed::Held, kLink},
    {"BetweenTheStagesReplacedByAPipe", Moment::BetweenTheStages, Change::ReplacedByAPipe, Packed::Held, kPipe},
    {"BetweenTheStagesCutShort", Moment::BetweenTheStages, Change::CutShort, Packed::FirstHalf, kShrank},
    {"WalkedRemoved", Moment::Walked, Change::Removed, Packed::Held, kRemoved},
    {"WalkedReplacedByALink", Moment::Walked, Change::ReplacedByALink, Packed::Held, kLink},
    {"WalkedReplacedByAPipe", Moment::Walked, Change::ReplacedByAPipe, Packed::Held, kPipe},
    {"WalkedCutShort", Moment::Walked, Change::CutShort, Packed::FirstHalf, kShrank},
    {"PlannedRemoved", Moment::Planned, Change::Removed, Packed::Held, kRemoved},
    {"PlannedReplacedByALink", Moment::Planned, Change::ReplacedByALink, Packed::Held, kLink},
    {"PlannedReplacedByAPipe", Moment::Planned, Change::ReplacedByAPipe, Packed::Held, kPipe},
    {"PlannedCutShort", Moment::Planned, Change::CutShort, Packed::FirstHalf, kShrank},
    // Once it is written: what it held is in; a cut after that loses nothing.
    {"LogWrittenRemoved", Moment::LogWritten, Change::Removed, Packed::Held, kRemoved},
    {"LogWrittenReplacedByALink", Moment::LogWritten, Change::ReplacedByALink, Packed::Held, kLink},
    {"LogWrittenReplacedByAPipe", Moment::LogWritten, Change::ReplacedByAPipe, Packed::Held, kPipe},
    {"LogWrittenCutShort", Moment::LogWritten, Change::CutShort},
    // Past midnight between the stages, the logger writes to the new day's
    // file: that one is today's log for the package, and the file the save
    // began with goes in as yesterday's, under its own name.
    {"BetweenTheStagesNewDay", Moment::BetweenTheStages, Change::NewDay},
};

INSTANTIATE_TEST_SUITE_P(Table, TodaysLogChanged, ::testing::ValuesIn(kTodaysLogRows),
                         [](const ::testing::TestParamInfo<TodaysLogRow>& info) { return std::string(info.param.name); });

}  // namespace
