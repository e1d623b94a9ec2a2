// The log package against the real Info-ZIP unzip: which sources end up in
// "log_package.zip" and under which names, the crash-report header, hostile
// report names, links, and the empty case.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "AppLoggerFixture.h"
#include "CpuTime.h"
#include "FileCompressor.h"
#include "IntegrationLogger.h"
#include "LogPackageLocations.h"
#include "LogPackageMaker.h"
#include "Settings.h"
#include "TestHarness.h"
#include "ZipArchiveWrapper.h"
#include "tests/ArchiveListing.h"
#include "platform/ProcessRunner.h"

namespace fs = std::filesystem;
using curalis::testing::readFile;
using curalis::testing::TempDir;


namespace {

// Writes a file, making its folders first.
void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    curalis::testing::writeFile(path, content);
}

const std::string kOurHeader =
    R"({"app_name":"CuralisFVMac","bundleID":"com.talmoro.fv.tools.curalisfvmac","os_version":"14.1"})";

std::string report(const std::string& bundleID)
{
    return R"({"app_name":"x","bundleID":")" + bundleID + "\"}\n{\n  \"body\": 1\n}\n";
}

// The entry names of an archive as unzip lists them, one per line.
std::vector<std::string> entriesOf(const fs::path& archive)
{
    const auto result = curalis::platform::ProcessRunner::run({"unzip", "-Z1", archive.string()},
                                                              std::chrono::seconds(30));
    EXPECT_TRUE(result.succeeded()) << result.err;
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < result.out.size()) {
        const std::size_t end = result.out.find('\n', start);
        names.push_back(result.out.substr(start, end - start));
        start = end == std::string::npos ? result.out.size() : end + 1;
    }
    return names;
}

std::string entry(const fs::path& path)
{
    return FileCompressor::visibleEntryName(path.string());
}

class LogPackage : public ::testing::Test {
protected:
    TempDir dir{"logpackage"};
    fs::path install = dir / "install";
    fs::path home = dir / "home";
    fs::path reports = home / "Library/Logs/DiagnosticReports";
    fs::path retired = reports / "Retired";
    fs::path logFolder = dir / "temp/CuralisFVMac/CuralisFVMac";
    LogPackageLocations locations = LogPackageLocations::under(install, home);
    IntegrationLogger logger;
    int initializeCalls = 0;

    void SetUp() override { configure(logger); }

    void configure(IntegrationLogger& target)
    {
        target.setConfigure(appLoggerConfigure(dir / "temp/CuralisFVMac"));
        ASSERT_EQ(fs::path(target.logFilePath()).parent_path(), logFolder);
    }

    // One press of the save-log button; every package it makes is sound to
    // Info-ZIP and to Python's zipfile.
    LogPackageResult save()
    {
        LogPackageMaker maker(logger, locations, [this] { ++initializeCalls; });
        LogPackageResult result = maker.makePackage();
        if (result.packed()) {
            EXPECT_TRUE(archiveIsSound(result.packagePath));
        }
        return result;
    }

    fs::path package() const { return logFolder / "log_package.zip"; }

    void productLog(int index, const std::string& file)
    {
        writeFile(fs::path(locations.productLogFolders.at(index)) / file, "product log line\n");
    }
};

TEST_F(LogPackage, PacksProductFoldersAppLogAndMatchingReportsOfBothFolders)
{
    logger.swiftLogLevel(1, "0", "started");
    productLog(0, "viewer.log");
    productLog(2, "agent.log");
    productLog(3, "shared.log");  // below the hidden "Users/Shared/.farvela"
    writeFile(reports / "CuralisFVMac-2025-01-31.ips", kOurHeader + "\n{}\n");
    writeFile(retired / "FarvelaViewer-2024-12-01.ips", report("com.talmoro.fv.viewer"));
    writeFile(reports / "crlf.ips", std::string(R"({"bundleID":"com.talmoro.fv.crlf"})") + "\r\n{}\r\n");
    // Reports that stay out: another vendor's, a first line that is no JSON,
    // a header without a text bundleID, and a matching header under another ending.
    writeFile(reports / "Other-2025-01-31.ips", report("com.example.other"));
    writeFile(reports / "broken.ips", "Process: CuralisFVMac [123]\n" + kOurHeader + "\n");
    writeFile(reports / "numeric.ips", "{\"bundleID\": 7}\n");
    writeFile(reports / "ours.crash", kOurHeader + "\n");

    const LogPackageResult result = save();
    ASSERT_TRUE(result.packed());
    EXPECT_EQ(result.packagePath, package().string());
    EXPECT_EQ(initializeCalls, 0);

    const auto names = entriesOf(package());
    const std::set<std::string> listed(names.begin(), names.end());
    EXPECT_EQ(listed.size(), names.size()) << "an entry is stored twice";
    const std::string shared = entry(install) + "/Users/Shared/farvela/FVLog/";
    const std::set<std::string> expected = {
        entry(locations.productLogFolders[0]) + "/",
        entry(locations.productLogFolders[0]) + "/viewer.log",
        entry(locations.productLogFolders[2]) + "/",
        entry(locations.productLogFolders[2]) + "/agent.log",
        shared,
        shared + "shared.log",
        entry(logFolder) + "/",
        entry(logger.logFilePath()),
        entry(reports / "CuralisFVMac-2025-01-31.ips"),
        entry(reports / "crlf.ips"),
        entry(retired / "FarvelaViewer-2024-12-01.ips"),
    };
    EXPECT_EQ(listed, expected);
    // The hidden folder was packed where it lies: no visible copy was made.
    EXPECT_FALSE(fs::exists(install / "Users/Shared/farvela"));
    // The application's log carries the package's own line.
    EXPECT_NE(readFile(logger.logFilePath()).value_or("").find("|code|Curalis_LOG|"), std::string::npos);
}

