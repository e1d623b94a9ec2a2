// The check runner: one per sector view model. Each start...CheckModule call
// runs exactly one check synchronously on the calling thread (the diagnosis
// worker) and returns whether it passed; it leaves the duration of the check
// in moduleRunningTimeUnitOfMillisecond (decimal milliseconds) and, on
// failure, the three-digit code in moduleErrorCode. A passing check leaves
// moduleErrorCode as it was: consumers decide success from the Boolean.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "manager/ModuleCollaborators.h"
#include "manager/ModuleManagerDelegate.h"
#include "manager/ServerCheckModule.h"
#include "Clock.h"

class AdminInfo;
class AgentInfo;
class SystemInfo;

namespace curalis::platform {
class ConcurrentExecutor;
}

class ModuleManager {
public:
    using Text = std::optional<std::string>;

    ModuleManager();
    explicit ModuleManager(ModuleCollaborators collaborators);
    ~ModuleManager();
    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // The checks of the nine sectors, in run order.
    bool startAdminCheckModule();
    bool startProxyCheckModule(const Text& host, const Text& port);  // host and port are not read
    bool startAgentCheckModule();
    bool startAuthCheckModule(const Text& host, const Text& port);
    bool startSessionCheckModule(const Text& host, const Text& port);
    bool startGatewayCheckModule(const Text& host, const Text& port);
    bool startUpdateCheckModule(const Text& host, const Text& port);
    bool startUploadCheckModule(const Text& host, const Text& port);
    bool startSystemCheckModule();
    // The push check (not part of the sequence); its outcome is
    // mqttMessageReceiveSuccess.
    void startPushCheckModule(const Text& host, const Text& port);

    // Logs that a server failed, naming it only as Base64 of "host:port".
    void serverConnectionFailLoggerWithUrl(const Text& host, const Text& port);

    ModuleManagerDelegate* delegate() const { return delegate_; }
    void setDelegate(ModuleManagerDelegate* delegate) { delegate_ = delegate; }  // not owned

    const Text& moduleRunningTimeUnitOfMillisecond() const { return moduleRunningTimeUnitOfMillisecond_; }
    void setModuleRunningTimeUnitOfMillisecond(Text value) { moduleRunningTimeUnitOfMillisecond_ = std::move(value); }

    const Text& moduleErrorCode() const { return moduleErrorCode_; }
    void setModuleErrorCode(Text value) { moduleErrorCode_ = std::move(value); }
    // What a check knows of its failure beyond the code (the Update check's
    // refused folder); the item's log row shows it as its note.
    const Text& moduleErrorNote() const { return moduleErrorNote_; }
    void setModuleErrorNote(Text value) { moduleErrorNote_ = std::move(value); }

    // Written by the push client's thread, read by the worker.
    bool mqttMessageReceiveSuccess() const { return mqttMessageReceiveSuccess_.load(); }
    void setMqttMessageReceiveSuccess(bool value) { mqttMessageReceiveSuccess_.store(value); }

    // The stopwatch of every check, for check modules: start it, then
    // recordElapsedTime() stops it and stores the elapsed milliseconds in
    // moduleRunningTimeUnitOfMillisecond (and returns them).
    void startStopwatch();
    std::int64_t recordElapsedTime();
    Clock& clock() { return _clock; }

    // The concurrent queue "gateway_close_queue" on which the gateway check
    // tears its sessions down after it has returned (worker thread only).
    curalis::platform::ConcurrentExecutor& gatewayQueue();

private:
    // Host and port must be present (and, where `nonEmpty`, not empty);
    // otherwise sets `missingCode`, logs `logText` and returns false.
    bool serverInfoPresent(const Text& host, const Text& port, bool nonEmpty, const char* missingCode,
                           const char* logText);
    // Runs the sector's module, making it on first use.
    bool runServerCheck(std::unique_ptr<ServerCheckModule>& module, const ModuleCollaborators::CheckFactory& factory,
                        const Text& host, const Text& port);

    ModuleCollaborators collaborators_;

    std::unique_ptr<curalis::platform::ConcurrentExecutor> _gateway_queue;
    Clock _clock;
    AdminInfo* _admin_info = nullptr;
    std::unique_ptr<AgentInfo> _agnet_info;
    std::unique_ptr<SystemInfo> _system_info;

    std::unique_ptr<ServerCheckModule> proxyCheck_;
    std::unique_ptr<ServerCheckModule> authCheck_;
    std::unique_ptr<ServerCheckModule> sessionCheck_;
    std::unique_ptr<ServerCheckModule> gatewayCheck_;
    std::unique_ptr<ServerCheckModule> updateCheck_;
    std::unique_ptr<ServerCheckModule> uploadCheck_;
    std::unique_ptr<ServerCheckModule> pushCheck_;

    std::atomic<bool> mqttMessageReceiveSuccess_{false};
    ModuleManagerDelegate* delegate_ = nullptr;
    Text moduleRunningTimeUnitOfMillisecond_;
    Text moduleErrorCode_;
    Text moduleErrorNote_;
};
