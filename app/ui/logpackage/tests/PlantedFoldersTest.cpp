// The log package against a shared product folder that another local user
// fills. One table of folder shapes, each built with the package's limits
// lowered (ZipPackLimits through LogPackageMaker), and after each save the
// same checks: the package is sound to Info-ZIP's unzip and Python's
// zipfile, today's log holds every line it had when the save began, the
// package (names and notes included) stays within its limits, every file
// of the folders is in the package or named in its notes, no file of this
// user or of the system is left out or cut while an entry of another
// user's went in, and the save ends in its time. Where planted names,
// links and pipes outnumber the entries beside this user's logs, each of
// this user's files is also packed whole or named itself in the notes, or
// through a folder whose listing stopped (then it may be missing while
// another user's file went in: the walk did not reach it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <malloc.h>
#include <map>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "AppLoggerFixture.h"
#include "CpuTime.h"
#include "FilesBelow.h"
#include "FileCompressor.h"
#include "IntegrationLogger.h"
#include "LogPackageLocations.h"
#include "LogPackageMaker.h"
#include "TestHarness.h"
#include "ZipArchiveWrapper.h"
#include "tests/ArchiveListing.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator hooks (GCC ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
#endif

namespace fs = std::filesystem;
using curalis::testing::readFile;
using curalis::testing::TempDir;