TEST_F(LogPackage, OnlyTheApplicationLogOrNothing)
{
    struct Case {
        const char* name;
        bool appLogWritten;
        int errorCode;
    };
    for (const Case& c : {Case{"app log with lines", true, 0}, Case{"empty app log", false, 991}}) {
        SCOPED_TRACE(c.name);
        TempDir run("logpackage-only");
        IntegrationLoggerConfigure configure = logger.configure();
        configure.logPath = (run / "temp").string();
        logger.setConfigure(configure);
        if (c.appLogWritten) {
            logger.swiftLogLevel(1, "0", "started");
        }
        const LogPackageResult result = save();
        EXPECT_EQ(result.errorCode, c.errorCode);
        const fs::path archive = fs::path(logger.logFilePath()).parent_path() / "log_package.zip";
        EXPECT_EQ(fs::exists(archive), c.errorCode == 0);
        if (c.errorCode == 0) {
            const auto names = entriesOf(archive);
            const std::set<std::string> listed(names.begin(), names.end());
            const std::string folder = entry(fs::path(logger.logFilePath()).parent_path());
            EXPECT_EQ(listed, (std::set<std::string>{folder + "/", entry(logger.logFilePath())}));
        }
    }
}

TEST_F(LogPackage, UnconfiguredLoggerGetsTheStartUpConfigurationOnce)
{
    IntegrationLogger fresh;
    int calls = 0;
    const LogPackageResult configured = LogPackageMaker(fresh, locations, [&] {
                                            ++calls;
                                            configure(fresh);
                                            fresh.swiftLogLevel(1, "0", "started");
                                        }).makePackage();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(configured.packed());
    EXPECT_EQ(configured.packagePath, package().string());
    EXPECT_TRUE(fs::exists(package()));

    // Without anyone to configure it there is no log folder to write into.
    IntegrationLogger alone;
    EXPECT_EQ(LogPackageMaker(alone, locations, {}).makePackage().errorCode, LogPackageMaker::kNothingPacked);
}

TEST_F(LogPackage, TwoSavesNameEachSourceOnceAndTakeTheReportsOfTheirTime)
{
    logger.swiftLogLevel(1, "0", "started");
    productLog(1, "launcher.log");
    writeFile(reports / "first.ips", report("com.talmoro.a"));
    ASSERT_TRUE(save().packed());
    const auto first = entriesOf(package());

    fs::remove(reports / "first.ips");
    writeFile(retired / "second.ips", report("com.talmoro.b"));
    ASSERT_TRUE(save().packed());
    const auto second = entriesOf(package());

    for (const auto* names : {&first, &second}) {
        const std::set<std::string> unique(names->begin(), names->end());
        EXPECT_EQ(unique.size(), names->size()) << "a source was packed twice";
        for (const auto& name : *names) {
            EXPECT_FALSE(name.ends_with("log_package.zip")) << "the package holds itself: " << name;
        }
        EXPECT_EQ(std::count(names->begin(), names->end(), entry(logFolder) + "/"), 1);
        EXPECT_EQ(std::count(names->begin(), names->end(), entry(locations.productLogFolders[1]) + "/"), 1);
    }
    auto has = [](const std::vector<std::string>& names, const fs::path& p) {
        return std::find(names.begin(), names.end(), entry(p)) != names.end();
    };
    EXPECT_TRUE(has(first, reports / "first.ips"));
    EXPECT_FALSE(has(second, reports / "first.ips"));
    EXPECT_TRUE(has(second, retired / "second.ips"));
}

TEST_F(LogPackage, OverlappingSourcesAreStoredOnce)
{
    logger.swiftLogLevel(1, "0", "started");
    productLog(0, "viewer.log");
    // The second folder holds the first; the third is the fourth's visible twin.
    locations.productLogFolders[1] = fs::path(locations.productLogFolders[0]).parent_path().string();
    locations.productLogFolders[2] = (install / "Users/Shared/farvela/FVLog").string();
    writeFile(install / "Users/Shared/farvela/FVLog/visible.log", "v\n");
    productLog(3, "hidden.log");

    ASSERT_TRUE(save().packed());
    const auto names = entriesOf(package());
    const std::set<std::string> listed(names.begin(), names.end());
    EXPECT_EQ(listed.size(), names.size()) << "a name is stored twice";
    const std::string shared = entry(install) + "/Users/Shared/farvela/FVLog/";
    EXPECT_EQ(listed.count(shared + "visible.log"), 1u);
    EXPECT_EQ(listed.count(shared + "hidden.log"), 1u) << "the hidden twin's files join the visible folder";
    EXPECT_EQ(listed.count(shared), 1u);
    EXPECT_EQ(listed.count(entry(locations.productLogFolders[0]) + "/viewer.log"), 1u);
}

