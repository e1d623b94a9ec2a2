/*
 * Runs each sector's check on demand. The constructors fill any collaborator the caller left empty
 * from the defaults. Each start call then makes its module or local-check object on first use and
 * keeps it for later calls. Server sectors first pass serverInfoPresent, which stores the sector's
 * missing code, and then runServerCheck hands this manager to the module so it can time itself and
 * set codes. Local checks map the checker's own error text to the manager's three-digit code.
 */
#include "manager/ModuleManager.h"

#include <cstdio>
#include <cstdlib>

#include "checks/AdminInfo.h"
#include "checks/AgentInfo.h"
#include "checks/SystemInfo.h"
#include "model/ModuleLog.h"
#include "Base64.h"
#include "Executors.h"

namespace {

// Tear-downs of consecutive gateway items may overlap; two threads per
// manager are plenty for the one sector that uses the queue.
constexpr unsigned kGatewayQueueThreads = 2;

// Fills every collaborator the caller left empty from the defaults.
ModuleCollaborators completed(ModuleCollaborators given) {
    // The defaults are built on every construction, even when the caller supplied every field;
    // only empty std::function fields take a default.
    const ModuleCollaborators defaults = ModuleCollaborators::defaults();
    // A generic lambda, so one helper covers fields whose std::function signatures differ;
    // `!field` tests whether the function is empty.
    auto fill = [](auto& field, const auto& fallback) {
        if (!field) field = fallback;
    };
    fill(given.proxyCheck, defaults.proxyCheck);
    fill(given.authCheck, defaults.authCheck);
    fill(given.sessionCheck, defaults.sessionCheck);
    fill(given.gatewayCheck, defaults.gatewayCheck);
    fill(given.updateCheck, defaults.updateCheck);
    fill(given.uploadCheck, defaults.uploadCheck);
    fill(given.pushCheck, defaults.pushCheck);
    fill(given.adminInfo, defaults.adminInfo);
    fill(given.agentInfo, defaults.agentInfo);
    fill(given.systemInfo, defaults.systemInfo);
    return given;
}

// strtoll reads only leading decimal digits: "301x" gives 301, and text with no digits gives 0,
// which the callers then map to "999".
std::int64_t codeNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// An absent text prints as "(null)", but an empty string stays empty: an absent host with port
// "443" reads "(null):443".
const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

}  // namespace

// Delegates with an all-empty set, so every collaborator comes from defaults().
ModuleManager::ModuleManager() : ModuleManager(ModuleCollaborators{}) {}

ModuleManager::ModuleManager(ModuleCollaborators collaborators) : collaborators_(completed(std::move(collaborators))) {}

// Made on first use: only the Gateway sector's manager ever needs its threads.
curalis::platform::ConcurrentExecutor& ModuleManager::gatewayQueue() {
    // The check and the creation take no lock, so two threads calling this at once could each
    // build a queue.
    if (!_gateway_queue)
        _gateway_queue = std::make_unique<curalis::platform::ConcurrentExecutor>(kGatewayQueueThreads,
                                                                                 "gateway_close_queue");
    return *_gateway_queue;
}

// Without the explicit reset, the members declared after pushCheck_ (mqttMessageReceiveSuccess_,
// delegate_ and the three Text fields) would be destroyed before it.
ModuleManager::~ModuleManager() {
    // The push client's events write this manager's fields until it is gone.
    pushCheck_.reset();
}

void ModuleManager::startStopwatch() { _clock.startStopwatch(); }

std::int64_t ModuleManager::recordElapsedTime() {
    _clock.stopStopwatch();
    const std::int64_t elapsed = _clock.processRunTimeToMilliseconds();
    // Overwritten on every call, pass or fail: 1234 elapsed milliseconds become "1234".
    moduleRunningTimeUnitOfMillisecond_ = std::to_string(elapsed);
    return elapsed;
}

bool ModuleManager::startAdminCheckModule() {
    // Only a reference to the shared instance is available, so a pointer is kept and fetched only
    // on the first call.
    if (!_admin_info) _admin_info = &collaborators_.adminInfo();
    moduleLog(1, "0", "[ModuleManager] Admin Check Module Start");

    // The stopwatch brackets only the check itself, not the object's creation or the log lines.
    startStopwatch();
    const bool passed = _admin_info->checkAdmin();
    recordElapsedTime();

    if (!passed) {
        moduleErrorCode_ = "101";
        moduleLog(1, "0", "[ModuleManager] Admin Check Module Fail");
    } else {
        // Members and non-members alike: the view tells them apart by adminType.
        moduleLog(1, "0", "[ModuleManager] Admin account");
    }
    return passed;
}

bool ModuleManager::startAgentCheckModule() {
    if (!_agnet_info) _agnet_info = collaborators_.agentInfo();
    moduleLog(1, "0", "[ModuleManager] Agent Check Module Start");

    startStopwatch();
    const bool passed = _agnet_info->checkAgent();
    recordElapsedTime();

    if (passed) {
        moduleLog(1, "0", "[ModuleManager] Agnet is installed");
    } else {
        const std::int64_t error = codeNumber(_agnet_info->getErrorCode());
        // Agent codes 301 and 302 are both reported as "301"; any other code, or unreadable text,
        // becomes "999".
        moduleErrorCode_ = (error == 301 || error == 302) ? "301" : "999";
        moduleLog(1, *moduleErrorCode_, "[ModuleManager] Agnet is not installed");
    }
    // Runs after both outcomes, so the running apps are logged even when the agent check fails.
    moduleLog(1, "0", "[ModuleManager] running app : \n%s", _agnet_info->checkRunningApp().c_str());
    return passed;
}