namespace {

// docs/logpackage.md: a save ends within seconds at the real limits; with
// the limits lowered as below it takes milliseconds. This only tells a
// save that gave up from one that hangs.
constexpr std::chrono::seconds kSaveEndsWithin{30};

// A folder opened by descriptor: paths below a chain of long names are
// longer than the system takes in one call.
class Folder {
public:
    explicit Folder(int fd) : fd_(fd) {}
    ~Folder()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Folder& operator=(Folder&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int fd() const { return fd_; }

    // The folder `name` in it, made when missing.
    Folder sub(const std::string& name) const
    {
        ::mkdirat(fd_, name.c_str(), 0755);
        return Folder(::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    void file(const std::string& name, const std::string& content, std::time_t modified) const
    {
        const int file = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0) << name << ": " << std::strerror(errno);
        ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(file);
        setModified(name, modified);
    }
    // A file of `size` bytes that takes no disk.
    void sparse(const std::string& name, std::uint64_t size, std::time_t modified) const
    {
        file(name, "", modified);
        const int file = ::openat(fd_, name.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::ftruncate(file, static_cast<off_t>(size)), 0);
        ::close(file);
        setModified(name, modified);
    }
    void setModified(const std::string& name, std::time_t when) const
    {
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }

private:
    int fd_;
};

Folder openFolder(const fs::path& path)
{
    fs::create_directories(path);
    return Folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A user id that no account has: "another user" of the shared folder.
uid_t unusedUid()
{
    uid_t uid = 54321;
    while (::getpwuid(uid) != nullptr) {
        ++uid;
    }
    return uid;
}

// One save of the table.
struct Save {
    TempDir dir{"logpackage-planted"};
    fs::path install = dir / "install";
    LogPackageLocations locations = LogPackageLocations::under(install, dir / "home");
    fs::path logFolder = dir / "temp/CuralisFVMac/CuralisFVMac";
    IntegrationLogger logger;
    ZipPackLimits limits;
    // Lines another part of the program writes while the package is made.
    bool logWhileSaving = false;

    Save()
    {
        logger.setConfigure(appLoggerConfigure(dir / "temp/CuralisFVMac"));
        limits.deepestFolder = 8;
        limits.mostEntries = 200;
        limits.largestFile = 32 * 1024;
        limits.largestPackage = 256 * 1024;
        limits.growingFileRoom = 4 * 1024;
        limits.notesRoom = 8 * 1024;
        // 16 times the entries, as at the real limits; and, as there, 256
        // bytes an entry of what the walk keeps for the names (about 400
        // short names), and half the package for its directory.
        limits.mostNamesLooked = 16 * limits.mostEntries;
        limits.mostNameBytesLooked = 256 * limits.mostEntries;
        limits.largestDirectory = limits.largestPackage / 2;
    }
    ~Save() { curalis::testing::removeTree(install); }  // chains too long for one path

    fs::path shared() const { return locations.productLogFolders[3]; }
    // The folders the package reads.
    std::vector<fs::path> folders() const
    {
        return {locations.productLogFolders[0], locations.productLogFolders[1], locations.productLogFolders[2],
                locations.productLogFolders[3], logFolder};
    }
    fs::path package() const { return logFolder / LogPackageMaker::kPackageName; }
    void userLines(std::size_t bytes)
    {
        for (int line = 0; fs::file_size(logger.logFilePath()) < bytes; ++line) {
            logger.swiftLogLevel(1, "0", "the user's line " + std::to_string(line) + ", the program did its work");
        }
    }
};

struct Shape {
    const char* name;
    // Builds the folders and lowers the limits further where it needs to.
    std::function<void(Save&)> build;
    // An honest machine inside every limit: the package lacks nothing.
    bool lacksNothing = false;
    // Each file of this user's or of the system's is packed whole or named
    // itself in the notes (or lies in a folder that is named not packed,
    // or named as listed no further).
    bool oursAccounted = false;
    // The listing of the shared folder stops, and the notes say so: some
    // of this user's files there are named only through it.
    bool sharedListingStops = false;
    // A folder of this user's in the shared folder: each file below it is
    // packed whole, or named through it or a folder below it (not only
    // through the shared folder).
    const char* oursFolder = nullptr;
    // Each file of this user's or of the system's is packed whole: none is
    // left to where a listing stopped, nor named through its folder; and
    // each folder of oursFolder has its entry.
    bool oursWhole = false;
};

// The row's name in what the test says.
void PrintTo(const Shape& shape, std::ostream* out)
{
    *out << shape.name;
}

std::string entryNameOf(const std::string& path)
{
    return FileCompressor::visibleEntryName(path);
}

// The memory this process has taken so far, in bytes. On glibc's
// allocator, the pages it faulted in: a page the heap gave back and took
// again counts each time. A sanitizer's allocator keeps what is freed and
// faults little in again, so there it is the bytes allocated.
std::uint64_t memoryTaken()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static std::atomic<std::uint64_t> allocated{0};
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, std::size_t size) { allocated.fetch_add(size, std::memory_order_relaxed); },
        [](const volatile void*) {});
    EXPECT_TRUE(hooked);
    return allocated.load();
#else
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_minflt) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// Saves what `save` laid out, and checks what every save must give;
// `cpu`: the processor time the save took; `memory`, when given, the
// memory it took (memoryTaken).
void saveAndCheck(Save& save, const Shape& shape, double& cpu, std::uint64_t* memory = nullptr)
{
    const ZipPackLimits& limits = save.limits;
    const std::string before = readFile(save.logger.logFilePath()).value_or("");
    ASSERT_LE(before.size(), limits.largestFile);

    std::atomic<bool> saving{true};
    std::thread writer;
    if (save.logWhileSaving) {
        // From the save's first line on (the log's size when the save began
        // is taken before it), as fast as lines can be written.
        writer = std::thread([&] {
            while (saving && fs::file_size(save.logger.logFilePath()) == before.size()) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            for (int line = 0; saving; ++line) {
                save.logger.swiftLogLevel(1, "0", "a line of another thread while the package is made " +
                                                      std::to_string(line));
            }
        });
    }
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = cpuSeconds();
    const std::uint64_t memoryStarted = memory != nullptr ? memoryTaken() : 0;
    const LogPackageResult result = LogPackageMaker(save.logger, save.locations, {}, limits).makePackage();
    if (memory != nullptr) {
        *memory = memoryTaken() - memoryStarted;
    }
    cpu = cpuSeconds() - cpuStarted;
    const auto took = std::chrono::steady_clock::now() - started;
    saving = false;
    if (writer.joinable()) {
        writer.join();
    }

    // A save reported as made is an archive the tools read whole.
    ASSERT_TRUE(result.packed());
    ASSERT_EQ(result.packagePath, save.package().string());
    EXPECT_TRUE(archiveIsSound(save.package()));
    EXPECT_LT(took, kSaveEndsWithin);

    // Today's log holds every line it had when the save began.
    const std::string today = archiveEntryText(save.package(), entryNameOf(save.logger.logFilePath())).value_or("");
    EXPECT_TRUE(today.starts_with(before)) << "today's log packed: " << today.size() << " bytes, held "
                                           << before.size() << " when the save began";

    // Within its limits: bytes (names, headers and notes included), entries.
    EXPECT_LE(fs::file_size(save.package()), limits.largestPackage);
    const auto sizes = archiveEntrySizes(save.package());
    EXPECT_LE(sizes.size(), limits.mostEntries);

    // Every file of the folders is in the package, or named in the notes
    // (itself or a folder it lies in), or counted among those not named.
    const std::string notes = archiveEntryText(save.package(), FileCompressor::kNotesEntry).value_or("");
    const auto named = [&notes](const std::string& path) {
        return notes.find("\nnot packed: " + path + " (") != std::string::npos ||
               notes.find("\npacked in part: " + path + " (") != std::string::npos;
    };
    // Whether the folder was listed only up to where the listing stopped,
    // and named so: what it holds may not have been reached.
    const auto listingStopped = [&notes](const fs::path& folder) {
        const auto line = notes.find("\npacked in part: " + folder.string() + " (only ");
        return line != std::string::npos &&
               notes.substr(line, notes.find('\n', line + 1) - line).find("(the rest was not listed)") !=
                   std::string::npos;
    };
    const auto notListed = [&listingStopped](const std::string& path) {
        for (fs::path at = fs::path(path).parent_path(); at.has_relative_path(); at = at.parent_path()) {
            if (listingStopped(at)) {
                return true;
            }
        }
        return false;
    };
    std::map<std::string, struct stat> files;
    std::vector<std::string> folders;
    for (const fs::path& folder : save.folders()) {
        folders.push_back(folder.string());
    }
    // The crash reports (only reports of the maker's lie there).
    folders.push_back(fs::path(save.locations.crashReportFolders[0]).parent_path().string());
    for (const std::string& folder : folders) {
        const Folder top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        filesBelow(top.fd(), folder, files);
    }
    files.erase(save.package().string());
    // Each file's entry name, made once (paths below planted chains are
    // kilobytes long).
    std::map<std::string, std::string> entries;
    for (const auto& [path, st] : files) {
        entries.emplace(path, entryNameOf(path));
    }
    std::size_t unaccounted = 0;
    std::string example;
    for (const auto& [path, st] : files) {
        if (sizes.count(entries.at(path)) != 0) {
            continue;
        }
        bool found = false;
        for (fs::path at = path; !found && at.has_relative_path(); at = at.parent_path()) {
            found = named(at.string());
        }
        if (!found) {
            ++unaccounted;
            example = path;
        }
    }
    if (unaccounted > 0) {
        const auto rest = notes.find("\nNot named here: ");
        ASSERT_NE(rest, std::string::npos) << unaccounted << " files neither packed nor named, as " << example;
        EXPECT_LE(unaccounted, std::stoull(notes.substr(rest + 17)));
    }
    if (shape.sharedListingStops) {
        EXPECT_TRUE(listingStopped(save.shared())) << notes;
    }
    if (shape.oursFolder != nullptr) {
        const fs::path folder = save.shared() / shape.oursFolder;
        std::size_t below = 0;
        for (const auto& [path, st] : files) {
            if (!path.starts_with(folder.string() + "/")) {
                continue;
            }
            ++below;
            const auto packed = sizes.find(entries.at(path));
            bool found = packed != sizes.end() && packed->second == static_cast<std::uint64_t>(st.st_size);
            for (fs::path at = fs::path(path); !found && at != folder.parent_path(); at = at.parent_path()) {
                found = named(at.string());
            }
            EXPECT_TRUE(found) << path << " is neither packed whole nor named below the shared folder:\n" << notes;
        }
        EXPECT_GT(below, 0u);
        if (shape.oursWhole) {
            // Its folders too, those no file needed among them.
            EXPECT_EQ(sizes.count(entryNameOf(folder.string()) + "/"), 1u) << folder << ":\n" << notes;
            for (const auto& e : fs::recursive_directory_iterator(folder)) {
                EXPECT_TRUE(!e.is_directory() || sizes.count(entryNameOf(e.path().string()) + "/") == 1)
                    << e.path() << " has no entry:\n" << notes;
            }
        }
    }
    if (shape.lacksNothing) {
        EXPECT_EQ(notes, "");
        for (const auto& [path, st] : files) {
            const auto packed = sizes.find(entries.at(path));
            EXPECT_TRUE(packed != sizes.end() && (packed->second == static_cast<std::uint64_t>(st.st_size) ||
                                                  path == save.logger.logFilePath()))
                << path;
        }
    }

    // No file of this user or of the system is left out or cut while an
    // entry of another user's file went in (however small). A file with
    // more than one name is a link planted in a folder other users can
    // write (the rows plant none elsewhere): it is named as theirs are.
    const uid_t self = ::geteuid();
    const auto ours = [self](const struct stat& st) {
        return (st.st_uid == self || st.st_uid == 0) && st.st_nlink == 1;
    };
    std::string otherPacked;
    for (const auto& [path, st] : files) {
        if (!ours(st) && sizes.count(entries.at(path)) != 0) {
            otherPacked = path;
        }
    }
    for (const auto& [path, st] : files) {
        if (!ours(st) || path == save.logger.logFilePath()) {
            continue;
        }
        const auto packed = sizes.find(entries.at(path));
        const bool whole = packed != sizes.end() && packed->second == static_cast<std::uint64_t>(st.st_size);
        if (!whole && notListed(path) && !shape.oursWhole) {
            continue;  // the walk did not reach it: nothing of the package's room was its
        }
        EXPECT_TRUE(whole || otherPacked.empty()) << path << " is not whole while " << otherPacked << " went in";
        EXPECT_TRUE(whole || !shape.oursWhole) << path << " is not packed whole:\n" << notes;
        if (shape.oursAccounted && !whole) {
            // Named itself, or a folder it lies in is named not packed.
            bool found = named(path);
            for (fs::path at = fs::path(path).parent_path(); !found && at.has_relative_path(); at = at.parent_path()) {
                found = notes.find("\nnot packed: " + at.string() + " (") != std::string::npos;
            }
            EXPECT_TRUE(found) << path << " is neither packed whole nor named in the notes:\n" << notes;
        }
    }
}

// Lays out what a machine has, and what another user plants, then saves;
// then checks what every save must give.
class PlantedFolders : public ::testing::TestWithParam<Shape> {};

TEST_P(PlantedFolders, KeepTheSaveSoundTodaysLogWholeAndThePackageWithinItsLimits)
{
    Save save;
    save.userLines(6 * 1024);
    GetParam().build(save);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) {
        return;
    }
    double cpu = 0;
    saveAndCheck(save, GetParam(), cpu);
}

