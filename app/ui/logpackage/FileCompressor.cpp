#include "FileCompressor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "IntegrationLogger.h"
#include "Nesting.h"
#include "PathBelow.h"
#include "TextUtil.h"
#include "ZipArchiveWrapper.h"

namespace fs = std::filesystem;

namespace {

// The console lines of the package go to standard output, never to the log.
void trace(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool existsNoFollow(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens the folder `path` below `root` without following a link below the
// root; -1 when it is not there, not a folder, or reached through a link.
int openFolderBelow(const std::string& root, const std::string& path)
{
    const auto components = curalis::files::componentsBelow(root, path);
    if (!components) {
        return -1;
    }
    FileDescriptor rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.get() < 0) {
        return -1;
    }
    return curalis::files::openBelow(rootFd.get(), *components, O_RDONLY | O_DIRECTORY);
}

// Length of the first line of `text`: it ends at LF, VT, FF, CR, NEL
// (U+0085), or the line and paragraph separators U+2028 and U+2029.
std::optional<std::size_t> firstLineEnd(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            return i;
        }
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            return i;
        }
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

FileCompressor::FileCompressor(IntegrationLogger& logger, LogPackageLocations locations, const ZipPackLimits& limits)
    : logger_(logger), locations_(std::move(locations)), limits_(limits),
      logFilesPath_(locations_.productLogFolders.begin(), locations_.productLogFolders.end())
{
    const std::string logFile = logger_.logFilePath();
    if (!logFile.empty()) {
        const std::string folder = fs::path(logFile).parent_path().string();
        if (!folder.empty() && std::find(logFilesPath_.begin(), logFilesPath_.end(), folder) == logFilesPath_.end()) {
            logFilesPath_.push_back(folder);
        }
    }
}

std::vector<std::string> FileCompressor::getCrashLogPath() const
{
    std::vector<std::string> reports;
    for (const auto& folder : locations_.crashReportFolders) {
        // Reached from the home folder without a link on the way: a report
        // folder that is a link (or lies below one) leads elsewhere.
        FileDescriptor dir(openFolderBelow(locations_.reportHome, folder));
        if (dir.get() < 0) {
            if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
                trace("Error reading directory " + folder + ": " + std::strerror(errno));
            }
            continue;  // no reports there: nothing to say
        }
        DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
        if (listing == nullptr) {
            trace("Error reading directory " + folder + ": " + std::strerror(errno));
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(listing)) {
            names.emplace_back(e->d_name);
        }
        ::closedir(listing);
        for (const auto& name : names) {
            if (!name.ends_with(".ips")) {
                continue;
            }
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
                continue;  // links and special files are not reports
            }
            const std::string path = folder + name;
            FileDescriptor report(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            if (report.get() < 0) {
                trace("Error reading IPS file: The file " + path + " could not be opened: " + std::strerror(errno));
                continue;
            }
            const auto bundleID = bundleIDFromHeader(report.get(), path);
            if (bundleID && bundleID->find("com.talmoro") != std::string::npos) {
                reports.push_back(path);
            }
        }
    }
    return reports;
}

std::optional<std::string> FileCompressor::getBundleIDFromCrashLog(const std::string& filePath)
{
    // Non-blocking, so a pipe named like a report cannot stall the save.
    FileDescriptor fd(::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        trace("Error reading IPS file: The file " + filePath + " could not be opened: " + std::strerror(errno));
        return std::nullopt;
    }
    return bundleIDFromHeader(fd.get(), filePath);
}

std::optional<std::string> FileCompressor::bundleIDFromHeader(int fd, const std::string& filePath)
{
    auto fail = [](const std::string& why) -> std::optional<std::string> {
        trace("Error reading IPS file: " + why);
        return std::nullopt;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail("The file " + filePath + " is not a regular file.");
    }
    std::string text;
    std::optional<std::size_t> end;
    char buffer[4096];
    while (!end && text.size() <= kMaxHeaderLine) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail("The file " + filePath + " could not be read: " + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        end = firstLineEnd(text);
    }
    if (end ? *end > kMaxHeaderLine : text.size() > kMaxHeaderLine) {
        return fail("The first line of " + filePath + " is longer than " + std::to_string(kMaxHeaderLine) + " bytes.");
    }
    std::string line = text.substr(0, end.value_or(text.size()));
    if (line.starts_with("\xEF\xBB\xBF")) {
        line.erase(0, 3);
    }
    if (line.empty() && !end) {
        return std::nullopt;  // an empty file has no lines
    }
    const auto header = curalis::platform::parseJson(line);
    if (header.is_discarded()) {
        return fail("The first line of " + filePath + " is not valid JSON.");
    }
    if (!header.is_object()) {
        return std::nullopt;
    }
    const auto member = header.find("bundleID");
    if (member == header.end() || !member->is_string()) {
        return std::nullopt;
    }
    return member->get<std::string>();
}