bool ModuleManager::startSystemCheckModule() {
    moduleLog(1, "0", "[ModuleManager] SystemInfo Module Start");
    if (!_system_info) _system_info = collaborators_.systemInfo();

    startStopwatch();
    const bool passed = _system_info->checkSystemInfo();
    recordElapsedTime();

    if (passed) {
        moduleLog(1, "0", "[ModuleManager], SystemInfo Module success %s", _system_info->getInfo().c_str());
    } else {
        const std::int64_t error = codeNumber(_system_info->getErrorCode());
        // Codes 901 to 907 are kept as decimal text, so "0905" is stored as "905"; 908 becomes
        // "999".
        moduleErrorCode_ = (error >= 901 && error <= 907) ? std::to_string(error) : "999";
        moduleLog(1, *moduleErrorCode_, "[ModuleManager], SystemInfo Module fail %s",
                  _system_info->getInfo().c_str());
    }
    return passed;
}

bool ModuleManager::startProxyCheckModule(const Text& host, const Text& port) {
    // The Proxy sector skips serverInfoPresent, so its module runs even when host or port is
    // absent.
    return runServerCheck(proxyCheck_, collaborators_.proxyCheck, host, port);
}

bool ModuleManager::startAuthCheckModule(const Text& host, const Text& port) {
    if (!serverInfoPresent(host, port, false, "401", "[ModuleManager] AuthCheckModule Invalid url, port info"))
        return false;
    return runServerCheck(authCheck_, collaborators_.authCheck, host, port);
}

bool ModuleManager::startSessionCheckModule(const Text& host, const Text& port) {
    if (!serverInfoPresent(host, port, false, "501", "[ModuleManager] SessionCheckModule Invalid url, port info"))
        return false;
    return runServerCheck(sessionCheck_, collaborators_.sessionCheck, host, port);
}

bool ModuleManager::startGatewayCheckModule(const Text& host, const Text& port) {
    // Passing true also rejects empty texts: host "" fails here with "601", while Auth, Session,
    // Update and Upload pass it on to the module.
    if (!serverInfoPresent(host, port, true, "601", "[ModuleManager] Gateway Server Info Not Exist")) return false;
    return runServerCheck(gatewayCheck_, collaborators_.gatewayCheck, host, port);
}

bool ModuleManager::startUpdateCheckModule(const Text& host, const Text& port) {
    if (!serverInfoPresent(host, port, false, "701", "[ModuleManager] UpdateCheckModule Invalid url, port info"))
        return false;
    return runServerCheck(updateCheck_, collaborators_.updateCheck, host, port);
}

bool ModuleManager::startUploadCheckModule(const Text& host, const Text& port) {
    if (!serverInfoPresent(host, port, false, "801", "[ModuleManager] UploadCheckModule Invalid url, port info"))
        return false;
    return runServerCheck(uploadCheck_, collaborators_.uploadCheck, host, port);
}

void ModuleManager::startPushCheckModule(const Text& host, const Text& port) {
    moduleLog(1, "0", "[ModuleManager] ZKMqttManager start");
    std::printf("url : %s / port : %s\n", orNull(host), orNull(port));
    // Cleared before validation, so a missing push server leaves the outcome false instead of a
    // previous run's result.
    setMqttMessageReceiveSuccess(false);
    if (!serverInfoPresent(host, port, true, "304", "[ModuleManager] Push Server Info Not Exist")) return;
    // The Boolean is discarded; the module reports its result through mqttMessageReceiveSuccess.
    runServerCheck(pushCheck_, collaborators_.pushCheck, host, port);
}

void ModuleManager::serverConnectionFailLoggerWithUrl(const Text& host, const Text& port) {
    // Absent parts are replaced before encoding: host "a" with no port encodes "a:(null)".
    const std::string server = std::string(orNull(host)) + ":" + orNull(port);
    const std::string encoded = Base64::Base64Encoding(server);
    moduleLog(1, "0", "[ModuleManager] Failed Server Information %s", encoded.c_str());
}

bool ModuleManager::serverInfoPresent(const Text& host, const Text& port, bool nonEmpty, const char* missingCode,
                                      const char* logText) {
    // With nonEmpty false only presence matters: host "" and port "443" pass.
    const bool present = host && port && (!nonEmpty || (!host->empty() && !port->empty()));
    if (!present) {
        moduleErrorCode_ = missingCode;
        // The log line carries code "0" even though missingCode has just been stored.
        moduleLog(1, "0", "%s", logText);
    }
    return present;
}

bool ModuleManager::runServerCheck(std::unique_ptr<ServerCheckModule>& module,
                                   const ModuleCollaborators::CheckFactory& factory, const Text& host,
                                   const Text& port) {
    // The factory runs once per sector per manager; the module then lives until the manager is
    // destroyed.
    if (!module) module = factory();
    return module->runCheck(*this, host, port);
}