const std::time_t kNow = std::time(nullptr);

// Sparse files of the file limit that take the package's bytes, dated a
// minute ago, and `count` one-byte files with long paths, dated a day ago,
// that find no room: each is left out, with a long line naming it.
void fullPackageAndLongPathsLeftOut(Save& save, int count)
{
    const Folder shared = openFolder(save.shared());
    for (int i = 0; i < 8; ++i) {
        shared.sparse("full-" + std::to_string(i) + ".log", save.limits.largestFile, kNow - 60);
    }
    const Folder a = shared.sub(std::string(200, 'a'));
    const Folder b = a.sub(std::string(200, 'b'));
    for (int i = 0; i < count; ++i) {
        b.file(std::to_string(i) + std::string(200, 'c') + ".log", "x", kNow - 86400);
    }
}

// The logs of this user's in every folder the package reads: two in each
// product folder (the shared one too), yesterday's log of the application,
// and a crash report in each report folder, all written in the last days.
void oursInEveryFolder(Save& save)
{
    for (int folder = 0; folder < 4; ++folder) {
        const Folder logs = openFolder(save.locations.productLogFolders[folder]);
        for (int i = 0; i < 2; ++i) {
            logs.file("ours-" + std::to_string(i) + ".log", logLines("ours", 2 * 1024), kNow - 3600 * (i + 1));
        }
    }
    openFolder(save.logFolder).file("CuralisFVMac_yesterday.log", logLines("yesterday", 4 * 1024), kNow - 86400);
    const std::string header = R"({"app_name":"CuralisFVMac","bundleID":"com.talmoro.fv.tools.curalisfvmac"})";
    openFolder(save.locations.crashReportFolders[0]).file("CuralisFVMac-1.ips", header + "\n{}\n", kNow - 86400);
    openFolder(save.locations.crashReportFolders[1]).file("CuralisFVMac-2.ips", header + "\n{}\n", kNow - 2 * 86400);
}

