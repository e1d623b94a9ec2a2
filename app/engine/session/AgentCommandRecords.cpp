#include "session/AgentCommandRecords.h"

#include <algorithm>
#include <cctype>

#include "Base64.h"
#include "session/ZKMessageData.h"

namespace {

// Reads fields in order; the first one that is not there fails every later
// read, so a record is either whole or not made.
class FieldReader {
public:
    explicit FieldReader(const AgentCommandBody& body) { data_.setData(body); }
    bool ok() const { return ok_; }

    FieldReader& integer(std::int32_t& out)
    {
        if (ok_ && (ok_ = data_.isReadableInteger())) out = data_.readInteger();
        return *this;
    }
    // An integer field read as a flag: true for any non-zero value.
    FieldReader& nonZero(bool& out)
    {
        std::int32_t v = 0;
        integer(v);
        if (ok_) out = v != 0;
        return *this;
    }
    FieldReader& skipInteger()
    {
        std::int32_t ignored = 0;
        return integer(ignored);
    }
    FieldReader& text(std::string& out)
    {
        if (!ok_ || !(ok_ = data_.isReadableString())) return *this;
        auto s = data_.readString();
        if (!(ok_ = s.has_value())) return *this;
        out = std::move(*s);
        return *this;
    }
    // A one-byte Boolean: true only for the byte 1.
    FieldReader& flag(bool& out)
    {
        if (ok_ && (ok_ = data_.isReadableBool())) out = data_.readBool();
        return *this;
    }

private:
    ZKMessageData data_;
    bool ok_ = true;
};

template <typename Record, typename Fill>
std::shared_ptr<Record> readRecord(const AgentCommandBody& body, Fill fill)
{
    if (body.empty()) return nullptr;
    auto record = std::make_shared<Record>();
    FieldReader in(body);
    std::int32_t key = 0;
    in.integer(key);
    fill(in, *record);
    if (!in.ok()) return nullptr;
    record->setCommandKey(key);
    return record;
}

// webID, remoteIP, remoteMac.
template <typename Record>
std::shared_ptr<Record> readBasic(const AgentCommandBody& body)
{
    return readRecord<Record>(body, [](FieldReader& in, Record& r) { in.text(r.webID).text(r.remoteIP).text(r.remoteMac); });
}

}  // namespace

std::shared_ptr<ProcessGetListData> ProcessGetListData::initWithData(const AgentCommandBody& body)
{
    return readBasic<ProcessGetListData>(body);
}

std::shared_ptr<RestartServiceData> RestartServiceData::initWithData(const AgentCommandBody& body)
{
    return readBasic<RestartServiceData>(body);
}

std::shared_ptr<GetSystemInfoData> GetSystemInfoData::initWithData(const AgentCommandBody& body)
{
    return readBasic<GetSystemInfoData>(body);
}

// webID, remoteIP, targetProcessName, remoteMac.
std::shared_ptr<ProcessKillData> ProcessKillData::initWithData(const AgentCommandBody& body)
{
    return readRecord<ProcessKillData>(body, [](FieldReader& in, ProcessKillData& r) {
        in.text(r.webID).text(r.remoteIP).text(r.targetProcessName).text(r.remoteMac);
    });
}

// webID, remoteIP, targetProcessName, remoteMac, queryLogKey.
std::shared_ptr<ProcessLaunchData> ProcessLaunchData::initWithData(const AgentCommandBody& body)
{
    return readRecord<ProcessLaunchData>(body, [](FieldReader& in, ProcessLaunchData& r) {
        in.text(r.webID).text(r.remoteIP).text(r.targetProcessName).text(r.remoteMac).text(r.queryLogKey);
    });
}

// webID, remoteIP, commandCode (integer), remoteMac.
std::shared_ptr<SystemCommandData> SystemCommandData::initWithData(const AgentCommandBody& body)
{
    return readRecord<SystemCommandData>(body, [](FieldReader& in, SystemCommandData& r) {
        in.text(r.webID).text(r.remoteIP).integer(r.commandCode).text(r.remoteMac);
    });
}

// webID, remoteIP, remoteMac, queryLogKey.
std::shared_ptr<ScreenshotData> ScreenshotData::initWithData(const AgentCommandBody& body)
{
    return readRecord<ScreenshotData>(body, [](FieldReader& in, ScreenshotData& r) {
        in.text(r.webID).text(r.remoteIP).text(r.remoteMac).text(r.queryLogKey);
    });
}

