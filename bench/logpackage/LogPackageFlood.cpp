// A load driver for the log package at its real limits (ZipPackLimits'
// defaults): it plants one shape that another local user could leave in the
// shared product folder, makes the package as the save-log button does and
// says what came of it. Not part of ctest; the lowered-limit rows of
// Table/PlantedFolders.KeepTheSaveSoundTodaysLogWholeAndThePackageWithinItsLimits
// are.
//
//   logpackage_flood <shape>[=<count>] [folder] [--save-only]
//
// Every shape also has files of the user's own beside what is planted:
// yesterday's application log (50 KB) and a crash report of the maker's,
// both dated a day ago. Planted names are another user's (uid 54321) when
// run as root.
//
// Shapes:
//   names      70,000 empty files
//   links      70,000 dangling links
//   crowd      200,000 empty files beside 10 of the user's own product logs
//              of 50 KB each, in the same shared folder, written in the last
//              ten hours; crowd=<count> plants that many (1,100,000 and
//              5,000,000: past the names the walk looks at below a source,
//              and past as many again)
//   crowdlong  the same with names of 255 bytes, 1,048,000 of them
//              (crowdlong=<count>)
//   crowdlinks the same with hard links, 1,100,000 of them, to files of the
//              planting user (60,000 names each; crowdlinks=<count>): names
//              that cost their planter no inodes
//   folders    1,048,000 folders with 16-byte names, each holding one
//              empty file, beside the same 10 logs of the user's
//              (folders=<count>): a name looked at for each folder, and one
//              listed for each file
//   deeptree   the same below 19 nested folders with 200-byte names
//              (2,096,019 names, paths of about 3,900 bytes;
//              deeptree=<count>)
//   deepnames  1,048,000 empty files with 16-byte names below the same 19
//              folders, beside the same 10 logs (deepnames=<count>)
//   beside     in the shared folder, open to all, another user's folder
//              "a-planted" (sorting first) of 131,072 folders of one empty
//              file each (beside=<count>), beside the user's own folder
//              "zz-own" with 500 logs of 1 KB and "zz-own/sub" with 500
//              more
//   besidefiles the same with 1,200,000 empty files with 16-byte names in
//              "a-planted" (besidefiles=<count>)
//   ownlogs    50,000 of the user's own 1 KB logs in the shared folder
//              (ownlogs=<count>): an honest save of many names
//   reports    20,000 crash reports of the maker's, the user's own
//              (reports=<count>)
//   lines      391,890 bytes of the user's lines in today's log, four sparse
//              64 MiB files dated ahead and 1,100 one-byte files, older,
//              below a chain of 30 folders with 60-byte names
//   longnames  31 folders with 255-byte names holding 65,503 empty files
//              with 255-byte names
//   capnames   the same below 14 such folders, where each name is just
//              inside what unzip tools take (about 3,900 bytes)
//   raised     70,000 empty files with the names limit raised to 70,000,
//              past what an archive without zip64 records holds: the save
//              must not say the package was made
//   ahead      four sparse 64 MiB files dated a day ahead (owned by uid
//              54321 when run as root) beside a 1 MiB product log written
//              an hour ago
//   full       the package's worth of product logs: 300 files of 1 MiB
//   honest     an honest machine inside every limit: 4 days of 1 MiB logs
//              in each of three product folders, while another thread of
//              the program logs as fast as it can during the save
//
// It prints one line of "key=value" pairs: whether the save said the package
// was made, its seconds on the clock and of processor time (the process's,
// every thread's), the process's peak memory as the save ended (the save's
// own: what comes before it holds little), the archive's bytes and
// entries, what unzip -t and
// Python's zipfile said, whether today's log went in with every line it had
// when the save began, and the notes entry's size; then, of the files of
// the user and of the system in the package's folders (today's log aside),
// how many there are, how many went in whole, how many of the others the
// notes name, themselves or through the folder they lie in where its
// listing stopped, and how many entries of other users' files went in; and
// what the process holds before and after the save (descriptors, threads,
// virtual size, mappings), and with `honest` how many lines the other
// thread wrote during the save.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <atomic>
#include <sys/resource.h>
#include <thread>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <vector>