// This user's logs past the entries: 200 one-line logs in a product
// folder, older than those of oursInEveryFolder.
void oursPastTheEntries(Save& save)
{
    const Folder logs = openFolder(save.locations.productLogFolders[2]);
    for (int i = 0; i < 200; ++i) {
        logs.file("o" + std::to_string(i) + ".log", "x\n", kNow - 7200 - i);
    }
}

// What another user plants in a folder: empty files (given to an unused
// user id), links that lead nowhere and pipes, `count` of each kind asked.
struct Planted {
    int files = 0;
    int links = 0;
    int fifos = 0;
    // The number in the first name of each kind (those before are there).
    int first = 0;
    // The names padded with "x" to this many bytes.
    std::size_t nameLength = 0;
};

void plant(Save& save, const fs::path& where, const Planted& planted)
{
    if (planted.files > 0 && ::geteuid() != 0) {
        GTEST_SKIP() << "giving the planted files to another user needs root";
    }
    const uid_t other = unusedUid();
    const Folder folder = openFolder(where);
    const auto name = [&planted](const char* kind, int i) {
        std::string text = kind + std::to_string(i);
        text.resize(std::max(planted.nameLength, text.size()), 'x');
        return text;
    };
    for (int i = planted.first; i < planted.files; ++i) {
        const std::string file = name("planted-", i);
        folder.file(file, "", kNow);
        ASSERT_EQ(::fchownat(folder.fd(), file.c_str(), other, other, AT_SYMLINK_NOFOLLOW), 0);
    }
    for (int i = planted.first; i < planted.links; ++i) {
        ASSERT_EQ(::symlinkat((save.dir / ("nowhere-" + std::to_string(i))).c_str(), folder.fd(),
                              name("planted-link-", i).c_str()),
                  0);
    }
    for (int i = planted.first; i < planted.fifos; ++i) {
        ASSERT_EQ(::mkfifoat(folder.fd(), name("planted-fifo-", i).c_str(), 0644), 0) << std::strerror(errno);
    }
}

// Twenty of this user's logs in the shared folder, dated in the last hour.
void oursInShared(Save& save)
{
    const Folder shared = openFolder(save.shared());
    for (int i = 0; i < 20; ++i) {
        shared.file("ours-shared-" + std::to_string(i) + ".log", logLines("ours", 1024), kNow - 600 - i);
    }
}

void plantFolders(const Folder& at, int count);

// The shared folder open to all, as it is; in it another user's empty
// folder "a-planted", which sorts first, and beside it this user's folder
// "zz-own" with ten logs and a folder "sub" with ten more.
void oursBesidePlanted(Save& save)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the planted folder to another user needs root";
    }
    const Folder shared = openFolder(save.shared());
    ASSERT_EQ(::fchmod(shared.fd(), 01777), 0);
    const Folder planted = shared.sub("a-planted");
    ASSERT_EQ(::fchown(planted.fd(), unusedUid(), unusedUid()), 0);
    const Folder own = shared.sub("zz-own");
    const Folder sub = own.sub("sub");
    for (int i = 0; i < 10; ++i) {
        own.file("own-" + std::to_string(i) + ".log", logLines("own", 1024), kNow - 600 - i);
        sub.file("sub-" + std::to_string(i) + ".log", logLines("sub", 1024), kNow - 600 - i);
    }
}