TEST_F(LogPackage, HostileReportNameIsOnlyAName)
{
    logger.swiftLogLevel(1, "0", "started");
    const std::vector<std::string> hostile = {"a$(touch pwned)\"b.ips", "x\";touch pwned;\".ips", "`touch pwned`.ips",
                                              "-r pwned.ips"};
    for (const auto& name : hostile) {
        writeFile(reports / name, report("com.talmoro.fv.tools.curalisfvmac"));
    }
    const fs::path cwd = fs::current_path();
    fs::current_path(reports);  // where a shell line would have touched its file
    const LogPackageResult result = save();
    fs::current_path(cwd);
    ASSERT_TRUE(result.packed());

    const auto names = entriesOf(package());
    for (const auto& name : hostile) {
        EXPECT_NE(std::find(names.begin(), names.end(), entry(reports / name)), names.end()) << name;
    }
    for (const fs::path& where : {reports, logFolder, cwd, fs::path(logFolder).parent_path()}) {
        EXPECT_FALSE(fs::exists(where / "pwned")) << where;
    }
}

TEST_F(LogPackage, LinksAreNeverFollowed)
{
    logger.swiftLogLevel(1, "0", "started");
    writeFile(dir / "outside/secret.txt", "secret\n");
    writeFile(dir / "outside/secret.ips", kOurHeader + "\n");
    // A product folder that is a link, a link inside a product folder, and a
    // report that is a link to a matching report elsewhere.
    fs::create_directories(fs::path(locations.productLogFolders[0]).parent_path());
    fs::create_directory_symlink(dir / "outside", locations.productLogFolders[0]);
    productLog(2, "agent.log");
    fs::create_symlink(dir / "outside/secret.txt", fs::path(locations.productLogFolders[2]) / "link.log");
    fs::create_directories(reports);
    fs::create_symlink(dir / "outside/secret.ips", reports / "linked.ips");
    writeFile(reports / "real.ips", kOurHeader + "\n");

    ASSERT_TRUE(save().packed());
    const auto names = entriesOf(package());
    const std::set<std::string> listed(names.begin(), names.end());
    EXPECT_EQ(listed, (std::set<std::string>{
                          entry(locations.productLogFolders[2]) + "/",
                          entry(locations.productLogFolders[2]) + "/agent.log",
                          entry(logFolder) + "/",
                          entry(logger.logFilePath()),
                          entry(reports / "real.ips"),
                      }));
}

TEST_F(LogPackage, LinksOnTheWayToASourceAreNotFollowed)
{
    logger.swiftLogLevel(1, "0", "started");
    // The product's support folder and the report folder are links to
    // folders elsewhere, each holding what would be taken from them.
    writeFile(dir / "elsewhere/FarvelaViewer/FVLog/secret.log", "secret\n");
    writeFile(dir / "elsewhere/Farvela/FVLog/agent.log", "secret\n");
    fs::create_directories(install / "Library/Application Support");
    fs::create_directory_symlink(dir / "elsewhere", install / "Library/Application Support/Talmoro");
    writeFile(dir / "reports-elsewhere/ours.ips", kOurHeader + "\n");
    writeFile(dir / "reports-elsewhere/Retired/old.ips", kOurHeader + "\n");
    fs::create_directories(reports.parent_path());
    fs::create_directory_symlink(dir / "reports-elsewhere", reports);
    // A folder that lies where it should is still taken.
    productLog(3, "shared.log");

    EXPECT_TRUE(FileCompressor(logger, locations).getCrashLogPath().empty());
    ASSERT_TRUE(save().packed());
    const auto names = entriesOf(package());
    const std::string shared = entry(install) + "/Users/Shared/farvela/FVLog/";
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{shared, shared + "shared.log", entry(logFolder) + "/", entry(logger.logFilePath()),
                                     FileCompressor::kNotesEntry}));
    // The package names the folders it did not reach.
    const std::string notes = archiveEntryText(package(), FileCompressor::kNotesEntry).value_or("");
    EXPECT_NE(notes.find("not packed: " + locations.productLogFolders[0] + " ("), std::string::npos) << notes;
}

TEST_F(LogPackage, RootsThemselvesMayBeLinks)
{
    logger.swiftLogLevel(1, "0", "started");
    // The installation root and the home folder are taken as they are.
    const fs::path realInstall = dir / "real-install";
    const fs::path realHome = dir / "real-home";
    writeFile(realInstall / "Library/Application Support/Talmoro/Farvela/FVLog/agent.log", "agent\n");
    writeFile(realHome / "Library/Logs/DiagnosticReports/ours.ips", kOurHeader + "\n");
    fs::create_directory_symlink(realInstall, install);
    fs::create_directory_symlink(realHome, home);

    ASSERT_TRUE(save().packed());
    const auto names = entriesOf(package());
    EXPECT_NE(std::find(names.begin(), names.end(), entry(locations.productLogFolders[2]) + "/agent.log"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), entry(reports / "ours.ips")), names.end());
}