std::string FileCompressor::rootOf(const std::string& source) const
{
    const auto& products = locations_.productLogFolders;
    if (std::find(products.begin(), products.end(), source) != products.end()) {
        return locations_.installRoot;
    }
    for (const auto& folder : locations_.crashReportFolders) {
        if (source.starts_with(folder)) {
            return locations_.reportHome;
        }
    }
    return {};  // the source's own folder (the application's log folder)
}

bool FileCompressor::reachable(const std::string& source) const
{
    const fs::path path = fs::absolute(source).lexically_normal();
    std::string root = rootOf(source);
    if (root.empty()) {
        root = path.parent_path().string();
    }
    FileDescriptor parent(openFolderBelow(root, path.parent_path().string()));
    struct stat st {};
    return parent.get() >= 0 && ::fstatat(parent.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISLNK(st.st_mode);
}

bool FileCompressor::compressFiles(const std::vector<std::string>& sourcePaths, const std::string& destinationPath,
                                   std::optional<std::uint64_t> logHeld, int logFd, const std::string& logFdPath)
{
    // A source that is a link, or lies below one, is not there for the package.
    std::size_t missing = 0;
    for (const auto& source : sourcePaths) {
        if (!reachable(source)) {
            trace("Source path does not exist at path: " + source);
            ++missing;
        }
    }
    if (existsNoFollow(destinationPath)) {
        std::error_code ec;
        fs::remove_all(destinationPath, ec);
        if (ec) {
            trace("Failed to remove existing zip file: " + ec.message());
            return false;
        }
    }
    if (missing == sourcePaths.size()) {
        return false;  // nothing at all to pack
    }
    // Only one source is there: when the application's own log is empty as
    // well, the package would say nothing.
    if (missing + 1 == sourcePaths.size() && isFileEmpty(logger_.logFilePath())) {
        return false;
    }
    logger_.swiftLogLevel(1, "code", "Curalis_LOG");

    std::vector<ZipArchiveWrapper::NamedSource> named;
    named.reserve(sourcePaths.size());
    for (const auto& source : sourcePaths) {
        named.push_back({source, visibleEntryName(source), rootOf(source)});
    }
    // What cannot be read, or lies past the package's limits, is left out
    // or cut and named in the package's notes entry, written last. Today's
    // log (the file the logger writes) comes first against every limit,
    // then the files of this user and of the system newest first, then
    // other users' files. The log gets one line once the package is made:
    // a line per entry would make today's log grow while it is packed, and
    // what another user plants would decide how much. That line says too
    // what became of today's log, when the package names it (cut, or
    // removed, replaced or shrunk since the save began).
    std::uint64_t lacking = 0;
    std::string todaysLog;
    ZipArchiveWrapper::PackOptions options;
    options.limits = limits_;
    options.growingFile = logger_.logFilePath();
    const std::string logFile =
        options.growingFile.empty() ? std::string() : fs::absolute(options.growingFile).lexically_normal().string();
    // The descriptor is today's log only while the logger still writes to
    // the file it was opened at: past midnight it packed yesterday's file
    // under the new day's name, and left the new day's file out.
    const bool logFdIsTodays = logFd >= 0 && logFdPath == options.growingFile;
    options.growingFileFd = logFdIsTodays ? logFd : -1;
    options.growingFileHeld = logFdIsTodays || logFd < 0 ? logHeld : std::nullopt;
    options.notesEntry = kNotesEntry;
    options.mostNamed = kMostNamedLeftOut;
    options.skipped = [&](const std::string& path, const std::string& why, bool) {
        ++lacking;
        if (path == logFile) {
            todaysLog = why;
        }
    };
    options.reached = stageHook_;
    const bool made = ZipArchiveWrapper::createZipFileAtPath(destinationPath, named, false, options);
    if (!made) {
        logger_.swiftLogLevel(3, "0", "[FileCompressor] no package was made: " +
                                          curalis::text::forLogLine(destinationPath) + " could not be written");
        return false;
    }
    if (lacking > 0) {
        logger_.swiftLogLevel(2, "0", "[FileCompressor] the package lacks entries in whole or in part; its " +
                                          std::string(kNotesEntry) + " names them" +
                                          (todaysLog.empty() ? std::string()
                                                             : "; today's log: " + curalis::text::forLogLine(todaysLog)));
    }
    struct stat st {};
    return ::lstat(destinationPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FileCompressor::visibleEntryName(const std::string& path)
{
    const fs::path normal = fs::absolute(path).lexically_normal();
    std::string name;
    for (const auto& part : normal.relative_path()) {
        std::string component = part.string();
        if (component.empty()) {
            continue;  // the empty last part of "a/b/"
        }
        // A hidden component loses its dot; one that would then read ".."
        // keeps its name, so no entry can climb out of the unpacked tree.
        if (component.size() > 1 && component[0] == '.' && component != "...") {
            component.erase(0, 1);
        }
        if (!name.empty()) {
            name += '/';
        }
        name += component;
    }
    return name;
}

bool FileCompressor::isFileEmpty(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        trace("Error getting file attributes: " + std::string(std::strerror(errno)));
        return false;
    }
    return st.st_size == 0;
}
