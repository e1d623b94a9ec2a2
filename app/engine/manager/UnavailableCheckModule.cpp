/*
 * Makes every run fail by storing its configured code on the manager and logging that the check is
 * unavailable.
 */
#include "manager/UnavailableCheckModule.h"

#include "manager/ModuleManager.h"
#include "model/ModuleLog.h"

UnavailableCheckModule::UnavailableCheckModule(std::string checkName, std::string failureCode, bool timed)
    : checkName_(std::move(checkName)), failureCode_(std::move(failureCode)), timed_(timed) {}

bool UnavailableCheckModule::runCheck(ModuleManager& manager, const std::optional<std::string>&,
                                      const std::optional<std::string>&) {
    // Starting and at once stopping the stopwatch still overwrites the stored duration, so a timed
    // sector never shows an earlier check's time.
    if (timed_) {
        manager.startStopwatch();
        manager.recordElapsedTime();
    }
    manager.setModuleErrorCode(failureCode_);
    moduleLog(3, failureCode_, "[ModuleManager] %s is not available in this build", checkName_.c_str());
    return false;
}