#include <minizip/unzip.h>

#include "AppLoggerFixture.h"
#include "FilesBelow.h"
#include "FileCompressor.h"
#include "IntegrationLogger.h"
#include "LogPackageLocations.h"
#include "LogPackageMaker.h"
#include "platform/ProcessRunner.h"

namespace fs = std::filesystem;

namespace {

// Opens (making it) a chain of `depth` folders named `name` below `top`;
// the path may be longer than the system takes in one call.
int folderChain(const fs::path& top, const std::string& name, int depth)
{
    fs::create_directories(top);
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; at >= 0 && level < depth; ++level) {
        ::mkdirat(at, name.c_str(), 0755);
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    return at;
}

// The planting user when run as root.
constexpr uid_t kOtherUser = 54321;

// `count` files of `bytes` bytes each in the folder `dirFd`, their names
// padded to `nameLength`; another user's with `otherUser` when run as root.
void plant(int dirFd, int count, std::size_t nameLength, std::size_t bytes = 0, bool otherUser = false)
{
    for (int i = 0; i < count; ++i) {
        std::string name = "p" + std::to_string(i) + "-";
        name.resize(std::max(nameLength, name.size()), 'x');
        const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (bytes > 0 && ::write(fd, std::string(bytes, 'x').data(), bytes) < 0) {
                std::perror("write");
            }
            if (otherUser && ::geteuid() == 0 && ::fchown(fd, kOtherUser, kOtherUser) != 0) {
                std::perror("fchown");
            }
            ::close(fd);
        }
    }
}

// `count` folders with names of `nameLength` bytes in the folder `dirFd`,
// each holding one empty file; another user's when run as root.
void plantFolders(int dirFd, long count, std::size_t nameLength)
{
    for (long i = 0; i < count; ++i) {
        std::string name = "d" + std::to_string(i) + "-";
        name.resize(std::max(nameLength, name.size()), 'x');
        ::mkdirat(dirFd, name.c_str(), 0755);
        const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            std::perror("openat");
            return;
        }
        const int fd = ::openat(sub, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (::geteuid() == 0 && ((fd >= 0 && ::fchown(fd, kOtherUser, kOtherUser) != 0) ||
                                 ::fchown(sub, kOtherUser, kOtherUser) != 0)) {
            std::perror("fchown");
        }
        if (fd >= 0) {
            ::close(fd);
        }
        ::close(sub);
    }
}

// `count` hard links named "h<n>-" in the folder `dirFd`, open to all, to
// files of another user's (when run as root) beside them, 60,000 names a
// file (ext4 takes 65,000). Names there already are kept.
void plantLinks(int dirFd, long count)
{
    ::fchmod(dirFd, 01777);
    std::string target;
    for (long i = 0; i < count; ++i) {
        if (i % 60000 == 0) {
            target = "h" + std::to_string(i) + "-";
            const int fd = ::openat(dirFd, target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                if (::geteuid() == 0 && ::fchown(fd, kOtherUser, kOtherUser) != 0) {
                    std::perror("fchown");
                }
                ::close(fd);
            }
            continue;
        }
        const std::string name = "h" + std::to_string(i) + "-";
        if (::linkat(dirFd, target.c_str(), dirFd, name.c_str(), 0) != 0 && errno != EEXIST) {
            std::perror("linkat");
            return;
        }
    }
}

void sparseAhead(const fs::path& shared, std::time_t when)
{
    for (int i = 0; i < 4; ++i) {
        const fs::path planted = shared / ("ahead-" + std::to_string(i) + ".log");
        std::ofstream(planted).close();
        fs::resize_file(planted, 64ull << 20);
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, planted.c_str(), times, 0);
        if (::geteuid() == 0 && ::chown(planted.c_str(), kOtherUser, kOtherUser) != 0) {
            std::perror("chown");
        }
    }
}

void setTime(const fs::path& path, std::time_t when)
{
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A file of `bytes` bytes of log lines tagged `tag`, dated `when`.
void logFile(const fs::path& path, const std::string& tag, std::size_t bytes, std::time_t when)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    out << logLines(tag, bytes);
    out.close();
    setTime(path, when);
}