// The remote-control layout (keys 5007 and 5013), after the key:
//   S webID, S remoteIP, I remotePort, S daemonIP, I daemonPort,
//   B isUseSSL, S guid, I isForceConnect (true only for 1127), S remoteMac,
//   S queryLogKey, B isAutoSystemLock, I legacyType, I SSLType, I (unused),
//   I remoteEndActionType, I (unused), I (unused), S viewerMode (kept in
//   lower case), I isAutoScreenLock, I isUseScreenLockType, I screenLockType
template <typename Record>
static std::shared_ptr<Record> readRemoteControl(const AgentCommandBody& body)
{
    return readRecord<Record>(body, [](FieldReader& in, Record& r) {
        std::int32_t force = 0;
        in.text(r.webID).text(r.remoteIP).integer(r.remotePort).text(r.daemonIP).integer(r.daemonPort);
        in.flag(r.isUseSSL).text(r.guid).integer(force).text(r.remoteMac).text(r.queryLogKey);
        in.flag(r.isAutoSystemLock).integer(r.legacyType).integer(r.SSLType).skipInteger();
        in.integer(r.remoteEndActionType).skipInteger().skipInteger().text(r.viewerMode);
        in.nonZero(r.isAutoScreenLock).nonZero(r.isUseScreenLockType).integer(r.screenLockType);
        r.isForceConnect = force == 1127;
        std::transform(r.viewerMode.begin(), r.viewerMode.end(), r.viewerMode.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
    });
}

std::shared_ptr<RemoteControlAppData> RemoteControlAppData::initWithData(const AgentCommandBody& body)
{
    return readRemoteControl<RemoteControlAppData>(body);
}

std::shared_ptr<RemoteControlInviteData> RemoteControlInviteData::initWithData(const AgentCommandBody& body)
{
    return readRemoteControl<RemoteControlInviteData>(body);
}

// webID, remoteIP, I remotePort, groupID, hostID, viewerID, I isForceConnect,
// I remoteEndActionType, I isUseAgentUrlBlock, I isUseAgentExecuteRestriction,
// gatewayServerHost, I gatewayServerPort (flags: any non-zero is true).
std::shared_ptr<RemoteControlWebData> RemoteControlWebData::initWithData(const AgentCommandBody& body)
{
    return readRecord<RemoteControlWebData>(body, [](FieldReader& in, RemoteControlWebData& r) {
        in.text(r.webID).text(r.remoteIP).integer(r.remotePort).text(r.groupID).text(r.hostID).text(r.viewerID);
        in.nonZero(r.isForceConnect).integer(r.remoteEndActionType).nonZero(r.isUseAgentUrlBlock);
        in.nonZero(r.isUseAgentExecuteRestriction).text(r.gatewayServerHost).integer(r.gatewayServerPort);
    });
}

// remoteIP, remoteMac, I WOLPort.
std::shared_ptr<WakeOnLanRelayData> WakeOnLanRelayData::initWithData(const AgentCommandBody& body)
{
    return readRecord<WakeOnLanRelayData>(body, [](FieldReader& in, WakeOnLanRelayData& r) {
        in.text(r.remoteIP).text(r.remoteMac).integer(r.WOLPort);
    });
}

// loginID.
std::shared_ptr<RemoteControlCloseData> RemoteControlCloseData::initWithData(const AgentCommandBody& body)
{
    return readRecord<RemoteControlCloseData>(body, [](FieldReader& in, RemoteControlCloseData& r) { in.text(r.loginID); });
}

// webID, queryLogKey, I waitTime, agreeResultPage, command.
std::shared_ptr<RemoteAgreementData> RemoteAgreementData::initWithData(const AgentCommandBody& body)
{
    return readRecord<RemoteAgreementData>(body, [](FieldReader& in, RemoteAgreementData& r) {
        in.text(r.webID).text(r.queryLogKey).integer(r.waitTime).text(r.agreeResultPage).text(r.command);
    });
}

// I width, I height, imagePath, imageServer, I imagePort, imagePage, I captureInterval.
std::shared_ptr<LiveviewData> LiveviewData::initWithData(const AgentCommandBody& body)
{
    return readRecord<LiveviewData>(body, [](FieldReader& in, LiveviewData& r) {
        in.integer(r.width).integer(r.height).text(r.imagePath).text(r.imageServer).integer(r.imagePort);
        in.text(r.imagePage).integer(r.captureInterval);
    });
}

std::shared_ptr<ComToAgentData> ComToAgentData::initWithData(const std::vector<std::uint8_t>& data)
{
    if (data.empty()) return nullptr;
    auto envelope = std::make_shared<ComToAgentData>();
    FieldReader in(data);
    std::string encoded;
    in.integer(envelope->agentType).text(envelope->guid).text(envelope->webID);
    in.integer(envelope->gridLength).integer(envelope->ccidLength).text(encoded);
    if (!in.ok()) return nullptr;
    auto body = Base64::decode(encoded);
    if (!body || body->size() < 4) return nullptr;
    ZKMessageData keyReader;
    keyReader.setData(*body);
    envelope->commandKey = keyReader.seekInteger();
    envelope->commandDetailData = std::move(*body);
    return envelope;
}
