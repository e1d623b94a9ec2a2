#include "FileCompressor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "IntegrationLogger.h"
#include "Nesting.h"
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

FileCompressor::FileCompressor(IntegrationLogger& logger, LogPackageLocations locations)
    : logger_(logger), locations_(std::move(locations)),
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
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            continue;  // no reports there: nothing to say
        }
        fs::directory_iterator it(folder, ec);
        if (ec) {
            trace("Error reading directory " + folder + ": " + ec.message());
            continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.ends_with(".ips")) {
                continue;
            }
            const std::string path = folder + name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                continue;  // links and special files are not reports
            }
            const auto bundleID = getBundleIDFromCrashLog(path);
            if (bundleID && bundleID->find("com.talmoro") != std::string::npos) {
                reports.push_back(path);
            }
        }
        if (ec) {
            trace("Error reading directory " + folder + ": " + ec.message());
        }
    }
    return reports;
}

std::optional<std::string> FileCompressor::getBundleIDFromCrashLog(const std::string& filePath)
{
    auto fail = [](const std::string& why) -> std::optional<std::string> {
        trace("Error reading IPS file: " + why);
        return std::nullopt;
    };
    // Non-blocking, so a pipe named like a report cannot stall the save.
    const int fd = ::open(filePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return fail("The file " + filePath + " could not be opened: " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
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
            const int error = errno;
            ::close(fd);
            return fail("The file " + filePath + " could not be read: " + std::strerror(error));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        end = firstLineEnd(text);
    }
    ::close(fd);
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

bool FileCompressor::compressFiles(const std::vector<std::string>& sourcePaths, const std::string& destinationPath)
{
    std::size_t missing = 0;
    for (const auto& source : sourcePaths) {
        if (!existsNoFollow(source)) {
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
        named.push_back({source, visibleEntryName(source)});
    }
    if (!ZipArchiveWrapper::createZipFileAtPath(destinationPath, named, false)) {
        return false;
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
