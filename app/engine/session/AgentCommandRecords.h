// Records of the agent commands the session server sends, one per command
// key, each read from a command body (its int32 command key first, then the
// fields of its layout; see AgentCommandRecords.cpp). A body that lacks any
// field gives no record at all. The records only carry what was sent: no
// code of this application acts on a command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using AgentCommandBody = std::vector<std::uint8_t>;

struct ContainCommandKey {
    virtual ~ContainCommandKey() = default;
    virtual std::int32_t commandKey() const = 0;
    virtual void setCommandKey(std::int32_t key) = 0;
};

struct BasicRemoteData : ContainCommandKey {
    std::int32_t commandKey_ = 0;
    std::string webID, remoteIP, remoteMac;

    std::int32_t commandKey() const override { return commandKey_; }
    void setCommandKey(std::int32_t key) override { commandKey_ = key; }
    // The base reads no body of its own.
    static std::shared_ptr<BasicRemoteData> initWithData(const AgentCommandBody&) { return nullptr; }
};

// Key, webID, remoteIP, remoteMac.
struct ProcessGetListData : BasicRemoteData {
    static std::shared_ptr<ProcessGetListData> initWithData(const AgentCommandBody& body);
};
struct RestartServiceData : BasicRemoteData {
    static std::shared_ptr<RestartServiceData> initWithData(const AgentCommandBody& body);
};
struct GetSystemInfoData : BasicRemoteData {
    static std::shared_ptr<GetSystemInfoData> initWithData(const AgentCommandBody& body);
};
struct ProcessKillData : BasicRemoteData {
    std::string targetProcessName;
    static std::shared_ptr<ProcessKillData> initWithData(const AgentCommandBody& body);
};
struct ProcessLaunchData : BasicRemoteData {
    std::string targetProcessName, queryLogKey;
    static std::shared_ptr<ProcessLaunchData> initWithData(const AgentCommandBody& body);
};
struct SystemCommandData : BasicRemoteData {
    std::int32_t commandCode = 0;
    std::int32_t deviceType = 0;  // never sent
    static std::shared_ptr<SystemCommandData> initWithData(const AgentCommandBody& body);
};
struct ScreenshotData : BasicRemoteData {
    std::string queryLogKey;
    static std::shared_ptr<ScreenshotData> initWithData(const AgentCommandBody& body);
};
struct RemoteControlAppData : BasicRemoteData {
    std::int32_t remotePort = 0;
    std::string daemonIP;
    std::int32_t daemonPort = 0;
    bool isUseSSL = false;
    std::string guid;
    bool isForceConnect = false;
    std::string queryLogKey;
    bool isAutoSystemLock = false;
    std::int32_t legacyType = 0;
    std::int32_t SSLType = 0;
    std::int32_t remoteEndActionType = 0;
    std::string viewerMode;
    bool isAutoScreenLock = false;
    bool isUseScreenLockType = false;
    std::int32_t screenLockType = 0;
    static std::shared_ptr<RemoteControlAppData> initWithData(const AgentCommandBody& body);

protected:
    bool read(const AgentCommandBody& body);
};
struct RemoteControlInviteData : RemoteControlAppData {
    static std::shared_ptr<RemoteControlInviteData> initWithData(const AgentCommandBody& body);
};
struct RemoteControlWebData : BasicRemoteData {
    std::int32_t remotePort = 0;
    std::string groupID, hostID, viewerID;
    bool isForceConnect = false;
    std::int32_t remoteEndActionType = 0;
    bool isUseAgentUrlBlock = false;
    bool isUseAgentExecuteRestriction = false;
    std::string gatewayServerHost;
    std::int32_t gatewayServerPort = 0;
    static std::shared_ptr<RemoteControlWebData> initWithData(const AgentCommandBody& body);
};

struct WakeOnLanRelayData : ContainCommandKey {
    std::int32_t commandKey_ = 0;
    std::string remoteIP, remoteMac;
    std::int32_t WOLPort = 0;
    std::int32_t commandKey() const override { return commandKey_; }
    void setCommandKey(std::int32_t key) override { commandKey_ = key; }
    static std::shared_ptr<WakeOnLanRelayData> initWithData(const AgentCommandBody& body);
};
struct RemoteControlCloseData : ContainCommandKey {
    std::int32_t commandKey_ = 0;
    std::string loginID;
    std::int32_t commandKey() const override { return commandKey_; }
    void setCommandKey(std::int32_t key) override { commandKey_ = key; }
    static std::shared_ptr<RemoteControlCloseData> initWithData(const AgentCommandBody& body);
};
struct RemoteAgreementData : ContainCommandKey {
    std::int32_t commandKey_ = 0;
    std::string webID, queryLogKey;
    std::int32_t waitTime = 0;
    std::string agreeResultPage, command;
    std::int32_t commandKey() const override { return commandKey_; }
    void setCommandKey(std::int32_t key) override { commandKey_ = key; }
    static std::shared_ptr<RemoteAgreementData> initWithData(const AgentCommandBody& body);
};
struct LiveviewData : ContainCommandKey {
    std::int32_t commandKey_ = 0;
    std::int32_t width = 0, height = 0;
    std::string imagePath, imageServer;
    std::int32_t imagePort = 0;
    std::string imagePage;
    std::int32_t captureInterval = 0;
    std::int32_t commandKey() const override { return commandKey_; }
    void setCommandKey(std::int32_t key) override { commandKey_ = key; }
    static std::shared_ptr<LiveviewData> initWithData(const AgentCommandBody& body);
};

// The envelope of one agent command, after the 30300 packet's text field:
//
//   Index  Description   Content
//   0      agentType     integer
//   1      guid          string
//   2      webID         string
//   3      gridLength    integer
//   4      ccidLength    integer
//   5      body          string: Base64 (standard alphabet, no line breaks)
//                        of the command body, which starts with its key
struct ComToAgentData {
    std::int32_t agentType = 0;
    std::string guid, webID;
    std::int32_t gridLength = 0, ccidLength = 0;
    std::int32_t commandKey = 0;
    AgentCommandBody commandDetailData;  // the whole decoded body, key included

    static std::shared_ptr<ComToAgentData> initWithData(const std::vector<std::uint8_t>& data);
};
