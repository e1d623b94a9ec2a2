// The work of one "save log" press, without the window: the logger is
// probed (and the application's start-up configuration applied again when
// it gives no package of its own), the crash reports are collected and the
// package "log_package.zip" is written into the application's log folder.
// Both stages block on the disk, so the window runs them off its main
// thread and applies the configuration between them on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "LogPackageLocations.h"
#include "ZipArchiveWrapper.h"

class IntegrationLogger;

struct LogPackageResult {
    // 0 when the package was written; kNothingPacked otherwise (its alert
    // title is "ERROR_CODE_991").
    int errorCode = 0;
    // The package's path (the logger's getCompressPath), to show its folder.
    std::string packagePath;
    bool packed() const { return errorCode == 0; }
};

class LogPackageMaker {
public:
    static constexpr int kNothingPacked = 991;
    static constexpr const char* kPackageName = "log_package.zip";

    // `initializeApplication` re-applies the start-up configuration of the
    // logger; it is called at most once per package, and may be empty.
    // `limits` are lowered only by tests.
    LogPackageMaker(IntegrationLogger& logger, LogPackageLocations locations,
                    std::function<void()> initializeApplication, const ZipPackLimits& limits = {});
    ~LogPackageMaker();
    LogPackageMaker(const LogPackageMaker&) = delete;
    LogPackageMaker& operator=(const LogPackageMaker&) = delete;

    // Tests: called as the package passes each stage of its writing.
    void setPackStageHook(std::function<void(ZipPackStage)> hook) { stageHook_ = std::move(hook); }

    // Both stages in a row, on this thread.
    LogPackageResult makePackage();

    // Stage one: opens today's log (no link followed, not blocking, only a
    // regular file of this user) and notes what it holds: the package packs
    // it from this descriptor and keeps those bytes whole, whatever stands
    // at its name later, while the logger still writes to that file (not
    // past midnight: FileCompressor::compressFiles). Then removes the logger's package and asks the
    // logger for a new one; false when it gives none (the logger is taken
    // to be unconfigured).
    bool probeLogger();
    // Stage two: after a failed probe (and the configuration applied again)
    // probes once more, ignoring the answer; then collects the sources and
    // writes the package, and lets today's log go.
    LogPackageResult writePackage(bool probeFailed);

private:
    IntegrationLogger& logger_;
    LogPackageLocations locations_;
    std::function<void()> initializeApplication_;
    ZipPackLimits limits_;
    std::function<void(ZipPackStage)> stageHook_;
    int todaysLog_ = -1;                    // today's log as the save began; -1: none
    std::string todaysLogPath_;             // the logger's file it was opened at
    std::optional<std::uint64_t> logHeld_;  // its bytes then
};