const Shape kShapes[] = {
    // Names past the limit: the notes entry is one of the limit's names,
    // and today's log is counted first.
    {"ManyNames",
     [](Save& save) {
         const Folder shared = openFolder(save.shared());
         for (int i = 0; i < 260; ++i) {
             shared.file("planted-" + std::to_string(i), "", kNow);
         }
     }},
    {"DanglingLinks",
     [](Save& save) {
         fs::create_directories(save.shared());
         for (int i = 0; i < 260; ++i) {
             const std::string n = std::to_string(i);
             fs::create_symlink(save.dir / ("nowhere-" + n), save.shared() / ("l-" + n));
         }
     }},
    // Names longer than unzip tools take (4095 bytes): 17 folders of 255
    // bytes, a file at each level.
    {"LongNames",
     [](Save& save) {
         save.limits.deepestFolder = 32;
         Folder at = openFolder(save.shared());
         for (int level = 0; level < 17; ++level) {
             at.file(std::string(200, 'f') + ".log", "x\n", kNow);
             at = at.sub(std::string(255, 'd'));
         }
     }},
    // Names that take the package's bytes: 150 empty files with names of
    // about 2 KiB, 640 KB of names and headers against 256 KiB.
    {"NamesPastThePackage",
     [](Save& save) {
         Folder at = openFolder(save.shared());
         for (int level = 0; level < 7; ++level) {
             at = at.sub(std::string(255, 'd'));
         }
         for (int i = 0; i < 150; ++i) {
             at.file(std::to_string(i) + std::string(250, 'n'), "", kNow);
         }
     }},
    {"DeepChain",
     [](Save& save) {
         Folder at = openFolder(save.shared());
         for (int level = 0; level < 20; ++level) {
             at.file("level.log", "at level " + std::to_string(level) + "\n", kNow);
             at = at.sub("d");
         }
     }},
    // Sparse files dated ahead, owned by another user, against a product
    // log of the system written an hour ago.
    {"SparseFilesAheadOfAnotherUser",
     [](Save& save) {
         if (::geteuid() != 0) {
             GTEST_SKIP() << "giving the planted files to another user needs root";
         }
         const uid_t other = unusedUid();
         const Folder shared = openFolder(save.shared());
         for (int i = 0; i < 8; ++i) {
             const std::string name = "ahead-" + std::to_string(i) + ".log";
             shared.sparse(name, save.limits.largestFile, kNow + 86400);
             ASSERT_EQ(::fchownat(shared.fd(), name.c_str(), other, other, AT_SYMLINK_NOFOLLOW), 0);
         }
         openFolder(save.locations.productLogFolders[2]).file("agent.log", logLines("agent", 20 * 1024), kNow - 3600);
     }},
    // Today's log just inside its cut, and 40 entries left out with long
    // paths.
    {"TodaysLogNearItsCut",
     [](Save& save) {
         save.userLines(save.limits.largestFile - 512);
         fullPackageAndLongPathsLeftOut(save, 40);
     }},
    // Another thread logs while the package is made, past the room kept
    // for it, and 40 entries are left out with long paths.
    {"LogGrowsDuringTheSave",
     [](Save& save) {
         save.limits.growingFileRoom = 256;
         save.logWhileSaving = true;
         fullPackageAndLongPathsLeftOut(save, 40);
     }},
    // Planted names, links and pipes, each three times the entries (as
    // 200,000 names against 65,535), beside this user's logs in every
    // folder: no entry goes to what is never stored, and every one of this
    // user's files goes in before another user's.
    {"PlantedFilesOutnumberTheEntries",
     [](Save& save) {
         oursInEveryFolder(save);
         plant(save, save.shared(), {.files = 600});
     },
     false, true},
    {"PlantedLinksOutnumberTheEntries",
     [](Save& save) {
         oursInEveryFolder(save);
         plant(save, save.shared(), {.links = 600});
     },
     false, true},
    {"PlantedPipesOutnumberTheEntries",
     [](Save& save) {
         oursInEveryFolder(save);
         plant(save, save.shared(), {.fifos = 600});
     },
     false, true},
    // All three in every folder the package reads: 300 of each kind.
    {"PlantedInEveryFolder",
     [](Save& save) {
         oursInEveryFolder(save);
         for (const fs::path& folder : save.folders()) {
             plant(save, folder, {.files = 60, .links = 60, .fifos = 60});
             if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) {
                 return;
             }
         }
     },
     false, true},
    // This user's logs past the entries, and 60 folders of another user's
    // past the folder limit, named as the walk finds them, before the plan
    // leaves this user's oldest logs out: the notes name this user's.
    {"OursPastTheEntriesAreNamedBeforeWhatIsPlanted",
     [](Save& save) {
         oursInEveryFolder(save);
         oursPastTheEntries(save);
         const uid_t other = unusedUid();
         const Folder shared = openFolder(save.shared());
         for (int chain = 0; chain < 60; ++chain) {
             Folder at = shared.sub("planted-" + std::to_string(chain));
             ASSERT_EQ(::fchown(at.fd(), other, other), 0);
             for (std::size_t level = 1; level <= save.limits.deepestFolder; ++level) {
                 at = at.sub("d");
                 ASSERT_EQ(::fchown(at.fd(), other, other), 0);
             }
         }
     },
     false, true},
    // The same logs past the entries, and 100 hard links to a file of this
    // user's planted in the shared folder, open to all: each is left out
    // and named, and would fill the notes' room before the plan names this
    // user's logs, were they named as this user's files.
    {"PlantedHardLinksDoNotCrowdOursOutOfTheNotes",
     [](Save& save) {
         oursInEveryFolder(save);
         oursPastTheEntries(save);
         const Folder home = openFolder(save.dir / "home");
         home.file("id_key", "this user's key\n", kNow - 86400);
         const Folder shared = openFolder(save.shared());
         ASSERT_EQ(::fchmod(shared.fd(), 01777), 0);
         for (int i = 0; i < 100; ++i) {
             ASSERT_EQ(::linkat(home.fd(), "id_key", shared.fd(), ("planted-" + std::to_string(i)).c_str(), 0), 0)
                 << std::strerror(errno);
         }
     },
     false, true},
    // Planted names past the names the walk looks at below a source, beside
    // twenty of this user's logs in the shared folder: however the folder
    // lists them, each of the user's goes in before another user's.
    {"PlantedNamesPastTheNamesLookedAt",
     [](Save& save) {
         save.limits.mostNamesLooked = 400;
         oursInEveryFolder(save);
         oursInShared(save);
         plant(save, save.shared(), {.files = 3000});
     },
     false, true},
    // The same with the listing past the names looked at given no time at
    // all (a machine too slow, or too loaded, to list any of them): the
    // shared folder is listed no further, and each of this user's files
    // there that the walk did not reach is named through it.
    {"PlantedNamesPastTheTimeOfTheListing",
     [](Save& save) {
         save.limits.mostNamesLooked = 400;
         save.limits.listingPastTheNames = std::chrono::milliseconds(0);
         oursInEveryFolder(save);
         oursInShared(save);
         plant(save, save.shared(), {.links = 3000});
     },
     false, true, true},
    // The listing stopped in a folder another user planted in the shared
    // folder, which sorts before a folder of this user's there (with a
    // folder of its own): this user's folder is still opened, so its files
    // are packed or named through it, not only through the shared folder.
    {"OursFolderAfterTheListingStoppedInAPlantedOne",
     [](Save& save) {
         save.limits.mostNamesLooked = 400;
         save.limits.listingPastTheNames = std::chrono::milliseconds(0);
         oursInEveryFolder(save);
         const Folder shared = openFolder(save.shared());
         const Folder planted = shared.sub("a-planted");
         if (::geteuid() == 0) {
             ASSERT_EQ(::fchown(planted.fd(), unusedUid(), unusedUid()), 0);
         }
         plant(save, save.shared() / "a-planted", {.links = 3000});
         const Folder own = shared.sub("zz-own");
         const Folder sub = own.sub("sub");
         for (int i = 0; i < 5; ++i) {
             own.file("own-" + std::to_string(i) + ".log", logLines("own", 1024), kNow - 600 - i);
             sub.file("sub-" + std::to_string(i) + ".log", logLines("sub", 1024), kNow - 600 - i);
         }
     },
     false, true, false, "zz-own"},
    // Planted names past those the walk keeps but within those it looks at,
    // beside twenty of this user's logs in the shared folder, and the
    // listing past the names given no time at all (a machine too loaded to
    // list any): each name is looked at all the same, so every one of the
    // user's logs is packed whole, however the folder lists them.
    {.name = "PlantedNamesWithinTheNamesLookedAtOnALoadedMachine",
     .build =
         [](Save& save) {
             save.limits.listingPastTheNames = std::chrono::milliseconds(0);
             oursInEveryFolder(save);
             oursInShared(save);
             plant(save, save.shared(), {.files = 3000});
         },
     .oursAccounted = true,
     .oursWhole = true},
    // In the shared folder, open to all, another user's folder that sorts
    // first holds planted files past the names the walk looks at, and the
    // listing past them is given no time: it stops there. A folder of this
    // user's beside it, and the folder in it, which no other user can
    // write, are still listed to their end: every one of the user's files
    // is packed whole.
    {.name = "OursFolderBesideAPlantedFolderPastTheNames",
     .build =
         [](Save& save) {
             save.limits.listingPastTheNames = std::chrono::milliseconds(0);
             oursInEveryFolder(save);
             oursBesidePlanted(save);
             plant(save, save.shared() / "a-planted", {.files = 3300});
         },
     .oursAccounted = true,
     .oursFolder = "zz-own",
     .oursWhole = true},
    // The same folder of this user's, with an empty folder too, beside
    // another user's folder of 1,000 folders of one empty file each (2,000
    // names, more than the walk keeps and fewer than it looks at), the
    // listing past the names given no time: every one of the user's files
    // is packed whole, and the empty folder takes an entry before the
    // planted folders, which are more than the entries.
    {.name = "OursFolderBesidePlantedFoldersOfOneFile",
     .build =
         [](Save& save) {
             save.limits.listingPastTheNames = std::chrono::milliseconds(0);
             oursInEveryFolder(save);
             oursBesidePlanted(save);
             if (!::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure()) {
                 plantFolders(openFolder(save.shared() / "a-planted"), 1000);
                 openFolder(save.shared() / "zz-own" / "archived");
             }
         },
     .oursAccounted = true,
     .oursFolder = "zz-own",
     .oursWhole = true},
    // An honest machine: a few logs of each product folder and a report,
    // well inside every limit: all whole, no notes.
    {"HonestLogsInsideTheLimits",
     [](Save& save) {
         for (int folder = 0; folder < 3; ++folder) {
             const Folder logs = openFolder(save.locations.productLogFolders[folder]);
             for (int day = 0; day < 4; ++day) {
                 logs.file("day-" + std::to_string(day) + ".log", logLines("day", 6 * 1024), kNow - day * 86400);
             }
         }
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Table, PlantedFolders, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// Another user plants names by the million in the shared folder, more than
// the walk looks at below a source (1,100,000 and 5,000,000 against
// 1,048,576 took 8.1 s and 28.1 s): the walk lists no more than as many
// names again past those it looks at, so a save of many more names costs
// little more. Here, with the limits lowered, 3,300 and 300,000 names
// against 3,000; in both every file of this user's is packed or named,
// itself or, where the listing stopped, through its folder. The names are
// links that lead nowhere, each looked at on its own as an empty file is.
// A hundred times the names looked at, not five: at these counts every name
// is in the system's caches and one listed past the bound costs less than
// one looked at, most of all in the AddressSanitizer build, so that a few
// times the names cost only 2 to 3 times as much while each was listed
// (a hundred times, 8 to 13 times in the default build and 5 to 9 in the
// AddressSanitizer build). The saves' cost is the processor time they
// take, which moves less with the machine's load than the clock's, and the
// cheaper of two saves of each.
TEST(PlantedNamesPastTheListing, CostNoMoreThanTheListingPastTheNamesLookedAt)
{
    if (!kCostsCompared) {
        GTEST_SKIP() << "this build does not compare what saves cost";
    }
    constexpr int kLooked = 3000;
    constexpr int kFewer = kLooked * 11 / 10;
    constexpr int kMore = kLooked * 100;
    Save save;
    save.userLines(6 * 1024);
    save.limits.mostNamesLooked = kLooked;
    // The names (up to 23 bytes) are bounded by their count.
    save.limits.mostNameBytesLooked = (ZipArchiveWrapper::kNameRecord + 32) * kLooked;
    oursInEveryFolder(save);
    oursInShared(save);
    const Shape shape{"PlantedNamesPastTheListing", {}, false, true};
    const auto cost = [&save, &shape] {
        double first = 0;
        double second = 0;
        saveAndCheck(save, shape, first);
        saveAndCheck(save, shape, second);
        return std::min(first, second);
    };
    plant(save, save.shared(), {.links = kFewer});
    const double fewer = cost();
    plant(save, save.shared(), {.links = kMore, .first = kFewer});
    const double more = cost();
    std::printf("%d planted names: %.3f s, %d: %.3f s\n", kFewer, fewer, kMore, more);
    EXPECT_LE(more, 2.5 * fewer);
}

// Names as long as the system allows, 765,000 bytes of them where the walk
// looks at no more than 51,200 bytes of names below a source (as 1,048,000
// names of 255 bytes against 16 MiB): the walk keeps no more of them than
// those bytes hold (it kept each name it looked at, up to the count of
// names, and a million long names took 444 MB), and every file of this
// user's is still packed or named.
TEST(PlantedNamesPastTheNameBytes, AreNotKeptAndOursArePackedOrNamed)
{
    constexpr std::size_t kNameLength = 255;
    constexpr int kPlanted = 3000;
    Save save;
    save.userLines(6 * 1024);
    // Fewer names than the walk looks at: only their bytes bound it.
    ASSERT_LT(kPlanted + 20u, save.limits.mostNamesLooked);
    oursInEveryFolder(save);
    oursInShared(save);
    plant(save, save.shared(), {.links = kPlanted, .nameLength = kNameLength});
    double cpu = 0;
    saveAndCheck(save, {"PlantedNamesPastTheNameBytes", {}, false, true}, cpu);

    const std::string notes = archiveEntryText(save.package(), FileCompressor::kNotesEntry).value_or("");
    const std::string line = "\npacked in part: " + save.shared().string() + " (only ";
    const auto at = notes.find(line);
    ASSERT_NE(at, std::string::npos) << "the shared folder is not named as looked at in part:\n" << notes;
    const std::size_t looked = std::stoull(notes.substr(at + line.size()));
    // This user's names there are shorter: the walk may have looked at
    // each of them beside the long ones.
    std::size_t shorter = 0;
    for (const auto& e : fs::directory_iterator(save.shared())) {
        shorter += e.path().filename().string().size() < kNameLength ? 1 : 0;
    }
    EXPECT_LE((looked - std::min(looked, shorter)) * kNameLength, save.limits.mostNameBytesLooked)
        << looked << " names looked at, " << shorter << " of them maybe shorter";
}

// What another user plants below the shared folder: `levels` nested
// folders with 200-byte names (paths of some kilobytes), all his. The
// deepest.
Folder plantedChain(Save& save, int levels)
{
    const uid_t other = unusedUid();
    Folder at = openFolder(save.shared());
    for (int level = 0; level < levels; ++level) {
        at = at.sub(std::string(200, 'd'));
        EXPECT_EQ(::fchown(at.fd(), other, other), 0);
    }
    return at;
}

// The name of the `i`th folder plantFolders plants: 16 bytes.
std::string plantedFolderName(int i)
{
    std::string name = "d" + std::to_string(i) + "-";
    name.resize(16, 'x');
    return name;
}

// `count` folders of another user's with 16-byte names in `at`, each
// holding one empty file of his.
void plantFolders(const Folder& at, int count)
{
    const uid_t other = unusedUid();
    for (int i = 0; i < count; ++i) {
        const Folder folder = at.sub(plantedFolderName(i));
        folder.file("f", "", kNow);
        ASSERT_EQ(::fchownat(folder.fd(), "f", other, other, AT_SYMLINK_NOFOLLOW), 0);
        ASSERT_EQ(::fchown(folder.fd(), other, other), 0);
    }
}

// Another user plants a tree below a deep path in the shared folder: 19
// folders with 200-byte names, then folders with 16-byte names, each with
// one empty file. As many names as the walk looks at below a source lie in
// the one folder, so the listing past them began only in the folders below
// it, one name in each: the time of that listing was counted only between
// two names of one folder, so it never stopped, and every folder was
// opened and named as listed in part; each of the millions of entries left
// out then had its notes line built, a path of 3,900 bytes, after the
// notes' room was full. 1,048,000 such folders took a save 87 and 97 s,
// against 14 and 15 s for 1,100,010 planted names in one folder. Here, with
// the limits lowered and the listing past the names given 1 ms, 2,000 such
// folders against 4,019 planted files in the shared folder, as many names
// as the tree: the tree may cost at most twice as much. The saves' cost is
// the processor time they take, the cheaper of two saves of each.
TEST(PlantedTreeBelowADeepPath, CostsNoMoreThanAsManyPlantedNamesInOneFolder)
{
    if (!kCostsCompared) {
        GTEST_SKIP() << "this build does not compare what saves cost";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the planted files to another user needs root";
    }
    constexpr int kFolders = 2000;
    // The tree's folder holds nearly as many names as the walk looks at
    // (as 1,048,000 of 1,048,576), the names of the user's logs and of the
    // chain beside it (some 40).
    constexpr int kLooked = kFolders + 100;
    const auto cost = [](bool tree) {
        Save save;
        save.userLines(6 * 1024);
        save.limits.deepestFolder = 32;
        // By their count (names of 16 bytes and less).
        save.limits.mostNamesLooked = kLooked;
        save.limits.mostNameBytesLooked = 256 * kLooked;
        save.limits.listingPastTheNames = std::chrono::milliseconds(1);
        oursInEveryFolder(save);
        oursInShared(save);
        if (tree) {
            plantFolders(plantedChain(save, 19), kFolders);
        } else {
            plant(save, save.shared(), {.files = 2 * kFolders + 19, .nameLength = 16});
        }
        const Shape shape{tree ? "PlantedTree" : "PlantedNames", {}, false, true};
        double first = 0;
        double second = 0;
        saveAndCheck(save, shape, first);
        saveAndCheck(save, shape, second);
        return std::min(first, second);
    };
    const double names = cost(false);
    const double tree = cost(true);
    std::printf("%d planted names in one folder: %.3f s, %d planted folders below a deep path: %.3f s\n",
                2 * kFolders + 19, names, kFolders, tree);
    EXPECT_LE(tree, 2 * names);
}

// What a save holds in memory for planted names, in the walk and in the
// package's directory (its entries' names and headers, which minizip holds
// until the archive is closed), is within the limits, below a deep path as
// in one folder. 1,048,000 planted files with 16-byte names took 311 MB
// below 19 folders of 200-byte names (and as many planted folders in one
// folder 190 MB): the walk kept a record of 128 bytes for each name it
// looked at beside the name's bytes, but counted only the bytes (16 of
// them), and the 33,711 planted files that went in, with names of 3,900
// bytes, held some 130 MB of directory. Here 2,000 planted files
// with 16-byte names, in the shared folder and below 19 such folders, with
// the limits lowered: what the walk keeps for the names it looked at (at
// least ZipArchiveWrapper::kNameRecord and 32 bytes each) and the
// directory may each take no more than their limits, in both saves.
TEST(PlantedNamesBelowADeepPath, KeepNoMoreInMemoryThanTheSameNamesInOneFolder)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the planted files to another user needs root";
    }
    constexpr int kPlanted = 2000;
    struct Kept {
        std::uint64_t walk = 0;
        std::uint64_t directory = 0;
    };
    const auto kept = [](bool deep) {
        Save save;
        save.userLines(6 * 1024);
        save.limits.deepestFolder = 32;
        oursInEveryFolder(save);
        oursInShared(save);
        fs::path folder = save.shared();
        if (deep) {
            const Folder bottom = plantedChain(save, 19);
            for (int level = 0; level < 19; ++level) {
                folder /= std::string(200, 'd');
            }
            // The planted files, each with a 16-byte name, of another user.
            const uid_t other = unusedUid();
            for (int i = 0; i < kPlanted; ++i) {
                std::string name = "planted-" + std::to_string(i);
                name.resize(16, 'x');
                bottom.file(name, "", kNow);
                EXPECT_EQ(::fchownat(bottom.fd(), name.c_str(), other, other, AT_SYMLINK_NOFOLLOW), 0);
            }
        } else {
            plant(save, folder, {.files = kPlanted, .nameLength = 16});
        }
        double cpu = 0;
        saveAndCheck(save, {deep ? "PlantedNamesBelowADeepPath" : "PlantedNames", {}, false, true}, cpu);
        Kept result;
        // The names looked at in the folder that holds them: all, or as
        // many as the notes say.
        std::size_t looked = kPlanted;
        const std::string notes = archiveEntryText(save.package(), FileCompressor::kNotesEntry).value_or("");
        const std::string line = "\npacked in part: " + folder.string() + " (only ";
        if (const auto at = notes.find(line); at != std::string::npos) {
            looked = std::stoull(notes.substr(at + line.size()));
        }
        result.walk = looked * (ZipArchiveWrapper::kNameRecord + 32);
        for (const auto& name : archiveEntryNames(save.package())) {
            result.directory += 46 + name.size();
        }
        EXPECT_LE(result.walk, save.limits.mostNameBytesLooked) << looked << " names looked at";
        EXPECT_LE(result.directory, save.limits.largestDirectory);
        return result;
    };
    const Kept flat = kept(false);
    const Kept deep = kept(true);
    std::printf("%d planted names in one folder: %llu bytes of walk, %llu of directory; below a deep path: %llu, "
                "%llu\n",
                kPlanted, static_cast<unsigned long long>(flat.walk), static_cast<unsigned long long>(flat.directory),
                static_cast<unsigned long long>(deep.walk), static_cast<unsigned long long>(deep.directory));
}