// As an ordinary user meets them (the agent runs as root and keeps its log
// 0600): files and folders that cannot be read are left out and named in
// the package's notes, the application's log says the package lacks
// something, and the rest is packed.
TEST_F(LogPackage, WhatCannotBeReadIsLeftOutAndNamed)
{
    logger.swiftLogLevel(1, "0", "started");
    productLog(0, "viewer.log");
    productLog(2, "agent.log");
    productLog(2, "readable.log");
    writeFile(logFolder / "locked.log", "locked\n");
    fs::create_directories(fs::path(locations.productLogFolders[1]) / "closed");
    writeFile(fs::path(locations.productLogFolders[1]) / "closed/inside.log", "x\n");
    writeFile(reports / "ours.ips", kOurHeader + "\n");
    struct Unreadable {
        fs::path path;
        mode_t mode;
        bool otherOwner;  // owned by another user (needs root to arrange)
    };
    const bool root = ::geteuid() == 0;
    const std::vector<Unreadable> unreadable = {
        {fs::path(locations.productLogFolders[2]) / "agent.log", 0600, root},
        {logFolder / "locked.log", 0, false},
        {fs::path(locations.productLogFolders[1]) / "closed", 0, false},
    };
    for (const auto& u : unreadable) {
        if (u.otherOwner) {
            ASSERT_EQ(::chown(u.path.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(u.path.c_str(), u.otherOwner ? u.mode : 0), 0);
    }
    LogPackageResult result;
    {
        curalis::testing::FileModesApply modes;
        ASSERT_TRUE(modes.applied());
        result = save();
    }
    for (const auto& u : unreadable) {
        ::chmod(u.path.c_str(), 0700);
    }
    ASSERT_TRUE(result.packed()) << "one unreadable file lost the whole package";

    const auto names = entriesOf(package());
    const std::set<std::string> listed(names.begin(), names.end());
    for (const auto& kept : {fs::path(locations.productLogFolders[0]) / "viewer.log",
                             fs::path(locations.productLogFolders[2]) / "readable.log", fs::path(logger.logFilePath()),
                             reports / "ours.ips"}) {
        EXPECT_EQ(listed.count(entry(kept)), 1u) << kept;
    }
    for (const auto& u : unreadable) {
        EXPECT_EQ(listed.count(entry(u.path)), 0u) << u.path;
        EXPECT_EQ(listed.count(entry(u.path) + "/"), 0u) << u.path;
        EXPECT_EQ(listed.count(entry(u.path / "inside.log")), 0u) << u.path;
    }
    // The notes name each one left out; the log says where to look.
    const std::string notes = archiveEntryText(package(), FileCompressor::kNotesEntry).value_or("");
    for (const auto& u : unreadable) {
        EXPECT_NE(notes.find("not packed: " + u.path.string() + " (Permission denied)\n"), std::string::npos)
            << u.path << "\n" << notes;
    }
    EXPECT_NE(readFile(logger.logFilePath())
                  .value_or("")
                  .find("|0|[FileCompressor] the package lacks entries in whole or in part; its "
                        "log_package_notes.txt names them|E]"),
              std::string::npos);
}

// The names in `folder` that are temporary archives of the package.
std::vector<std::string> temporaryArchives(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (e.path().filename().string().starts_with(".log_package.zip.")) {
            names.push_back(e.path().filename().string());
        }
    }
    return names;
}

// Removes a planted tree of any depth when the test ends, however it ends.
struct PlantedTree {
    fs::path top;
    ~PlantedTree() { curalis::testing::removeTree(top); }
};

// Another user plants, in the shared product folder, a folder tree 12000
// levels deep and a sparse file of 64 GiB. The save ends with a package
// under its limits: the tree down to the folder limit, the file cut at the
// file limit, both named in the package's notes, and no temporary archive
// left behind.
TEST_F(LogPackage, PlantedTreeAndSparseFileAreBoundedAndNamed)
{
    const ZipPackLimits limits;
    logger.swiftLogLevel(1, "0", "started");
    productLog(3, "agent.log");
    const fs::path shared = locations.productLogFolders[3];
    PlantedTree tree{shared / "d"};
    curalis::testing::makeFolderChain(shared, "d", 12000, "bottom.log", "x\n");
    const std::uint64_t huge = 64ull << 30;
    writeFile(shared / "huge.log", "");
    fs::resize_file(shared / "huge.log", huge);

    const LogPackageResult result = save();
    ASSERT_TRUE(result.packed());
    EXPECT_TRUE(temporaryArchives(logFolder).empty());
    EXPECT_LE(fs::file_size(package()), limits.largestPackage);

    const auto sizes = archiveEntrySizes(package());
    const std::string sharedEntry = entry(shared);
    EXPECT_EQ(sizes.count(sharedEntry + "/agent.log"), 1u);
    ASSERT_EQ(sizes.count(sharedEntry + "/huge.log"), 1u);
    EXPECT_EQ(sizes.at(sharedEntry + "/huge.log"), limits.largestFile);
    std::size_t deepFolders = 0;
    for (const auto& [name, size] : sizes) {
        deepFolders += name.starts_with(sharedEntry + "/d/") && name.ends_with("/") ? 1 : 0;
        EXPECT_EQ(name.find("bottom.log"), std::string::npos);
    }
    EXPECT_EQ(deepFolders, limits.deepestFolder);

    const std::string notes = archiveEntryText(package(), FileCompressor::kNotesEntry).value_or("");
    std::string past = shared.string();
    for (std::size_t level = 0; level <= limits.deepestFolder; ++level) {
        past += "/d";
    }
    EXPECT_NE(notes.find("not packed: " + past + " (more than " + std::to_string(limits.deepestFolder) +
                         " folders below " + shared.string() + ")\n"),
              std::string::npos)
        << notes;
    EXPECT_NE(notes.find("packed in part: " + (shared / "huge.log").string() + " (only its last " +
                         std::to_string(limits.largestFile) + " bytes of " + std::to_string(huge) + " bytes"),
              std::string::npos)
        << notes;
}

// Another user fills a shared folder with folders that are all left out
// (each one level past the folder limit). The package's notes name up to
// kMostNamedLeftOut of them and past that say how many more are not named;
// the application's log gets one line a save, however many there are.
TEST_F(LogPackage, WhatIsLeftOutIsNamedUpToABound)
{
    const ZipPackLimits limits;
    constexpr std::size_t named = FileCompressor::kMostNamedLeftOut;
    logger.swiftLogLevel(1, "0", "started");
    productLog(3, "agent.log");
    const fs::path shared = locations.productLogFolders[3];
    PlantedTree tree{shared / "d"};
    curalis::testing::makeFolderChain(shared, "d", limits.deepestFolder);
    fs::path deepest = shared;
    for (std::size_t level = 0; level < limits.deepestFolder; ++level) {
        deepest /= "d";
    }
    const auto plant = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            fs::create_directory(deepest / ("planted-" + std::to_string(i)));
        }
    };
    const std::string note = "\nnot packed: " + deepest.string() + "/planted-";
    const std::string rest = "\nNot named here: 1 more left out or cut (these notes name at most " +
                             std::to_string(named) + " entries in ";
    const std::string summary = "|0|[FileCompressor] the package lacks entries in whole or in part;";
    const auto notes = [&] { return archiveEntryText(package(), FileCompressor::kNotesEntry).value_or(""); };
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
            ++n;
        }
        return n;
    };

    // Just inside the bound: every one is named.
    plant(0, named);
    ASSERT_TRUE(save().packed());
    std::string text = notes();
    EXPECT_EQ(count(text, note), named);
    EXPECT_EQ(count(text, "\nNot named here: "), 0u);
    EXPECT_NE(text.find("\n" + std::to_string(named) + " entries left out or cut in all.\n"), std::string::npos);

    // One more: the bound's worth of names and one line for the rest.
    plant(named, named + 1);
    ASSERT_TRUE(save().packed());
    text = notes();
    EXPECT_EQ(count(text, note), named);
    EXPECT_EQ(count(text, rest), 1u) << text.substr(text.size() - 300);
    EXPECT_NE(text.find("\n" + std::to_string(named + 1) + " entries left out or cut in all.\n"), std::string::npos);
    // One line in the log for each save.
    EXPECT_EQ(count(readFile(logger.logFilePath()).value_or(""), summary), 2u);
}

