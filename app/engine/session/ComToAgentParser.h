// The receiving end of agent commands: decodes each envelope on its own
// serial queue, builds the record its command key names and calls the
// delegate's operation for it on the delegate's queue, in arrival order.
//
// The delegate only receives; nothing here acts on a command. Commands
// such as process kill or launch, system commands and uninstall come from a
// peer that is not authenticated: a delegate that ever acts on one must
// first establish who sent it, and must never hand a field of a record to
// a shell.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Executors.h"
#include "session/AgentCommandRecords.h"
#include "session/SessionClientDelegates.h"

class ComToAgentParserDelegate {
public:
    virtual ~ComToAgentParserDelegate() = default;
    // The queue for the calls below; none means the parser's own queue.
    virtual curalis::platform::Executor* getTargetQueue() { return nullptr; }

    // A record argument is null when the body did not hold all its fields.
    virtual void recvAgentResetConfig() {}
    virtual void recvAgentConnectionCheck() {}
    virtual void recvAgentLogout() {}
    virtual void recvAgentUpdate() {}
    virtual void recvAgentUninstall() {}
    virtual void recvAgentLiveCheck() {}
    virtual void recvAgentLiveview(std::shared_ptr<LiveviewData>) {}
    virtual void recvProcessGetList(std::shared_ptr<ProcessGetListData>) {}
    virtual void recvProcessKill(std::shared_ptr<ProcessKillData>) {}
    virtual void recvProcessLaunch(std::shared_ptr<ProcessLaunchData>) {}
    virtual void recvSystemCommand(std::shared_ptr<SystemCommandData>) {}
    virtual void recvRemoteControlApp(std::shared_ptr<RemoteControlAppData>) {}
    virtual void recvAgentRestartService(std::shared_ptr<RestartServiceData>) {}
    virtual void recvScreenshot(std::shared_ptr<ScreenshotData>) {}
    virtual void recvSystemInfo(std::shared_ptr<GetSystemInfoData>) {}
    virtual void recvRemoteControlInvite(std::shared_ptr<RemoteControlInviteData>) {}
    virtual void recvWOLRelay(std::shared_ptr<WakeOnLanRelayData>) {}
    virtual void recvRemoteControlClose(std::shared_ptr<RemoteControlCloseData>) {}
    virtual void recvRemoteAgreement(std::shared_ptr<RemoteAgreementData>) {}
    virtual void recvRemoteControlWeb(std::shared_ptr<RemoteControlWebData>) {}
    virtual void recvRemoteControlWebClose(std::int32_t commandKey) {}
};

class ComToAgentParser : public sessionClientModuleCommDelegate {
public:
    ComToAgentParser();

    void setDelegate(std::shared_ptr<ComToAgentParserDelegate> delegate);
    std::shared_ptr<ComToAgentParserDelegate> delegate() const;

    // The parser's own queue: the session client delivers envelopes there.
    curalis::platform::Executor* getTargetQueue() override { return &queue_; }
    // Handles one envelope (call on the parser's queue).
    void recvComToAgentMsg(const std::vector<std::uint8_t>& envelope) override;

private:
    curalis::platform::SerialExecutor queue_{"com.talmoro.comToAgentParser"};
    curalis::platform::Executor* messageQueue_ = nullptr;  // fetched on the first message
    mutable std::mutex mutex_;
    std::shared_ptr<ComToAgentParserDelegate> delegate_;
};
