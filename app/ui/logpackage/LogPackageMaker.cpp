#include "LogPackageMaker.h"

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FileCompressor.h"
#include "IntegrationLogger.h"
#include "PathBelow.h"

namespace fs = std::filesystem;

LogPackageMaker::LogPackageMaker(IntegrationLogger& logger, LogPackageLocations locations,
                                 std::function<void()> initializeApplication, const ZipPackLimits& limits)
    : logger_(logger), locations_(std::move(locations)), initializeApplication_(std::move(initializeApplication)),
      limits_(limits)
{
}

LogPackageMaker::~LogPackageMaker()
{
    if (todaysLog_ >= 0) {
        ::close(todaysLog_);
    }
}

LogPackageResult LogPackageMaker::makePackage()
{
    const bool probeFailed = !probeLogger();
    if (probeFailed && initializeApplication_) {
        initializeApplication_();
    }
    return writePackage(probeFailed);
}

// The logger's own package of *.log files only tells whether the logger is
// set up; the package written below replaces it.
bool LogPackageMaker::probeLogger()
{
    if (todaysLog_ >= 0) {
        ::close(todaysLog_);
        todaysLog_ = -1;
    }
    logHeld_.reset();
    todaysLogPath_.clear();
    // Reached as the package reaches it: from the log folder's parent, the
    // folder and the file without a link.
    const std::string logPath = logger_.logFilePath();
    const fs::path logFile = logPath.empty() ? fs::path() : fs::absolute(logPath).lexically_normal();
    const fs::path root = logFile.parent_path().parent_path();
    const auto components =
        logPath.empty() ? std::nullopt : curalis::files::componentsBelow(root, logFile);
    const int rootFd = components ? ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (rootFd >= 0) {
        const int fd = curalis::files::openBelow(rootFd, *components, O_RDONLY | O_NONBLOCK);
        ::close(rootFd);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            todaysLog_ = fd;
            todaysLogPath_ = logPath;
            logHeld_ = static_cast<std::uint64_t>(st.st_size);
        } else if (fd >= 0) {
            ::close(fd);  // the package opens what is there then, and names it
        }
    }
    logger_.removeCompressLogFile();
    const std::optional<std::string> probe = logger_.generateCompressLogFile();
    return probe && !probe->empty();
}

LogPackageResult LogPackageMaker::writePackage(bool probeFailed)
{
    if (probeFailed) {
        logger_.generateCompressLogFile();
    }

    FileCompressor compressor(logger_, locations_, limits_);
    compressor.setPackStageHook(stageHook_);
    std::vector<std::string> sources = compressor.logFilesPath();
    for (auto& report : compressor.getCrashLogPath()) {
        sources.push_back(std::move(report));
    }

    LogPackageResult result;
    result.packagePath = logger_.getCompressPath();
    const std::string logFile = logger_.logFilePath();
    const std::string folder = std::filesystem::path(logFile).parent_path().string();
    // Without a log folder there is nowhere to put the package.
    if (folder.empty() || !compressor.compressFiles(sources, folder + "/" + kPackageName, logHeld_, todaysLog_,
                                                      todaysLogPath_)) {
        result.errorCode = kNothingPacked;
    }
    // The save is over: the file it began with is not held past it.
    if (todaysLog_ >= 0) {
        ::close(todaysLog_);
        todaysLog_ = -1;
    }
    return result;
}