void setModified(const fs::path& path, std::time_t when)
{
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The local date `days` before now, as the logger names its daily files.
std::string dayBefore(int days)
{
    const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    localtime_r(&when, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &tm);
    return text;
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The log folder as a machine has it after some days of use: a daily log
// for each of the four days before, 64 KiB each, and today's log (last by
// name) grown past the file limit, beside a product log larger than a file
// may be; the limits are lowered a thousandfold (64 KiB a file, a package
// of four such files beside the names, headers and notes). The package
// holds today's log, its newest lines from a line's start, then the newest
// of the rest; what it cut or left out is named in the notes entry, with
// the sizes. The oldest days are what is left out.
TEST_F(LogPackage, TodaysLogGoesFirstWithItsNewestLinesAndThePackageNamesWhatItLacks)
{
    ZipPackLimits limits;
    limits.largestFile = 64 * 1024;
    limits.growingFileRoom = 16 * 1024;
    limits.notesRoom = 8 * 1024;
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> earlier;
    for (int day = 1; day <= 4; ++day) {
        earlier.push_back(logFolder / ("CuralisFVMac_" + dayBefore(day) + ".log"));
        writeFile(earlier.back(), logLines("day-" + std::to_string(day), limits.largestFile).substr(0, limits.largestFile));
        setModified(earlier.back(), now - day * 86400);
    }
    const fs::path product = fs::path(locations.productLogFolders[2]) / "agent.log";
    writeFile(product, logLines("agent", 70 * 1024));
    setModified(product, now - 2 * 86400 + 3600);  // between the second and the first day before
    for (int line = 0; fs::file_size(logger.logFilePath()) < 70 * 1024; ++line) {
        logger.swiftLogLevel(1, "0", "today's line " + std::to_string(line) + " the program did something");
    }
    logger.swiftLogLevel(1, "0", "the last line before the save");
    ASSERT_GT(fs::path(logger.logFilePath()).filename().string(), earlier.front().filename().string());
    // Four files of the file limit: today's, the first day's, the product
    // log's end and the second day's.
    limits.largestPackage = kArchiveEndBytes + fileEntryBytes(FileCompressor::kNotesEntry, limits.notesRoom) +
                            folderEntryBytes(entry(logFolder) + "/") +
                            folderEntryBytes(entry(locations.productLogFolders[2]) + "/");
    for (const fs::path& file : {fs::path(logger.logFilePath()), earlier[0], product, earlier[1]}) {
        limits.largestPackage += fileEntryBytes(entry(file), limits.largestFile);
    }

    ASSERT_TRUE(LogPackageMaker(logger, locations, {}, limits).makePackage().packed());
    ASSERT_TRUE(archiveIsSound(package()));
    const auto order = archiveEntryOrder(package());
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), entry(logger.logFilePath()));
    EXPECT_EQ(order.back(), FileCompressor::kNotesEntry);

    // Today's log: its newest lines, from a line's start, up to the file
    // limit, as the log was when packed (the save's own lines included).
    const std::string today = archiveEntryText(package(), entry(logger.logFilePath())).value_or("");
    const std::string onDisk = readFile(logger.logFilePath()).value_or("");
    EXPECT_GT(today.size(), limits.largestFile - 200);
    EXPECT_LE(today.size(), limits.largestFile);
    EXPECT_TRUE(today.starts_with("[S|v3|FV|CuralisFVMac|")) << today.substr(0, 100);
    ASSERT_FALSE(today.empty());
    const std::size_t at = onDisk.find(today);
    ASSERT_TRUE(at != std::string::npos && at > 0);
    EXPECT_EQ(onDisk[at - 1], '\n');
    EXPECT_NE(today.find("|the last line before the save|E]"), std::string::npos);

    // The newest of the rest whole; the product log cut to its last lines;
    // the two oldest days left out.
    const auto sizes = archiveEntrySizes(package());
    EXPECT_LE(fs::file_size(package()), limits.largestPackage);
    EXPECT_EQ(sizes.count(entry(earlier[0])), 1u);
    EXPECT_EQ(sizes.count(entry(earlier[1])), 1u);
    EXPECT_EQ(sizes.count(entry(earlier[2])), 0u);
    EXPECT_EQ(sizes.count(entry(earlier[3])), 0u);
    const std::string agent = archiveEntryText(package(), entry(product)).value_or("");
    const std::string agentOnDisk = readFile(product).value_or("");
    EXPECT_TRUE(agent.starts_with("agent line "));
    EXPECT_TRUE(agentOnDisk.ends_with(agent));

    // What the package lacks, named once each in the notes with the sizes.
    const std::string notes = archiveEntryText(package(), FileCompressor::kNotesEntry).value_or("");
    const std::string fileLimit = "a file is packed up to " + std::to_string(limits.largestFile) + " bytes";
    EXPECT_EQ(occurrences(notes, "packed in part: " + logger.logFilePath() + " (only its last " +
                                     std::to_string(today.size()) + " bytes of " +
                                     std::to_string(at + today.size()) + " bytes, from the first line that begins "
                                     "in them: " + fileLimit + ")"),
              1u)
        << notes;
    EXPECT_EQ(occurrences(notes, "packed in part: " + product.string() + " (only its last " +
                                     std::to_string(agent.size()) + " bytes of " +
                                     std::to_string(agentOnDisk.size()) + " bytes"),
              1u)
        << notes;
    for (const auto& day : {earlier[2], earlier[3]}) {
        const std::string leftOut = "not packed: " + day.string() + " (" + std::to_string(limits.largestFile) +
                                    " bytes: the package holds at most " + std::to_string(limits.largestPackage) +
                                    " bytes)";
        EXPECT_EQ(occurrences(notes, leftOut), 1u) << notes;
    }
    EXPECT_EQ(occurrences(notes, earlier[0].filename().string()), 0u);
    EXPECT_EQ(occurrences(notes, earlier[1].filename().string()), 0u);
    EXPECT_NE(notes.find("4 entries left out or cut in all."), std::string::npos) << notes;
}

