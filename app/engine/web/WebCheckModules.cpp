/*
 * Runs the login and live-view upload checks against a host and port and turns each outcome into a
 * module error code and a log line. Each check times only its send with the manager's stopwatch,
 * then reads the shared WebQueryManager's state left by that send. The time-out flag is read
 * first, then the parsed answer, and for the upload, the download comparison. A check returns true
 * only when the answer parses and its result is 0.
 */
#include "web/WebCheckModules.h"

#include "manager/ModuleManager.h"
#include "model/ModuleLog.h"

namespace {

// A missing error code is logged as the text (null).
std::string orNull(const std::optional<std::string>& text) { return text.value_or("(null)"); }

}  // namespace

bool AuthCheckModule::runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                               const std::optional<std::string>& port)
{
    // The stopwatch brackets only the send, so the recorded time leaves out parsing and logging.
    manager.startStopwatch();
    const bool answered = queries_->sendLoginWebQuery(host, port, "/services/api/agent/login");
    manager.recordElapsedTime();
    // Tested before `answered`, so a timed-out query is reported as a time-out whatever the send
    // returned.
    if (queries_->isTimeout()) {
        manager.setModuleErrorCode("402");
        moduleLog(1, orNull(queries_->errorCode()), "[ModuleManager] AuthCheckModule dis connect (time out)");
        return false;
    }
    if (answered) {
        const auto answer = queries_->getLoginQueryResponseData();
        // An answer that does not parse is treated the same as one with a nonzero result.
        if (answer && answer->result == 0) {
            moduleLog(1, "0", "[ModuleManager] AuthCheckModule connect");
            return true;
        }
        manager.setModuleErrorCode("403");
        moduleLog(1, orNull(queries_->errorCode()), "[ModuleManager] AuthCheckModule connect");
        return false;
    }
    // The send failed without a time-out.
    manager.setModuleErrorCode("402");
    moduleLog(1, orNull(queries_->errorCode()), "[ModuleManager] AuthCheckModule dis connect");
    return false;
}

bool UploadCheckModule::runCheck(ModuleManager& manager, const std::optional<std::string>& host,
                                 const std::optional<std::string>& port)
{
    manager.startStopwatch();
    const bool answered = queries_->sendLiveViewUploadWebQuery(host, port, "/services/api/agent/liveview_image_upload");
    manager.recordElapsedTime();
    if (queries_->isTimeout()) {
        manager.setModuleErrorCode("802");
        moduleLog(1, "0", "[ModuleManager] UploadCheckModule dis connect (time out)");
        return false;
    }
    if (answered) {
        const auto answer = queries_->getLiveViewUploadQueryResponseString();
        if (answer && answer->result == 0) {
            moduleLog(1, "0", "[ModuleManager] UploadCheckModule connect");
            return true;
        }
        manager.setModuleErrorCode("803");
        moduleLog(1, "803", "[ModuleManager] Upload server response code is not normal");
        return false;
    }
    // sendLiveViewUploadWebQuery stores this comparison on every failed send. The three named
    // outcomes get their own codes, and any other value gets 999.
    switch (queries_->liveViewUploadError()) {
    case LiveViewUploadRequest::kNoImage: manager.setModuleErrorCode("804"); break;
    case LiveViewUploadRequest::kEmptyImage: manager.setModuleErrorCode("805"); break;
    case LiveViewUploadRequest::kOtherLength: manager.setModuleErrorCode("806"); break;
    default: manager.setModuleErrorCode("999"); break;
    }
    moduleLog(1, orNull(queries_->errorCode()), "[ModuleManager] UploadCheckModule dis connect");
    return false;
}