// The local date `days` before now, as the logger names its daily files.
std::string dayBefore(std::time_t now, int days)
{
    const std::time_t when = now - static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    localtime_r(&when, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &tm);
    return text;
}

struct Found {
    uid_t owner;
    std::uint64_t size;
    std::string path;
};

// What the process holds: open descriptors, threads, virtual size (kB)
// and mappings.
std::string processFigures(const char* when)
{
    std::size_t fds = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) {
        ++fds;
    }
    std::size_t maps = 0;
    std::ifstream mapsFile("/proc/self/maps");
    for (std::string line; std::getline(mapsFile, line);) {
        ++maps;
    }
    std::string threads = "?";
    std::string vm = "?";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) {
            threads = line.substr(line.find_first_not_of(" \t", 8));
        } else if (line.starts_with("VmSize:")) {
            vm = line.substr(line.find_first_not_of(" \t", 7));
            vm = vm.substr(0, vm.find(' '));
        }
    }
    return std::string(" fds_") + when + "=" + std::to_string(fds) + " threads_" + when + "=" + threads + " vm_kb_" +
           when + "=" + vm + " maps_" + when + "=" + std::to_string(maps);
}

std::string entryText(const fs::path& archive, const std::string& name)
{
    std::string text;
    unzFile uf = unzOpen64(archive.c_str());
    if (uf != nullptr && unzLocateFile(uf, name.c_str(), 1) == UNZ_OK && unzOpenCurrentFile(uf) == UNZ_OK) {
        char buffer[65536];
        int n = 0;
        while ((n = unzReadCurrentFile(uf, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        unzCloseCurrentFile(uf);
    }
    if (uf != nullptr) {
        unzClose(uf);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only the save and its figures: what is checked after it (the package
    // read, the planted folders listed, Python's zipfile) holds memory of
    // its own, which a peak measured from outside the process would count.
    const bool saveOnly = std::erase(args, std::string("--save-only")) > 0;
    if (args.empty()) {
        std::fprintf(stderr,
                     "usage: %s names|links|crowd[=n]|crowdlong[=n]|crowdlinks[=n]|folders[=n]|deeptree[=n]|deepnames[=n]|"
                     "beside[=n]|besidefiles[=n]|ownlogs[=n]|reports[=n]|lines|longnames|"
                     "capnames|raised|ahead|full|honest [folder] [--save-only]\n",
                     argv[0]);
        return 2;
    }
    const std::string asked = args[0];
    const std::string shape = asked.substr(0, asked.find('='));
    const auto count = [&asked](long otherwise) {
        return asked.find('=') == std::string::npos ? otherwise : std::stol(asked.substr(asked.find('=') + 1));
    };
    char pattern[] = "/tmp/curalis-logpackage-flood-XXXXXX";
    const bool ownFolder = args.size() < 2;
    const fs::path dir = ownFolder ? fs::path(::mkdtemp(pattern)) : fs::path(args[1]);
    const fs::path install = dir / "install";
    const LogPackageLocations locations = LogPackageLocations::under(install, dir / "home");
    const fs::path shared = locations.productLogFolders[3];
    fs::create_directories(shared);

    IntegrationLogger logger;
    logger.setConfigure(appLoggerConfigure(dir / "temp/CuralisFVMac"));
    logger.swiftLogLevel(1, "0", "the user's first line");

    const std::time_t now = std::time(nullptr);
    // The user's own beside what is planted: yesterday's log and a report.
    const fs::path logFolder = fs::path(logger.logFilePath()).parent_path();
    logFile(logFolder / ("CuralisFVMac_" + dayBefore(now, 1) + ".log"), "yesterday", 50 * 1024, now - 86400);
    const fs::path reports = locations.crashReportFolders[0];
    fs::create_directories(reports);
    std::ofstream(reports / "CuralisFVMac-yesterday.ips")
        << R"({"app_name":"CuralisFVMac","bundleID":"com.talmoro.fv.tools.curalisfvmac"})" << "\n{}\n";
    setTime(reports / "CuralisFVMac-yesterday.ips", now - 86400);

    ZipPackLimits limits;
    fs::path productLog;
    if (shape == "names") {
        const int fd = folderChain(shared, "", 0);
        plant(fd, 70000, 0, 0, true);
        ::close(fd);
    } else if (shape == "links") {
        for (int i = 0; i < 70000; ++i) {
            const fs::path link = shared / ("l" + std::to_string(i));
            fs::create_symlink(dir / "nowhere", link);
            if (::geteuid() == 0 && ::lchown(link.c_str(), kOtherUser, kOtherUser) != 0) {
                std::perror("lchown");
            }
        }
    } else if (shape == "crowd" || shape == "crowdlong" || shape == "crowdlinks") {
        const int fd = folderChain(shared, "", 0);
        if (shape == "crowdlinks") {
            plantLinks(fd, count(1100000));
        } else {
            plant(fd, static_cast<int>(count(shape == "crowd" ? 200000 : 1048000)), shape == "crowd" ? 0 : 255, 0,
                  true);
        }
        ::close(fd);
        for (int i = 0; i < 10; ++i) {
            logFile(shared / ("product-" + std::to_string(i) + ".log"), "product", 50 * 1024, now - 3600 * i);
        }
    } else if (shape == "folders" || shape == "deeptree" || shape == "deepnames") {
        // The user's logs lie in the folder that holds the million names.
        const int fd = folderChain(shared, std::string(200, 'd'), shape == "folders" ? 0 : 19);
        if (shape == "deepnames") {
            plant(fd, static_cast<int>(count(1048000)), 16, 0, true);
        } else {
            plantFolders(fd, count(1048000), 16);
        }
        for (int i = 0; i < 10; ++i) {
            const std::string name = "product-" + std::to_string(i) + ".log";
            const int log = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const std::string text = logLines("product", 50 * 1024);
            if (log < 0 || ::write(log, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                std::perror("write");
            }
            const struct timespec times[2] = {{now - 3600 * i, 0}, {now - 3600 * i, 0}};
            ::futimens(log, times);
            ::close(log);
        }
        ::close(fd);
    } else if (shape == "beside" || shape == "besidefiles") {
        ::chmod(shared.c_str(), 01777);
        const int fd = folderChain(shared / "a-planted", "", 0);
        if (::geteuid() == 0 && ::fchown(fd, kOtherUser, kOtherUser) != 0) {
            std::perror("fchown");
        }
        if (shape == "beside") {
            plantFolders(fd, count(131072), 0);
        } else {
            plant(fd, static_cast<int>(count(1200000)), 16, 0, true);
        }
        ::close(fd);
        for (int i = 0; i < 500; ++i) {
            logFile(shared / "zz-own" / ("own-" + std::to_string(i) + ".log"), "own", 1024, now - 600 - i);
            logFile(shared / "zz-own/sub" / ("sub-" + std::to_string(i) + ".log"), "own", 1024, now - 600 - i);
        }
    } else if (shape == "ownlogs") {
        for (long i = 0; i < count(50000); ++i) {
            logFile(shared / ("own-" + std::to_string(i) + ".log"), "own", 1024, now - 3600 - i);
        }
    } else if (shape == "reports") {
        for (long i = 0; i < count(20000); ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "CuralisFVMac-2025-01-31-%06ld.ips", i);
            std::ofstream(reports / name)
                << R"({"app_name":"CuralisFVMac","bundleID":"com.talmoro.fv.tools.curalisfvmac"})" << "\n{}\n";
        }
    } else if (shape == "lines") {
        while (fs::file_size(logger.logFilePath()) < 391890) {
            logger.swiftLogLevel(1, "0", "a line of the user's work, the program did something worth a line");
        }
        // The package is full of planted sparse files, so the one-byte
        // files below the long chain are left out, each with a long path.
        sparseAhead(shared, now + 86400);
        const int fd = folderChain(shared / "old", std::string(60, 'd'), 30);
        plant(fd, 1100, 60, 1);
        ::close(fd);
        for (const auto& e : fs::recursive_directory_iterator(shared / "old")) {
            setTime(e.path(), now - 86400);
        }
    } else if (shape == "longnames") {
        const int fd = folderChain(shared, std::string(255, 'd'), 31);
        plant(fd, 65503, 255);
        ::close(fd);
    } else if (shape == "capnames") {
        const int fd = folderChain(shared, std::string(255, 'd'), 14);
        plant(fd, 65503, 255);
        ::close(fd);
    } else if (shape == "raised") {
        const int fd = folderChain(shared, "", 0);
        plant(fd, 70000, 0);
        ::close(fd);
        limits.mostEntries = 70000;
    } else if (shape == "ahead") {
        sparseAhead(shared, now + 86400);
        productLog = fs::path(locations.productLogFolders[2]) / "agent.log";
        fs::create_directories(productLog.parent_path());
        std::ofstream out(productLog);
        for (int i = 0; out.tellp() < (1 << 20); ++i) {
            out << "agent line " << i << " the agent did something worth a line\n";
        }
        out.close();
        setTime(productLog, now - 3600);
    } else if (shape == "full") {
        const fs::path products = locations.productLogFolders[2];
        fs::create_directories(products);
        for (int i = 0; i < 300; ++i) {
            const fs::path file = products / ("agent-" + std::to_string(i) + ".log");
            std::ofstream out(file);
            for (int line = 0; out.tellp() < (1 << 20); ++line) {
                out << "agent " << i << " line " << line << " " << std::rand() << " " << std::rand() << "\n";
            }
            out.close();
            setTime(file, now - 60 * i);
        }
    } else if (shape == "honest") {
        for (int folder = 0; folder < 3; ++folder) {
            for (int day = 0; day < 4; ++day) {
                logFile(fs::path(locations.productLogFolders[folder]) / ("day-" + std::to_string(day) + ".log"), "day",
                        1 << 20, now - 3600 - day * 86400);
            }
        }
    } else {
        std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
        return 2;
    }
    const std::string before = std::ifstream(logger.logFilePath()) ? [&] {
        std::ifstream in(logger.logFilePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }() : std::string();

    const std::string figuresBefore = processFigures("before");
    // Another thread of the program logs during the save (honest).
    std::atomic<bool> saving{true};
    std::atomic<long> linesDuring{0};
    std::thread writer;
    if (shape == "honest") {
        writer = std::thread([&] {
            while (saving) {
                logger.swiftLogLevel(1, "0", "another thread's line while the package is made");
                ++linesDuring;
            }
        });
    }
    rusage start{};
    ::getrusage(RUSAGE_SELF, &start);
    const auto begun = std::chrono::steady_clock::now();
    const LogPackageResult result = LogPackageMaker(logger, locations, {}, limits).makePackage();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    saving = false;
    if (writer.joinable()) {
        writer.join();
    }
    const std::string figuresAfter = processFigures("after");
    const auto cpu = [](const rusage& usage) {
        const auto at = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return at(usage.ru_utime) + at(usage.ru_stime);
    };
    std::error_code ec;
    if (saveOnly) {
        std::printf("shape=%s made=%d seconds=%.2f cpu_seconds=%.2f maxrss_mb=%ld\n", shape.c_str(),
                    result.packed() ? 1 : 0, seconds, cpu(end) - cpu(start), end.ru_maxrss / 1024);
        if (ownFolder) {
            fs::remove_all(dir, ec);
        }
        return 0;
    }

    const fs::path archive = result.packagePath;
    const auto bytes = fs::file_size(archive, ec);
    long entries = -1;
    if (unzFile uf = unzOpen64(archive.c_str())) {
        unz_global_info64 info{};
        unzGetGlobalInfo64(uf, &info);
        entries = static_cast<long>(info.number_entry);
        unzClose(uf);
    }
    using curalis::platform::ProcessRunner;
    const auto unzip = ProcessRunner::run({"unzip", "-tq", archive.string()}, std::chrono::minutes(10));
    const auto python = ProcessRunner::run(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1]) as z:\n    print(len(z.namelist()), z.testzip())\n",
         archive.string()},
        std::chrono::minutes(10));
    const std::string today = entryText(archive, FileCompressor::visibleEntryName(logger.logFilePath()));
    const std::string notes = entryText(archive, FileCompressor::kNotesEntry);
    std::printf("shape=%s made=%d seconds=%.2f cpu_seconds=%.2f maxrss_mb=%ld archive_bytes=%llu entries=%ld "
                "unzip_rc=%d python=%s today_packed=%zu today_at_start=%zu today_whole=%d notes_bytes=%zu",
                shape.c_str(), result.packed() ? 1 : 0, seconds, cpu(end) - cpu(start), end.ru_maxrss / 1024,
                static_cast<unsigned long long>(ec ? 0 : bytes), entries, unzip.exitCode,
                python.succeeded() ? python.out.substr(0, python.out.find('\n')).c_str() : "failed", today.size(),
                before.size(), today.compare(0, before.size(), before) == 0 ? 1 : 0, notes.size());
    if (!productLog.empty()) {
        const std::string packed =
            entryText(archive, FileCompressor::visibleEntryName(productLog.string()));
        std::printf(" product_log_packed=%zu of %llu", packed.size(),
                    static_cast<unsigned long long>(fs::file_size(productLog)));
    }
    std::map<std::string, std::uint64_t> sizes;
    if (unzFile uf = unzOpen64(archive.c_str())) {
        for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK; rc = unzGoToNextFile(uf)) {
            unz_file_info64 info{};
            std::vector<char> name(65536);
            unzGetCurrentFileInfo64(uf, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
            sizes[std::string(name.data(), std::min<std::size_t>(info.size_filename, name.size()))] =
                info.uncompressed_size;
        }
        unzClose(uf);
    }
    // The files of the user and of the system against other users'.
    std::map<std::string, Found> files;
    for (const std::string& folder : {locations.productLogFolders[0], locations.productLogFolders[1],
                                      locations.productLogFolders[2], locations.productLogFolders[3],
                                      logFolder.string(), reports.string()}) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            // Of other users' files only those packed count (a few million
            // planted names with long paths would take gigabytes here).
            std::map<std::string, struct stat> below;
            filesBelow(fd, fs::path(folder).lexically_normal().string(), below,
                       [&sizes](const std::string& path, const struct stat& st) {
                           return st.st_uid == ::geteuid() || st.st_uid == 0 ||
                                  sizes.count(FileCompressor::visibleEntryName(path)) != 0;
                       });
            ::close(fd);
            for (const auto& [path, st] : below) {
                files[FileCompressor::visibleEntryName(path)] = {st.st_uid, static_cast<std::uint64_t>(st.st_size),
                                                                 path};
            }
        }
    }
    files.erase(FileCompressor::visibleEntryName(archive.string()));
    files.erase(FileCompressor::visibleEntryName(logger.logFilePath()));
    const uid_t self = ::geteuid();
    std::size_t own = 0;
    std::size_t ownWhole = 0;
    std::size_t ownNamed = 0;
    std::size_t ownInUnlisted = 0;  // named through a folder whose listing stopped
    std::size_t othersIn = 0;
    const auto unlisted = [&notes](const fs::path& folder) {
        const auto line = notes.find("packed in part: " + folder.string() + " (only ");
        return line != std::string::npos &&
               notes.substr(line, notes.find('\n', line) - line).find("(the rest was not listed)") != std::string::npos;
    };
    for (const auto& [name, found] : files) {
        const auto packed = sizes.find(name);
        if (found.owner != self && found.owner != 0) {
            othersIn += packed != sizes.end() ? 1 : 0;
            continue;
        }
        ++own;
        if (packed != sizes.end() && packed->second == found.size) {
            ++ownWhole;
        } else if (notes.find(": " + found.path + " (") != std::string::npos) {
            ++ownNamed;
        } else if (unlisted(fs::path(found.path).parent_path())) {
            ++ownInUnlisted;
        }
    }
    std::printf(" own_files=%zu own_whole=%zu own_named=%zu own_in_unlisted_folder=%zu others_entries=%zu%s%s", own,
                ownWhole, ownNamed, ownInUnlisted, othersIn,
                figuresBefore.c_str(), figuresAfter.c_str());
    if (shape == "honest") {
        std::printf(" lines_during=%ld", linesDuring.load());
    }
    std::printf("\n");
    if (ownFolder) {
        fs::remove_all(dir, ec);
    }
    return 0;
}