// With the package full, 30 old product logs left out and one cut: each
// is named once in the notes with its cause, none is said to have grown,
// and the save writes nothing to the application's log while it packs (a
// line for each made the log grow past its room, and its cut took off the
// user's lines): the log goes in whole even with no room kept for growth,
// and gets one line once the package is made.
TEST_F(LogPackage, WhatIsLeftOutIsNamedInTheNotesAndTheLogGetsOneLine)
{
    const std::time_t now = std::time(nullptr);
    const fs::path products = locations.productLogFolders[2];
    for (const int day : {1, 2, 3}) {
        writeFile(products / ("p" + std::to_string(day) + ".log"), logLines("p", 60 * 1024));
        setModified(products / ("p" + std::to_string(day) + ".log"), now - day * 86400);
    }
    for (int old = 0; old < 30; ++old) {
        const fs::path file = products / ("old-" + std::to_string(old) + ".log");
        writeFile(file, logLines("old", 1024));
        setModified(file, now - 30 * 86400);
    }
    logger.swiftLogLevel(1, "0", "started");
    ZipPackLimits limits;
    limits.largestFile = 64 * 1024;
    limits.largestPackage = 160 * 1024;
    limits.growingFileRoom = 0;
    limits.notesRoom = 16 * 1024;
    const std::string before = readFile(logger.logFilePath()).value_or("");
    ASSERT_TRUE(LogPackageMaker(logger, locations, {}, limits).makePackage().packed());
    ASSERT_TRUE(archiveIsSound(package()));
    EXPECT_LE(fs::file_size(package()), limits.largestPackage);
    const std::string notes = archiveEntryText(package(), FileCompressor::kNotesEntry).value_or("");
    const std::string onDisk = readFile(logger.logFilePath()).value_or("");
    const std::string packedLog = archiveEntryText(package(), entry(logger.logFilePath())).value_or("");

    // The newest two whole, the third cut (the package limit), the old ones
    // left out; each named once.
    for (const int day : {1, 2}) {
        const fs::path p = products / ("p" + std::to_string(day) + ".log");
        EXPECT_EQ(archiveEntryText(package(), entry(p)), readFile(p)) << p;
        EXPECT_EQ(occurrences(notes, p.string()), 0u) << notes;
    }
    EXPECT_EQ(occurrences(notes, "packed in part: " + (products / "p3.log").string() + " (only its last "), 1u)
        << notes;
    for (int old = 0; old < 30; ++old) {
        const std::string name = (products / ("old-" + std::to_string(old) + ".log")).string();
        EXPECT_EQ(occurrences(notes, "not packed: " + name + " ("), 1u) << name;
    }
    EXPECT_EQ(occurrences(notes, "grew"), 0u) << notes;
    EXPECT_EQ(occurrences(notes, logger.logFilePath()), 0u) << notes;
    EXPECT_NE(notes.find("31 entries left out or cut in all."), std::string::npos) << notes;
    // The log went in whole, as it was when the save began and with the
    // save's first line; the line saying the package lacks something
    // followed.
    EXPECT_TRUE(packedLog.starts_with(before));
    EXPECT_EQ(onDisk.compare(0, packedLog.size(), packedLog), 0);
    const std::string thisSave = onDisk.substr(before.size());
    EXPECT_EQ(occurrences(thisSave, "\n"), 2u) << thisSave;
    EXPECT_EQ(occurrences(thisSave, "|code|Curalis_LOG|E]\n"), 1u) << thisSave;
    EXPECT_TRUE(onDisk.ends_with("|0|[FileCompressor] the package lacks entries in whole or in part; its "
                                 "log_package_notes.txt names them|E]\n"))
        << thisSave;
}

