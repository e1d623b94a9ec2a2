#include "LogPackageMaker.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "FileCompressor.h"
#include "IntegrationLogger.h"

LogPackageMaker::LogPackageMaker(IntegrationLogger& logger, LogPackageLocations locations,
                                 std::function<void()> initializeApplication, const ZipPackLimits& limits)
    : logger_(logger), locations_(std::move(locations)), initializeApplication_(std::move(initializeApplication)),
      limits_(limits)
{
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
    struct stat st {};
    const std::string logFile = logger_.logFilePath();
    logHeld_.reset();
    if (!logFile.empty() && ::lstat(logFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        logHeld_ = static_cast<std::uint64_t>(st.st_size);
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
    if (folder.empty() || !compressor.compressFiles(sources, folder + "/" + kPackageName, logHeld_)) {
        result.errorCode = kNothingPacked;
    }
    return result;
}