// Another user plants folders of one empty file each in the shared folder:
// each file is an entry of its own, packed as a log is. Each entry had a
// zero-filled read buffer of 64 KiB made and freed, and minizip set up and
// freed some 262 KiB of deflate state for it; once glibc gave the heap's
// free top back after each entry (as a heap that has been used comes to:
// the load driver's did), the next entry faulted those pages in and
// cleared them again, and 80,000 such folders took a save 19 to 26 s (the
// load driver; now 4). Here 500 such folders against the same folders
// without their files, saved in a process whose heap a save has used
// before and that gives its free top back at once (the trim threshold at
// 0, for the rest of the process): the files may take at most 16 KiB of
// memory each beyond what the folders take (memoryTaken: the pages faulted
// in, or in a sanitizer build the bytes allocated). They took 135 KB each
// (33 pages) in the default build and 337 KB in the AddressSanitizer
// build; now about 0.1 KB and 3 KB. No time is compared: the pages are
// what the time went to.
TEST(PlantedFoldersOfOneFile, TakeLittleMoreOfTheHeapThanTheFoldersAlone)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the planted files to another user needs root";
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ASSERT_EQ(::mallopt(M_TRIM_THRESHOLD, 0), 1);
#endif
    constexpr int kFolders = 500;
    constexpr std::uint64_t kMostAFile = 16 * 1024;
    Save save;
    save.userLines(6 * 1024);
    // Room for every folder and file: the package lacks nothing.
    save.limits.mostEntries = 4 * kFolders;
    save.limits.mostNamesLooked = 16 * save.limits.mostEntries;
    save.limits.mostNameBytesLooked = 256 * save.limits.mostEntries;
    save.limits.largestPackage = 4 * 1024 * 1024;
    save.limits.largestDirectory = save.limits.largestPackage / 2;
    const Folder shared = openFolder(save.shared());
    plantFolders(shared, kFolders);
    const Shape shape{"PlantedFoldersOfOneFile", {}, true};
    double cpu = 0;
    std::uint64_t files = 0;
    std::uint64_t alone = 0;
    saveAndCheck(save, shape, cpu);  // the heap used, as the program's is
    saveAndCheck(save, shape, cpu, &files);
    for (int i = 0; i < kFolders; ++i) {
        const std::string file = plantedFolderName(i) + "/f";
        ASSERT_EQ(::unlinkat(shared.fd(), file.c_str(), 0), 0) << file;
    }
    saveAndCheck(save, shape, cpu, &alone);
    std::printf("%d planted folders of one empty file: %llu bytes of memory taken, without the files: %llu (%.0f "
                "bytes a file)\n",
                kFolders, static_cast<unsigned long long>(files), static_cast<unsigned long long>(alone),
                (static_cast<double>(files) - static_cast<double>(alone)) / kFolders);
    EXPECT_LE(files, alone + kFolders * kMostAFile);
}

}  // namespace