// A save cut short (the program ended while it packed: here the system
// ends it when its archive passes a file size limit) leaves its hidden
// temporary archive in the log folder; the next save removes it.
TEST_F(LogPackage, ASaveCutShortLeavesATemporaryArchiveThatTheNextSaveRemoves)
{
    const fs::path big = fs::path(locations.productLogFolders[3]) / "big.log";
    writeFile(big, "");
    fs::resize_file(big, 1ull << 30);
    logger.swiftLogLevel(1, "0", "started");
    curalis::testing::ChildProcess::Options options;
    options.env["CURALIS_LOGPACKAGE_DIR"] = dir.path().string();
    options.stdoutFile = dir / "child.out";
    curalis::testing::ChildProcess child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=LogPackageChild.DISABLED_SaveEndedBySizeLimit"},
                                         options);
    const auto status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ)
        << "the save in the child ended otherwise: " << readFile(dir / "child.out").value_or("");
    const auto left = temporaryArchives(logFolder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(fs::exists(package()));

    const LogPackageResult result = save();
    ASSERT_TRUE(result.packed());
    EXPECT_TRUE(temporaryArchives(logFolder).empty());
}

// The save of the test above, in a process of its own that the system ends
// (SIGXFSZ, no core) when a file it writes passes 32 KiB: the package's
// archive does, half-way.
TEST(LogPackageChild, DISABLED_SaveEndedBySizeLimit)
{
    const char* dirText = std::getenv("CURALIS_LOGPACKAGE_DIR");
    ASSERT_NE(dirText, nullptr);
    const fs::path dir(dirText);
    IntegrationLogger logger;
    logger.setConfigure(appLoggerConfigure(dir / "temp/CuralisFVMac"));
    const rlimit noCore{0, 0};
    const rlimit small{32 * 1024, 32 * 1024};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LogPackageMaker maker(logger, LogPackageLocations::under(dir / "install", dir / "home"), [] {});
    maker.makePackage();
}

// A save takes every crash report of the maker's as a source of its own:
// four times the reports cost about four times as much. Each source was
// compared with every other, looking for names stored twice, and 20,000
// reports took 9 s. Here 2,500 and 10,000 reports (those of the second
// saves are those of the first and more), named as the system names them,
// by the application and the time, below a home folder with a long path
// (16 folders of 200 bytes): each comparison read the long name the
// reports share. Four times the reports cost four times as much in
// proportion, sixteen times in the square of their number: the bound lies
// between. The saves' cost is the processor time they take, which moves
// less with the machine's load than the clock's, and the cheaper of two
// saves of each after one that is not counted; under load one save may
// still cost half as much again as the next.
TEST_F(LogPackage, CrashReportsCostInProportionToTheirNumber)
{
    if (!kCostsCompared) {
        GTEST_SKIP() << "this build does not compare what saves cost";
    }
    constexpr int kFewer = 2500;
    constexpr int kMore = 4 * kFewer;
    logger.swiftLogLevel(1, "0", "started");
    fs::path longHome = home;
    for (int level = 0; level < 16; ++level) {
        longHome /= std::string(200, 'h');
    }
    locations = LogPackageLocations::under(install, longHome);
    const fs::path folder = locations.crashReportFolders[0];
    fs::create_directories(folder);
    const auto name = [&folder](int index) {
        char text[64];
        std::snprintf(text, sizeof text, "CuralisFVMac-2025-01-31-%06d.ips", index);
        return folder / text;
    };
    int written = 0;
    const auto cost = [&](int count) {
        for (; written < count; ++written) {
            curalis::testing::writeFile(name(written), kOurHeader + "\n");
        }
        const double started = cpuSeconds();
        const LogPackageResult result = LogPackageMaker(logger, locations, {}).makePackage();
        const double took = cpuSeconds() - started;
        EXPECT_TRUE(result.packed());
        const auto sizes = archiveEntrySizes(package());
        EXPECT_TRUE(sizes.count(entry(name(0))) == 1 && sizes.count(entry(name(count - 1))) == 1);
        return took;
    };
    cost(kFewer);  // the first save of a process costs more than the next
    const double fewer = std::min(cost(kFewer), cost(kFewer));
    const double more = std::min(cost(kMore), cost(kMore));
    std::printf("%d reports: %.3f s, %d: %.3f s\n", kFewer, fewer, kMore, more);
    EXPECT_LE(more, 10 * fewer);
}

TEST(CrashReportHeader, BundleIDFromTheFirstLineOnly)
{
    TempDir dir("ips-header");
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> bundleID;
    };
    const std::string id = "com.talmoro.fv.tools.curalisfvmac";
    const std::string header = R"({"bundleID":")" + id + "\"}";
    const std::vector<Case> cases = {
        {"line feed", header + "\n{\"bundleID\":\"second\"}", id},
        {"carriage return and line feed", header + "\r\n{}", id},
        {"line separator", header + "\xE2\x80\xA8rest", id},
        {"next line", header + "\xC2\x85rest", id},
        {"no newline at all", header, id},
        {"byte order mark", "\xEF\xBB\xBF" + header + "\n", id},
        {"second line is not read", "{}\n" + header, std::nullopt},
        {"not JSON", "Process: CuralisFVMac\n" + header, std::nullopt},
        {"JSON array", "[\"" + id + "\"]\n", std::nullopt},
        {"bundleID not text", "{\"bundleID\":[1]}\n", std::nullopt},
        {"no bundleID", "{\"app_name\":\"x\"}\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"invalid UTF-8", "{\"bundleID\":\"com.talmoro.\xFF\"}\n", std::nullopt},
        {"first line over the cap",
         R"({"bundleID":")" + id + R"(","pad":")" + std::string(FileCompressor::kMaxHeaderLine, 'x') + "\"}\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "r.ips";
        writeFile(file, c.content);
        EXPECT_EQ(FileCompressor::getBundleIDFromCrashLog(file.string()), c.bundleID);
    }
    EXPECT_EQ(FileCompressor::getBundleIDFromCrashLog((dir / "missing.ips").string()), std::nullopt);
    ASSERT_EQ(::mkfifo((dir / "pipe.ips").c_str(), 0600), 0);
    EXPECT_EQ(FileCompressor::getBundleIDFromCrashLog((dir / "pipe.ips").string()), std::nullopt);
}

TEST(LogPackageNames, EntryNamesAndLocations)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"/Users/Shared/.farvela/FVLog", "Users/Shared/farvela/FVLog"},
        {"/a/.b/.c/d.ips", "a/b/c/d.ips"},
        {"/a/b/", "a/b"},
        {"/a/./b/../c", "a/c"},
        {"/x/.../y", "x/.../y"},
        {"/x/..y", "x/.y"},
    };
    for (const auto& [path, name] : names) {
        EXPECT_EQ(FileCompressor::visibleEntryName(path), name) << path;
    }

    TempDir dir("logpackage-settings");
    curalis::platform::Settings settings(dir / "settings.json");
    const auto defaults = LogPackageLocations::configured(settings);
    EXPECT_EQ(defaults.productLogFolders[0], "/Library/Application Support/Talmoro/FarvelaViewer/FVLog");
    EXPECT_EQ(defaults.productLogFolders[3], "/Users/Shared/.farvela/FVLog");
    EXPECT_EQ(defaults.crashReportFolders[0], (fs::path(userHomeFolder()) / "Library/Logs/DiagnosticReports/").string());
    settings.setString("agentInstallRoot", "/opt/fv");
    settings.setString("crashReportHome", "/home/someone");
    const auto moved = LogPackageLocations::configured(settings);
    EXPECT_EQ(moved.productLogFolders,
              (std::array<std::string, 4>{"/opt/fv/Library/Application Support/Talmoro/FarvelaViewer/FVLog",
                                          "/opt/fv/Library/Application Support/Talmoro/FarvelaCUSLauncher/logs",
                                          "/opt/fv/Library/Application Support/Talmoro/Farvela/FVLog",
                                          "/opt/fv/Users/Shared/.farvela/FVLog"}));
    EXPECT_EQ(moved.crashReportFolders,
              (std::array<std::string, 2>{"/home/someone/Library/Logs/DiagnosticReports/",
                                          "/home/someone/Library/Logs/DiagnosticReports/Retired/"}));
}

}  // namespace
